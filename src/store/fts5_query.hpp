#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace retrieval_engine::detail {

/// The words of free text as the sparse search reads them: maximal runs of bytes
/// other than space, tab, line feed, carriage return, form feed, vertical tab and
/// NUL (FTS5 reads a query only up to a NUL). The views point into `text`.
std::vector<std::string_view> SplitFts5QueryWords(std::string_view text);

/// Rewrites free text into an FTS5 query that can never act as query syntax:
/// every word (see SplitFts5QueryWords) becomes a double-quoted string (inner double
/// quotes doubled) and the strings are joined with " OR ". Returns the empty string
/// when the text has no words.
std::string BuildSafeFts5MatchQuery(const std::string& text);

/// The query of `BuildSafeFts5MatchQuery` with each distinct word once, in the order
/// of first use, and for every word of the text, in order, the index of its phrase.
/// FTS5's bm25() sums over a query's phrases, a repeated word once per use, so the
/// two queries match the same rows but score them differently: `phrase_of` lets a
/// ranking function score the distinct query as bm25() scores the whole one.
struct DistinctFts5Query {
    std::string match;
    std::vector<std::uint32_t> phrase_of;
    std::size_t phrases = 0;
};
DistinctFts5Query BuildDistinctFts5MatchQuery(const std::string& text);

/// The distinct words of `text` in the order of their first use: the phrases of
/// `BuildDistinctFts5MatchQuery`'s query, in its order. The views point into `text`.
std::vector<std::string_view> DistinctFts5QueryWords(std::string_view text);

}  // namespace retrieval_engine::detail
