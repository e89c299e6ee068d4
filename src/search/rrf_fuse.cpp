/*
 * Merges two ranked lists by rank alone: the original scores are carried along but never enter the
 * fused score. Hits are gathered in a map, first from the dense list and then from the sparse one,
 * so a hit found by both becomes one entry with both ranks. The entries are then scored, sorted
 * and cut.
 */
#include "search/rrf_fuse.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

namespace retrieval_engine::detail {
namespace {

using FusionKey = std::pair<std::string, std::size_t>;

// Ranks count from 1: rank 1 gives 1/61, about 0.0164, and rank 2 gives 1/62, about 0.0161.
float RankContribution(std::size_t rank) {
    return static_cast<float>(1.0 / (static_cast<double>(rank) + kRrfRankConstant));
}

// Finds or creates the entry and overwrites the fields both lists supply, so a hit in both keeps
// the sparse list's text, metadata and time. Presence flags and ranks set earlier are left alone.
FusionEntry& EntryFor(std::map<FusionKey, FusionEntry>& entries, const ChunkSearchResult& hit) {
    FusionEntry& entry = entries[FusionKey(hit.document_id, hit.chunk_index)];
    entry.document_id = hit.document_id;
    entry.chunk_index = hit.chunk_index;
    entry.text = hit.text;
    entry.metadata = hit.metadata;
    entry.created_at_unix_seconds = hit.created_at_unix_seconds;
    return entry;
}

}  // namespace

std::vector<FusionEntry> RrfFuse(const std::vector<ChunkSearchResult>& dense,
                                 const std::vector<ChunkSearchResult>& sparse, std::size_t k) {
    // std::string orders byte-wise (as unsigned char), which is the order ties fall back to.
    std::map<FusionKey, FusionEntry> entries;
    for (std::size_t i = 0; i < dense.size(); ++i) {
        FusionEntry& entry = EntryFor(entries, dense[i]);
        entry.dense_present = true;
        entry.dense_distance = dense[i].score;
        entry.dense_rank = i + 1;
    }
    for (std::size_t i = 0; i < sparse.size(); ++i) {
        FusionEntry& entry = EntryFor(entries, sparse[i]);
        entry.sparse_present = true;
        entry.sparse_bm25_score = sparse[i].score;
        entry.sparse_rank = i + 1;
    }

    std::vector<FusionEntry> fused;
    fused.reserve(entries.size());
    // Scoring waits until both lists are read, so a key repeated within one list contributes once.
    // A hit ranked first in both gets about 0.0328, twice what one list alone can give.
    for (auto& [key, entry] : entries) {
        float score = 0.0f;
        if (entry.dense_present) {
            score += RankContribution(entry.dense_rank);
        }
        if (entry.sparse_present) {
            score += RankContribution(entry.sparse_rank);
        }
        entry.fused_score = score;
        fused.push_back(std::move(entry));
    }

    std::sort(fused.begin(), fused.end(), [](const FusionEntry& a, const FusionEntry& b) {
        if (a.fused_score != b.fused_score) {
            return a.fused_score > b.fused_score;
        }
        if (a.document_id != b.document_id) {
            return a.document_id < b.document_id;
        }
        return a.chunk_index < b.chunk_index;
    });
    if (fused.size() > k) {
        fused.resize(k);
    }
    return fused;
}

}  // namespace retrieval_engine::detail
