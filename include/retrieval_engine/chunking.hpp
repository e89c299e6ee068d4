#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "retrieval_engine/chunk.hpp"

namespace retrieval_engine {

/// Splits `text` into overlapping windows of whitespace-separated tokens.
///
/// Tokens are maximal runs of bytes other than the six separators " \t\n\r\f\v";
/// every other byte (NUL and bytes of multi-byte UTF-8 sequences included) belongs
/// to a token. Window k starts at token k * (window_tokens - overlap_tokens) and
/// holds up to `window_tokens` tokens joined by single spaces; the last window ends
/// at the last token and is not padded or moved back. Consecutive windows share
/// exactly `overlap_tokens` tokens. A text without tokens yields no chunks.
///
/// Throws std::invalid_argument when `window_tokens` is 0 ("chunk_text:
/// window_tokens must be greater than zero") or, checked second, when
/// `overlap_tokens` >= `window_tokens` ("chunk_text: overlap_tokens must be less
/// than window_tokens"); the arguments are checked before the text is read.
///
/// Runs in time linear in the text length plus the length of the produced chunks.
/// Stateless and safe to call from any number of threads at once.
std::vector<Chunk> chunk_text(const std::string& text, std::size_t window_tokens, std::size_t overlap_tokens);

}  // namespace retrieval_engine
