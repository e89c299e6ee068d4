#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace retrieval_engine {

/// A hit of a fused search together with how its score came about.
///
/// Ranks count from 1; a side the chunk was absent from has `*_present` false and
/// zero score and rank. The recency fields keep their defaults outside memory searches;
/// `chunk_created_at_unix_seconds` and `metadata` are filled in every search.
struct SearchExplanation {
    std::string document_id;
    std::size_t chunk_index = 0;
    std::string text;

    bool dense_present = false;
    float dense_distance = 0.0f;
    std::size_t dense_rank = 0;

    bool sparse_present = false;
    float sparse_bm25_score = 0.0f;
    std::size_t sparse_rank = 0;

    float fused_score = 0.0f;
    std::size_t final_rank = 0;

    std::int64_t created_at_unix_seconds = 0;
    double age_seconds = 0.0;
    double recency_factor = 1.0;
    float decayed_score = 0.0f;

    /// The metadata text stored with the hit's document.
    std::string metadata;
    /// The chunk's stored creation time, in every search (memory or not).
    std::int64_t chunk_created_at_unix_seconds = 0;
};

}  // namespace retrieval_engine
