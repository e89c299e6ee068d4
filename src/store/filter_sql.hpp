#pragma once

#include <string>
#include <vector>

#include "retrieval_engine/search_filter.hpp"

namespace retrieval_engine::detail {

class SqliteStatement;

/// A SearchFilter as SQL conditions with bound parameters.
///
/// Every caller value (ids, metadata paths, constants, times) is a bound parameter;
/// the SQL text holds only fixed fragments. Metadata is read with SQLite's JSON
/// functions, guarded so that metadata that is not JSON matches no condition.
/// Conditions refer to the chunk as `c` and its document as `d`; the document id is
/// read from the column the caller names.
class FilterSql {
public:
    /// Throws std::invalid_argument naming the part of `filter` that is malformed.
    FilterSql(const SearchFilter& filter, std::string document_id_column);

    /// Whether the filter allows every chunk.
    bool AllowsEverything() const noexcept { return document_sql_.empty() && chunk_sql_.empty(); }
    bool HasChunkConditions() const noexcept { return !chunk_sql_.empty(); }

    /// The conditions on the document (ids and metadata), "1" when there are none.
    std::string DocumentCondition() const { return document_sql_.empty() ? "1" : document_sql_; }
    /// The conditions on the chunk (creation time), "1" when there are none.
    std::string ChunkCondition() const { return chunk_sql_.empty() ? "1" : chunk_sql_; }

    /// Binds the parameters of `DocumentCondition()` from `index` on; returns the next index.
    int BindDocument(SqliteStatement& statement, int index) const;
    /// Binds the parameters of `ChunkCondition()` from `index` on; returns the next index.
    int BindChunk(SqliteStatement& statement, int index) const;

    /// Equal for two filters exactly when their SQL and bound values are equal.
    std::string Key() const;

    /// The same filter reading the document id from `document_id_column` instead.
    FilterSql WithDocumentIdColumn(std::string document_id_column) const {
        return FilterSql(filter_, std::move(document_id_column));
    }

    /// A JSON array of `texts`, for `json_each(?)`.
    static std::string JsonArray(const std::vector<std::string>& texts);

private:
    std::string MetadataSql(const MetadataCondition& condition, const std::string& where);
    std::string LeafSql(const MetadataCondition& condition, const std::string& where);
    std::string EqualsSql(const FilterValue& value);
    void AddPath(const std::vector<std::string>& path, const std::string& where);

    SearchFilter filter_;
    std::string document_id_column_;
    std::string document_sql_;
    std::vector<FilterValue> document_parameters_;
    std::string chunk_sql_;
    std::vector<FilterValue> chunk_parameters_;
    /// The JSON path of the leaf being translated, bound wherever the leaf reads it.
    std::string path_;
};

}  // namespace retrieval_engine::detail
