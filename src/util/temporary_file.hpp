#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "util/unique_fd.hpp"

namespace retrieval_engine::detail {

/// A new regular file at a fixed path, written through a buffer, then either
/// renamed onto its destination by `CommitAs` or removed when the object ends.
///
/// The caller must hold a lock that keeps cooperating writers off the path: the
/// constructor treats whatever is there as a leftover and removes it without
/// following it, then creates the file with O_CREAT | O_EXCL | O_NOFOLLOW, so it
/// never writes through a symbolic link or into a FIFO or device. On failure the
/// partial file is removed, and only when the path still names the file this
/// object created.
class TemporaryFile {
public:
    /// Throws std::runtime_error "<context>: " followed by the system's reason
    /// and the path when the file cannot be created.
    TemporaryFile(std::string path, std::string context);
    ~TemporaryFile();

    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    /// Appends `length` bytes; false once a write has failed (see `WriteError`).
    bool Write(const void* data, std::size_t length) noexcept;

    /// errno of the first failed write, 0 when none failed.
    int WriteError() const noexcept { return write_error_; }

    /// Flushes the buffer, closes the file and renames it onto `destination`. Throws
    /// std::runtime_error "<context>: ..." when a write or the close fails, and
    /// "<rename_context>: ..." when the rename fails; the file is removed in both cases.
    /// The data is not synced to the device first: a file that a power loss leaves
    /// torn is refused and rebuilt by its reader, and the database beside it does not
    /// sync every commit either (WAL with synchronous = NORMAL).
    void CommitAs(const std::string& destination, const std::string& rename_context);

    const std::string& path() const noexcept { return path_; }

private:
    bool Flush() noexcept;
    void RemoveIfStillOurs() noexcept;

    std::string path_;
    std::string context_;
    UniqueFd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::vector<char> buffer_;
    std::size_t buffered_ = 0;
    int write_error_ = 0;
    bool done_ = false;
};

}  // namespace retrieval_engine::detail
