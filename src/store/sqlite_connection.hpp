#pragma once

#include <sqlite3.h>

#include <string>

namespace retrieval_engine::detail {

/// Owns one SQLite database connection.
///
/// Opening applies "PRAGMA busy_timeout = 5000" to every connection and, for a
/// read-write connection, "PRAGMA journal_mode = WAL" and "PRAGMA synchronous =
/// NORMAL". A failure throws std::runtime_error and leaves nothing open.
class SqliteConnection {
public:
    static constexpr int kBusyTimeoutMilliseconds = 5000;

    /// Opens `path` (a file path, ":memory:", or empty for a private temporary
    /// database) with the SQLite open `flags`, using the default VFS.
    SqliteConnection(const std::string& path, int flags);
    ~SqliteConnection();

    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;
    SqliteConnection(SqliteConnection&&) = delete;
    SqliteConnection& operator=(SqliteConnection&&) = delete;

    /// The raw handle, lent to components that run statements on this connection.
    sqlite3* handle() const noexcept { return handle_; }

private:
    sqlite3* handle_ = nullptr;
};

}  // namespace retrieval_engine::detail
