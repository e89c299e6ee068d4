#include "store/sqlite_connection.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "store/sqlite_support.hpp"

namespace retrieval_engine::detail {
namespace {

struct CloseConnection {
    void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
using ConnectionGuard = std::unique_ptr<sqlite3, CloseConnection>;

void ExecOrThrow(sqlite3* db, const char* sql) {
    const std::string context = std::string("SqliteConnection: failed to run ") + sql;
    ThrowIfSqliteError(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, context);
}

/// Runs `sql` like ExecOrThrow, but retries while the database is busy or locked,
/// for up to the busy timeout in all. Switching the journal mode needs a lock that
/// SQLite does not always wait for, so concurrent first opens of a new database
/// would otherwise fail at once.
void ExecRetryingWhileBusy(sqlite3* db, const char* sql) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(SqliteConnection::kBusyTimeoutMilliseconds);
    auto pause = std::chrono::milliseconds(1);
    int rc;
    while (true) {
        rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        const int primary = rc & 0xff;
        if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || Clock::now() + pause > deadline) {
            break;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    ThrowIfSqliteError(rc, db, std::string("SqliteConnection: failed to run ") + sql);
}

}  // namespace

SqliteConnection::SqliteConnection(const std::string& path, int flags) {
    sqlite3* opened = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &opened, flags, nullptr);
    // SQLite hands out a handle even for most failed opens; it is closed on every failure below.
    ConnectionGuard guard(opened);
    ThrowIfSqliteError(rc, opened, "SqliteConnection: failed to open database at '" + path + "'");

    const std::string busy_timeout = "PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMilliseconds);
    ExecOrThrow(opened, busy_timeout.c_str());
    if ((flags & SQLITE_OPEN_READONLY) == 0) {
        ExecRetryingWhileBusy(opened, "PRAGMA journal_mode = WAL");
        ExecOrThrow(opened, "PRAGMA synchronous = NORMAL");
    }
    handle_ = guard.release();
}

SqliteConnection::~SqliteConnection() {
    // Every statement is finalized before its connection closes, so this close succeeds.
    sqlite3_close(handle_);
}

}  // namespace retrieval_engine::detail
