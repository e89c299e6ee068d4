// The document operations of ChunkRepository beyond ingestion: delete, select by
// filter and read back.

#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "store/chunk_repository.hpp"
#include "store/filter_sql.hpp"
#include "store/sqlite_integers.hpp"
#include "store/sqlite_statement.hpp"
#include "store/sqlite_support.hpp"

namespace retrieval_engine::detail {
namespace {

// The name is repeated in kHasDocumentIndexSql and in the INDEXED BY clause of AllowedChunkIds, so
// the three change together: SQLite refuses to prepare a statement whose INDEXED BY index does not
// exist. IF NOT EXISTS compares only the name, so new columns under the same name would leave a
// database that already has the index with the old ones.
constexpr const char* kCreateDocumentIndexSql =
    "CREATE INDEX IF NOT EXISTS chunks_document_created ON chunks(document_id, created_at);";
constexpr const char* kHasDocumentIndexSql =
    "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'chunks_document_created';";
constexpr const char* kDeleteFtsRowSql = "DELETE FROM chunks_fts WHERE rowid = ?;";
constexpr const char* kDeleteChunkSql = "DELETE FROM chunks WHERE chunk_id = ?;";
constexpr const char* kDeleteDocumentSql = "DELETE FROM documents WHERE document_id = ?;";

/// The distinct ids of `ids`, in the order of their first occurrence.
std::vector<std::string> Distinct(const std::vector<std::string>& ids) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> distinct;
    for (const std::string& id : ids) {
        // insert reports true only for an id not seen before, so {"b", "a", "b"} becomes {"b",
        // "a"}.
        if (seen.insert(id).second) {
            distinct.push_back(id);
        }
    }
    return distinct;
}

// Runs a statement that yields no rows, so a returned row counts as failure just like an error
// code. It does not reset the statement; a caller that loops does so before binding the next
// value, since SQLite rejects a bind on a statement that has been stepped and not reset.
void StepDone(SqliteStatement& statement, sqlite3* db, const std::string& context) {
    if (statement.Step() != SQLITE_DONE) {
        throw std::runtime_error(context + ": " + ErrorMessage(db));
    }
}

}  // namespace

void ChunkRepository::EnsureDocumentIndex(sqlite3* db) const {
    ThrowIfSqliteError(sqlite3_exec(db, kCreateDocumentIndexSql, nullptr, nullptr, nullptr), db,
                       "ChunkRepository::EnsureDocumentIndex: failed to create the index of chunks by document");
}

bool ChunkRepository::HasDocumentIndex(sqlite3* db) const {
    SqliteStatement statement(db, kHasDocumentIndexSql);
    const int rc = statement.Step();
    // SQLITE_DONE means the index is absent. Any other code, such as a busy database, has to
    // throw: AllowedChunkIds picks its SQL by this answer, and a failed read must not pass for a
    // missing index.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        throw std::runtime_error("ChunkRepository::HasDocumentIndex: failed to read the schema: " + ErrorMessage(db));
    }
    return rc == SQLITE_ROW;
}

// Reads the chunk ids and texts before deleting anything, because the result must report texts
// that are gone afterwards. The ids collected then drive the deletes from chunks and chunks_fts. A
// throw part way leaves the earlier deletes pending in the caller's transaction, which the caller
// has to roll back.
ChunkRepository::DeletedRows ChunkRepository::DeleteDocuments(sqlite3* db,
                                                              const std::vector<std::string>& document_ids) const {
    DeletedRows deleted;
    if (document_ids.empty()) {
        return deleted;
    }
    {
        // The caller's index of chunks by document finds them without a table scan.
        const FilterSql wanted = FilterSql::ForDocumentIds(document_ids, "document_id");
        const std::string sql = "SELECT chunk_id, text FROM chunks WHERE " + wanted.DocumentCondition() + ";";
        SqliteStatement chunks(db, sql.c_str());
        wanted.Bind(chunks);
        int rc;
        while ((rc = chunks.Step()) == SQLITE_ROW) {
            // Id and text are appended together, so chunk_ids[i] and texts[i] describe the same
            // chunk.
            deleted.chunk_ids.push_back(FromSqliteInteger(sqlite3_column_int64(chunks.get(), 0)));
            deleted.texts.push_back(ColumnText(chunks.get(), 1));
        }
        if (rc != SQLITE_DONE) {
            throw std::runtime_error("ChunkRepository::DeleteDocuments: failed to read the chunks of the documents: " +
                                     ErrorMessage(db));
        }
    }
    // The chunks rows first, then the full-text rows: see InsertDocuments.
    SqliteStatement chunk(db, kDeleteChunkSql);
    for (const std::uint64_t chunk_id : deleted.chunk_ids) {
        chunk.Reset();
        chunk.BindInt64(1, AsSqliteInteger(chunk_id));
        StepDone(chunk, db, "ChunkRepository::DeleteDocuments: failed to delete a chunk");
    }
    SqliteStatement fts(db, kDeleteFtsRowSql);
    for (const std::uint64_t chunk_id : deleted.chunk_ids) {
        fts.Reset();
        fts.BindInt64(1, AsSqliteInteger(chunk_id));
        StepDone(fts, db, "ChunkRepository::DeleteDocuments: failed to delete from chunks_fts");
    }
    SqliteStatement document(db, kDeleteDocumentSql);
    for (const std::string& id : Distinct(document_ids)) {
        document.Reset();
        document.BindText(1, id);
        StepDone(document, db, "ChunkRepository::DeleteDocuments: failed to delete document '" + id + "'");
        // sqlite3_changes reports the latest completed delete on this connection, so it is read
        // before another statement runs. An id that is not stored adds 0.
        deleted.documents += static_cast<std::size_t>(sqlite3_changes(db));
    }
    return deleted;
}

