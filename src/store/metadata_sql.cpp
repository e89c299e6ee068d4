#include "store/metadata_sql.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "store/json_text.hpp"

namespace retrieval_engine::detail {
namespace {

using Op = MetadataCondition::Op;
using Kind = FilterValue::Kind;

/// Field names longer than this are cut in messages.
constexpr std::size_t kMaxQuotedBytes = 48;

[[noreturn]] void Malformed(const std::string& where, const std::string& what) {
    throw std::invalid_argument("SearchFilter: " + where + ": " + what);
}

/// `text` in single quotes, cut to at most kMaxQuotedBytes bytes at a UTF-8
/// character boundary ("..." marks the cut), so that a message stays short.
std::string Quoted(const std::string& text) {
    if (text.size() <= kMaxQuotedBytes) {
        return "'" + text + "'";
    }
    std::size_t end = kMaxQuotedBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;  // never split a multi-byte character
    }
    return "'" + text.substr(0, end) + "...'";
}

const char* OpName(Op op) {
    switch (op) {
        case Op::kEq: return "eq";
        case Op::kNe: return "ne";
        case Op::kGt: return "gt";
        case Op::kGte: return "gte";
        case Op::kLt: return "lt";
        case Op::kLte: return "lte";
        case Op::kIn: return "in";
        case Op::kNin: return "nin";
        case Op::kExists: return "exists";
        case Op::kMissing: return "missing";
        case Op::kAnd: return "and";
        case Op::kOr: return "or";
    }
    return "unknown";
}

/// `parts` joined by `joiner` as a balanced tree of parenthesized pairs, so that the
/// expression SQLite parses is log2(n) deep rather than n.
template <typename Part>
void AppendBalanced(std::string& out, const std::vector<Part>& parts, std::size_t begin, std::size_t end,
                    const char* joiner) {
    if (end - begin == 1) {
        if constexpr (std::is_same_v<Part, std::string>) {
            out += parts[begin];
        } else {
            out += parts[begin].sql;
        }
        return;
    }
    const std::size_t middle = begin + (end - begin) / 2;
    out += '(';
    AppendBalanced(out, parts, begin, middle, joiner);
    out += joiner;
    AppendBalanced(out, parts, middle, end, joiner);
    out += ')';
}

/// Whether the stored string at `path` holds an escaped NUL: its JSON text (`->`
/// keeps the escapes) has a "\u0000" that is not an escaped backslash followed by
/// "u0000". Dropping every escaped backslash first leaves only real escapes.
std::string HoldsNulSql(const std::string& path) {
    return "instr(replace(d.metadata -> " + path + ", '\\\\', ''), '\\u0000')";
}

}  // namespace

std::string MetadataSql::Translate(const MetadataCondition& condition, FilterParameters& parameters) {
    MetadataSql translator(parameters);
    Part part = translator.Node(condition, "metadata", 1);
    if (part.nesting > kMaxNesting) {
        Malformed("metadata", "and/or conditions nest too deeply for SQLite (long lists of conditions at many "
                              "levels); nest fewer levels or give one field's values as one $in list");
    }
    return std::move(part.sql);
}

MetadataSql::Part MetadataSql::Node(const MetadataCondition& condition, const std::string& where,
                                    std::size_t depth) {
    if (condition.op != Op::kAnd && condition.op != Op::kOr) {
        if (!condition.children.empty()) {
            Malformed(where, std::string(OpName(condition.op)) + " takes no nested conditions");
        }
        return Part{Leaf(condition, where), kLeafNesting};
    }
    if (depth > kMaxFilterDepth) {
        Malformed(where, "and/or conditions nest more than " + std::to_string(kMaxFilterDepth) + " levels deep");
    }
    std::vector<Part> parts;
    Memberships memberships;
    Collect(condition, condition.op, where, depth, parts, memberships);
    for (const auto& [path, membership] : memberships) {
        parts[membership.first] = Part{Membership(path, membership.second), kLeafNesting};
    }
    if (parts.empty()) {
        return Part{condition.op == Op::kAnd ? "1" : "0", kLeafNesting};
    }
    // The most deeply nested part goes first: SQLite's parser then holds one open
    // parenthesis per level of the balanced tree while it reads it, where a part further
    // right waits behind an open parenthesis, a condition and an operator per level.
    std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.nesting > b.nesting; });
    std::size_t leftmost = 0;  // levels of the tree above the first part
    for (std::size_t k = parts.size(); k > 1; k /= 2) {
        ++leftmost;
    }
    std::size_t levels = 0;  // levels above the deepest part
    while ((std::size_t{1} << levels) < parts.size()) {
        ++levels;
    }
    Part node{std::string(), leftmost + parts.front().nesting};
    if (parts.size() > 1) {
        node.nesting = std::max(node.nesting, 3 * levels + parts[1].nesting);
    }
    AppendBalanced(node.sql, parts, 0, parts.size(), condition.op == Op::kAnd ? " AND " : " OR ");
    return node;
}

