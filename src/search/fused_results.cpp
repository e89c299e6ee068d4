/*
 * Copies fusion entries into hits or explanations, and for the memory searches weights them by age
 * in between. DecayAndRank is the one step that reorders; the other list functions keep the order
 * they are given and take ranks from it, so a list must be in its final order before it is
 * converted. No state is kept between calls.
 */
#include "search/fused_results.hpp"

#include <algorithm>
#include <utility>

#include "search/recency.hpp"

namespace retrieval_engine::detail {
namespace {

// The score is passed in because the same entry is reported with its fused score in one search and
// its decayed score in another. The result's bm25 is not set here, even when the sparse search
// found the chunk.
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

}  // namespace

std::vector<ChunkSearchResult> FusedResults(const std::vector<FusionEntry>& fused) {
    std::vector<ChunkSearchResult> results;
    results.reserve(fused.size());
    for (const FusionEntry& entry : fused) {
        results.push_back(ResultFromEntry(entry, entry.fused_score));
    }
    return results;
}

// Fills an explanation for a search without decay. DecayedExplanations starts from the same result
// and then overwrites the recency fields.
SearchExplanation ExplanationFromFusionEntry(const FusionEntry& entry, std::size_t final_rank) {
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
    // From here to decayed_score the values stand for "no decay applied": age 0, factor 1.0 and a
    // decayed score of 0, not a copy of the fused score. The chunk's real creation time is still
    // reported, in chunk_created_at_unix_seconds.
    explanation.created_at_unix_seconds = 0;
    explanation.age_seconds = 0.0;
    explanation.recency_factor = 1.0;
    explanation.decayed_score = 0.0f;
    explanation.metadata = entry.metadata;
    explanation.chunk_created_at_unix_seconds = entry.created_at_unix_seconds;
    return explanation;
}

std::vector<SearchExplanation> FusedExplanations(const std::vector<FusionEntry>& fused) {
    std::vector<SearchExplanation> explanations;
    explanations.reserve(fused.size());
    for (std::size_t i = 0; i < fused.size(); ++i) {
        // Ranks start at 1, so the entry at index 0 gets rank 1.
        explanations.push_back(ExplanationFromFusionEntry(fused[i], i + 1));
    }
    return explanations;
}

// Takes the list by value so that each entry, with its strings, can be moved into the result.
std::vector<DecayedEntry> DecayAndRank(std::vector<FusionEntry> fused, float decay_lambda, std::int64_t now) {
    std::vector<DecayedEntry> decayed;
    decayed.reserve(fused.size());
    for (FusionEntry& entry : fused) {
        DecayedEntry item;
        // Read by the statements that found the hit: no lookup per hit.
        item.created_at_unix_seconds = entry.created_at_unix_seconds;
        item.age_seconds = AgeSeconds(now, item.created_at_unix_seconds);
        item.recency_factor = ComputeRecencyFactor(item.age_seconds, static_cast<double>(decay_lambda));
        // A fused score of 0.032 with a factor of 0.5 becomes 0.016 and drops below an entry of
        // 0.020 whose factor is 1.0.
        item.decayed_score = static_cast<float>(item.recency_factor) * entry.fused_score;
        item.entry = std::move(entry);
        decayed.push_back(std::move(item));
    }
    // std::sort does not keep the order of equal elements, so ties are settled by document id and
    // then chunk index. That pair identifies an entry, which makes the order repeatable: at equal
    // scores, ("a", 2) comes before ("b", 0).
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

std::vector<ChunkSearchResult> DecayedResults(const std::vector<DecayedEntry>& decayed) {
    std::vector<ChunkSearchResult> results;
    results.reserve(decayed.size());
    for (const DecayedEntry& item : decayed) {
        results.push_back(ResultFromEntry(item.entry, item.decayed_score));
    }
    return results;
}

std::vector<SearchExplanation> DecayedExplanations(const std::vector<DecayedEntry>& decayed) {
    std::vector<SearchExplanation> explanations;
    explanations.reserve(decayed.size());
    for (std::size_t i = 0; i < decayed.size(); ++i) {
        // The fused score stays undecayed in the explanation, so a reader can see both it and the
        // factor that led to decayed_score.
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
