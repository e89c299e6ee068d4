#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace retrieval_engine::testing {

/// Exit code of a child whose body threw.
constexpr int kChildThrew = 120;

/// Runs `body` in a forked child, which exits with body's result (kChildThrew when
/// it throws) and is killed by SIGALRM after `timeout_seconds`, so a hang shows as a
/// signal. Returns the child's wait status. Fork only while this process runs no
/// other threads.
inline int RunInChild(const std::function<int()>& body, unsigned timeout_seconds = 60) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    }
    if (pid == 0) {
        ::alarm(timeout_seconds);
        int code = kChildThrew;
        try {
            code = body();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "child threw: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "child threw something else\n");
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error(std::string("waitpid failed: ") + std::strerror(errno));
        }
    }
    return status;
}

/// "exit 0", "exit 3", "signal 11 (Segmentation fault)".
inline std::string DescribeStatus(int status) {
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
    }
    return "status " + std::to_string(status);
}

inline bool ExitedCleanly(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace retrieval_engine::testing
