#pragma once

#include <cstdint>
#include <vector>

#include "retrieval_engine/chunk_search_result.hpp"
#include "retrieval_engine/search_explanation.hpp"
#include "search/fusion_entry.hpp"

namespace retrieval_engine::detail {

/// What the fused searches make of RrfFuse's entries: the hybrid and explained
/// results, and for the memory searches each entry weighted by its chunk's age and
/// the entries ranked again. Pure functions, shared by the engine's searches and by
/// the fusion of lists gathered elsewhere (see result_fusion.hpp).

/// A fused hit weighted by the age of its chunk.
struct DecayedEntry {
    FusionEntry entry;
    std::int64_t created_at_unix_seconds = 0;
    double age_seconds = 0.0;
    double recency_factor = 1.0;
    float decayed_score = 0.0f;
};

/// The entries as hits, each scored with its fused score, in order.
std::vector<ChunkSearchResult> FusedResults(const std::vector<FusionEntry>& fused);
/// The entries as explanations, ranked 1, 2, ... in order.
std::vector<SearchExplanation> FusedExplanations(const std::vector<FusionEntry>& fused);
SearchExplanation ExplanationFromFusionEntry(const FusionEntry& entry, std::size_t final_rank);

/// Each entry's fused score times its chunk's recency factor at `now` (Unix
/// seconds, one reading for every entry), then the entries by decayed score
/// descending, document id and chunk index ascending.
std::vector<DecayedEntry> DecayAndRank(std::vector<FusionEntry> fused, float decay_lambda, std::int64_t now);
/// The decayed entries as hits, each scored with its decayed score, in order.
std::vector<ChunkSearchResult> DecayedResults(const std::vector<DecayedEntry>& decayed);
/// The decayed entries as explanations with their age and recency, ranked in order.
std::vector<SearchExplanation> DecayedExplanations(const std::vector<DecayedEntry>& decayed);

}  // namespace retrieval_engine::detail
