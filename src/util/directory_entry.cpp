#include "util/directory_entry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace retrieval_engine::detail {

int RemoveEntryWithoutFollowing(const std::string& path) noexcept {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    const int removed = S_ISDIR(status.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    if (removed != 0 && errno != ENOENT) {
        return errno;
    }
    return 0;
}

std::string DescribeFileError(int error_number, const char* what, const std::string& path) {
    return std::string(std::strerror(error_number)) + " (" + what + " '" + path + "')";
}

}  // namespace retrieval_engine::detail
