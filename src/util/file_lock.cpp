#include "util/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "util/directory_entry.hpp"

namespace retrieval_engine::detail {
namespace {

/// Rounds of removing a non-regular entry and creating the file, in case another
/// program keeps putting something else there.
constexpr int kAttempts = 8;

}  // namespace

FileLock::FileLock(const std::string& path, const std::string& context) {
    const auto fail = [&](int error_number, const char* what) {
        throw std::runtime_error(context + ": " + DescribeFileError(error_number, what, path));
    };
    for (int attempt = 0; attempt < kAttempts && !fd_; ++attempt) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            if (const int error = RemoveEntryWithoutFollowing(path)) {
                fail(error, "removing the non-regular entry at");
            }
        }
        // O_NOFOLLOW and O_NONBLOCK: should something else appear meanwhile, opening it
        // neither follows a link nor waits on a FIFO; it is checked and removed next round.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        if (!fd) {
            if (errno != ELOOP && errno != EISDIR && errno != ENXIO) {
                fail(errno, "opening the lock file");
            }
            continue;
        }
        if (::fstat(fd.get(), &status) != 0) {
            fail(errno, "inspecting the lock file");
        }
        if (S_ISREG(status.st_mode)) {
            fd_ = std::move(fd);
        }
    }
    if (!fd_) {
        fail(EEXIST, "replacing the non-regular entry at");
    }
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            fail(errno, "locking");
        }
    }
}

}  // namespace retrieval_engine::detail
