#pragma once

#include <cstddef>
#include <string>

namespace retrieval_engine::detail {

/// True for the six bytes that separate tokens: space, tab, line feed, vertical
/// tab, form feed and carriage return. Every other byte belongs to a token.
constexpr bool IsTokenSeparator(unsigned char byte) noexcept {
    return byte == 0x20 || (byte >= 0x09 && byte <= 0x0D);
}

/// Number of maximal runs of non-separator bytes in `text`.
inline std::size_t CountTokens(const std::string& text) noexcept {
    std::size_t count = 0;
    bool in_token = false;
    for (const char c : text) {
        const bool separator = IsTokenSeparator(static_cast<unsigned char>(c));
        if (!separator && !in_token) {
            ++count;
        }
        in_token = !separator;
    }
    return count;
}

}  // namespace retrieval_engine::detail
