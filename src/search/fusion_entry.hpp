#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace retrieval_engine::detail {

/// One distinct chunk among the candidates of a fused search, keyed by
/// (document_id, chunk_index), with where it stood in each candidate list.
struct FusionEntry {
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

    /// The document's metadata and the chunk's creation time, as the hits carried them.
    std::string metadata;
    std::int64_t created_at_unix_seconds = 0;
};

}  // namespace retrieval_engine::detail
