#include "store/read_connection_pool.hpp"

#include <utility>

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
    std::vector<sqlite3*> handles;
    handles.reserve(n);
    connections_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        connections_.push_back(std::make_unique<SqliteConnection>(path, SQLITE_OPEN_READONLY));
        handles.push_back(connections_.back()->handle());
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
