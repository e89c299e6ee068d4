#include "store/sqlite_connection.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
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

/// Opens `name` with `flags` and applies the busy timeout; throws on failure.
ConnectionGuard OpenWithBusyTimeout(const std::string& name, const std::string& path, int flags) {
    sqlite3* opened = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &opened, flags, nullptr);
    // SQLite hands out a handle even for most failed opens; it is closed on every failure below.
    ConnectionGuard guard(opened);
    ThrowIfSqliteError(rc, opened, "SqliteConnection: failed to open database at '" + path + "'");
    const std::string busy_timeout =
        "PRAGMA busy_timeout = " + std::to_string(SqliteConnection::kBusyTimeoutMilliseconds);
    ExecOrThrow(opened, busy_timeout.c_str());
    return guard;
}

/// `path` as an SQLite URI filename: every byte but unreserved ones and '/' escaped.
std::string FileUri(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const unsigned char c : path) {
        if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 0x0f];
        }
    }
    return uri;
}

/// Whether a read-only connection to a WAL database cannot read because the
/// directory does not let it create the shared-memory file that WAL readers need.
bool BlockedByReadOnlyDirectory(sqlite3* db) {
    const int rc = sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
    return rc != SQLITE_OK && sqlite3_extended_errcode(db) == SQLITE_READONLY_DIRECTORY;
}

}  // namespace

SqliteConnection::SqliteConnection(const std::string& path, int flags) {
    ConnectionGuard guard = OpenWithBusyTimeout(path, path, flags);
    if ((flags & SQLITE_OPEN_READONLY) == 0) {
        ExecRetryingWhileBusy(guard.get(), "PRAGMA journal_mode = WAL");
        ExecOrThrow(guard.get(), "PRAGMA synchronous = NORMAL");
    } else if (BlockedByReadOnlyDirectory(guard.get())) {
        // Without a write-ahead log the database file holds every commit, so it can be
        // read as an immutable file, which needs no shared memory and takes no locks.
        // (Changes that another user makes meanwhile are then not seen.)
        std::error_code error;
        if (!std::filesystem::exists(path + "-wal", error) && !error) {
            guard.reset();
            guard = OpenWithBusyTimeout(FileUri(path) + "?immutable=1", path, flags | SQLITE_OPEN_URI);
        }
    }
    handle_ = guard.release();
}

SqliteConnection::~SqliteConnection() {
    // Every statement is finalized before its connection closes, so this close succeeds.
    sqlite3_close(handle_);
}

}  // namespace retrieval_engine::detail
