// BuildSafeFts5MatchQuery: free text becomes quoted FTS5 strings joined by OR.

#include "store/fts5_query.hpp"

#include <gtest/gtest.h>

#include <string>

#include "store_test_support.hpp"

namespace retrieval_engine::detail {
namespace {

using retrieval_engine::testing::Escape;

// Both fields are std::string rather than C strings, so a case can carry NUL bytes and compare
// them by length.
struct QueryCase {
    // A case with an embedded NUL must pass its length, as in 9 for nul, NUL, split; without it
    // the string would end at the first NUL.
    std::string input;
    // Empty when the input holds nothing but whitespace or NULs, since no word is left to quote.
    std::string expected;
};

TEST(BuildSafeFts5MatchQuery, QuotesEveryWordAndJoinsWithOr) {
    // A word of four bytes, "hi" with its quotes, grows to eight: each quote is doubled, then an
    // outer pair is added. Literals such as "\xA0" "break" are split because b is a hex digit and
    // would otherwise join the escape.
    const QueryCase cases[] = {
        {"", ""},
        {" ", ""},
        {" \t\n\r\f\v ", ""},
        {std::string("\0\0", 2), ""},
        {"hello", "\"hello\""},
        {"hello world", "\"hello\" OR \"world\""},
        {"  hello \t\n world  ", "\"hello\" OR \"world\""},
        {"a\tb\nc\rd\fe\vf", "\"a\" OR \"b\" OR \"c\" OR \"d\" OR \"e\" OR \"f\""},
        {std::string("nul\0split", 9), "\"nul\" OR \"split\""},
        {std::string("\0lead and trail\0", 16), "\"lead\" OR \"and\" OR \"trail\""},
        // Query syntax is only ever a literal word.
        {"a NOT b", "\"a\" OR \"NOT\" OR \"b\""},
        {"x AND y OR z NEAR w", "\"x\" OR \"AND\" OR \"y\" OR \"OR\" OR \"z\" OR \"NEAR\" OR \"w\""},
        {"NEAR(a b, 3)", "\"NEAR(a\" OR \"b,\" OR \"3)\""},
        {"title:foo*", "\"title:foo*\""},
        {"^start +plus -minus", "\"^start\" OR \"+plus\" OR \"-minus\""},
        {"{text}: (x)", "\"{text}:\" OR \"(x)\""},
        // Double quotes are doubled inside the string.
        {"say \"hi\"", "\"say\" OR \"\"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"\"\"", "\"\"\"\"\"\""},
        {"a\"b", "\"a\"\"b\""},
        // Bytes that are not ASCII whitespace stay inside words.
        {"no\xC2\xA0" "break", "\"no\xC2\xA0" "break\""},
        {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "\"caf\xC3\xA9\" OR \"\xE6\x97\xA5\xE6\x9C\xAC\""},
        {"\xFF\xFE \x80", "\"\xFF\xFE\" OR \"\x80\""},
        {"ctrl\x01\x1F\x7F" "bytes", "\"ctrl\x01\x1F\x7F" "bytes\""},
        {"'single'", "\"'single'\""},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing case.
    for (const QueryCase& c : cases) {
        EXPECT_EQ(BuildSafeFts5MatchQuery(c.input), c.expected) << "input: " << Escape(c.input);
    }
}

}  // namespace
}  // namespace retrieval_engine::detail
