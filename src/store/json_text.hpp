#pragma once

#include <string>
#include <vector>

#include "retrieval_engine/search_filter.hpp"

namespace retrieval_engine::detail {

// JSON arrays of caller values, bound as one parameter and read with json_each(), so
// that a list of any length costs one parameter rather than one each.
//
// SQLite's JSON functions end a string at an escaped NUL ("\u0000"), so a text
// holding NUL does not come back from json_each() whole: callers keep such texts out
// of `JsonStringArray` (see `JsonHexArray`).

/// Whether `text` holds a NUL byte.
bool HoldsNul(const std::string& text);

/// `texts` as a JSON array of strings; quotes, backslashes and control bytes escaped.
std::string JsonStringArray(const std::vector<std::string>& texts);

/// `texts` as a JSON array of the upper-case hexadecimal of their bytes, as SQLite's
/// hex() writes them: compared with hex(column), NUL bytes included.
std::string JsonHexArray(const std::vector<std::string>& texts);

/// The integers and reals among `values` as a JSON array of numbers; reals in the
/// shortest form that reads back as the same double.
std::string JsonNumberArray(const std::vector<FilterValue>& values);

}  // namespace retrieval_engine::detail
