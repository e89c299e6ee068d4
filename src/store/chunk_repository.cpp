/*
 * Stores documents, their chunks and the chunks' full-text rows in SQLite, and reads them back by
 * id or by scan. A batch runs in one transaction: each document's row followed by its chunk rows,
 * then all full-text rows, then the caller's hook, then COMMIT. The chunk id that SQLite assigns
 * ties the parts together, as the rowid of the full-text row and the key of later lookups. Methods
 * work on the connection they are given, and stored embeddings are checked against the
 * repository's dimensionality when read.
 */
#include "store/chunk_repository.hpp"

#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include "store/fts5_query.hpp"
#include "store/sqlite_integers.hpp"
#include "store/sqlite_statement.hpp"
#include "store/sqlite_support.hpp"

namespace retrieval_engine::detail {
namespace {

constexpr const char* kCreateDocumentsSql =
    "CREATE TABLE IF NOT EXISTS documents (  document_id TEXT PRIMARY KEY,  metadata TEXT NOT NULL);";
// chunk_id is an INTEGER PRIMARY KEY and so an alias of the rowid: SQLite picks it when an insert
// leaves it out.
constexpr const char* kCreateChunksSql =
    "CREATE TABLE IF NOT EXISTS chunks (  chunk_id INTEGER PRIMARY KEY,  document_id TEXT NOT NULL REFERENCES "
    "documents(document_id),  chunk_index INTEGER NOT NULL,  text TEXT NOT NULL,  start_token INTEGER NOT NULL,  "
    "end_token INTEGER NOT NULL,  embedding BLOB NOT NULL,  created_at INTEGER NOT NULL,  last_accessed_at INTEGER "
    "NOT NULL);";
// This table holds its own copy of the text and is linked to chunks only by equal rowids, so a
// writer has to fill both.
constexpr const char* kCreateChunksFtsSql = "CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(text);";
// Both variants use the same table name, so an existing chunks_fts keeps the tokenizer it was
// created with, whatever is asked for later.
constexpr const char* kCreateStemmedChunksFtsSql =
    "CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(text, tokenize='porter unicode61');";

// IMMEDIATE takes the write lock at once, so a competing writer makes BEGIN fail, before any row
// has been inserted.
constexpr const char* kBeginSql = "BEGIN IMMEDIATE;";
constexpr const char* kCommitSql = "COMMIT;";
constexpr const char* kRollbackSql = "ROLLBACK;";
constexpr const char* kInsertDocumentSql = "INSERT INTO documents (document_id, metadata) VALUES (?, ?);";
constexpr const char* kInsertChunkSql =
    "INSERT INTO chunks (document_id, chunk_index, text, start_token, end_token, embedding, created_at, "
    "last_accessed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kInsertChunkFtsSql = "INSERT INTO chunks_fts(rowid, text) VALUES (?, ?);";
constexpr const char* kDataVersionSql = "PRAGMA data_version;";
constexpr const char* kCountSql = "SELECT COUNT(*) FROM chunks;";
constexpr const char* kResolveSql = "SELECT document_id, chunk_index, text FROM chunks WHERE chunk_id = ?;";
constexpr const char* kCreatedAtSql = "SELECT created_at FROM chunks WHERE document_id = ? AND chunk_index = ?;";
constexpr const char* kAllEmbeddingsSql = "SELECT chunk_id, embedding FROM chunks;";
// The ids arrive as one JSON array, so the SQL stays the same for any number of them and SQLite's
// limit on bound parameters does not matter.
constexpr const char* kChunkRowsSql =
    "SELECT chunk_id, embedding, text FROM chunks WHERE chunk_id IN (SELECT value FROM json_each(?)) ORDER BY "
    "chunk_id;";

}  // namespace

// With `create_schema` false nothing is created or checked here, and `stemming` has no effect.
ChunkRepository::ChunkRepository(sqlite3* db, std::size_t dim, bool create_schema, bool stemming) : dim_(dim) {
    if (!create_schema) {
        return;
    }
    ThrowIfSqliteError(sqlite3_exec(db, kCreateDocumentsSql, nullptr, nullptr, nullptr), db,
                       "ChunkRepository: failed to create documents table");
    ThrowIfSqliteError(sqlite3_exec(db, kCreateChunksSql, nullptr, nullptr, nullptr), db,
                       "ChunkRepository: failed to create chunks table");
    ThrowIfSqliteError(sqlite3_exec(db, stemming ? kCreateStemmedChunksFtsSql : kCreateChunksFtsSql, nullptr, nullptr,
                                    nullptr),
                       db,
                       "ChunkRepository: failed to create chunks_fts table");
}

// The batch is one transaction: an exception from an insert or from `before_commit` rolls it back
// and is rethrown. The returned entries point at embeddings inside `documents`, so they are usable
// only while the caller keeps those alive and in place.
std::vector<ChunkRepository::StoredChunk> ChunkRepository::add_documents(
    sqlite3* db, const std::vector<DocumentInput>& documents, const std::function<void()>& before_commit) const {
    std::vector<StoredChunk> stored;
    ThrowIfSqliteError(sqlite3_exec(db, kBeginSql, nullptr, nullptr, nullptr), db,
                       "ChunkRepository::add_documents: failed to begin transaction");
    try {
        stored = InsertDocuments(db, documents);
        // The hook runs with the rows inserted but not yet committed, so throwing from it still
        // cancels the batch. An empty function is skipped because calling one throws.
        if (before_commit) {
            before_commit();
        }
    } catch (...) {
        // The rollback's own result is ignored so that the original exception is what reaches the
        // caller.
        sqlite3_exec(db, kRollbackSql, nullptr, nullptr, nullptr);
        throw;
    }

    const int rc = sqlite3_exec(db, kCommitSql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        // A failed COMMIT (SQLITE_BUSY, say) can leave the transaction open, and every
        // later batch would then fail at BEGIN. Take the message first: ROLLBACK replaces it.
        const std::string message =
            "ChunkRepository::add_documents: failed to commit transaction: " + ErrorMessage(db);
        // Autocommit is off while a transaction is open, so 0 means COMMIT left it open; otherwise
        // there is nothing to roll back.
        if (sqlite3_get_autocommit(db) == 0) {
            sqlite3_exec(db, kRollbackSql, nullptr, nullptr, nullptr);
        }
        throw std::runtime_error(message);
    }
    return stored;
}

// Prepares each insert once and reuses it for the whole batch. `stored` and `texts` grow in step,
// so position i in both is the same chunk: documents with 2 and 1 chunks give three entries in
// input order. A document without chunks still gets its row.
std::vector<ChunkRepository::StoredChunk> ChunkRepository::InsertDocuments(
    sqlite3* db, const std::vector<DocumentInput>& documents) const {
    std::vector<StoredChunk> stored;
    // Declared in preparation order, so they are finalized in reverse on every exit.
    SqliteStatement document_statement(db, kInsertDocumentSql);
    SqliteStatement chunk_statement(db, kInsertChunkSql);
    SqliteStatement fts_statement(db, kInsertChunkFtsSql);
    // Pointers spare copying the texts and stay valid because `documents` is not changed during
    // the call.
    std::vector<const std::string*> texts;
    for (const DocumentInput& document : documents) {
        InsertDocumentRow(db, document_statement, document);
        // The position within the document becomes chunk_index, starting from 0 for each document.
        for (std::size_t i = 0; i < document.chunks.size(); ++i) {
            const DocumentChunkInput& chunk = document.chunks[i];
            const std::uint64_t chunk_id = InsertChunkRow(db, chunk_statement, document.document_id, i, chunk);
            stored.push_back(StoredChunk{chunk_id, &chunk.embedding});
            texts.push_back(&chunk.text);
        }
    }
    // The full-text rows after every chunks row: where chunks has a trigger (a change
    // log's), each chunks statement runs in a savepoint of its own, at which FTS5
    // writes out the terms it holds in memory, so interleaving the two would write a
    // segment per chunk.
    for (std::size_t i = 0; i < stored.size(); ++i) {
        InsertChunkFtsRow(db, fts_statement, stored[i].chunk_id, *texts[i]);
    }
    return stored;
}

// A document_id that is already stored breaks the primary key, so the step fails and the exception
// undoes the whole batch.
void ChunkRepository::InsertDocumentRow(sqlite3* db, SqliteStatement& statement,
                                        const DocumentInput& document) const {
    statement.Reset();
    statement.BindText(1, document.document_id);
    statement.BindText(2, document.metadata);
    if (statement.Step() != SQLITE_DONE) {
        throw std::runtime_error("ChunkRepository::add_documents: failed to insert document '" +
                                 document.document_id + "': " + ErrorMessage(db));
    }
}

std::uint64_t ChunkRepository::InsertChunkRow(sqlite3* db, SqliteStatement& statement,
                                              const std::string& document_id, std::size_t chunk_index,
                                              const DocumentChunkInput& chunk) const {
    // 0 means "now", read per chunk; any other value, negative ones included, is kept.
    const std::int64_t created_at = chunk.created_at_unix_seconds != 0
                                        ? chunk.created_at_unix_seconds
                                        : static_cast<std::int64_t>(std::time(nullptr));
    statement.Reset();
    statement.BindText(1, document_id);
    statement.BindInt64(2, AsSqliteInteger(chunk_index));
    statement.BindText(3, chunk.text);
    statement.BindInt64(4, AsSqliteInteger(chunk.start_token));
    statement.BindInt64(5, AsSqliteInteger(chunk.end_token));
    // Stored as the raw floats in memory order, 4 bytes each where float is 32 bits, which is the
    // layout ReadEmbedding copies back.
    statement.BindBlob(6, chunk.embedding.data(), chunk.embedding.size() * sizeof(float));
    statement.BindInt64(7, created_at);
    // last_accessed_at starts out equal to the creation time.
    statement.BindInt64(8, created_at);
    if (statement.Step() != SQLITE_DONE) {
        throw std::runtime_error("ChunkRepository::add_documents: failed to insert chunk: " + ErrorMessage(db));
    }
    // Has to be read before the next insert on this connection replaces it. Rows that a trigger
    // adds, such as change log entries, do not disturb it: SQLite restores the value when the
    // trigger ends.
    return FromSqliteInteger(sqlite3_last_insert_rowid(db));
}

void ChunkRepository::InsertChunkFtsRow(sqlite3* db, SqliteStatement& statement, std::uint64_t chunk_id,
                                        const std::string& text) const {
    statement.Reset();
    // The chunk id becomes the rowid, which is what leads from a full-text match back to its
    // chunks row.
    statement.BindInt64(1, AsSqliteInteger(chunk_id));
    statement.BindText(2, text);
    if (statement.Step() != SQLITE_DONE) {
        throw std::runtime_error("ChunkRepository::add_documents: failed to insert into chunks_fts: " +
                                 ErrorMessage(db));
    }
}

// The value changes when another connection commits, not when this one does, so only values read
// on the same connection can be compared.
std::int64_t ChunkRepository::DataVersion(sqlite3* db) const {
    SqliteStatement statement(db, kDataVersionSql, statements_);
    if (statement.Step() != SQLITE_ROW) {
        throw std::runtime_error("ChunkRepository::DataVersion: failed to read the data version: " +
                                 ErrorMessage(db));
    }
    return sqlite3_column_int64(statement.get(), 0);
}

std::size_t ChunkRepository::chunk_count(sqlite3* db) const {
    SqliteStatement statement(db, kCountSql);
    if (statement.Step() != SQLITE_ROW) {
        throw std::runtime_error("ChunkRepository::chunk_count: failed to execute row count query");
    }
    return static_cast<std::size_t>(sqlite3_column_int64(statement.get(), 0));
}

// Fills in the document id, chunk index and text; metadata and creation time are not read here and
// keep their defaults. A missing row throws rather than yielding an empty hit, since it means the
// index names a chunk the table lacks.
ChunkSearchResult ChunkRepository::Resolve(sqlite3* db, std::uint64_t chunk_id) const {
    SqliteStatement statement(db, kResolveSql);
    statement.BindInt64(1, AsSqliteInteger(chunk_id));
    if (statement.Step() != SQLITE_ROW) {
        throw std::runtime_error(
            "ChunkRepository::Resolve: no chunk row for this chunk_id (index and store have desynced)");
    }
    ChunkSearchResult result;
    result.document_id = ColumnText(statement.get(), 0);
    result.chunk_index = FromSqliteInteger(sqlite3_column_int64(statement.get(), 1));
    result.text = ColumnText(statement.get(), 2);
    result.score = 0.0f;
    return result;
}

// add_documents numbers a document's chunks by position and a document id can be stored only once,
// so the rows it writes give at most one match.
std::int64_t ChunkRepository::GetCreatedAt(sqlite3* db, const std::string& document_id,
                                           std::size_t chunk_index) const {
    SqliteStatement statement(db, kCreatedAtSql);
    statement.BindText(1, document_id);
    statement.BindInt64(2, AsSqliteInteger(chunk_index));
    if (statement.Step() != SQLITE_ROW) {
        throw std::runtime_error("ChunkRepository::GetCreatedAt: no chunk row for this (document_id, chunk_index)");
    }
    return sqlite3_column_int64(statement.get(), 0);
}

// Rows come in the order SQLite scans them, as the query has no ORDER BY. One buffer is reused for
// all rows, so a visitor that wants to keep an embedding must copy it. An exception from the
// visitor ends the scan and passes through.
void ChunkRepository::ForEachChunk(sqlite3* db, const ChunkVisitor& visitor) const {
    SqliteStatement statement(db, kAllEmbeddingsSql);
    std::vector<float> embedding;
    int rc;
    while ((rc = statement.Step()) == SQLITE_ROW) {
        const std::uint64_t chunk_id = FromSqliteInteger(sqlite3_column_int64(statement.get(), 0));
        ReadEmbedding(statement.get(), 1, embedding, "ChunkRepository::ForEachChunk");
        visitor(chunk_id, embedding);
    }
    // The scan stopped early, so it must not pass for the whole table; the visitor has already
    // seen the earlier rows.
    if (rc != SQLITE_DONE) {
        throw std::runtime_error("ChunkRepository::ForEachChunk: failed while reading the chunks table: " +
                                 ErrorMessage(db));
    }
}

void ChunkRepository::ReadEmbedding(sqlite3_stmt* row, int column, std::vector<float>& embedding,
                                    const char* operation) const {
    // The pointer belongs to the statement and lasts only until its next step, which is why the
    // bytes are copied out below.
    const void* blob = sqlite3_column_blob(row, column);
    const int bytes = sqlite3_column_bytes(row, column);
    // For a dimensionality of 3 and 4-byte floats the blob must be exactly 12 bytes.
    if (bytes < 0 || static_cast<std::uint64_t>(bytes) != static_cast<std::uint64_t>(dim_) * sizeof(float)) {
        throw std::runtime_error(std::string(operation) +
                                 ": a stored chunk embedding's size does not match this repository's dimensionality "
                                 "(this database may have been created with a different `dim`)");
    }
    embedding.resize(dim_);
    // SQLite returns a null pointer for a zero-length blob, and memcpy must not be given one even
    // for zero bytes.
    if (bytes > 0) {
        std::memcpy(embedding.data(), blob, static_cast<std::size_t>(bytes));
    }
}

// Rows come back by ascending stored id, not in the order asked for. An id without a row is left
// out and a repeated id gives one row, so callers have to match on chunk_id rather than on
// position.
std::vector<ChunkRepository::ChunkRow> ChunkRepository::ReadChunks(
    sqlite3* db, const std::vector<std::uint64_t>& chunk_ids) const {
    std::vector<ChunkRow> rows;
    if (chunk_ids.empty()) {
        return rows;
    }
    std::string ids = "[";
    for (const std::uint64_t chunk_id : chunk_ids) {
        // A length above 1 means an id already follows the bracket, so 7 and 3 become [7,3].
        if (ids.size() > 1) {
            ids += ',';
        }
        // Written as the signed value the column holds, so the comparison in SQL matches.
        ids += std::to_string(AsSqliteInteger(chunk_id));
    }
    ids += ']';
    SqliteStatement statement(db, kChunkRowsSql);
    statement.BindText(1, ids);
    int rc;
    while ((rc = statement.Step()) == SQLITE_ROW) {
        ChunkRow row;
        row.chunk_id = FromSqliteInteger(sqlite3_column_int64(statement.get(), 0));
        ReadEmbedding(statement.get(), 1, row.embedding, "ChunkRepository::ReadChunks");
        row.text = ColumnText(statement.get(), 2);
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        throw std::runtime_error("ChunkRepository::ReadChunks: failed while reading chunk rows: " + ErrorMessage(db));
    }
    return rows;
}

// Forwards with a null last argument, so both forms share one search path.
std::vector<ChunkSearchResult> ChunkRepository::SearchSparse(sqlite3* db, const std::string& query,
                                                             std::size_t k) const {
    return SearchSparse(db, query, k, nullptr);
}

}  // namespace retrieval_engine::detail
