#pragma once

#include <cstdint>
#include <string>

namespace retrieval_engine {

/// One raw-text document for the engine to embed and ingest as a single chunk.
struct TextDocumentInput {
    /// Caller-chosen key of the document; unique within a database.
    std::string document_id;
    /// The whole raw text of the document.
    std::string text;
    /// Opaque text stored with the document.
    std::string metadata;
    /// Creation time of the chunk built from `text`; 0 means the time of the insert.
    std::int64_t created_at_unix_seconds = 0;
};

}  // namespace retrieval_engine
