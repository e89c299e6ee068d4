#pragma once

#include <cstddef>
#include <vector>

#include "retrieval_engine/chunk_search_result.hpp"
#include "search/fusion_entry.hpp"

namespace retrieval_engine::detail {

/// The reciprocal rank fusion constant: each list contributes 1 / (rank + 60).
constexpr double kRrfRankConstant = 60.0;

/// The sparse list a fused search fuses never holds more hits than this.
constexpr std::size_t kSparseCandidateCap = 200;

/// Fuses two ranked lists (best first) by reciprocal rank fusion, matching hits by
/// (document_id, chunk_index). Each contribution 1 / (rank + 60) is computed in
/// double and rounded to float before the float sum. The result is ordered by
/// fused score descending, then document_id and chunk_index ascending (a total
/// order), and cut to `k` entries. A key repeated within one list takes the score
/// and rank of its later occurrence.
std::vector<FusionEntry> RrfFuse(const std::vector<ChunkSearchResult>& dense,
                                 const std::vector<ChunkSearchResult>& sparse, std::size_t k);

}  // namespace retrieval_engine::detail