std::vector<std::string> ChunkRepository::SelectDocumentIds(sqlite3* db, const FilterSql& filter) const {
    std::string sql = "SELECT d.document_id FROM documents d WHERE " + filter.DocumentCondition();
    // The subquery tests for a matching chunk without joining, so a document with three chunks in
    // range is still listed once. Without chunk conditions it is left out, and documents that have
    // no chunks are selected too.
    if (filter.HasChunkConditions()) {
        sql += " AND d.document_id IN (SELECT c.document_id FROM chunks c WHERE " + filter.ChunkCondition() + ")";
    }
    sql += " ORDER BY d.document_id;";
    SqliteStatement statement(db, sql.c_str());
    filter.Bind(statement);
    std::vector<std::string> ids;
    int rc;
    while ((rc = statement.Step()) == SQLITE_ROW) {
        ids.push_back(ColumnText(statement.get(), 0));
    }
    if (rc != SQLITE_DONE) {
        throw std::runtime_error("ChunkRepository::SelectDocumentIds: failed to select documents: " +
                                 ErrorMessage(db));
    }
    return ids;
}

// Reads the documents into a map, attaches the chunks from a second statement, then emits the
// records in request order. The two reads share one snapshot only if the caller holds a
// transaction around them.
std::vector<DocumentRecord> ChunkRepository::GetDocuments(sqlite3* db,
                                                          const std::vector<std::string>& document_ids) const {
    const std::vector<std::string> wanted = Distinct(document_ids);
    std::vector<DocumentRecord> documents;
    if (wanted.empty()) {
        return documents;
    }
    const FilterSql ids = FilterSql::ForDocumentIds(wanted, "document_id");
    std::unordered_map<std::string, DocumentRecord> found;
    {
        const std::string sql = "SELECT document_id, metadata FROM documents WHERE " + ids.DocumentCondition() + ";";
        SqliteStatement statement(db, sql.c_str());
        ids.Bind(statement);
        int rc;
        while ((rc = statement.Step()) == SQLITE_ROW) {
            DocumentRecord record;
            record.document_id = ColumnText(statement.get(), 0);
            record.metadata = ColumnText(statement.get(), 1);
            // The key is a separate copy because the record, which keeps its own document_id, is
            // moved into the map by the same call.
            std::string key = record.document_id;
            found.emplace(std::move(key), std::move(record));
        }
        if (rc != SQLITE_DONE) {
            throw std::runtime_error("ChunkRepository::GetDocuments: failed to read documents: " + ErrorMessage(db));
        }
    }
    {
        // Sorting by chunk_index lets the loop below simply append each chunk to its document.
        const std::string sql =
            "SELECT document_id, chunk_index, text, start_token, end_token, created_at FROM chunks WHERE " +
            ids.DocumentCondition() + " ORDER BY document_id, chunk_index;";
        SqliteStatement statement(db, sql.c_str());
        ids.Bind(statement);
        int rc;
        while ((rc = statement.Step()) == SQLITE_ROW) {
            const auto owner = found.find(ColumnText(statement.get(), 0));
            if (owner == found.end()) {
                continue;  // a chunk whose document row is gone
            }
            ChunkRecord chunk;
            chunk.chunk_index = FromSqliteInteger(sqlite3_column_int64(statement.get(), 1));
            chunk.text = ColumnText(statement.get(), 2);
            chunk.start_token = FromSqliteInteger(sqlite3_column_int64(statement.get(), 3));
            chunk.end_token = FromSqliteInteger(sqlite3_column_int64(statement.get(), 4));
            chunk.created_at_unix_seconds = sqlite3_column_int64(statement.get(), 5);
            owner->second.chunks.push_back(std::move(chunk));
        }
        if (rc != SQLITE_DONE) {
            throw std::runtime_error("ChunkRepository::GetDocuments: failed to read chunks: " + ErrorMessage(db));
        }
    }
    // The map has no useful order, so the requested ids are walked instead: {"b", "x", "a"} with
    // "x" not stored returns "b", then "a".
    for (const std::string& id : wanted) {
        const auto record = found.find(id);
        if (record != found.end()) {
            // Moving the record out relies on wanted holding each id once; a repeated id would
            // find an emptied record here.
            documents.push_back(std::move(record->second));
        }
    }
    return documents;
}

}  // namespace retrieval_engine::detail
