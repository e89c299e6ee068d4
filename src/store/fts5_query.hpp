#pragma once

#include <string>

namespace retrieval_engine::detail {

/// Rewrites free text into an FTS5 query that can never act as query syntax:
/// every word becomes a double-quoted string (inner double quotes doubled) and the
/// strings are joined with " OR ". Words are separated by space, tab, line feed,
/// carriage return, form feed, vertical tab and NUL (FTS5 reads a query only up to
/// a NUL). Returns the empty string when the text has no words.
std::string BuildSafeFts5MatchQuery(const std::string& text);

}  // namespace retrieval_engine::detail
