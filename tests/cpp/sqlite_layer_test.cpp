// SqliteConnection, SqliteStatement and the small SQLite helpers: connection
// settings, exact failure messages, and that nothing stays open after a failure.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>

#include "store/sqlite_connection.hpp"
#include "store/sqlite_statement.hpp"
#include "store/sqlite_support.hpp"
#include "store/statement_cache.hpp"
#include "store_test_support.hpp"
#include "temp_dir.hpp"

namespace retrieval_engine::detail {
namespace {

using retrieval_engine::testing::Exec;
using retrieval_engine::testing::OpenFileDescriptorCount;
using retrieval_engine::testing::QueryInt;
using retrieval_engine::testing::QueryText;
using retrieval_engine::testing::RawConnection;
using retrieval_engine::testing::TempDir;

constexpr int kReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

/// The message of the std::runtime_error thrown by `action`, or a marker when none is thrown.
template <typename Action>
std::string MessageOf(Action&& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "<no exception>";
}

TEST(SqliteConnection, ReadWriteFileConnectionUsesWalNormalSyncAndBusyTimeout) {
    TempDir dir;
    const std::string path = dir.file("rw.db");
    SqliteConnection connection(path, kReadWrite);
    sqlite3* db = connection.handle();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(QueryInt(db, "PRAGMA busy_timeout;"), 5000);
    EXPECT_EQ(QueryText(db, "PRAGMA journal_mode;"), "wal");
    EXPECT_EQ(QueryInt(db, "PRAGMA synchronous;"), 1);
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(SqliteConnection, InMemoryAndTemporaryDatabasesOpenWithTheSameSettings) {
    // WAL does not apply to these, but asking for it must not make the open fail.
    for (const std::string path : {":memory:", ""}) {
        SqliteConnection connection(path, kReadWrite);
        sqlite3* db = connection.handle();
        EXPECT_EQ(QueryInt(db, "PRAGMA busy_timeout;"), 5000) << "path '" << path << "'";
        EXPECT_EQ(QueryInt(db, "PRAGMA synchronous;"), 1) << "path '" << path << "'";
        EXPECT_NO_THROW(Exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);")) << "path '" << path << "'";
    }
}

TEST(SqliteConnection, ReadOnlyConnectionOnlySetsTheBusyTimeout) {
    TempDir dir;
    const std::string path = dir.file("ro.db");
    SqliteConnection writer(path, kReadWrite);
    Exec(writer.handle(), "CREATE TABLE t(x); INSERT INTO t VALUES (42);");

    SqliteConnection reader(path, SQLITE_OPEN_READONLY);
    EXPECT_EQ(QueryInt(reader.handle(), "PRAGMA busy_timeout;"), 5000);
    EXPECT_EQ(QueryInt(reader.handle(), "PRAGMA synchronous;"), 2);
    EXPECT_EQ(QueryInt(reader.handle(), "SELECT x FROM t;"), 42);
}

TEST(SqliteConnection, ReadOnlyConnectionLeavesARollbackJournalDatabaseAlone) {
    TempDir dir;
    const std::string path = dir.file("delete-mode.db");
    {
        RawConnection creator(path, kReadWrite);
        Exec(creator.get(), "PRAGMA journal_mode = DELETE; CREATE TABLE t(x); INSERT INTO t VALUES (7);");
    }
    {
        SqliteConnection reader(path, SQLITE_OPEN_READONLY);
        EXPECT_EQ(QueryInt(reader.handle(), "SELECT x FROM t;"), 7);
        EXPECT_EQ(QueryText(reader.handle(), "PRAGMA journal_mode;"), "delete");
    }
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    RawConnection check(path, SQLITE_OPEN_READONLY);
    EXPECT_EQ(QueryText(check.get(), "PRAGMA journal_mode;"), "delete");
}

struct OpenFailureCase {
    const char* name;
    int flags;
    // Prepares the directory and returns the path to open.
    std::string (*prepare)(const TempDir& dir);
    const char* reason;
    const char* step;  // null for a failure of the open itself
};

std::string MissingDirectory(const TempDir& dir) { return dir.file("no-such-dir/db.sqlite"); }

std::string MissingFile(const TempDir& dir) { return dir.file("missing.db"); }

std::string NotADatabase(const TempDir& dir) {
    const std::string path = dir.file("garbage.db");
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 256; ++i) {
        out << "this is plain text, not a database page. ";
    }
    return path;
}

void PrintTo(const OpenFailureCase& c, std::ostream* out) { *out << c.name; }

class SqliteConnectionOpenFailure : public ::testing::TestWithParam<OpenFailureCase> {};

TEST_P(SqliteConnectionOpenFailure, ThrowsTheExactMessageAndKeepsNothingOpen) {
    const OpenFailureCase& c = GetParam();
    TempDir dir;
    const std::string path = c.prepare(dir);
    const bool existed = std::filesystem::exists(path);
    const std::size_t descriptors_before = OpenFileDescriptorCount();

    const std::string message = MessageOf([&] { SqliteConnection connection(path, c.flags); });

    const std::string expected = c.step == nullptr
                                     ? "SqliteConnection: failed to open database at '" + path + "': " + c.reason
                                     : std::string("SqliteConnection: failed to run ") + c.step + ": " + c.reason;
    EXPECT_EQ(message, expected);
    EXPECT_EQ(OpenFileDescriptorCount(), descriptors_before) << "a file handle of the failed open is still open";
    EXPECT_EQ(std::filesystem::exists(path), existed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SqliteConnectionOpenFailure,
    ::testing::Values(
        OpenFailureCase{"ReadWriteInMissingDirectory", kReadWrite, MissingDirectory, "unable to open database file",
                        nullptr},
        OpenFailureCase{"ReadOnlyOfMissingFile", SQLITE_OPEN_READONLY, MissingFile, "unable to open database file",
                        nullptr},
        OpenFailureCase{"ReadWriteWithoutCreateOfMissingFile", SQLITE_OPEN_READWRITE, MissingFile,
                        "unable to open database file", nullptr},
        OpenFailureCase{"ReadWriteOnFileThatIsNotADatabase", kReadWrite, NotADatabase, "file is not a database",
                        "PRAGMA journal_mode = WAL"}),
    [](const ::testing::TestParamInfo<OpenFailureCase>& info) { return std::string(info.param.name); });

TEST(SqliteStatement, PrepareFailureNamesTheSqlAndTheReason) {
    SqliteConnection connection(":memory:", kReadWrite);
    EXPECT_EQ(MessageOf([&] { SqliteStatement statement(connection.handle(), "SELECT x FROM missing_table"); }),
              "failed to prepare statement: SELECT x FROM missing_table: no such table: missing_table");
}

TEST(SqliteStatement, BindsTextAndBlobsWithTheirFullLength) {
    SqliteConnection connection(":memory:", kReadWrite);
    SqliteStatement statement(connection.handle(), "SELECT ?1, ?2, ?3, typeof(?3);");
    const std::string text("before\0after", 12);
    const unsigned char blob[] = {0x00, 0xFF, 0x00, 0x7F};
    statement.BindText(1, text);
    statement.BindBlob(2, blob, sizeof blob);
    statement.BindBlob(3, nullptr, 0);
    ASSERT_EQ(statement.Step(), SQLITE_ROW);
    EXPECT_EQ(ColumnText(statement.get(), 0), text);
    ASSERT_EQ(sqlite3_column_bytes(statement.get(), 1), 4);
    EXPECT_EQ(std::string(static_cast<const char*>(sqlite3_column_blob(statement.get(), 1)), 4),
              std::string(reinterpret_cast<const char*>(blob), 4));
    // An empty blob is a blob, never SQL NULL.
    EXPECT_EQ(ColumnText(statement.get(), 3), "blob");
    EXPECT_EQ(sqlite3_column_bytes(statement.get(), 2), 0);
    EXPECT_EQ(statement.Step(), SQLITE_DONE);

    // Reset keeps the bindings for another run.
    statement.Reset();
    ASSERT_EQ(statement.Step(), SQLITE_ROW);
    EXPECT_EQ(ColumnText(statement.get(), 0), text);
}

TEST(SqliteStatement, BindFailureNamesTheParameterAndTheReason) {
    SqliteConnection connection(":memory:", kReadWrite);
    SqliteStatement statement(connection.handle(), "SELECT ?;");
    EXPECT_EQ(MessageOf([&] { statement.BindInt64(2, 1); }),
              "SqliteStatement: failed to bind parameter 2 of SELECT ?;: column index out of range");
}

constexpr const char* kEchoSql = "SELECT ?1;";

/// Every statement still prepared on `db`.
std::size_t PreparedStatementCount(sqlite3* db) {
    std::size_t count = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) {
        ++count;
    }
    return count;
}

TEST(StatementCache, ReusesAStatementResetAndUnboundAndLendsEachToOneUserAtATime) {
    SqliteConnection connection(":memory:", kReadWrite);
    sqlite3* db = connection.handle();
    StatementCache cache;
    sqlite3_stmt* first = nullptr;
    {
        SqliteStatement statement(db, kEchoSql, cache);
        first = statement.get();
        statement.BindInt64(1, 42);
        ASSERT_EQ(statement.Step(), SQLITE_ROW);  // left mid-result on purpose
    }
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(sqlite3_stmt_busy(first), 0) << "a kept statement must not hold a transaction open";
    {
        SqliteStatement again(db, kEchoSql, cache);
        EXPECT_EQ(again.get(), first);
        ASSERT_EQ(again.Step(), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_type(again.get(), 0), SQLITE_NULL) << "the last user's binding leaked through";

        // Used at the same time, the same text gets a statement of its own.
        SqliteStatement beside(db, kEchoSql, cache);
        EXPECT_NE(beside.get(), first);
        beside.BindText(1, "other");
        ASSERT_EQ(beside.Step(), SQLITE_ROW);
        EXPECT_EQ(ColumnText(beside.get(), 0), "other");
    }
    EXPECT_EQ(cache.size(), 2u);

    // Another connection never gets this one's statements.
    SqliteConnection other(":memory:", kReadWrite);
    {
        SqliteStatement elsewhere(other.handle(), kEchoSql, cache);
        EXPECT_EQ(sqlite3_db_handle(elsewhere.get()), other.handle());
    }
    EXPECT_EQ(cache.size(), 3u);

    cache.Clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(PreparedStatementCount(db), 0u);
    EXPECT_EQ(PreparedStatementCount(other.handle()), 0u);
}

TEST(StatementCache, AFailedPrepareThrowsAsUsualAndKeepsNothing) {
    SqliteConnection connection(":memory:", kReadWrite);
    StatementCache cache;
    static constexpr const char* kBadSql = "SELECT x FROM missing_table";
    EXPECT_EQ(MessageOf([&] { SqliteStatement statement(connection.handle(), kBadSql, cache); }),
              "failed to prepare statement: SELECT x FROM missing_table: no such table: missing_table");
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(PreparedStatementCount(connection.handle()), 0u);
}

TEST(ThrowIfSqliteError, OkReturnsEvenWithoutAConnection) {
    SqliteConnection connection(":memory:", kReadWrite);
    EXPECT_NO_THROW(ThrowIfSqliteError(SQLITE_OK, connection.handle(), "ctx"));
    EXPECT_NO_THROW(ThrowIfSqliteError(SQLITE_OK, nullptr, "ctx"));
}

TEST(ThrowIfSqliteError, EveryOtherCodeThrowsWithContext) {
    SqliteConnection connection(":memory:", kReadWrite);
    sqlite3* db = connection.handle();
    // Leave a known error on the connection.
    EXPECT_NE(sqlite3_exec(db, "SELECT * FROM nowhere;", nullptr, nullptr, nullptr), SQLITE_OK);

    for (const int code : {SQLITE_ERROR, SQLITE_BUSY, SQLITE_ROW, SQLITE_DONE}) {
        EXPECT_EQ(MessageOf([&] { ThrowIfSqliteError(code, nullptr, "doing things"); }),
                  "doing things: unknown SQLite error")
            << "code " << code;
        EXPECT_EQ(MessageOf([&] { ThrowIfSqliteError(code, db, "doing things"); }),
                  "doing things: no such table: nowhere")
            << "code " << code;
    }
}

TEST(ColumnText, ReturnsEveryByteAndEmptyForNull) {
    SqliteConnection connection(":memory:", kReadWrite);
    SqliteStatement statement(connection.handle(), "SELECT ?, NULL, '', 12;");
    const std::string text("\0a\0b\0", 5);
    statement.BindText(1, text);
    ASSERT_EQ(statement.Step(), SQLITE_ROW);
    EXPECT_EQ(ColumnText(statement.get(), 0), text);
    EXPECT_EQ(ColumnText(statement.get(), 1), "");
    EXPECT_EQ(ColumnText(statement.get(), 2), "");
    EXPECT_EQ(ColumnText(statement.get(), 3), "12");
}

}  // namespace
}  // namespace retrieval_engine::detail
