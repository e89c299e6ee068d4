#pragma once

#include <string>
#include <vector>

#include "retrieval_engine/search_filter.hpp"
#include "store/filter_parameters.hpp"

namespace retrieval_engine::detail {

class SqliteStatement;

/// A SearchFilter as SQL conditions with bound parameters.
///
/// Every caller value (ids, metadata paths, constants, times) is a bound parameter
/// (see FilterParameters: the statement keeps "?1" to "?9" for its own); the SQL text
/// holds only fixed fragments. Metadata is read with SQLite's JSON functions, guarded
/// so that metadata that is not JSON matches no condition. Conditions refer to the
/// chunk as `c` and its document as `d`; the document id is read from the column the
/// caller names, and compared byte for byte, NUL included.
class FilterSql {
public:
    /// Throws std::invalid_argument naming the part of `filter` that is malformed.
    FilterSql(const SearchFilter& filter, std::string document_id_column);

    /// The filter that allows exactly the documents `document_ids`.
    static FilterSql ForDocumentIds(const std::vector<std::string>& document_ids, std::string document_id_column);

    /// Whether the filter allows every chunk.
    bool AllowsEverything() const noexcept { return !has_document_ids_ && metadata_sql_.empty() && chunk_sql_.empty(); }
    bool HasChunkConditions() const noexcept { return !chunk_sql_.empty(); }

    /// The conditions on the document (ids and metadata), "1" when there are none.
    std::string DocumentCondition() const;
    /// The conditions on the chunk (creation time), "1" when there are none.
    std::string ChunkCondition() const { return chunk_sql_.empty() ? "1" : chunk_sql_; }

    /// Binds the parameters of both conditions.
    void Bind(SqliteStatement& statement) const { parameters_.Bind(statement); }

    /// Equal for two filters exactly when their SQL and bound values are equal.
    std::string Key() const;

    /// The same filter reading the document id from `document_id_column` instead.
    FilterSql WithDocumentIdColumn(std::string document_id_column) const;

private:
    FilterSql() = default;
    void AddDocumentIds(const std::vector<std::string>& document_ids);

    std::string document_id_column_;
    bool has_document_ids_ = false;
    /// The parameters holding the ids without NUL (a JSON array), and the hex of
    /// those with NUL (empty when there are none).
    std::string plain_ids_;
    std::string hex_ids_;
    std::string metadata_sql_;
    std::string chunk_sql_;
    FilterParameters parameters_;
};

}  // namespace retrieval_engine::detail
