#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "retrieval_engine/chunk_search_result.hpp"
#include "retrieval_engine/search_explanation.hpp"

namespace retrieval_engine {

/// The last step of the fused searches, for lists gathered elsewhere: `dense` and
/// `sparse` are ranked lists, best first, as search_dense and search_sparse return
/// them (for instance the lists of several databases, each holding part of a
/// collection, merged by score). They are fused exactly as RetrievalEngine's
/// searches fuse their own two lists: the first `k` dense and the first min(k, 200)
/// sparse hits, matched by (document_id, chunk_index) and scored by reciprocal rank
/// fusion (1 / (rank + 60) per list), ties by document id, then chunk index. Given
/// the lists one database's own legs would have found, the result equals that
/// database's search.
///
/// Pure functions: they read nothing but their arguments (and the clock, in the
/// memory variants given no time).

/// As search_hybrid: the fused hits, score descending.
std::vector<ChunkSearchResult> fuse_results(const std::vector<ChunkSearchResult>& dense,
                                            const std::vector<ChunkSearchResult>& sparse, std::size_t k);
/// As search_memory: each fused score weighted by the chunk's age at
/// `now_unix_seconds` (default: one reading of the clock), and the hits re-sorted.
std::vector<ChunkSearchResult> fuse_results(const std::vector<ChunkSearchResult>& dense,
                                            const std::vector<ChunkSearchResult>& sparse, std::size_t k,
                                            float decay_lambda,
                                            std::optional<std::int64_t> now_unix_seconds = std::nullopt);
/// As search_explained.
std::vector<SearchExplanation> fuse_results_explained(const std::vector<ChunkSearchResult>& dense,
                                                      const std::vector<ChunkSearchResult>& sparse, std::size_t k);
/// As search_memory_explained.
std::vector<SearchExplanation> fuse_results_explained(const std::vector<ChunkSearchResult>& dense,
                                                      const std::vector<ChunkSearchResult>& sparse, std::size_t k,
                                                      float decay_lambda,
                                                      std::optional<std::int64_t> now_unix_seconds = std::nullopt);

}  // namespace retrieval_engine
