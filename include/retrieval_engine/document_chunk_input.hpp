#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace retrieval_engine {

/// One chunk to ingest, already embedded by the caller.
struct DocumentChunkInput {
    /// The chunk's text, stored and full-text indexed unchanged.
    std::string text;
    /// The chunk's vector; its length must equal the engine's dimension.
    std::vector<float> embedding;
    /// First token position of the chunk in its document; stored, never interpreted.
    std::size_t start_token = 0;
    /// Exclusive end token position; stored, never interpreted.
    std::size_t end_token = 0;
    /// Creation time in seconds since the Unix epoch; 0 means the time the chunk row is written.
    std::int64_t created_at_unix_seconds = 0;
};

}  // namespace retrieval_engine
