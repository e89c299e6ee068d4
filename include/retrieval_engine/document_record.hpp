#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace retrieval_engine {

/// One stored chunk of a document, as `get_documents` reads it back.
struct ChunkRecord {
    std::size_t chunk_index = 0;
    std::string text;
    std::size_t start_token = 0;
    std::size_t end_token = 0;
    /// Stored creation time, seconds since the Unix epoch.
    std::int64_t created_at_unix_seconds = 0;
};

/// One stored document with its chunks in chunk_index order.
struct DocumentRecord {
    std::string document_id;
    std::string metadata;
    std::vector<ChunkRecord> chunks;
};

}  // namespace retrieval_engine
