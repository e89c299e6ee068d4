#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace retrieval_engine {

/// One search hit.
///
/// `score` is the ranking value of the search that produced the hit: the cosine
/// distance for dense search (ascending), the FTS5 bm25 value for sparse search
/// (ascending, negative for matches), the fused score for hybrid search
/// (descending) and the decayed fused score for memory and text search (descending).
struct ChunkSearchResult {
    std::string document_id;
    std::size_t chunk_index = 0;
    std::string text;
    float score = 0.0f;
    /// The metadata text stored with the hit's document.
    std::string metadata;
    /// The chunk's stored creation time, seconds since the Unix epoch.
    std::int64_t created_at_unix_seconds = 0;
    /// Sparse search only (0 in the others): the bm25 value at full precision, of
    /// which `score` is the narrowing to float. Two hits whose values differ by less
    /// than a float can tell apart share a `score`, and the search orders them by this
    /// value: the hits of several databases merge into one database's order by it
    /// (then by document id and chunk index, when all were filled in id order).
    double bm25 = 0.0;
};

}  // namespace retrieval_engine
