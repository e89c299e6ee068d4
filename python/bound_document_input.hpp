#pragma once

#include <vector>

#include "retrieval_engine/document_input.hpp"

namespace quillfen_ext {

/// The Python-side `DocumentInput`: the record plus chunk storage that items read
/// from an earlier `chunks` list may still refer to.
///
/// Reading `chunks` hands out objects that refer into `record.chunks`, so that
/// `doc.chunks[0].text = ...` writes through. Assigning `chunks` would free that
/// storage under them; the setter moves the old vector here instead (a moved
/// vector keeps its buffer, so element addresses stay valid) and drops retired
/// vectors once no Python object refers into them any more.
struct BoundDocumentInput {
    retrieval_engine::DocumentInput record;
    std::vector<std::vector<retrieval_engine::DocumentChunkInput>> retired_chunks;
};

}  // namespace quillfen_ext
