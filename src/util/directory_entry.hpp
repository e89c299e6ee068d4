#pragma once

#include <string>

namespace retrieval_engine::detail {

/// Removes whatever entry is at `path` without following it: a symbolic link is
/// removed itself, not its target; a FIFO, socket or device node is unlinked
/// without being opened; a directory is removed only when it is empty. Returns 0
/// when nothing is there afterwards, else the errno of the failed step.
int RemoveEntryWithoutFollowing(const std::string& path) noexcept;

/// The C library's text for `error_number`, followed by " (<what> '<path>')".
std::string DescribeFileError(int error_number, const char* what, const std::string& path);

}  // namespace retrieval_engine::detail
