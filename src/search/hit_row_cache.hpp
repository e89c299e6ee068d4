#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "retrieval_engine/chunk_search_result.hpp"

namespace retrieval_engine::detail {

/// The stored rows of recent hits (document id, chunk index, text, metadata and
/// creation time) by chunk id, so that a chunk found again is resolved from memory
/// rather than by three B-tree lookups (its row, its document's key and row). Those
/// lookups cost a search more than its walk of the graph: each touches pages that the
/// walk has pushed out of the CPU's caches, when not out of SQLite's page cache.
///
/// Keeps the most recently used rows within a byte budget; the least recently used
/// go first. `Resolve` may run on many threads at once; `Clear` must run whenever
/// the tables change, with no `Resolve` running (the engine lock: writers hold it
/// exclusively), so that no row read before a change outlives it.
class HitRowCache {
public:
    /// Reads the rows of the given chunk ids from the tables, in the same order.
    using ReadRows = std::function<std::vector<ChunkSearchResult>(const std::vector<std::uint64_t>&)>;

    explicit HitRowCache(std::size_t budget_bytes) noexcept : budget_bytes_(budget_bytes) {}

    /// The rows of `chunk_ids`, in their order, each with score 0: the cached ones
    /// from memory, the others through one call of `read` (then cached). What `read`
    /// throws passes through, and nothing it returned is kept.
    std::vector<ChunkSearchResult> Resolve(const std::vector<std::uint64_t>& chunk_ids, const ReadRows& read);

    void Clear();
    /// Drops the rows of `chunk_ids` (rows changed or gone); the same conditions as `Clear`.
    void Forget(const std::vector<std::uint64_t>& chunk_ids);

    /// Bytes the cached rows take, by the estimate the budget is held to.
    std::size_t Bytes() const;

    /// The estimate of the memory a cached `row` takes: its strings and the
    /// bookkeeping around it.
    static std::size_t BytesOf(const ChunkSearchResult& row) noexcept;

private:
    using Entry = std::pair<std::uint64_t, ChunkSearchResult>;

    /// Caches `row` as the most recently used, then drops the least recently used
    /// rows beyond the budget. A row larger than the whole budget is not kept.
    void Insert(std::uint64_t chunk_id, const ChunkSearchResult& row);

    mutable std::mutex mutex_;
    std::size_t budget_bytes_;
    /// Most recently used first.
    std::list<Entry> entries_;
    std::unordered_map<std::uint64_t, std::list<Entry>::iterator> by_id_;
    std::size_t bytes_ = 0;
};

}  // namespace retrieval_engine::detail
