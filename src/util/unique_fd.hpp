#pragma once

#include <unistd.h>

#include <utility>

namespace retrieval_engine::detail {

/// Owns one POSIX file descriptor and closes it when it ends; -1 means none.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { Reset(); }

    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    /// Closes the descriptor now; returns close's result (0 when there was none).
    int Reset() noexcept {
        return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0;
    }

private:
    int fd_ = -1;
};

}  // namespace retrieval_engine::detail
