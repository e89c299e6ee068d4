#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace retrieval_engine::detail {

/// Prepared statements kept for reuse, per connection and SQL text, so that a
/// statement run on every search is parsed and planned once rather than each time.
///
/// A statement is lent to one user at a time: `Take` hands out a free one (or none,
/// and the caller prepares its own), `Give` takes it back reset and unbound. Several
/// threads may use the same connection and text at once; each then holds its own
/// statement, so the cache holds as many as were ever in use together.
///
/// Keys are the connection handle and the address of the SQL text, which must
/// outlive the cache (a string literal). Every statement is finalized by `Clear` and
/// by the destructor; connections must outlive them.
class StatementCache {
public:
    StatementCache() = default;
    ~StatementCache();

    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    /// A free statement prepared from `sql` on `db`, now lent to the caller; null
    /// when there is none.
    sqlite3_stmt* Take(sqlite3* db, const char* sql);

    /// Takes back a statement lent by `Take` or prepared by the caller from `sql` on
    /// `db`; resets it and clears its bindings first.
    void Give(sqlite3* db, const char* sql, sqlite3_stmt* statement) noexcept;

    /// Finalizes every free statement, before the connections they belong to close.
    void Clear() noexcept;

    /// Number of free statements held.
    std::size_t size() const;

private:
    using Key = std::pair<sqlite3*, const char*>;

    mutable std::mutex mutex_;
    std::map<Key, std::vector<sqlite3_stmt*>> free_;
};

}  // namespace retrieval_engine::detail
