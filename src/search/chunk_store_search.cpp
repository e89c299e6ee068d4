// The read side of ChunkStore: dense, sparse, fused, explained and recency-decayed searches.

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>

#include "search/chunk_store.hpp"
#include "search/recency.hpp"
#include "search/rrf_fuse.hpp"

namespace retrieval_engine::detail {
namespace {

ChunkSearchResult ResultFromEntry(const FusionEntry& entry, float score) {
    ChunkSearchResult result;
    result.document_id = entry.document_id;
    result.chunk_index = entry.chunk_index;
    result.text = entry.text;
    result.score = score;
    result.metadata = entry.metadata;
    result.created_at_unix_seconds = entry.created_at_unix_seconds;
    return result;
}

/// The filter's SQL, or none when it allows every chunk (the unfiltered paths then run).
std::unique_ptr<FilterSql> SqlFor(const SearchFilter& filter) {
    auto sql = std::make_unique<FilterSql>(filter, "c.document_id");
    if (sql->AllowsEverything()) {
        sql.reset();
    }
    return sql;
}

}  // namespace

std::vector<ChunkSearchResult> ChunkStore::ResolveHits(sqlite3* db,
                                                       const std::vector<std::uint64_t>& chunk_ids) const {
    // One statement resolves every hit not cached, with its metadata and creation time.
    return hit_rows_.Resolve(chunk_ids, [&](const std::vector<std::uint64_t>& missing) {
        return repository_.ResolveHits(db, missing);
    });
}

AllowedChunksCache::Ids ChunkStore::AllowedChunks(sqlite3* db, const FilterSql& filter) const {
    return allowed_chunks_.Get(
        filter.Key(),
        [&] {
            PrepareFilteredReads();
            return index_.Subset(repository_.AllowedChunkIds(db, filter));
        },
        // A scanned subset holds at most a seventh of the keys, each with a
        // 16-bit copy of its vector: about a fourteenth of the index's vector
        // bytes (at 100,000 x 384, 11 MB of 154 MB). A subset searched in the
        // graph holds 16 bytes a key, about 1% of those bytes at 384 dimensions.
        // The cache keeps what fits in a quarter of them: three of the largest
        // scanned subsets beside smaller ones, and never more than 16 filters.
        index_.Size() * index_.Dimensions() * sizeof(float) / kAllowedChunksBudgetShareInverse);
}

std::vector<ChunkSearchResult> ChunkStore::DenseSearch(sqlite3* db, const std::vector<float>& query,
                                                       std::size_t k, const FilterSql* filter) const {
    std::vector<DenseIndex::Hit> hits;
    if (filter == nullptr) {
        hits = index_.Search(query, k);
    } else {
        hits = index_.FilteredSearch(query, k, *AllowedChunks(db, *filter));
    }
    std::vector<std::uint64_t> chunk_ids;
    chunk_ids.reserve(hits.size());
    for (const auto& hit : hits) {
        chunk_ids.push_back(hit.first);
    }
    std::vector<ChunkSearchResult> results = ResolveHits(db, chunk_ids);
    for (std::size_t i = 0; i < results.size(); ++i) {
        results[i].score = hits[i].second;
    }
    return results;
}

std::vector<ChunkSearchResult> ChunkStore::SparseSearch(sqlite3* db, const std::string& query_text,
                                                        std::size_t k, const FilterSql* filter) const {
    std::optional<std::vector<Bm25Accelerator::Hit>> hits;
    if (filter == nullptr) {
        hits = sparse_accelerator_.TopK(db, query_text, k);
    } else if (sparse_accelerator_.EnsureBuilt(db)) {
        // The chunks the filter allows, as the dense side of the search takes them.
        const AllowedChunksCache::Ids allowed = AllowedChunks(db, *filter);
        hits = sparse_accelerator_.TopK(db, query_text, k, &allowed->keys());
    }
    if (!hits) {
        return repository_.SearchSparse(db, query_text, k, filter);
    }
    std::vector<std::uint64_t> chunk_ids;
    chunk_ids.reserve(hits->size());
    for (const Bm25Accelerator::Hit& hit : *hits) {
        chunk_ids.push_back(hit.chunk_id);
    }
    std::vector<ChunkSearchResult> results = ResolveHits(db, chunk_ids);
    for (std::size_t i = 0; i < results.size(); ++i) {
        results[i].score = static_cast<float>((*hits)[i].bm25);
    }
    return results;
}

std::vector<ChunkSearchResult> ChunkStore::search_dense(const std::vector<float>& query, std::size_t k,
                                                        const SearchFilter& filter) const {
    const auto sql = SqlFor(filter);
    return ReadConsistently([&](sqlite3* db) { return DenseSearch(db, query, k, sql.get()); });
}

std::vector<ChunkSearchResult> ChunkStore::search_sparse(const std::string& query_text, std::size_t k,
                                                         const SearchFilter& filter) const {
    const auto sql = SqlFor(filter);
    return ReadConsistently([&](sqlite3* db) { return SparseSearch(db, query_text, k, sql.get()); });
}

std::vector<FusionEntry> ChunkStore::Fuse(sqlite3* db, const std::string& query_text,
                                          const std::vector<float>& query_vec, std::size_t k,
                                          const FilterSql* filter) const {
    const auto sparse = SparseSearch(db, query_text, std::min(k, kSparseCandidateCap), filter);
    const auto dense = DenseSearch(db, query_vec, k, filter);
    return RrfFuse(dense, sparse, k);
}

std::vector<ChunkSearchResult> ChunkStore::search_hybrid(const std::string& query_text,
                                                         const std::vector<float>& query_vec, std::size_t k,
                                                         const SearchFilter& filter) const {
    const auto sql = SqlFor(filter);
    const auto fused =
        ReadConsistently([&](sqlite3* db) { return Fuse(db, query_text, query_vec, k, sql.get()); });
    std::vector<ChunkSearchResult> results;
    results.reserve(fused.size());
    for (const FusionEntry& entry : fused) {
        results.push_back(ResultFromEntry(entry, entry.fused_score));
    }
    return results;
}

SearchExplanation ChunkStore::ExplanationFromFusionEntry(const FusionEntry& entry, std::size_t final_rank) {
    SearchExplanation explanation;
    explanation.document_id = entry.document_id;
    explanation.chunk_index = entry.chunk_index;
    explanation.text = entry.text;
    explanation.dense_present = entry.dense_present;
    explanation.dense_distance = entry.dense_distance;
    explanation.dense_rank = entry.dense_rank;
    explanation.sparse_present = entry.sparse_present;
    explanation.sparse_bm25_score = entry.sparse_bm25_score;
    explanation.sparse_rank = entry.sparse_rank;
    explanation.fused_score = entry.fused_score;
    explanation.final_rank = final_rank;
    explanation.created_at_unix_seconds = 0;
    explanation.age_seconds = 0.0;
    explanation.recency_factor = 1.0;
    explanation.decayed_score = 0.0f;
    explanation.metadata = entry.metadata;
    explanation.chunk_created_at_unix_seconds = entry.created_at_unix_seconds;
    return explanation;
}

std::vector<SearchExplanation> ChunkStore::search_explained(const std::string& query_text,
                                                            const std::vector<float>& query_vec, std::size_t k,
                                                            const SearchFilter& filter) const {
    const auto sql = SqlFor(filter);
    const auto fused =
        ReadConsistently([&](sqlite3* db) { return Fuse(db, query_text, query_vec, k, sql.get()); });
    std::vector<SearchExplanation> explanations;
    explanations.reserve(fused.size());
    for (std::size_t i = 0; i < fused.size(); ++i) {
        explanations.push_back(ExplanationFromFusionEntry(fused[i], i + 1));
    }
    return explanations;
}

std::vector<ChunkStore::DecayedEntry> ChunkStore::FuseRankAndDecay(sqlite3* db, const std::string& query_text,
                                                                   const std::vector<float>& query_vec,
                                                                   std::size_t k, float decay_lambda,
                                                                   const FilterSql* filter) const {
    auto fused = Fuse(db, query_text, query_vec, k, filter);
    // One clock reading, so every hit of this search is aged against the same moment.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    std::vector<DecayedEntry> decayed;
    decayed.reserve(fused.size());
    for (FusionEntry& entry : fused) {
        DecayedEntry item;
        // Read by the statements that found the hit: no lookup per hit.
        item.created_at_unix_seconds = entry.created_at_unix_seconds;
        item.age_seconds = AgeSeconds(now, item.created_at_unix_seconds);
        item.recency_factor = ComputeRecencyFactor(item.age_seconds, static_cast<double>(decay_lambda));
        item.decayed_score = static_cast<float>(item.recency_factor) * entry.fused_score;
        item.entry = std::move(entry);
        decayed.push_back(std::move(item));
    }
    std::sort(decayed.begin(), decayed.end(), [](const DecayedEntry& a, const DecayedEntry& b) {
        if (a.decayed_score != b.decayed_score) {
            return a.decayed_score > b.decayed_score;
        }
        if (a.entry.document_id != b.entry.document_id) {
            return a.entry.document_id < b.entry.document_id;
        }
        return a.entry.chunk_index < b.entry.chunk_index;
    });
    return decayed;
}

std::vector<ChunkSearchResult> ChunkStore::search_memory(const std::string& query_text,
                                                         const std::vector<float>& query_vec, std::size_t k,
                                                         float decay_lambda, const SearchFilter& filter) const {
    const auto sql = SqlFor(filter);
    const auto decayed = ReadConsistently(
        [&](sqlite3* db) { return FuseRankAndDecay(db, query_text, query_vec, k, decay_lambda, sql.get()); });
    std::vector<ChunkSearchResult> results;
    results.reserve(decayed.size());
    for (const DecayedEntry& item : decayed) {
        results.push_back(ResultFromEntry(item.entry, item.decayed_score));
    }
    return results;
}

std::vector<SearchExplanation> ChunkStore::search_memory_explained(const std::string& query_text,
                                                                   const std::vector<float>& query_vec,
                                                                   std::size_t k, float decay_lambda,
                                                                   const SearchFilter& filter) const {
    const auto sql = SqlFor(filter);
    const auto decayed = ReadConsistently(
        [&](sqlite3* db) { return FuseRankAndDecay(db, query_text, query_vec, k, decay_lambda, sql.get()); });
    std::vector<SearchExplanation> explanations;
    explanations.reserve(decayed.size());
    for (std::size_t i = 0; i < decayed.size(); ++i) {
        SearchExplanation explanation = ExplanationFromFusionEntry(decayed[i].entry, i + 1);
        explanation.created_at_unix_seconds = decayed[i].created_at_unix_seconds;
        explanation.age_seconds = decayed[i].age_seconds;
        explanation.recency_factor = decayed[i].recency_factor;
        explanation.decayed_score = decayed[i].decayed_score;
        explanations.push_back(std::move(explanation));
    }
    return explanations;
}

}  // namespace retrieval_engine::detail
