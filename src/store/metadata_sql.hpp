#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "retrieval_engine/search_filter.hpp"
#include "store/filter_parameters.hpp"

namespace retrieval_engine::detail {

/// A MetadataCondition as one SQL expression over the JSON text `d.metadata`,
/// which is 1 where the condition holds and 0 elsewhere (never NULL). The caller
/// makes sure `d.metadata` is valid JSON before the expression reads it.
///
/// Values are bound through `FilterParameters`. Lists of values ($in, $nin, and the
/// equalities on one field that an $or lists) are bound as one JSON array each, and
/// long $and and $or lists nest as balanced trees, so that neither the number of
/// parameters nor the depth of the expression grows with them one for one. An and
/// directly within an and (an or within an or) is merged into it. Conditions nest at
/// most kMaxFilterDepth levels, and only as deep as SQLite's parser, whose stack holds
/// about a hundred open parts, can read (else std::invalid_argument too).
///
/// Texts are compared exactly: SQLite's JSON functions end a string at an escaped
/// NUL, so a stored string that holds one never equals a NUL-free text (and orders
/// after it as the whole string does), and a text value holding NUL is refused.
class MetadataSql {
public:
    /// The SQL of `condition`; throws std::invalid_argument "SearchFilter: <where>:
    /// <what>", where <where> names the malformed part ("metadata.or[2].gt").
    static std::string Translate(const MetadataCondition& condition, FilterParameters& parameters);

private:
    /// A translated condition, and how many open parts (parentheses, mostly) SQLite's
    /// parser holds at most while it reads it, by an estimate calibrated on SQLite 3.40.
    struct Part {
        std::string sql;
        std::size_t nesting = 0;
    };
    /// Per field (its bound JSON path): the place of its membership test and its values.
    using Memberships = std::map<std::string, std::pair<std::size_t, std::vector<FilterValue>>>;

    /// Leaves hold at most about this many open parts of their own.
    static constexpr std::size_t kLeafNesting = 8;
    /// At most this many: the deepest statement around a condition (the chunks a
    /// filter allows, through the index of chunks by document) read 69 of them with
    /// SQLite 3.40's parser and failed at 70.
    static constexpr std::size_t kMaxNesting = 60;

    explicit MetadataSql(FilterParameters& parameters) : parameters_(parameters) {}

    Part Node(const MetadataCondition& condition, const std::string& where, std::size_t depth);
    /// Adds the parts of `condition`'s children (an `op` node) to `parts`, and those
    /// of nested `op` nodes as its own; an $or's equalities go to `memberships`.
    void Collect(const MetadataCondition& condition, MetadataCondition::Op op, const std::string& where,
                 std::size_t depth, std::vector<Part>& parts, Memberships& memberships);
    std::string Leaf(const MetadataCondition& condition, const std::string& where);
    /// Checks a leaf's field name and values; returns the bound JSON path.
    std::string CheckedPath(const MetadataCondition& condition, const std::string& where);
    /// 1 where the field equals one of `values` (by JSON type and value).
    std::string Membership(const std::string& path, const std::vector<FilterValue>& values);
    std::string Ordering(const std::string& path, MetadataCondition::Op op, const FilterValue& value,
                         const std::string& where);
    /// " = ?" for one value, " IN (SELECT value FROM json_each(?))" for more.
    std::string OneOf(std::vector<FilterValue> values, bool texts);

    FilterParameters& parameters_;
};

}  // namespace retrieval_engine::detail
