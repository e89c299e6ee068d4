/*
 * Cuts a text into overlapping windows of whole tokens. One pass records where each token lies in
 * the source, then a loop slides a window over that list and copies the tokens of each window into
 * a new string. Window bounds are token indexes, half-open, and not byte offsets.
 */
#include "retrieval_engine/chunking.hpp"

#include <algorithm>
#include <stdexcept>

#include "embedding/token_separators.hpp"

namespace retrieval_engine {
namespace {

/// A token as a view into the source text.
struct TokenSpan {
    std::size_t start = 0;
    std::size_t length = 0;
};

// Stores offsets instead of copies, so the spans are meaningful only with the same text. For " ab
// c" it returns {1, 2} and {4, 1}.
std::vector<TokenSpan> Tokenize(const std::string& text) {
    std::vector<TokenSpan> tokens;
    const std::size_t n = text.size();
    std::size_t pos = 0;
    while (pos < n) {
        while (pos < n && detail::IsTokenSeparator(static_cast<unsigned char>(text[pos]))) {
            ++pos;
        }
        // Trailing separators end here; without this check they would add an empty token.
        if (pos == n) {
            break;
        }
        const std::size_t start = pos;
        while (pos < n && !detail::IsTokenSeparator(static_cast<unsigned char>(text[pos]))) {
            ++pos;
        }
        tokens.push_back(TokenSpan{start, pos - start});
    }
    return tokens;
}

// Joins tokens [first, last) with single spaces, so the original spacing and line breaks are not
// kept. The reservation is one byte more than needed, as the first token gets no space.
std::string JoinTokens(const std::string& text, const std::vector<TokenSpan>& tokens, std::size_t first,
                       std::size_t last) {
    std::size_t bytes = 0;
    for (std::size_t i = first; i < last; ++i) {
        bytes += tokens[i].length + 1;
    }
    std::string joined;
    joined.reserve(bytes);
    for (std::size_t i = first; i < last; ++i) {
        if (i != first) {
            joined.push_back(' ');
        }
        joined.append(text, tokens[i].start, tokens[i].length);
    }
    return joined;
}

}  // namespace

std::vector<Chunk> chunk_text(const std::string& text, std::size_t window_tokens, std::size_t overlap_tokens) {
    if (window_tokens == 0) {
        throw std::invalid_argument("chunk_text: window_tokens must be greater than zero");
    }
    if (overlap_tokens >= window_tokens) {
        throw std::invalid_argument("chunk_text: overlap_tokens must be less than window_tokens");
    }

    const std::vector<TokenSpan> tokens = Tokenize(text);
    std::vector<Chunk> chunks;
    const std::size_t n = tokens.size();
    if (n == 0) {
        return chunks;
    }

    // At least 1, because the overlap is smaller than the window, so the loop always advances.
    // With 10 tokens, a window of 4 and an overlap of 1, the stride is 3, the reservation is 1 + 8
    // / 3 = 3, and the windows are [0, 4), [3, 7) and [6, 10).
    const std::size_t stride = window_tokens - overlap_tokens;
    // The window count follows from the stride; reserving it avoids regrowth on long texts.
    chunks.reserve(n <= window_tokens ? 1 : 1 + (n - window_tokens + stride - 1) / stride);
    std::size_t start = 0;
    while (true) {
        // window_tokens may be close to SIZE_MAX, so compare before adding.
        const std::size_t stop = (window_tokens >= n - start) ? n : start + window_tokens;
        chunks.push_back(Chunk{JoinTokens(text, tokens, start, stop), start, stop});
        // Stopping at the first window that reaches the end avoids a last chunk made only of
        // overlap. It also keeps start below n, so n - start cannot wrap.
        if (stop == n) {
            break;
        }
        start += stride;
    }
    return chunks;
}

}  // namespace retrieval_engine
