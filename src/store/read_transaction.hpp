#pragma once

#include <sqlite3.h>

namespace retrieval_engine::detail {

/// One read transaction on a connection: every statement run on it until the
/// transaction ends reads the same snapshot of the database, the one its first
/// statement found. BEGIN (deferred) at construction, COMMIT at destruction.
///
/// A transaction that is not `active` does nothing: a connection that threads share
/// (the private in-memory database's) must not be put in a transaction by one of them.
class ReadTransaction {
public:
    /// Throws std::runtime_error "ReadTransaction: failed to begin: <reason>".
    ReadTransaction(sqlite3* db, bool active);
    ~ReadTransaction();

    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    sqlite3* db_;
    bool active_;
};

}  // namespace retrieval_engine::detail
