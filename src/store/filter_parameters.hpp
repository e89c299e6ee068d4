#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "retrieval_engine/search_filter.hpp"

namespace retrieval_engine::detail {

class SqliteStatement;

/// The bound values of a filter's SQL, as numbered parameters ("?10", "?11", ...),
/// so that the SQL text holds only fixed fragments and a value used in several
/// places (a JSON path, most often) is bound once.
///
/// Numbers below `kFirstNumber` are left to the statement the filter's SQL goes
/// into, which names its own parameters "?1" to "?9".
class FilterParameters {
public:
    static constexpr std::size_t kFirstNumber = 10;
    /// At most this many values are bound, so that the numbers stay within SQLite's
    /// default limit on a statement's parameters (32,766).
    static constexpr std::size_t kMaxValues = 32000;

    /// A new parameter holding `value`; returns its name ("?N").
    std::string Add(FilterValue value);
    /// The parameter holding the text `text`, shared by every caller that adds the
    /// same text (a JSON path read by several conditions, for one).
    std::string AddShared(const std::string& text);

    std::size_t size() const noexcept { return values_.size(); }

    /// Binds every parameter, skipping numbers beyond those `statement` has.
    void Bind(SqliteStatement& statement) const;

    /// Appends a text that differs for any two lists of values: kinds, texts
    /// (length-prefixed) and numbers (integers in decimal, reals by their bits).
    void AppendKey(std::string& key) const;

private:
    std::vector<FilterValue> values_;
    std::unordered_map<std::string, std::string> shared_;
};

}  // namespace retrieval_engine::detail
