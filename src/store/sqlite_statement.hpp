#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace retrieval_engine::detail {

class StatementCache;

/// Owns one prepared statement for the span of a single operation.
///
/// Parameters are bound with their full length and copied by SQLite
/// (SQLITE_TRANSIENT); a failed bind throws std::runtime_error naming the
/// parameter and SQLite's reason.
class SqliteStatement {
public:
    /// Prepares the first statement of `sql` on the borrowed connection `db`; throws
    /// std::runtime_error "failed to prepare statement: <sql>: <reason>" on failure.
    SqliteStatement(sqlite3* db, const char* sql);
    /// The same, but reusing a statement `cache` holds for `db` and `sql` (a string
    /// literal) when one is free, and giving the statement back to it at the end.
    SqliteStatement(sqlite3* db, const char* sql, StatementCache& cache);
    ~SqliteStatement();

    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    SqliteStatement(SqliteStatement&&) = delete;
    SqliteStatement& operator=(SqliteStatement&&) = delete;

    sqlite3_stmt* get() const noexcept { return statement_; }

    /// Resets the statement for another execution; earlier bindings are kept until rebound.
    void Reset() noexcept;

    void BindText(int index, const std::string& value);
    void BindInt64(int index, std::int64_t value);
    void BindDouble(int index, double value);
    void BindNull(int index);
    /// Binds `bytes` bytes starting at `data` as a blob.
    void BindBlob(int index, const void* data, std::uint64_t bytes);

    /// One step of the statement; returns SQLite's result code (SQLITE_ROW, SQLITE_DONE or an error).
    int Step() noexcept;

private:
    void CheckBind(int result_code, int index) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
    const char* sql_ = nullptr;
    StatementCache* cache_ = nullptr;
};

}  // namespace retrieval_engine::detail
