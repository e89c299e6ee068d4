/*
 * Fuses a dense and a sparse hit list that the caller already holds in memory. Each entry point
 * trims the lists to the candidate counts, fuses them by rank, and then either converts the
 * entries directly or passes them through recency decay first. The plain and explained variants
 * share one path up to the final conversion, so they work from the same fused entries.
 */
#include "retrieval_engine/result_fusion.hpp"

#include <algorithm>
#include <ctime>

#include "search/fused_results.hpp"
#include "search/rrf_fuse.hpp"

namespace retrieval_engine {
namespace {

/// The first `n` hits of `hits`.
std::vector<ChunkSearchResult> Front(const std::vector<ChunkSearchResult>& hits, std::size_t n) {
    // `n` is clamped to the list's size, so the end iterator cannot pass the end.
    return std::vector<ChunkSearchResult>(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(std::min(n, hits.size())));
}

/// What the engine's searches fuse: as many candidates as each of its legs asks for.
std::vector<detail::FusionEntry> Fuse(const std::vector<ChunkSearchResult>& dense,
                                      const std::vector<ChunkSearchResult>& sparse, std::size_t k) {
    // With k = 500 the dense list may keep 500 hits and the sparse one 200; with k = 10 both may
    // keep 10.
    const std::size_t sparse_wanted = std::min(k, detail::kSparseCandidateCap);
    // Lists that are short enough go in by reference, which spares copying each hit's text and
    // metadata.
    if (dense.size() <= k && sparse.size() <= sparse_wanted) {
        return detail::RrfFuse(dense, sparse, k);
    }
    return detail::RrfFuse(Front(dense, k), Front(sparse, sparse_wanted), k);
}

// Only an empty optional falls back to the clock; an explicit 0 is used as it stands.
std::int64_t NowOr(std::optional<std::int64_t> now_unix_seconds) {
    return now_unix_seconds ? *now_unix_seconds : static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

std::vector<ChunkSearchResult> fuse_results(const std::vector<ChunkSearchResult>& dense,
                                            const std::vector<ChunkSearchResult>& sparse, std::size_t k) {
    return detail::FusedResults(Fuse(dense, sparse, k));
}

std::vector<ChunkSearchResult> fuse_results(const std::vector<ChunkSearchResult>& dense,
                                            const std::vector<ChunkSearchResult>& sparse, std::size_t k,
                                            float decay_lambda, std::optional<std::int64_t> now_unix_seconds) {
    // Fuse has already cut the list to k when decay is applied, so decay cannot bring in a hit
    // that fused below that cut.
    return detail::DecayedResults(detail::DecayAndRank(Fuse(dense, sparse, k), decay_lambda, NowOr(now_unix_seconds)));
}

std::vector<SearchExplanation> fuse_results_explained(const std::vector<ChunkSearchResult>& dense,
                                                      const std::vector<ChunkSearchResult>& sparse, std::size_t k) {
    return detail::FusedExplanations(Fuse(dense, sparse, k));
}

std::vector<SearchExplanation> fuse_results_explained(const std::vector<ChunkSearchResult>& dense,
                                                      const std::vector<ChunkSearchResult>& sparse, std::size_t k,
                                                      float decay_lambda, std::optional<std::int64_t> now_unix_seconds) {
    return detail::DecayedExplanations(
        detail::DecayAndRank(Fuse(dense, sparse, k), decay_lambda, NowOr(now_unix_seconds)));
}

}  // namespace retrieval_engine
