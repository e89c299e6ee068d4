// BlockingPool and ReadConnectionPool: hand-out order, blocking while empty,
// leases that always give back, and the read-only connections of a file database.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/blocking_pool.hpp"
#include "store/chunk_repository.hpp"
#include "store/read_connection_pool.hpp"
#include "store/sqlite_connection.hpp"
#include "store_test_support.hpp"
#include "temp_dir.hpp"

namespace retrieval_engine::detail {
namespace {

using retrieval_engine::testing::Exec;
using retrieval_engine::testing::MakeChunk;
using retrieval_engine::testing::MakeDocument;
using retrieval_engine::testing::QueryInt;
using retrieval_engine::testing::QueryText;
using retrieval_engine::testing::TempDir;

// Checks both pools from the outside, with plain numbers as items for BlockingPool and real SQLite
// handles for ReadConnectionPool. Items leave through Acquire or a lease and come back through
// Release or the end of the lease, and what the next Acquire hands out shows the state of the
// pool. Taking from an empty pool hangs instead of failing, so takes and returns must balance on
// the main thread, and an Acquire that is meant to wait runs on a thread of its own.
constexpr int kReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

/// Blocks the caller until `flag` is set by another thread.
void WaitUntilSet(const std::atomic<bool>& flag) {
    while (!flag.load()) {
        std::this_thread::yield();
    }
}

/// Gives a thread that has announced itself time to reach its blocking call.
void LetWaiterBlock() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// The numbers 0 to n - 1 in ascending order. A pool built from them hands out the last one first,
// so Range(2) gives 1 and then 0; the expected values below depend on this.
std::vector<unsigned long> Range(unsigned long n) {
    std::vector<unsigned long> items;
    for (unsigned long i = 0; i < n; ++i) {
        items.push_back(i);
    }
    return items;
}

// ---- BlockingPool --------------------------------------------------------

TEST(BlockingPool, HandsOutTheMostRecentlyFreedItemFirst) {
    BlockingPool<unsigned long> pool(Range(5));
    // The test compares before it decrements, so the body sees 4, 3, 2, 1, 0 and the unsigned
    // counter is never below zero inside it.
    for (unsigned long expected = 5; expected-- > 0;) {
        EXPECT_EQ(pool.Acquire(), expected);
    }
    // The order of return decides, not the value: 2, 4, 0 go in and 0, 4, 2 come out.
    pool.Release(2);
    pool.Release(4);
    pool.Release(0);
    EXPECT_EQ(pool.Acquire(), 0u);
    EXPECT_EQ(pool.Acquire(), 4u);
    EXPECT_EQ(pool.Acquire(), 2u);
}

TEST(BlockingPool, EmptyPoolBlocksUntilAnItemIsReturned) {
    BlockingPool<unsigned long> pool(Range(1));
    ASSERT_EQ(pool.Acquire(), 0u);

    // Two waiters, two returns: each waiter wakes with one of the returned items.
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    // Each waiter writes its own slot and is joined before the slots are read, so no lock is
    // needed.
    unsigned long got[2] = {0, 0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        // `i` is captured by value because the loop variable moves on while the thread runs.
        waiters.emplace_back([&, i] {
            ++started;
            got[i] = pool.Acquire();
            ++finished;
        });
    }
    // This shows that both threads run, not that they are inside Acquire. A slow thread cannot
    // make the check below fail wrongly, since it has not finished either.
    while (started.load() < 2) {
        std::this_thread::yield();
    }
    LetWaiterBlock();
    EXPECT_EQ(finished.load(), 0) << "Acquire returned while the pool was empty";

    pool.Release(41);
    pool.Release(42);
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    // Compared as a set because either waiter may get either item. The same item handed out twice
    // would leave a single element.
    EXPECT_EQ((std::set<unsigned long>{got[0], got[1]}), (std::set<unsigned long>{41, 42}));
}

TEST(BlockingPool, LeaseGivesItsItemBackOnScopeExitAndOnException) {
    BlockingPool<unsigned long> pool(Range(2));
    {
        auto lease = pool.AcquireLease();
        EXPECT_EQ(lease.get(), 1u);
        // The lease holds 1, so 0 is the only item left. It goes back by hand before the lease
        // ends, which puts 1 on top again.
        EXPECT_EQ(pool.Acquire(), 0u);
        pool.Release(0);
    }
    // 1 came back last, so it is handed out first.
    {
        auto lease = pool.AcquireLease();
        EXPECT_EQ(lease.get(), 1u);
    }
    try {
        auto lease = pool.AcquireLease();
        EXPECT_EQ(lease.get(), 1u);
        EXPECT_EQ(pool.Acquire(), 0u);
        pool.Release(0);
        // Unwinding destroys the lease before the handler is entered, so 1 is back in the pool for
        // the Acquire after the try block.
        throw std::runtime_error("unwind");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(pool.Acquire(), 1u);
    pool.Release(1);
}

TEST(BlockingPool, MovedLeaseGivesItsItemBackOnce) {
    BlockingPool<unsigned long> pool(Range(2));
    {
        auto first = pool.AcquireLease();
        // Both objects are destroyed at the closing brace, but only `second` still owns the item.
        auto second = std::move(first);
        EXPECT_EQ(second.get(), 1u);
    }
    // A second return of 1 would make it come out twice here.
    EXPECT_EQ(pool.Acquire(), 1u);
    EXPECT_EQ(pool.Acquire(), 0u);
}

TEST(BlockingPool, AnItemIsNeverHeldTwiceAtOnce) {
    constexpr unsigned long kItems = 2;
    BlockingPool<unsigned long> pool(Range(kItems));
    // Indexed by the item itself, which works because Range yields 0 to kItems - 1.
    std::atomic<int> holders[kItems] = {};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    // Four threads compete for two items, so there are more takers than items.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto lease = pool.AcquireLease();
                if (holders[lease.get()].fetch_add(1) != 0) {
                    ++overlaps;
                }
                // Must happen while the lease is still held. Counting down after the return would
                // let the next holder see the old count and report a false overlap.
                holders[lease.get()].fetch_sub(1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ((std::set<unsigned long>{pool.Acquire(), pool.Acquire()}), (std::set<unsigned long>{0, 1}));
}

// ---- ReadConnectionPool: file databases ----------------------------------

class ReadConnectionPoolTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the path needs the directory, the
    // writer needs the path, and the repository uses the writer's handle, so each must outlive the
    // ones after it.
    TempDir dir_;
    const std::string path_ = dir_.file("pool.db");
    SqliteConnection writer_{path_, kReadWrite};
    ChunkRepository repository_{writer_.handle(), 4};
};

TEST_F(ReadConnectionPoolTest, OpensAtLeastOneConnection) {
    struct SizeCase {
        std::size_t size;
        std::size_t connections;
    };
    for (const SizeCase c : {SizeCase{0, 1}, SizeCase{1, 1}, SizeCase{3, 3}}) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        ReadConnectionPool pool(path_, writer_.handle(), c.size);
        // Has to stop the test on a mismatch: with too few connections, the loop below would wait
        // forever in Acquire.
        ASSERT_EQ(pool.connection_count(), c.connections);
        // Every connection can be leased at once, and they are all different.
        std::vector<ReadConnectionPool::Lease> leases;
        // Handles are collected while all leases are alive. Were each lease dropped at once, the
        // same connection would come back every time.
        std::set<sqlite3*> handles;
        for (std::size_t i = 0; i < c.connections; ++i) {
            leases.push_back(pool.Acquire());
            ASSERT_NE(leases.back().get(), nullptr);
            EXPECT_NE(leases.back().get(), writer_.handle());
            handles.insert(leases.back().get());
        }
        EXPECT_EQ(handles.size(), c.connections);
    }
}

TEST_F(ReadConnectionPoolTest, ReturnedConnectionIsHandedOutFirst) {
    ReadConnectionPool pool(path_, writer_.handle(), 3);
    ASSERT_EQ(pool.connection_count(), 3u);
    // The temporary lease ends with this statement, so the connection is free again and the
    // pointer serves only for comparison.
    const sqlite3* first = pool.Acquire().get();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(pool.Acquire().get(), first) << "round " << i;
    }

