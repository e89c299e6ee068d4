#include "store/write_transaction.hpp"

#include <stdexcept>
#include <utility>

#include "store/sqlite_support.hpp"

namespace retrieval_engine::detail {

WriteTransaction::WriteTransaction(sqlite3* db, std::string operation)
    : db_(db), operation_(std::move(operation)), open_(false) {
    ThrowIfSqliteError(sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), db_,
                       operation_ + ": failed to begin transaction");
    open_ = true;
}

WriteTransaction::~WriteTransaction() {
    if (open_ && sqlite3_get_autocommit(db_) == 0) {
        sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
}

void WriteTransaction::Commit() {
    const int rc = sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        // Take the message first: the ROLLBACK in the destructor replaces it. A failed
        // COMMIT (SQLITE_BUSY, say) can leave the transaction open.
        const char* reason = sqlite3_errmsg(db_);
        throw std::runtime_error(operation_ + ": failed to commit transaction: " +
                                 std::string(reason == nullptr ? "" : reason));
    }
    open_ = false;
}

}  // namespace retrieval_engine::detail
