#pragma once

#include <string>

#include "util/unique_fd.hpp"

namespace retrieval_engine::detail {

/// An exclusive advisory lock (flock) on a lock file, held while the object lives,
/// so that cooperating processes take turns. The lock file is created when missing
/// and never removed (removing it would let two processes lock different files).
/// A non-regular entry at its path (a symbolic link, FIFO, empty directory) is
/// removed without being followed and replaced by a regular file. The kernel drops
/// the lock when the holder ends, also when it is killed.
class FileLock {
public:
    /// Blocks until the lock is granted; throws std::runtime_error "<context>: "
    /// followed by the system's reason and the path when the lock file cannot be
    /// opened or locked.
    FileLock(const std::string& path, const std::string& context);

    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    UniqueFd fd_;
};

}  // namespace retrieval_engine::detail
