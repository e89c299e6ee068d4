#include "store/read_transaction.hpp"

#include "store/sqlite_support.hpp"

namespace retrieval_engine::detail {

ReadTransaction::ReadTransaction(sqlite3* db, bool active) : db_(db), active_(active) {
    if (active_) {
        ThrowIfSqliteError(sqlite3_exec(db_, "BEGIN;", nullptr, nullptr, nullptr), db_,
                           "ReadTransaction: failed to begin");
    }
}

ReadTransaction::~ReadTransaction() {
    // Ending a read changes nothing; should COMMIT fail, ROLLBACK ends it all the same.
    if (active_ && sqlite3_get_autocommit(db_) == 0 &&
        sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK && sqlite3_get_autocommit(db_) == 0) {
        sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
}

}  // namespace retrieval_engine::detail
