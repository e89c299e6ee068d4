// The compiled-in SQLite's file locks beside another SQLite library in the same
// process. POSIX record locks taken here with fcntl() stand for that other library:
// they are what it takes, and closing a descriptor drops them as its close does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/sqlite_connection.hpp"
#include "store/sqlite_file_locks.hpp"
#include "store_test_support.hpp"
#include "temp_dir.hpp"

#if QUILLFEN_BUNDLED_SQLITE

namespace retrieval_engine::detail {
namespace {

using retrieval_engine::testing::Exec;
using retrieval_engine::testing::OpenFileDescriptorCount;
using retrieval_engine::testing::QueryInt;
using retrieval_engine::testing::TempDir;

constexpr int kReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// Where SQLite locks: the shared bytes of a database file (the exclusive lock that
// lets a closing connection checkpoint and delete the log is a write lock on them);
// in the log's shared-memory file, the writer's byte and the "dead man's switch"
// (whoever gets it exclusively believes nobody else uses the file and resets it).
constexpr off_t kDatabaseSharedFirst = 0x40000000 + 2;
constexpr off_t kDatabaseSharedSize = 510;
constexpr off_t kSharedMemoryWriter = 120;
constexpr off_t kSharedMemoryDeadMansSwitch = 128;

/// Whether a POSIX write lock on `length` bytes at `start` of `path` is granted to
/// this process, as it would be to another SQLite library in it. The descriptor is
/// closed again, which drops every POSIX lock this process holds on the file.
bool ForeignWriteLockGranted(const std::string& path, off_t start, off_t length) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    const bool granted = ::fcntl(fd, F_SETLK, &lock) == 0;
    ::close(fd);
    return granted;
}

bool ForeignExclusiveDatabaseLockGranted(const std::string& path) {
    return ForeignWriteLockGranted(path, kDatabaseSharedFirst, kDatabaseSharedSize);
}

TEST(SqliteFileLocks, AnotherLibrarysLocksInTheProcessWaitForAnOpenConnection) {
    TempDir dir;
    const std::string path = dir.file("shared.db");
    {
        SqliteConnection connection(path, kReadWrite);
        ASSERT_TRUE(SqliteFileLocks::Active());
        Exec(connection.handle(), "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
        // Twice: closing the first attempt's descriptor must not have dropped the
        // connection's locks, as it would drop POSIX locks of the process.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_FALSE(ForeignExclusiveDatabaseLockGranted(path)) << "attempt " << attempt;
            EXPECT_FALSE(ForeignWriteLockGranted(path + "-shm", kSharedMemoryDeadMansSwitch, 1))
                << "attempt " << attempt;
        }
        EXPECT_EQ(QueryInt(connection.handle(), "SELECT COUNT(*) FROM t;"), 1);
    }
    EXPECT_TRUE(ForeignExclusiveDatabaseLockGranted(path)) << "a closed connection holds nothing";
}

TEST(SqliteFileLocks, AnotherLibrarysWriterInTheProcessMakesAWriterWait) {
    TempDir dir;
    const std::string path = dir.file("busy.db");
    SqliteConnection connection(path, kReadWrite);
    Exec(connection.handle(), "CREATE TABLE t(x); PRAGMA busy_timeout = 0;");
    // The lock another library's writer holds in the log's shared memory while it writes.
    const int fd = ::open((path + "-shm").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kSharedMemoryWriter;
    lock.l_len = 1;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
    EXPECT_EQ(sqlite3_exec(connection.handle(), "INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr) & 0xff,
              SQLITE_BUSY);
    ::close(fd);  // the other writer is done
    EXPECT_EQ(sqlite3_exec(connection.handle(), "INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(QueryInt(connection.handle(), "SELECT COUNT(*) FROM t;"), 1);
}

TEST(SqliteFileLocks, ConnectionsOfTheLibraryShareTheirLocksInEveryCloseOrder) {
    TempDir dir;
    const std::size_t descriptors_before = OpenFileDescriptorCount();
    std::array<int, 3> order = {0, 1, 2};
    int round = 0;
    do {
        const std::string path = dir.file("order" + std::to_string(round++) + ".db");
        std::vector<std::unique_ptr<SqliteConnection>> connections;
        connections.push_back(std::make_unique<SqliteConnection>(path, kReadWrite));
        Exec(connections[0]->handle(), "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
        connections.push_back(std::make_unique<SqliteConnection>(path, SQLITE_OPEN_READONLY));
        connections.push_back(std::make_unique<SqliteConnection>(path, kReadWrite));
        Exec(connections[2]->handle(), "INSERT INTO t VALUES (2);");
        EXPECT_EQ(QueryInt(connections[1]->handle(), "SELECT COUNT(*) FROM t;"), 2);
        for (const int which : order) {
            connections[static_cast<std::size_t>(which)].reset();
            for (const auto& open : connections) {
                if (open != nullptr && open->handle() != nullptr) {
                    EXPECT_EQ(QueryInt(open->handle(), "SELECT COUNT(*) FROM t;"), 2);
                }
            }
        }
        // A read-write connection closing last took the exclusive lock, checkpointed and
        // removed the log (a read-only one cannot checkpoint and leaves it, as always):
        // no lock of the library was left behind on a descriptor it no longer uses.
        const bool read_write_closed_last = order[2] != 1;
        EXPECT_EQ(std::filesystem::exists(path + "-wal"), !read_write_closed_last)
            << "close order " << order[0] << order[1] << order[2];
        EXPECT_TRUE(ForeignExclusiveDatabaseLockGranted(path)) << "close order " << order[0] << order[1] << order[2];
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(OpenFileDescriptorCount(), descriptors_before) << "every descriptor opened for the locks is closed";
}

}  // namespace
}  // namespace retrieval_engine::detail

#endif  // QUILLFEN_BUNDLED_SQLITE