    // Wrapped in optional so that a single lease can be given back at a chosen moment with
    // reset().
    std::optional<ReadConnectionPool::Lease> a(pool.Acquire());
    std::optional<ReadConnectionPool::Lease> b(pool.Acquire());
    std::optional<ReadConnectionPool::Lease> c(pool.Acquire());
    EXPECT_EQ(a->get(), first);
    sqlite3* const middle = b->get();
    b.reset();
    // All other connections are leased here, so the one `b` gave back is the only possible answer.
    EXPECT_EQ(pool.Acquire().get(), middle);

    // A moved lease gives its connection back once: afterwards all three are free.
    {
        ReadConnectionPool::Lease moved(std::move(*c));
        // Destroys the lease that was moved from, which must return nothing; `moved` returns the
        // connection at the closing brace.
        c.reset();
    }
    a.reset();
    std::vector<ReadConnectionPool::Lease> all;
    std::set<sqlite3*> handles;
    for (int i = 0; i < 3; ++i) {
        all.push_back(pool.Acquire());
        handles.insert(all.back().get());
    }
    // A connection returned twice would appear twice among the three leases and leave fewer
    // distinct handles.
    EXPECT_EQ(handles.size(), 3u);
}

TEST_F(ReadConnectionPoolTest, AcquireBlocksUntilAConnectionIsReturned) {
    ReadConnectionPool pool(path_, writer_.handle(), 2);
    ASSERT_EQ(pool.connection_count(), 2u);
    std::optional<ReadConnectionPool::Lease> a(pool.Acquire());
    std::optional<ReadConnectionPool::Lease> b(pool.Acquire());
    sqlite3* const returned = a->get();

    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    // A plain pointer is enough, since it is read only after the join.
    sqlite3* got = nullptr;
    std::thread waiter([&] {
        started = true;
        ReadConnectionPool::Lease lease = pool.Acquire();
        got = lease.get();
        finished = true;
    });
    WaitUntilSet(started);
    LetWaiterBlock();
    EXPECT_FALSE(finished.load()) << "Acquire returned while every connection was leased";

    a.reset();
    waiter.join();
    EXPECT_EQ(got, returned);
}

TEST_F(ReadConnectionPoolTest, ConnectionsSeeCommittedBatchesAndRefuseWrites) {
    ReadConnectionPool pool(path_, writer_.handle(), 1);
    // Held for the whole test, so the pool's single connection stays with `reader`.
    const ReadConnectionPool::Lease lease = pool.Acquire();
    sqlite3* reader = lease.get();
    // In milliseconds: a reader that meets a lock retries for up to five seconds before SQLite
    // reports it as busy.
    EXPECT_EQ(QueryInt(reader, "PRAGMA busy_timeout;"), 5000);
    EXPECT_EQ(repository_.chunk_count(reader), 0u);

    repository_.add_documents(writer_.handle(),
                              {MakeDocument("doc", {MakeChunk("visible words", {1, 2, 3, 4}),
                                                    MakeChunk("more visible words", {5, 6, 7, 8})})});
    // The same connection counted 0 before the commit. It sees the new rows only if that earlier
    // count left no read transaction open, which would pin the old snapshot.
    EXPECT_EQ(repository_.chunk_count(reader), 2u);
    EXPECT_EQ(repository_.SearchSparse(reader, "visible", 10).size(), 2u);

    for (const char* sql : {"INSERT INTO documents (document_id, metadata) VALUES ('x', '{}');",
                            "DELETE FROM chunks;", "CREATE TABLE extra(x);"}) {
        const int rc = sqlite3_exec(reader, sql, nullptr, nullptr, nullptr);
        // The low byte is the primary result code, so an extended code also matches: 1032 & 0xFF
        // is 8, SQLITE_READONLY.
        EXPECT_EQ(rc & 0xFF, SQLITE_READONLY) << sql << ": " << sqlite3_errmsg(reader);
    }
    EXPECT_EQ(repository_.chunk_count(writer_.handle()), 2u);
}

TEST_F(ReadConnectionPoolTest, DestroyingThePoolClosesItsConnections) {
    std::optional<ReadConnectionPool> pool;
    pool.emplace(path_, writer_.handle(), 2);
    {
        const ReadConnectionPool::Lease a = pool->Acquire();
        const ReadConnectionPool::Lease b = pool->Acquire();
        // SQLite opens the file lazily, so each connection has to run a query before it counts as
        // an open reader in the check below.
        EXPECT_EQ(repository_.chunk_count(a.get()), 0u);
        EXPECT_EQ(repository_.chunk_count(b.get()), 0u);
    }
    // Leaving WAL mode needs the only connection to the file; open readers prevent it.
    EXPECT_NE(sqlite3_exec(writer_.handle(), "PRAGMA journal_mode = DELETE;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(QueryText(writer_.handle(), "PRAGMA journal_mode;"), "wal");

    pool.reset();
    Exec(writer_.handle(), "PRAGMA journal_mode = DELETE;");
    EXPECT_EQ(QueryText(writer_.handle(), "PRAGMA journal_mode;"), "delete");
}

// ---- ReadConnectionPool: shared mode -------------------------------------

TEST(ReadConnectionPoolShared, EveryLeaseIsTheSharedConnection) {
    for (const std::string path : {":memory:", ""}) {
        SCOPED_TRACE("path '" + path + "'");
        SqliteConnection shared(path, kReadWrite);
        {
            ReadConnectionPool pool(path, shared.handle(), 2);
            // A count of 0 means the pool opened nothing itself and lends out the handle it was
            // given.
            ASSERT_EQ(pool.connection_count(), 0u);
            // Far more live leases than the requested size: none of them waits.
            std::vector<ReadConnectionPool::Lease> leases;
            for (int i = 0; i < 16; ++i) {
                leases.push_back(pool.Acquire());
                EXPECT_EQ(leases.back().get(), shared.handle());
            }
            // The emptied lease stays in the vector and is destroyed with it, beside the one that
            // took its place.
            ReadConnectionPool::Lease moved(std::move(leases.front()));
            EXPECT_EQ(moved.get(), shared.handle());
        }
        // The pool leaves the shared connection open.
        Exec(shared.handle(), "CREATE TABLE still_open(x); INSERT INTO still_open VALUES (1);");
        EXPECT_EQ(QueryInt(shared.handle(), "SELECT COUNT(*) FROM still_open;"), 1);
    }
}

}  // namespace
}  // namespace retrieval_engine::detail
