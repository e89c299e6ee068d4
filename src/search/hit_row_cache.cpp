/*
 * Keeps recently used rows by chunk id within a byte budget. The list entries_ runs from most to
 * least recently used, by_id_ points into it, and bytes_ is the sum of its rows' sizes; the three
 * must change together under mutex_. Resolve serves what it can from them and reads and stores the
 * rest.
 */
#include "search/hit_row_cache.hpp"

#include <stdexcept>

namespace retrieval_engine::detail {

std::vector<ChunkSearchResult> HitRowCache::Resolve(const std::vector<std::uint64_t>& chunk_ids,
                                                    const ReadRows& read) {
    std::vector<ChunkSearchResult> rows(chunk_ids.size());
    std::vector<std::uint64_t> missing;
    std::vector<std::size_t> missing_at;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
            const auto cached = by_id_.find(chunk_ids[i]);
            if (cached == by_id_.end()) {
                missing.push_back(chunk_ids[i]);
                // Remembers where each missing row belongs: for ids {5, 8, 9} with 8 cached,
                // missing is {5, 9} and missing_at is {0, 2}.
                missing_at.push_back(i);
            } else {
                // Splicing moves the node to the front without copying it, and the iterator in
                // by_id_ stays valid.
                entries_.splice(entries_.begin(), entries_, cached->second);
                rows[i] = cached->second->second;
            }
        }
    }
    if (missing.empty()) {
        return rows;
    }
    // Read without the mutex: other searches go on meanwhile. Two searches that miss
    // the same row both read it; the tables cannot change under them.
    std::vector<ChunkSearchResult> read_rows = read(missing);
    if (read_rows.size() != missing.size()) {
        throw std::logic_error("HitRowCache::Resolve: the rows read do not match the chunk ids asked for");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t j = 0; j < missing.size(); ++j) {
        // A score belongs to one search, so it is cleared before the row is shared with later
        // ones.
        read_rows[j].score = 0.0f;
        Insert(missing[j], read_rows[j]);
        rows[missing_at[j]] = std::move(read_rows[j]);
    }
    return rows;
}

// The caller must hold mutex_. A row larger than the whole budget is not kept, since it would push
// out every other row. An id already present keeps its row, as when another search stored it
// meanwhile.
void HitRowCache::Insert(std::uint64_t chunk_id, const ChunkSearchResult& row) {
    const std::size_t bytes = BytesOf(row);
    if (bytes > budget_bytes_ || by_id_.count(chunk_id) != 0) {
        return;
    }
    entries_.emplace_front(chunk_id, row);
    by_id_.emplace(chunk_id, entries_.begin());
    bytes_ += bytes;
    // Drops rows from the least recently used end. The new row is at the front and fits the budget
    // alone, so it survives.
    while (bytes_ > budget_bytes_) {
        bytes_ -= BytesOf(entries_.back().second);
        by_id_.erase(entries_.back().first);
        entries_.pop_back();
    }
}

void HitRowCache::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    by_id_.clear();
    entries_.clear();
    bytes_ = 0;
}

void HitRowCache::Forget(const std::vector<std::uint64_t>& chunk_ids) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::uint64_t chunk_id : chunk_ids) {
        const auto cached = by_id_.find(chunk_id);
        if (cached != by_id_.end()) {
            // The size is subtracted while the row still exists, and ids that are not cached are
            // skipped.
            bytes_ -= BytesOf(cached->second->second);
            entries_.erase(cached->second);
            by_id_.erase(cached);
        }
    }
}

std::size_t HitRowCache::Bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

std::size_t HitRowCache::BytesOf(const ChunkSearchResult& row) noexcept {
    // The list node with the row in it, the hash node and its bucket, and the three
    // strings' characters.
    constexpr std::size_t kOverhead = sizeof(Entry) + 2 * sizeof(void*) + 4 * sizeof(void*);
    return kOverhead + row.document_id.size() + row.text.size() + row.metadata.size();
}

}  // namespace retrieval_engine::detail
