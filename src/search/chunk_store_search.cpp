// The read side of ChunkStore: dense, sparse, fused, explained and recency-decayed searches.

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>

#include "search/chunk_store.hpp"
#include "search/fused_results.hpp"
#include "search/rrf_fuse.hpp"

namespace retrieval_engine::detail {
namespace {

/// The filter's SQL, or none when it allows every chunk (the unfiltered paths then run).
std::unique_ptr<FilterSql> SqlFor(const SearchFilter& filter) {
    // The SQL names the column through the alias c, so a statement that takes it in has to call
    // the table with the document ids c.
    auto sql = std::make_unique<FilterSql>(filter, "c.document_id");
    if (sql->AllowsEverything()) {
        // A null pointer is the signal that DenseSearch and SparseSearch test to take their
        // unfiltered path, so an allow-all filter costs no subset.
        sql.reset();
    }
    return sql;
}

}  // namespace

// Returns one row per id in the order of chunk_ids, which both callers rely on when they pair row
// i with hit i. The rows carry no score of their own: the cache sets it to 0, and the caller fills
// in the one from its search.
std::vector<ChunkSearchResult> ChunkStore::ResolveHits(sqlite3* db,
                                                       const std::vector<std::uint64_t>& chunk_ids) const {
    // One statement resolves every hit not cached, with its metadata and creation time.
    return hit_rows_.Resolve(chunk_ids, [&](const std::vector<std::uint64_t>& missing) {
        // The rows have to come back one for each missing id and in that order, because the cache
        // stores them by position. It throws if the counts differ.
        return repository_.ResolveHits(db, missing);
    });
}

// Gives the set of chunks a filter allows, cut down to those the dense index can search. Dense and
// sparse searches share it, so in a fused search the second one can reuse what the first one
// built.
AllowedChunksCache::Ids ChunkStore::AllowedChunks(sqlite3* db, const FilterSql& filter) const {
    // The last argument is a byte budget that grows with the index. For 100,000 vectors of 384
    // floats the vectors take 100,000 x 384 x 4 = 153.6 MB, and a quarter of that leaves 38.4 MB
    // for the cached subsets.
    return allowed_chunks_.Get(
        filter.Key(),
        [&] {
            // This comes before the allowed ids are read, inside the callback, so that it belongs
            // to building a subset and not to looking one up.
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

// Searches the index first, which yields only chunk ids and scores, then fetches the rows for
// those ids. The index and the tables behind db must describe the same chunks, which is why the
// public searches call this inside ReadConsistently.
std::vector<ChunkSearchResult> ChunkStore::DenseSearch(sqlite3* db, const std::vector<float>& query,
                                                       std::size_t k, const FilterSql* filter) const {
    std::vector<DenseIndex::Hit> hits;
    if (filter == nullptr) {
        hits = index_.Search(query, k);
    } else {
        // The handle that AllowedChunks returns lives until the end of this statement, which
        // covers the whole search.
        hits = index_.FilteredSearch(query, k, *AllowedChunks(db, *filter));
    }
    std::vector<std::uint64_t> chunk_ids;
    chunk_ids.reserve(hits.size());
    for (const auto& hit : hits) {
        chunk_ids.push_back(hit.first);
    }
    std::vector<ChunkSearchResult> results = ResolveHits(db, chunk_ids);
    // Pairs by position: hits {(7, 0.12), (3, 0.30)} give chunk_ids {7, 3}, so results[0] is chunk
    // 7 and takes 0.12. Sorting or dropping rows before this loop would give chunks the wrong
    // scores.
    for (std::size_t i = 0; i < results.size(); ++i) {
        results[i].score = hits[i].second;
    }
    return results;
}

// Tries the BM25 accelerator first and falls back to the repository's own search when that gives
// no answer. An unset hits means no answer; a set but empty list is a real answer with no matches
// and does not fall back.
std::vector<ChunkSearchResult> ChunkStore::SparseSearch(sqlite3* db, const std::string& query_text,
                                                        std::size_t k, const FilterSql* filter,
                                                        const SparseStatistics* statistics) const {
    std::optional<std::vector<Bm25Accelerator::Hit>> hits;
    if (filter == nullptr) {
        hits = sparse_accelerator_.TopK(db, query_text, k, nullptr, nullptr, statistics);
    } else if (sparse_accelerator_.EnsureBuilt(db)) {
        // The chunks the filter allows, as the dense side of the search takes them.
        const AllowedChunksCache::Ids allowed = AllowedChunks(db, *filter);
        // TopK gets a pointer into the set, so allowed is a named local that outlives the call.
        hits = sparse_accelerator_.TopK(db, query_text, k, &allowed->keys(), nullptr, statistics);
    }
    if (!hits) {
        // These rows are returned as the repository makes them, without passing through
        // ResolveHits and its cache.
        return repository_.SearchSparse(db, query_text, k, filter, statistics);
    }
    std::vector<std::uint64_t> chunk_ids;
    chunk_ids.reserve(hits->size());
    for (const Bm25Accelerator::Hit& hit : *hits) {
        chunk_ids.push_back(hit.chunk_id);
    }
    std::vector<ChunkSearchResult> results = ResolveHits(db, chunk_ids);
    for (std::size_t i = 0; i < results.size(); ++i) {
        // bm25 keeps the accelerator's value, and score is the same value converted to float. As
        // in DenseSearch, row i must still belong to hit i.
        results[i].bm25 = (*hits)[i].bm25;
        results[i].score = static_cast<float>(results[i].bm25);
    }
    return results;
}

std::vector<ChunkSearchResult> ChunkStore::search_dense(const std::vector<float>& query, std::size_t k,
                                                        const SearchFilter& filter) const {
    // The SQL is built before the read and owned here, so the raw pointer the lambda passes on
    // stays valid for as long as ReadConsistently runs it.
    const auto sql = SqlFor(filter);
    return ReadConsistently([&](sqlite3* db) { return DenseSearch(db, query, k, sql.get()); });
}

std::vector<ChunkSearchResult> ChunkStore::search_sparse(const std::string& query_text, std::size_t k,
                                                         const SearchFilter& filter,
                                                         const SparseStatistics* statistics) const {
    const auto sql = SqlFor(filter);
    return ReadConsistently([&](sqlite3* db) { return SparseSearch(db, query_text, k, sql.get(), statistics); });
}

// Takes the query's statistics from the accelerator when it can supply them and otherwise works
// them out from the tables. The search functions accept such statistics as an optional argument.
SparseStatistics ChunkStore::sparse_statistics(const std::string& query_text) const {
    return ReadConsistently([&](sqlite3* db) {
        if (auto statistics = sparse_accelerator_.Statistics(db, query_text)) {
            // The value sits inside the optional, so a plain return would copy it; the move has to
            // be spelled out.
            return std::move(*statistics);
        }
        return repository_.QueryStatistics(db, query_text);
    });
}

// Runs both searches on the same connection with the same filter, then merges the two lists by
// rank. Called inside one ReadConsistently, so both lists come from the same read.
std::vector<FusionEntry> ChunkStore::Fuse(sqlite3* db, const std::string& query_text,
                                          const std::vector<float>& query_vec, std::size_t k,
                                          const FilterSql* filter, const SparseStatistics* statistics) const {
    // Only the sparse list is capped. When k is above kSparseCandidateCap, the sparse side offers
    // fewer candidates than the dense side, and a chunk past the cap can enter only through its
    // dense rank.
    const auto sparse = SparseSearch(db, query_text, std::min(k, kSparseCandidateCap), filter, statistics);
    const auto dense = DenseSearch(db, query_vec, k, filter);
    return RrfFuse(dense, sparse, k);
}

std::vector<ChunkSearchResult> ChunkStore::search_hybrid(const std::string& query_text,
                                                         const std::vector<float>& query_vec, std::size_t k,
                                                         const SearchFilter& filter,
                                                         const SparseStatistics* statistics) const {
    const auto sql = SqlFor(filter);
    // The conversion to hits runs after the read has ended. It needs no connection, because each
    // entry already carries its text, metadata and creation time.
    return FusedResults(
        ReadConsistently([&](sqlite3* db) { return Fuse(db, query_text, query_vec, k, sql.get(), statistics); }));
}

std::vector<SearchExplanation> ChunkStore::search_explained(const std::string& query_text,
                                                            const std::vector<float>& query_vec, std::size_t k,
                                                            const SearchFilter& filter,
                                                            const SparseStatistics* statistics) const {
    const auto sql = SqlFor(filter);
    // Uses the same Fuse call as search_hybrid, so for equal arguments and unchanged data the
    // explanations stand in the order of that search's hits.
    return FusedExplanations(
        ReadConsistently([&](sqlite3* db) { return Fuse(db, query_text, query_vec, k, sql.get(), statistics); }));
}

// Decay is applied to the entries Fuse returns and to no others: recency can reorder them, but it
// cannot bring in a chunk that fusion left out, however new that chunk is.
std::vector<DecayedEntry> ChunkStore::FuseRankAndDecay(sqlite3* db, const std::string& query_text,
                                                       const std::vector<float>& query_vec, std::size_t k,
                                                       float decay_lambda, const FilterSql* filter,
                                                       const SparseStatistics* statistics) const {
    auto fused = Fuse(db, query_text, query_vec, k, filter, statistics);
    // One clock reading, so every hit of this search is aged against the same moment.
    return DecayAndRank(std::move(fused), decay_lambda, static_cast<std::int64_t>(std::time(nullptr)));
}

std::vector<ChunkSearchResult> ChunkStore::search_memory(const std::string& query_text,
                                                         const std::vector<float>& query_vec, std::size_t k,
                                                         float decay_lambda, const SearchFilter& filter,
                                                         const SparseStatistics* statistics) const {
    const auto sql = SqlFor(filter);
    // The ageing and second ranking happen inside the read, and only the conversion to hits
    // happens after it.
    return DecayedResults(ReadConsistently([&](sqlite3* db) {
        return FuseRankAndDecay(db, query_text, query_vec, k, decay_lambda, sql.get(), statistics);
    }));
}

std::vector<SearchExplanation> ChunkStore::search_memory_explained(const std::string& query_text,
                                                                   const std::vector<float>& query_vec,
                                                                   std::size_t k, float decay_lambda,
                                                                   const SearchFilter& filter,
                                                                   const SparseStatistics* statistics) const {
    const auto sql = SqlFor(filter);
    // Shares FuseRankAndDecay with search_memory, so both rank by the same rule. The clock is read
    // anew on each call, so ages can differ slightly between the two.
    return DecayedExplanations(ReadConsistently([&](sqlite3* db) {
        return FuseRankAndDecay(db, query_text, query_vec, k, decay_lambda, sql.get(), statistics);
    }));
}

}  // namespace retrieval_engine::detail
