#pragma once

#include <cstddef>
#include <string>

namespace retrieval_engine {

/// One token window of a text, as produced by `chunk_text`.
struct Chunk {
    /// The window's tokens joined by single spaces.
    std::string text;
    /// 0-based index of the window's first token in the source text's token sequence.
    std::size_t start_token = 0;
    /// One past the index of the window's last token (exclusive bound).
    std::size_t end_token = 0;
};

}  // namespace retrieval_engine
