#pragma once

#include <sqlite3.h>

#include <string>

namespace retrieval_engine::detail {

/// One write transaction on a connection: BEGIN IMMEDIATE at construction, COMMIT
/// by `Commit`, ROLLBACK when it is destroyed without a successful commit.
class WriteTransaction {
public:
    /// `operation` names the caller in messages ("<operation>: failed to begin transaction: ...").
    WriteTransaction(sqlite3* db, std::string operation);
    ~WriteTransaction();

    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    /// Commits; on failure rolls back what SQLite left open and throws std::runtime_error.
    void Commit();

private:
    sqlite3* db_;
    std::string operation_;
    bool open_;
};

}  // namespace retrieval_engine::detail
