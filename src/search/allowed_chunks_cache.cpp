#include "search/allowed_chunks_cache.hpp"

namespace retrieval_engine::detail {

AllowedChunksCache::Ids AllowedChunksCache::Get(const std::string& key,
                                                const std::function<DenseSubset()>& compute) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
            if (entry->first == key) {
                entries_.splice(entries_.begin(), entries_, entry);
                return entry->second;
            }
        }
    }
    // Computed without the mutex: other searches go on meanwhile. Two searches that
    // miss together both compute; the tables cannot change under them.
    Ids ids = std::make_shared<const DenseSubset>(compute());
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.emplace_front(key, ids);
    if (entries_.size() > capacity_) {
        entries_.pop_back();
    }
    return ids;
}

void AllowedChunksCache::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

}  // namespace retrieval_engine::detail
