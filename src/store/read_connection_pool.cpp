#include "store/read_connection_pool.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "store/sqlite_support.hpp"

namespace retrieval_engine::detail {

ReadConnectionPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), pooled_(other.pooled_), shared_(other.shared_) {}

ReadConnectionPool::Lease::~Lease() {
    if (pool_ != nullptr) {
        pool_->Release(pooled_);
    }
}

ReadConnectionPool::ReadConnectionPool(const std::string& path, sqlite3* shared, std::size_t size)
    : shared_(shared) {
    if (path.empty() || path == ":memory:") {
        return;
    }
    const std::size_t n = size == 0 ? 1 : size;
    // SQLite's default page cache (about 2 MB per connection) holds the upper levels
    // of the B-trees but not the leaves that resolving hits reads again and again,
    // such as the documents table's; each of those then costs a read from the file.
    // The pool's connections share a budget, and none gets less than the default.
    const std::int64_t cache_kibibytes =
        std::max<std::int64_t>(kMinimumCacheKibibytes, kCacheBudgetKibibytes / static_cast<std::int64_t>(n));
    const std::string cache_size_sql = "PRAGMA cache_size = -" + std::to_string(cache_kibibytes);
    std::vector<sqlite3*> handles;
    handles.reserve(n);
    connections_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        connections_.push_back(std::make_unique<SqliteConnection>(path, SQLITE_OPEN_READONLY));
        sqlite3* handle = connections_.back()->handle();
        ThrowIfSqliteError(sqlite3_exec(handle, cache_size_sql.c_str(), nullptr, nullptr, nullptr), handle,
                           "ReadConnectionPool: failed to set the page cache size of a read connection to '" +
                               path + "'");
        handles.push_back(handle);
    }
    pool_.emplace(std::move(handles));
}

ReadConnectionPool::~ReadConnectionPool() {
    pool_.reset();
    for (auto& connection : connections_) {
        connection.reset();
    }
}

ReadConnectionPool::Lease ReadConnectionPool::Acquire() const {
    if (!pool_) {
        return Lease(nullptr, nullptr, shared_);
    }
    return Lease(&*pool_, pool_->Acquire(), nullptr);
}

}  // namespace retrieval_engine::detail
