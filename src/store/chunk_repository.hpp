#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "retrieval_engine/chunk_search_result.hpp"
#include "retrieval_engine/document_input.hpp"
#include "retrieval_engine/document_record.hpp"
#include "retrieval_engine/sparse_statistics.hpp"
#include "store/statement_cache.hpp"

namespace retrieval_engine::detail {

class FilterSql;
class SqliteStatement;

/// All SQL access to documents and chunks. Holds no connection: every operation
/// runs on the connection it is given. The constructor creates the schema.
///
/// The statements every search runs (`ResolveHits`, `DataVersion`) are kept prepared
/// for each connection they ran on, so those connections must outlive the repository
/// or close only after `ReleaseStatements`.
class ChunkRepository {
public:
    /// A chunk stored by `add_documents`: its new id and the input embedding it came from.
    struct StoredChunk {
        std::uint64_t chunk_id = 0;
        const std::vector<float>* embedding = nullptr;
    };

    /// What a delete removed: the number of documents, and each chunk's id with the text it held.
    struct DeletedRows {
        std::size_t documents = 0;
        std::vector<std::uint64_t> chunk_ids;
        std::vector<std::string> texts;
    };

    using ChunkVisitor = std::function<void(std::uint64_t chunk_id, const std::vector<float>& embedding)>;

    /// A stored chunk row's id, embedding and text.
    struct ChunkRow {
        std::uint64_t chunk_id = 0;
        std::vector<float> embedding;
        std::string text;
    };

    /// Creates the documents, chunks and chunks_fts tables on `db` if they are missing
    /// (unless `create_schema` is false, for a read-only connection); a new chunks_fts
    /// uses the Porter stemmer when `stemming` is true.
    ChunkRepository(sqlite3* db, std::size_t dim, bool create_schema = true, bool stemming = false);

    /// Stores every document, chunk row and full-text row in one transaction and
    /// returns the stored chunks in insertion order. On failure nothing of the batch
    /// remains and the exception propagates. The returned embedding pointers refer
    /// into `documents`. `before_commit`, when given, runs inside the transaction after
    /// the last row is written; a throw from it rolls the batch back.
    std::vector<StoredChunk> add_documents(sqlite3* db, const std::vector<DocumentInput>& documents,
                                           const std::function<void()>& before_commit = {}) const;

    /// Inserts the documents' rows inside the caller's transaction; returns the stored
    /// chunks in insertion order (embedding pointers refer into `documents`).
    std::vector<StoredChunk> InsertDocuments(sqlite3* db, const std::vector<DocumentInput>& documents) const;

    /// Creates, if missing, the index of chunks by document (and creation time) that
    /// lets deletes find a document's chunks, and filters the chunks they allow,
    /// without reading the wide chunk rows. Only databases that delete, upsert or
    /// filter get it; others stay as ingestion leaves them.
    void EnsureDocumentIndex(sqlite3* db) const;

    /// Whether the index of `EnsureDocumentIndex` exists.
    bool HasDocumentIndex(sqlite3* db) const;

    /// Deletes the named documents with their chunk and full-text rows, inside the
    /// caller's transaction. Ids that are not stored are ignored.
    DeletedRows DeleteDocuments(sqlite3* db, const std::vector<std::string>& document_ids) const;

    /// Ids of the documents that `filter` selects: its document conditions hold and,
    /// when it bounds creation times, at least one of its chunks lies in the range;
    /// in id order.
    std::vector<std::string> SelectDocumentIds(sqlite3* db, const FilterSql& filter) const;

    /// The stored documents among `document_ids`, in the order first asked for, each
    /// with its chunks in chunk_index order; ids that are not stored are skipped.
    std::vector<DocumentRecord> GetDocuments(sqlite3* db, const std::vector<std::string>& document_ids) const;

    /// The chunk rows of dense hits, read in one statement and returned in the order
    /// of `chunk_ids`, each with its document's metadata and its creation time (score
    /// 0). Throws the desync error of `Resolve` when a row is missing.
    std::vector<ChunkSearchResult> ResolveHits(sqlite3* db, const std::vector<std::uint64_t>& chunk_ids) const;

