/*
 * Writes a file in two stages: bytes gather in a memory buffer and reach the descriptor in large
 * blocks, then the closed file is renamed onto its destination in one step. The constructor notes
 * the device and inode of the file it made, and both the destructor and a failed commit compare
 * them with what the path names before unlinking. done_ tells the destructor that the path is no
 * longer its concern.
 */
#include "util/temporary_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "util/directory_entry.hpp"

namespace retrieval_engine::detail {
namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
/// Rounds of removing a leftover and creating the file, in case another program
/// keeps putting something there.
constexpr int kAttempts = 8;

}  // namespace

TemporaryFile::TemporaryFile(std::string path, std::string context)
    : path_(std::move(path)), context_(std::move(context)), buffer_(kBufferBytes) {
    int error = EEXIST;
    for (int attempt = 0; attempt < kAttempts && !fd_; ++attempt) {
        if (const int removed = RemoveEntryWithoutFollowing(path_)) {
            throw std::runtime_error(context_ + ": " + DescribeFileError(removed, "removing the leftover", path_));
        }
        fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        // Saved at once, before a later call can overwrite it. Only EEXIST earns another round,
        // since it means that something took the path between the removal and the open.
        error = errno;
        if (!fd_ && error != EEXIST) {
            break;
        }
    }
    if (!fd_) {
        throw std::runtime_error(context_ + ": " + DescribeFileError(error, "creating", path_));
    }
    struct stat status {};
    if (::fstat(fd_.get(), &status) == 0) {
        device_ = status.st_dev;
        inode_ = status.st_ino;
    }
}

TemporaryFile::~TemporaryFile() {
    if (!done_) {
        fd_.Reset();
        RemoveIfStillOurs();
    }
}

bool TemporaryFile::Write(const void* data, std::size_t length) noexcept {
    if (write_error_ != 0) {
        return false;
    }
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        // The buffer is flushed when the next byte finds it full, not when it fills: a file of
        // exactly 1 MiB stays in memory until the commit.
        if (buffered_ == buffer_.size() && !Flush()) {
            return false;
        }
        const std::size_t take = std::min(length, buffer_.size() - buffered_);
        std::memcpy(buffer_.data() + buffered_, bytes, take);
        buffered_ += take;
        bytes += take;
        length -= take;
    }
    return true;
}

bool TemporaryFile::Flush() noexcept {
    std::size_t written = 0;
    while (written < buffered_) {
        const ssize_t got = ::write(fd_.get(), buffer_.data() + written, buffered_ - written);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            write_error_ = errno;
            return false;
        }
        // write may take fewer bytes than offered, so the loop goes on from where it stopped.
        written += static_cast<std::size_t>(got);
    }
    buffered_ = 0;
    return true;
}

void TemporaryFile::CommitAs(const std::string& destination, const std::string& rename_context) {
    const auto fail = [&](const std::string& context, int error_number, const char* what, const std::string& path) {
        fd_.Reset();
        RemoveIfStillOurs();
        done_ = true;
        throw std::runtime_error(context + ": " + DescribeFileError(error_number, what, path));
    };
    if (!Flush()) {
        fail(context_, write_error_, "writing", path_);
    }
    // The close comes before the rename because it can still report a failed write, and the
    // destination must then keep its old content.
    if (fd_.Reset() != 0) {
        fail(context_, errno, "closing", path_);
    }
    if (::rename(path_.c_str(), destination.c_str()) != 0) {
        fail(rename_context, errno, "renaming onto", destination);
    }
    done_ = true;
}

void TemporaryFile::RemoveIfStillOurs() noexcept {
    struct stat status {};
    // lstat looks at the entry itself, so a symbolic link put at the path is not mistaken for the
    // file it points to.
    if (::lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_) {
        ::unlink(path_.c_str());
    }
}

}  // namespace retrieval_engine::detail