void MetadataSql::Collect(const MetadataCondition& condition, Op op, const std::string& where, std::size_t depth,
                          std::vector<Part>& parts, Memberships& memberships) {
    if (!condition.path.empty() || !condition.values.empty()) {
        Malformed(where, std::string(OpName(op)) + " takes conditions, not a field or values");
    }
    for (std::size_t i = 0; i < condition.children.size(); ++i) {
        const MetadataCondition& child = condition.children[i];
        const std::string at = where + "." + OpName(op) + "[" + std::to_string(i) + "]";
        if (child.op == op) {
            // An and within an and (an or within an or): its conditions are this one's,
            // and its SQL nests no deeper.
            if (depth + 1 > kMaxFilterDepth) {
                Malformed(at, "and/or conditions nest more than " + std::to_string(kMaxFilterDepth) +
                                  " levels deep");
            }
            Collect(child, op, at, depth + 1, parts, memberships);
            continue;
        }
        const bool joins = op == Op::kOr && (child.op == Op::kEq || child.op == Op::kIn) && child.children.empty();
        if (!joins) {
            parts.push_back(Node(child, at, depth + 1));
            continue;
        }
        // The equalities and memberships an $or lists for one field become one
        // membership test over all their values, in the place of the first of them.
        const std::string name = at + "." + OpName(child.op);
        const std::string path = CheckedPath(child, name);
        if (child.op == Op::kEq && child.values.size() != 1) {
            Malformed(name, "takes exactly one value");
        }
        auto [membership, added] = memberships.try_emplace(path, parts.size(), std::vector<FilterValue>{});
        if (added) {
            parts.emplace_back();
        }
        auto& values = membership->second.second;
        values.insert(values.end(), child.values.begin(), child.values.end());
    }
}

std::string MetadataSql::CheckedPath(const MetadataCondition& condition, const std::string& where) {
    if (condition.path.empty()) {
        Malformed(where, "a field condition needs a field name");
    }
    std::string path = "$";
    for (const std::string& name : condition.path) {
        if (name.empty()) {
            Malformed(where, "empty field name");
        }
        for (const char byte : name) {
            const auto value = static_cast<unsigned char>(byte);
            if (byte == '"' || byte == '\\' || value < 0x20) {
                Malformed(where, "field name " + Quoted(name) +
                                     " holds a double quote, a backslash or a control character");
            }
        }
        // A quoted label: dots, brackets and dollars inside it are plain characters.
        path += ".\"" + name + "\"";
    }
    for (const FilterValue& value : condition.values) {
        if (value.kind == Kind::kReal && !std::isfinite(value.real)) {
            Malformed(where, "values must be finite numbers");
        }
        if (value.kind == Kind::kText && HoldsNul(value.text)) {
            Malformed(where, "a text value holds a NUL character, which metadata comparisons cannot keep exact");
        }
    }
    return parameters_.AddShared(path);
}

std::string MetadataSql::Leaf(const MetadataCondition& condition, const std::string& where) {
    const std::string name = where + "." + OpName(condition.op);
    const std::string path = CheckedPath(condition, name);
    const std::size_t count = condition.values.size();
    switch (condition.op) {
        case Op::kEq:
        case Op::kNe: {
            if (count != 1) {
                Malformed(name, "takes exactly one value");
            }
            const std::string equals = Membership(path, condition.values);
            return condition.op == Op::kEq ? equals : "NOT " + equals;
        }
        case Op::kGt:
        case Op::kGte:
        case Op::kLt:
        case Op::kLte:
            if (count != 1) {
                Malformed(name, "takes exactly one value");
            }
            return Ordering(path, condition.op, condition.values[0], name);
        case Op::kIn:
            return Membership(path, condition.values);
        case Op::kNin:
            return "NOT " + Membership(path, condition.values);
        case Op::kExists:
        case Op::kMissing:
            if (count != 0) {
                Malformed(name, "takes no value");
            }
            return "json_type(d.metadata, " + path + (condition.op == Op::kExists ? ") IS NOT NULL" : ") IS NULL");
        default:
            break;
    }
    Malformed(name, "unknown operator");
}

