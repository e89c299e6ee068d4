#pragma once

#include <string>
#include <vector>

#include "retrieval_engine/document_chunk_input.hpp"

namespace retrieval_engine {

/// One document with its pre-embedded chunks.
struct DocumentInput {
    /// Caller-chosen key of the document; unique within a database.
    std::string document_id;
    /// Opaque text stored with the document.
    std::string metadata;
    /// The document's chunks; a chunk's 0-based position here becomes its `chunk_index`.
    std::vector<DocumentChunkInput> chunks;
};

}  // namespace retrieval_engine
