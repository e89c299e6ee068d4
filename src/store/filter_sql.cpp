#include "store/filter_sql.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "store/sqlite_statement.hpp"

namespace retrieval_engine::detail {
namespace {

using Op = MetadataCondition::Op;
using Kind = FilterValue::Kind;

FilterValue TextValue(std::string text) {
    FilterValue value;
    value.kind = Kind::kText;
    value.text = std::move(text);
    return value;
}

FilterValue IntegerValue(std::int64_t integer) {
    FilterValue value;
    value.kind = Kind::kInteger;
    value.integer = integer;
    return value;
}

[[noreturn]] void Malformed(const std::string& where, const std::string& what) {
    throw std::invalid_argument("SearchFilter: " + where + ": " + what);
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

const char* Comparison(Op op) {
    switch (op) {
        case Op::kGt: return " > ";
        case Op::kGte: return " >= ";
        case Op::kLt: return " < ";
        default: return " <= ";
    }
}

/// Binds one parameter; every filter value travels this way, never in the SQL text.
void BindValue(SqliteStatement& statement, int index, const FilterValue& value) {
    switch (value.kind) {
        case Kind::kNull: statement.BindNull(index); return;
        case Kind::kBool: statement.BindInt64(index, value.boolean ? 1 : 0); return;
        case Kind::kInteger: statement.BindInt64(index, value.integer); return;
        case Kind::kReal: statement.BindDouble(index, value.real); return;
        case Kind::kText: statement.BindText(index, value.text); return;
    }
}

}  // namespace

FilterSql::FilterSql(const SearchFilter& filter, std::string document_id_column)
    : filter_(filter), document_id_column_(std::move(document_id_column)) {
    std::vector<std::string> parts;
    if (filter.document_ids) {
        parts.push_back(document_id_column_ + " IN (SELECT value FROM json_each(?))");
        document_parameters_.push_back(TextValue(JsonArray(*filter.document_ids)));
    }
    const bool metadata_condition = !(filter.metadata.op == Op::kAnd && filter.metadata.children.empty());
    if (metadata_condition) {
        const std::string sql = MetadataSql(filter.metadata, "metadata");
        // json_type() fails on text that is not JSON; CASE makes sure it never sees any.
        parts.push_back("CASE WHEN json_valid(d.metadata) THEN " + sql + " ELSE 0 END");
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        document_sql_ += (i == 0 ? "(" : " AND (") + parts[i] + ")";
    }
    if (filter.created_at_from) {
        chunk_sql_ = "c.created_at >= ?";
        chunk_parameters_.push_back(IntegerValue(*filter.created_at_from));
    }
    if (filter.created_at_before) {
        chunk_sql_ += std::string(chunk_sql_.empty() ? "" : " AND ") + "c.created_at < ?";
        chunk_parameters_.push_back(IntegerValue(*filter.created_at_before));
    }
}

void FilterSql::AddPath(const std::vector<std::string>& path, const std::string& where) {
    if (path.empty()) {
        Malformed(where, "a field condition needs a field name");
    }
    path_ = "$";
    for (const std::string& name : path) {
        if (name.empty()) {
            Malformed(where, "empty field name");
        }
        for (const char byte : name) {
            const auto value = static_cast<unsigned char>(byte);
            if (byte == '"' || byte == '\\' || value < 0x20) {
                Malformed(where, "field name '" + name + "' holds a double quote, a backslash or a control character");
            }
        }
        // A quoted label: dots, brackets and dollars inside it are plain characters.
        path_ += ".\"" + name + "\"";
    }
}

std::string FilterSql::MetadataSql(const MetadataCondition& condition, const std::string& where) {
    if (condition.op == Op::kAnd || condition.op == Op::kOr) {
        if (!condition.path.empty() || !condition.values.empty()) {
            Malformed(where, std::string(OpName(condition.op)) + " takes conditions, not a field or values");
        }
        if (condition.children.empty()) {
            return condition.op == Op::kAnd ? "1" : "0";
        }
        std::string sql = "(";
        for (std::size_t i = 0; i < condition.children.size(); ++i) {
            if (i > 0) {
                sql += condition.op == Op::kAnd ? " AND " : " OR ";
            }
            sql += MetadataSql(condition.children[i], where + "." + OpName(condition.op) + "[" + std::to_string(i) + "]");
        }
        return sql + ")";
    }
    if (!condition.children.empty()) {
        Malformed(where, std::string(OpName(condition.op)) + " takes no nested conditions");
    }
    return LeafSql(condition, where);
}

std::string FilterSql::EqualsSql(const FilterValue& value) {
    const std::string type = "json_type(d.metadata, ?)";
    document_parameters_.push_back(TextValue(path_));
    switch (value.kind) {
        case Kind::kNull:
            return type + " = 'null'";
        case Kind::kBool:
            return type + (value.boolean ? " = 'true'" : " = 'false'");
        case Kind::kInteger:
        case Kind::kReal:
            document_parameters_.push_back(TextValue(path_));
            document_parameters_.push_back(value);
            return "(" + type + " IN ('integer', 'real') AND json_extract(d.metadata, ?) = ?)";
        case Kind::kText:
            document_parameters_.push_back(TextValue(path_));
            document_parameters_.push_back(value);
            return "(" + type + " = 'text' AND json_extract(d.metadata, ?) = ?)";
    }
    return "0";
}

std::string FilterSql::LeafSql(const MetadataCondition& condition, const std::string& where) {
    const std::string name = where + "." + OpName(condition.op);
    AddPath(condition.path, name);
    for (const FilterValue& value : condition.values) {
        if (value.kind == Kind::kReal && !std::isfinite(value.real)) {
            Malformed(name, "values must be finite numbers");
        }
    }
    const std::size_t count = condition.values.size();
    switch (condition.op) {
        case Op::kEq:
        case Op::kNe: {
            if (count != 1) {
                Malformed(name, "takes exactly one value");
            }
            // COALESCE: a missing field compares as NULL, which is "not equal".
            const std::string equals = "COALESCE(" + EqualsSql(condition.values[0]) + ", 0)";
            return condition.op == Op::kEq ? equals : "NOT " + equals;
        }
        case Op::kGt:
        case Op::kGte:
        case Op::kLt:
        case Op::kLte: {
            if (count != 1) {
                Malformed(name, "takes exactly one value");
            }
            const FilterValue& value = condition.values[0];
            std::string types;
            if (value.kind == Kind::kInteger || value.kind == Kind::kReal) {
                types = "IN ('integer', 'real')";
            } else if (value.kind == Kind::kText) {
                types = "= 'text'";
            } else {
                Malformed(name, "compares numbers or texts only");
            }
            document_parameters_.push_back(TextValue(path_));
            document_parameters_.push_back(TextValue(path_));
            document_parameters_.push_back(value);
            return "COALESCE((json_type(d.metadata, ?) " + types + " AND json_extract(d.metadata, ?)" +
                   Comparison(condition.op) + "?), 0)";
        }
        case Op::kIn:
        case Op::kNin: {
            std::string any = "0";
            for (const FilterValue& value : condition.values) {
                any += " OR COALESCE(" + EqualsSql(value) + ", 0)";
            }
            return condition.op == Op::kIn ? "(" + any + ")" : "NOT (" + any + ")";
        }
        case Op::kExists:
        case Op::kMissing:
            if (count != 0) {
                Malformed(name, "takes no value");
            }
            document_parameters_.push_back(TextValue(path_));
            return condition.op == Op::kExists ? "json_type(d.metadata, ?) IS NOT NULL"
                                               : "json_type(d.metadata, ?) IS NULL";
        default:
            break;
    }
    Malformed(name, "unknown operator");
}

std::string FilterSql::Key() const {
    std::string key = document_sql_ + '\n' + chunk_sql_;
    for (const auto* parameters : {&document_parameters_, &chunk_parameters_}) {
        for (const FilterValue& value : *parameters) {
            key += '\n' + std::to_string(static_cast<int>(value.kind)) + ':' + std::to_string(value.boolean) + ':' +
                   std::to_string(value.integer) + ':' + std::to_string(value.real) + ':' +
                   std::to_string(value.text.size()) + ':' + value.text;
        }
    }
    return key;
}

int FilterSql::BindDocument(SqliteStatement& statement, int index) const {
    for (const FilterValue& value : document_parameters_) {
        BindValue(statement, index++, value);
    }
    return index;
}

int FilterSql::BindChunk(SqliteStatement& statement, int index) const {
    for (const FilterValue& value : chunk_parameters_) {
        BindValue(statement, index++, value);
    }
    return index;
}

std::string FilterSql::JsonArray(const std::vector<std::string>& texts) {
    std::string json = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        json += i == 0 ? "\"" : ",\"";
        for (const char byte : texts[i]) {
            const auto value = static_cast<unsigned char>(byte);
            if (byte == '"' || byte == '\\') {
                json += '\\';
                json += byte;
            } else if (value < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", value);
                json += escaped;
            } else {
                json += byte;
            }
        }
        json += '"';
    }
    return json + "]";
}

}  // namespace retrieval_engine::detail
