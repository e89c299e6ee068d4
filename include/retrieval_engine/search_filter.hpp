#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace retrieval_engine {

/// Metadata conditions nest at most this many kAnd and kOr levels deep (the root
/// counts as one); a deeper filter is refused with std::invalid_argument. So is one
/// whose SQL SQLite's parser could not read: long lists of conditions at many levels.
inline constexpr std::size_t kMaxFilterDepth = 48;

/// A constant a metadata condition compares with. Texts holding a NUL character
/// are refused: metadata is read back through SQLite's JSON functions, which end a
/// string there.
struct FilterValue {
    enum class Kind { kNull, kBool, kInteger, kReal, kText };
    Kind kind = Kind::kNull;
    bool boolean = false;
    std::int64_t integer = 0;
    double real = 0.0;
    std::string text;
};

/// A condition on a document's metadata, read as a JSON object.
///
/// Leaf conditions name a field by `path` (field names from the top-level object
/// down) and compare its value with `values`: equality and inequality with one
/// value, the four orderings with one number or one text (numbers compare with
/// numbers, texts with texts), membership with any number of values, and presence.
/// `kAnd` and `kOr` combine `children`; a `kAnd` without children holds for every
/// document, also one whose metadata is not JSON. Otherwise metadata that is not
/// JSON (or holds a NUL byte) satisfies no condition, negated ones included.
/// Equality is by JSON type and value: 1 equals 1.0, never "1" or true; null equals
/// only null. Texts compare byte for byte.
struct MetadataCondition {
    enum class Op { kEq, kNe, kGt, kGte, kLt, kLte, kIn, kNin, kExists, kMissing, kAnd, kOr };
    Op op = Op::kAnd;
    std::vector<std::string> path;
    std::vector<FilterValue> values;
    std::vector<MetadataCondition> children;
};

/// Which chunks a search, or which documents a delete, may touch. Every part that
/// is set must hold; the default filter allows everything.
struct SearchFilter {
    /// When set, only these documents (ids compared byte for byte, NUL included).
    std::optional<std::vector<std::string>> document_ids;
    /// Condition on the document's metadata.
    MetadataCondition metadata;
    /// Inclusive lower and exclusive upper bound on the chunk's creation time (Unix seconds).
    std::optional<std::int64_t> created_at_from;
    std::optional<std::int64_t> created_at_before;
};

}  // namespace retrieval_engine