std::string MetadataSql::Membership(const std::string& path, const std::vector<FilterValue>& values) {
    bool null = false;
    bool yes = false;
    bool no = false;
    std::vector<FilterValue> numbers;
    std::vector<FilterValue> texts;
    for (const FilterValue& value : values) {
        switch (value.kind) {
            case Kind::kNull: null = true; break;
            case Kind::kBool: (value.boolean ? yes : no) = true; break;
            case Kind::kInteger:
            case Kind::kReal: numbers.push_back(value); break;
            case Kind::kText: texts.push_back(value); break;
        }
    }
    const std::string type = "json_type(d.metadata, " + path + ")";
    const std::string field = "json_extract(d.metadata, " + path + ")";
    std::vector<std::string> parts;
    if (null) {
        parts.push_back(type + " = 'null'");
    }
    if (yes) {
        parts.push_back(type + " = 'true'");
    }
    if (no) {
        parts.push_back(type + " = 'false'");
    }
    if (!numbers.empty()) {
        parts.push_back("(" + type + " IN ('integer', 'real') AND " + field + OneOf(std::move(numbers), false) + ")");
    }
    if (!texts.empty()) {
        parts.push_back("(" + type + " = 'text' AND " + field + OneOf(std::move(texts), true) + " AND " +
                        HoldsNulSql(path) + " = 0)");
    }
    if (parts.empty()) {
        return "0";
    }
    // A missing field makes each part NULL: it is then equal to none of the values.
    std::string any;
    AppendBalanced(any, parts, 0, parts.size(), " OR ");
    return "COALESCE(" + any + ", 0)";
}

std::string MetadataSql::OneOf(std::vector<FilterValue> values, bool texts) {
    if (values.size() == 1) {
        return " = " + parameters_.Add(std::move(values[0]));
    }
    FilterValue list;
    list.kind = Kind::kText;
    if (texts) {
        std::vector<std::string> strings;
        strings.reserve(values.size());
        for (FilterValue& value : values) {
            strings.push_back(std::move(value.text));
        }
        list.text = JsonStringArray(strings);
    } else {
        list.text = JsonNumberArray(values);
    }
    return " IN (SELECT value FROM json_each(" + parameters_.Add(std::move(list)) + "))";
}

std::string MetadataSql::Ordering(const std::string& path, MetadataCondition::Op op, const FilterValue& value,
                                  const std::string& where) {
    const std::string type = "json_type(d.metadata, " + path + ")";
    const std::string field = "json_extract(d.metadata, " + path + ")";
    const char* comparison = op == Op::kGt ? " > " : op == Op::kGte ? " >= " : op == Op::kLt ? " < " : " <= ";
    if (value.kind == Kind::kInteger || value.kind == Kind::kReal) {
        return "COALESCE((" + type + " IN ('integer', 'real') AND " + field + comparison + parameters_.Add(value) +
               "), 0)";
    }
    if (value.kind != Kind::kText) {
        Malformed(where, "compares numbers or texts only");
    }
    const std::string bound = parameters_.Add(value);
    // A stored string holding NUL comes back cut before it, and the whole string
    // sorts just after that cut: above a text the cut equals, below any text the cut
    // is less than. Only > and <= read the difference.
    std::string test;
    if (op == Op::kGt) {
        test = "(" + field + " > " + bound + " OR (" + field + " = " + bound + " AND " + HoldsNulSql(path) + " > 0))";
    } else if (op == Op::kLte) {
        test = "(" + field + " <= " + bound + " AND NOT (" + field + " = " + bound + " AND " + HoldsNulSql(path) +
               " > 0))";
    } else {
        test = field + comparison + bound;
    }
    return "COALESCE((" + type + " = 'text' AND " + test + "), 0)";
}

}  // namespace retrieval_engine::detail
