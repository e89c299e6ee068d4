#include "store/filter_sql.hpp"

#include <stdexcept>
#include <utility>

#include "store/json_text.hpp"
#include "store/metadata_sql.hpp"

namespace retrieval_engine::detail {
namespace {

FilterValue TextValue(std::string text) {
    FilterValue value;
    value.kind = FilterValue::Kind::kText;
    value.text = std::move(text);
    return value;
}

FilterValue IntegerValue(std::int64_t integer) {
    FilterValue value;
    value.kind = FilterValue::Kind::kInteger;
    value.integer = integer;
    return value;
}

}  // namespace

FilterSql::FilterSql(const SearchFilter& filter, std::string document_id_column)
    : document_id_column_(std::move(document_id_column)) {
    if (filter.document_ids) {
        AddDocumentIds(*filter.document_ids);
    }
    const bool metadata_condition = !(filter.metadata.op == MetadataCondition::Op::kAnd &&
                                      filter.metadata.children.empty());
    if (metadata_condition) {
        metadata_sql_ = MetadataSql::Translate(filter.metadata, parameters_);
    }
    if (filter.created_at_from) {
        chunk_sql_ = "c.created_at >= " + parameters_.Add(IntegerValue(*filter.created_at_from));
    }
    if (filter.created_at_before) {
        chunk_sql_ += std::string(chunk_sql_.empty() ? "" : " AND ") + "c.created_at < " +
                      parameters_.Add(IntegerValue(*filter.created_at_before));
    }
    if (parameters_.size() > FilterParameters::kMaxValues) {
        throw std::invalid_argument("SearchFilter: metadata: more than " +
                                    std::to_string(FilterParameters::kMaxValues) +
                                    " values to compare one by one; give the values of one field as one $in list");
    }
}

FilterSql FilterSql::ForDocumentIds(const std::vector<std::string>& document_ids, std::string document_id_column) {
    FilterSql sql;
    sql.document_id_column_ = std::move(document_id_column);
    sql.AddDocumentIds(document_ids);
    return sql;
}

void FilterSql::AddDocumentIds(const std::vector<std::string>& document_ids) {
    // SQLite's JSON functions cut a string at an escaped NUL, so ids holding one are
    // matched by the hex of their bytes instead (rare: that comparison reads every row).
    std::vector<std::string> plain;
    std::vector<std::string> with_nul;
    for (const std::string& id : document_ids) {
        (HoldsNul(id) ? with_nul : plain).push_back(id);
    }
    has_document_ids_ = true;
    plain_ids_ = parameters_.Add(TextValue(JsonStringArray(plain)));
    if (!with_nul.empty()) {
        hex_ids_ = parameters_.Add(TextValue(JsonHexArray(with_nul)));
    }
}

std::string FilterSql::DocumentCondition() const {
    std::string sql;
    if (has_document_ids_) {
        sql = "(" + document_id_column_ + " IN (SELECT value FROM json_each(" + plain_ids_ + "))";
        if (!hex_ids_.empty()) {
            sql += " OR hex(" + document_id_column_ + ") IN (SELECT value FROM json_each(" + hex_ids_ + "))";
        }
        sql += ")";
    }
    if (!metadata_sql_.empty()) {
        // json_type() fails on text that is not JSON; CASE makes sure it never sees any.
        // The JSON functions read text only up to a NUL byte, so metadata holding one
        // (which no JSON reader takes whole) is not JSON either.
        sql += std::string(sql.empty() ? "" : " AND ") +
               "(CASE WHEN json_valid(d.metadata) AND instr(d.metadata, char(0)) = 0 THEN " + metadata_sql_ +
               " ELSE 0 END)";
    }
    return sql.empty() ? "1" : sql;
}

std::string FilterSql::Key() const {
    std::string key = DocumentCondition() + '\n' + ChunkCondition() + '\n';
    parameters_.AppendKey(key);
    return key;
}

FilterSql FilterSql::WithDocumentIdColumn(std::string document_id_column) const {
    FilterSql copy = *this;
    copy.document_id_column_ = std::move(document_id_column);
    return copy;
}

}  // namespace retrieval_engine::detail
