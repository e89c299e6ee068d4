#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/blocking_pool.hpp"
#include "store/sqlite_connection.hpp"

namespace retrieval_engine::detail {

/// Lends read-only connections to the engine's database, one per concurrent reader.
///
/// Pooled mode (a file database): `size` read-only connections (1 when `size` is
/// 0), handed out last in, first out; `Acquire` blocks while all are lent.
/// Shared mode (":memory:" or an empty path, where every connection would see a
/// private database of its own): every lease yields the engine's read-write
/// connection, and `Acquire` never blocks.
class ReadConnectionPool {
public:
    /// One borrowed connection, given back to the pool when the lease ends.
    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease();

        /// The leased connection: the pooled handle, or the shared one in shared mode.
        sqlite3* get() const noexcept { return pool_ != nullptr ? pooled_ : shared_; }

    private:
        friend class ReadConnectionPool;
        Lease(BlockingPool<sqlite3*>* pool, sqlite3* pooled, sqlite3* shared) noexcept
            : pool_(pool), pooled_(pooled), shared_(shared) {}

        BlockingPool<sqlite3*>* pool_;
        sqlite3* pooled_;
        sqlite3* shared_;
    };

    /// Page cache of all the pooled connections together, in KiB ("PRAGMA cache_size"
    /// takes a negative count as KiB); each connection has an equal share of it.
    static constexpr std::int64_t kCacheBudgetKibibytes = 64 * 1024;
    /// No connection's share is below SQLite's default cache size.
    static constexpr std::int64_t kMinimumCacheKibibytes = 2000;

    ReadConnectionPool(const std::string& path, sqlite3* shared, std::size_t size);
    ~ReadConnectionPool();

    ReadConnectionPool(const ReadConnectionPool&) = delete;
    ReadConnectionPool& operator=(const ReadConnectionPool&) = delete;

    /// A lease on a free connection; blocks while all are lent (pooled mode only).
    Lease Acquire() const;

    /// Number of read-only connections the pool owns (0 in shared mode).
    std::size_t connection_count() const noexcept { return connections_.size(); }

private:
    std::vector<std::unique_ptr<SqliteConnection>> connections_;
    // Lending a connection does not change the pool as its users see it.
    mutable std::optional<BlockingPool<sqlite3*>> pool_;
    sqlite3* shared_;
};

}  // namespace retrieval_engine::detail