    /// Ids of every chunk that `filter` allows, ascending.
    std::vector<std::uint64_t> AllowedChunkIds(sqlite3* db, const FilterSql& filter) const;

    /// `SearchSparse` restricted to the chunks `filter` allows (none: every chunk):
    /// the `k` best allowed matches, each with metadata and creation time. With
    /// `statistics` (of this query: see RequireStatisticsOf), matches are scored with
    /// them instead of the table's (see DistinctPhraseBm25).
    std::vector<ChunkSearchResult> SearchSparse(sqlite3* db, const std::string& query, std::size_t k,
                                                const FilterSql* filter,
                                                const SparseStatistics* statistics = nullptr) const;

    /// The statistics bm25() reads of chunks_fts for `query` (see SparseStatistics),
    /// as FTS5 counts them.
    SparseStatistics QueryStatistics(sqlite3* db, const std::string& query) const;

    /// The connection's PRAGMA data_version: it changes whenever another connection
    /// (in this process or another) has committed a change to the database.
    std::int64_t DataVersion(sqlite3* db) const;

    /// Number of rows in the chunks table.
    std::size_t chunk_count(sqlite3* db) const;

    /// document_id, chunk_index and text of the chunk row `chunk_id`, with score 0.
    ChunkSearchResult Resolve(sqlite3* db, std::uint64_t chunk_id) const;

    /// created_at of the chunk row (document_id, chunk_index).
    std::int64_t GetCreatedAt(sqlite3* db, const std::string& document_id, std::size_t chunk_index) const;

    /// Calls `visitor` once per stored chunk with its id and decoded embedding, in
    /// table scan order, within one statement (one read snapshot).
    void ForEachChunk(sqlite3* db, const ChunkVisitor& visitor) const;

    /// The stored rows among `chunk_ids`, ascending by id; ids not stored are skipped.
    /// Throws like `ForEachChunk` for an embedding of another size.
    std::vector<ChunkRow> ReadChunks(sqlite3* db, const std::vector<std::uint64_t>& chunk_ids) const;

    /// BM25-ranked full-text search of `query` (sanitized first), best match
    /// (smallest bm25) first, at most `k` hits. Equal bm25 values come in ascending
    /// chunk id order (the order of ingestion), so the cut at `k` is stable. A query
    /// that repeats words runs with each word once and is ranked by the bm25() value
    /// of the whole query (see DistinctPhraseBm25), in time linear in its length.
    std::vector<ChunkSearchResult> SearchSparse(sqlite3* db, const std::string& query, std::size_t k) const;

    /// Finalizes the statements kept for reuse (see the class comment), and forgets
    /// the connections the ranking function was registered with.
    void ReleaseStatements() const noexcept {
        statements_.Clear();
        std::lock_guard<std::mutex> lock(ranked_connections_mutex_);
        ranked_connections_.clear();
    }

private:
    void InsertDocumentRow(sqlite3* db, SqliteStatement& statement, const DocumentInput& document) const;
    std::uint64_t InsertChunkRow(sqlite3* db, SqliteStatement& statement, const std::string& document_id,
                                 std::size_t chunk_index, const DocumentChunkInput& chunk) const;
    void InsertChunkFtsRow(sqlite3* db, SqliteStatement& statement, std::uint64_t chunk_id,
                           const std::string& text) const;

    /// Column `column` of `row` decoded into `embedding` (resized to `dim_`); throws
    /// std::runtime_error "<operation>: ..." for a blob of another size.
    void ReadEmbedding(sqlite3_stmt* row, int column, std::vector<float>& embedding, const char* operation) const;
    /// Registers DistinctPhraseBm25 and Fts5QueryStatistics with `db` the first time
    /// a search there needs one.
    void EnsureRankFunction(sqlite3* db) const;

    std::size_t dim_;
    /// Lending out a kept statement does not change the repository as its users see it.
    mutable StatementCache statements_;
    /// The connections DistinctPhraseBm25 and Fts5QueryStatistics are registered with.
    mutable std::mutex ranked_connections_mutex_;
    mutable std::unordered_set<sqlite3*> ranked_connections_;
};

}  // namespace retrieval_engine::detail
