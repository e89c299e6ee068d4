/*
 * Keeps a log of changed chunk ids inside the SQLite database: triggers write it, and the
 * functions here create, read and prune it. A reader takes the state, checks that pruning has not
 * passed the entry it holds, and then asks for the ids changed after that entry. Once a sidecar is
 * saved, RecordSidecar notes the entry it covers and may drop older ones.
 */
#include "store/chunk_change_log.hpp"

#include <stdexcept>
#include <string>

#include "store/sqlite_integers.hpp"
#include "store/sqlite_statement.hpp"
#include "store/sqlite_support.hpp"
#include "store/write_transaction.hpp"

namespace retrieval_engine::detail {
namespace {

// Each statement tolerates what already exists, so running this again keeps the log and the state
// row. A chunk update logs the old and the new id, because a changed id means that one row
// vanished and another appeared; an unchanged id is logged twice, which ChangedSince collapses. An
// update of last_accessed_at alone logs nothing.
constexpr const char* kCreateSql =
    "CREATE TABLE IF NOT EXISTS chunk_changes (seq INTEGER PRIMARY KEY, chunk_id INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS chunk_changes_state (id INTEGER PRIMARY KEY CHECK (id = 1), pruned_through INTEGER "
    "NOT NULL, sidecar_seq INTEGER);"
    "INSERT OR IGNORE INTO chunk_changes_state (id, pruned_through, sidecar_seq) VALUES (1, 0, NULL);"
    "CREATE TRIGGER IF NOT EXISTS chunk_changes_after_insert AFTER INSERT ON chunks BEGIN INSERT INTO chunk_changes "
    "(chunk_id) VALUES (new.chunk_id); END;"
    "CREATE TRIGGER IF NOT EXISTS chunk_changes_after_delete AFTER DELETE ON chunks BEGIN INSERT INTO chunk_changes "
    "(chunk_id) VALUES (old.chunk_id); END;"
    "CREATE TRIGGER IF NOT EXISTS chunk_changes_after_update AFTER UPDATE OF chunk_id, embedding, text ON chunks "
    "BEGIN INSERT INTO chunk_changes (chunk_id) VALUES (old.chunk_id); INSERT INTO chunk_changes (chunk_id) VALUES "
    "(new.chunk_id); END;"
    // A document's metadata is part of each of its chunks' hits.
    "CREATE TRIGGER IF NOT EXISTS chunk_changes_after_document_update AFTER UPDATE ON documents BEGIN INSERT INTO "
    "chunk_changes (chunk_id) SELECT chunk_id FROM chunks WHERE document_id IN (old.document_id, new.document_id); "
    "END;";
constexpr const char* kExistsSql =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('chunk_changes', 'chunk_changes_state');";
// With the maximum as a subquery, the state row comes back even while the log is empty.
constexpr const char* kStateSql =
    "SELECT (SELECT max(seq) FROM chunk_changes), pruned_through, sidecar_seq FROM chunk_changes_state WHERE id = 1;";
constexpr const char* kLastSeqSql = "SELECT max(seq) FROM chunk_changes;";
constexpr const char* kChangedSinceSql =
    "SELECT DISTINCT chunk_id FROM chunk_changes WHERE seq > ? ORDER BY chunk_id;";
// The two-argument max() keeps pruned_through from moving backwards: a stored 40 stays 40 when 25
// is passed.
constexpr const char* kRecordSql =
    "UPDATE chunk_changes_state SET sidecar_seq = ?1, pruned_through = max(pruned_through, ?2) WHERE id = 1;";
// The newest entry stays, so that the next one is numbered after it.
constexpr const char* kPruneSql =
    "DELETE FROM chunk_changes WHERE seq <= ?1 AND seq < (SELECT max(seq) FROM chunk_changes);";

bool Exists(sqlite3* db, const char* operation) {
    SqliteStatement statement(db, kExistsSql);
    if (statement.Step() != SQLITE_ROW) {
        throw std::runtime_error(std::string(operation) + ": failed to look for the change log: " + ErrorMessage(db));
    }
    // Both tables must be there; a count of 1 is treated as no log.
    return sqlite3_column_int64(statement.get(), 0) == 2;
}

}  // namespace

void ChunkChangeLog::Create(sqlite3* db) {
    WriteTransaction transaction(db, "ChunkChangeLog::Create");
    ThrowIfSqliteError(sqlite3_exec(db, kCreateSql, nullptr, nullptr, nullptr), db,
                       "ChunkChangeLog::Create: failed to create the change log");
    transaction.Commit();
}

ChunkChangeLog::State ChunkChangeLog::Read(sqlite3* db) {
    State state;
    // Checked first because SQLite refuses to prepare a statement that names a missing table.
    if (!Exists(db, "ChunkChangeLog::Read")) {
        return state;
    }
    SqliteStatement statement(db, kStateSql);
    if (statement.Step() != SQLITE_ROW) {
        throw std::runtime_error("ChunkChangeLog::Read: failed to read the change log's state: " + ErrorMessage(db));
    }
    state.exists = true;
    state.last_seq = sqlite3_column_int64(statement.get(), 0);  // NULL (no entry yet) reads as 0
    state.pruned_through = sqlite3_column_int64(statement.get(), 1);
    // Reading NULL as an integer would give 0, which would look like a save recorded at entry 0,
    // so the type is tested and the optional left empty.
    if (sqlite3_column_type(statement.get(), 2) != SQLITE_NULL) {
        state.sidecar_seq = sqlite3_column_int64(statement.get(), 2);
    }
    return state;
}

std::int64_t ChunkChangeLog::LastSeq(sqlite3* db) {
    SqliteStatement statement(db, kLastSeqSql);
    // An aggregate returns a row even over an empty table, so getting none means failure.
    if (statement.Step() != SQLITE_ROW) {
        throw std::runtime_error("ChunkChangeLog::LastSeq: failed to read the last sequence number: " +
                                 ErrorMessage(db));
    }
    return sqlite3_column_int64(statement.get(), 0);  // NULL (no entry yet) reads as 0
}

// If entries 5, 6 and 7 name chunks 7, 3 and 7, asking since 4 gives 3 and 7, and asking since 6
// gives only 7.
std::vector<std::uint64_t> ChunkChangeLog::ChangedSince(sqlite3* db, std::int64_t seq) {
    SqliteStatement statement(db, kChangedSinceSql);
    statement.BindInt64(1, seq);
    std::vector<std::uint64_t> chunk_ids;
    int rc;
    while ((rc = statement.Step()) == SQLITE_ROW) {
        chunk_ids.push_back(FromSqliteInteger(sqlite3_column_int64(statement.get(), 0)));
    }
    // Only SQLITE_DONE means the list is complete; a partial one would let a reader miss changes
    // and still believe it had caught up.
    if (rc != SQLITE_DONE) {
        throw std::runtime_error("ChunkChangeLog::ChangedSince: failed to read the changes: " + ErrorMessage(db));
    }
    return chunk_ids;
}

void ChunkChangeLog::RecordSidecar(sqlite3* db, std::int64_t sidecar_seq, std::int64_t prune_through) {
    // Entries after `sidecar_seq` are what the saved sidecar needs to catch up, so for a sidecar
    // at 30 a request to prune through 45 is cut to 30.
    if (prune_through > sidecar_seq) {
        prune_through = sidecar_seq;
    }
    {
        SqliteStatement statement(db, kRecordSql);
        statement.BindInt64(1, sidecar_seq);
        statement.BindInt64(2, prune_through);
        if (statement.Step() != SQLITE_DONE) {
            throw std::runtime_error("ChunkChangeLog::RecordSidecar: failed to record the sidecar: " +
                                     ErrorMessage(db));
        }
    }
    // With entries 1 to 10 and a limit of 10, entries 1 to 9 go. Were 10 deleted too, SQLite would
    // number the next entry 1 again, and readers holding entry 10 would miss it.
    if (prune_through > 0) {
        SqliteStatement statement(db, kPruneSql);
        statement.BindInt64(1, prune_through);
        if (statement.Step() != SQLITE_DONE) {
            throw std::runtime_error("ChunkChangeLog::RecordSidecar: failed to prune the change log: " +
                                     ErrorMessage(db));
        }
    }
}

}  // namespace retrieval_engine::detail
