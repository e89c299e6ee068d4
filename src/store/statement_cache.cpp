#include "store/statement_cache.hpp"

namespace retrieval_engine::detail {

StatementCache::~StatementCache() {
    Clear();
}

sqlite3_stmt* StatementCache::Take(sqlite3* db, const char* sql) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = free_.find(Key(db, sql));
    if (found == free_.end() || found->second.empty()) {
        return nullptr;
    }
    sqlite3_stmt* statement = found->second.back();
    found->second.pop_back();
    return statement;
}

void StatementCache::Give(sqlite3* db, const char* sql, sqlite3_stmt* statement) noexcept {
    if (statement == nullptr) {
        return;
    }
    // A reset statement holds no read transaction open; the result repeats the last
    // step's error, which its user has handled.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    try {
        const std::lock_guard<std::mutex> lock(mutex_);
        free_[Key(db, sql)].push_back(statement);
    } catch (...) {
        // No room to keep it: it is simply not reused.
        sqlite3_finalize(statement);
    }
}

void StatementCache::Clear() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : free_) {
        for (sqlite3_stmt* statement : entry.second) {
            sqlite3_finalize(statement);
        }
    }
    free_.clear();
}

std::size_t StatementCache::size() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (const auto& entry : free_) {
        count += entry.second.size();
    }
    return count;
}

}  // namespace retrieval_engine::detail
