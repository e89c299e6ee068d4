/*
 * Pins down which bytes split tokens, and checks that CountTokens agrees with the token positions
 * chunk_text reports.
 */
#include "embedding/token_separators.hpp"

#include <gtest/gtest.h>

#include <string>

#include "retrieval_engine/chunking.hpp"

namespace retrieval_engine::detail {
namespace {

TEST(TokenSeparators, ExactlySixSeparatorBytes) {
    int separators = 0;
    // The counter is an int because an unsigned char would wrap to 0 and never reach 256.
    for (int byte = 0; byte < 256; ++byte) {
        if (IsTokenSeparator(static_cast<unsigned char>(byte))) {
            ++separators;
        }
    }
    EXPECT_EQ(separators, 6);
    for (const unsigned char byte : {' ', '\t', '\n', '\v', '\f', '\r'}) {
        EXPECT_TRUE(IsTokenSeparator(byte)) << int(byte);
    }
    // 0x08 and 0x0E lie just outside the accepted run 0x09 to 0x0D.
    for (const unsigned char byte : {0x00, 0x08, 0x0E, 0x1F, 0x85, 0xA0, 0xC2}) {
        EXPECT_FALSE(IsTokenSeparator(byte)) << int(byte);
    }
}

// The token count stored for raw-text chunks must equal what chunk_text finds.
TEST(TokenSeparators, CountTokensAgreesWithChunkText) {
    // The explicit length 15 keeps the text after the embedded NUL.
    const std::string cases[] = {
        "",
        "   \t\n ",
        "one",
        "two  words",
        "  lead and trail  ",
        std::string("nul\0inside word", 15),
        "no\xC2\xA0" "break space",
        "tabs\tand\nlines\r\nand\fform\vfeeds",
    };
    for (const std::string& text : cases) {
        const auto chunks = chunk_text(text, 1'000'000, 0);
        // The last chunk's end_token serves as the total; no chunks means zero tokens.
        const std::size_t expected = chunks.empty() ? 0 : chunks.back().end_token;
        EXPECT_EQ(CountTokens(text), expected) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace retrieval_engine::detail
