/*
 * Turns free text into FTS5 match strings by cutting it at separator bytes and quoting each word,
 * so that a word such as OR is searched for and not obeyed. One splitter feeds both query builders
 * and the distinct word list, which keeps their word order and phrase numbers in step. Words are
 * compared byte for byte, so "Cat" and "cat" are two phrases.
 */
#include "store/fts5_query.hpp"

#include <unordered_map>
#include <unordered_set>

#include "embedding/token_separators.hpp"

namespace retrieval_engine::detail {
namespace {

bool IsQueryWordSeparator(unsigned char byte) noexcept {
    return byte == 0x00 || IsTokenSeparator(byte);
}

/// Appends `word` as one double-quoted FTS5 string, inner double quotes doubled.
void AppendQuoted(std::string& query, std::string_view word) {
    query += '"';
    for (const char c : word) {
        // The word a"b becomes "a""b"; a single inner quote would end the string early.
        if (c == '"') {
            query += '"';
        }
        query += c;
    }
    query += '"';
}

}  // namespace

std::vector<std::string_view> SplitFts5QueryWords(std::string_view text) {
    std::vector<std::string_view> words;
    const std::size_t n = text.size();
    std::size_t pos = 0;
    while (pos < n) {
        while (pos < n && IsQueryWordSeparator(static_cast<unsigned char>(text[pos]))) {
            ++pos;
        }
        const std::size_t start = pos;
        while (pos < n && !IsQueryWordSeparator(static_cast<unsigned char>(text[pos]))) {
            ++pos;
        }
        // Trailing separators leave an empty run: for "a " the second pass has start and pos both
        // at 2, and adds nothing.
        if (pos > start) {
            words.push_back(text.substr(start, pos - start));
        }
    }
    return words;
}

std::string BuildSafeFts5MatchQuery(const std::string& text) {
    std::string query;
    for (const std::string_view word : SplitFts5QueryWords(text)) {
        if (!query.empty()) {
            query += " OR ";
        }
        AppendQuoted(query, word);
    }
    return query;
}

DistinctFts5Query BuildDistinctFts5MatchQuery(const std::string& text) {
    DistinctFts5Query query;
    std::unordered_map<std::string_view, std::uint32_t> phrase_of_word;
    for (const std::string_view word : SplitFts5QueryWords(text)) {
        // The number of distinct words so far is the next free index, and a known word keeps its
        // first one. For "a b a" the indices are 0, 1, 0 and the match is "a" OR "b".
        const auto [found, added] = phrase_of_word.try_emplace(word, static_cast<std::uint32_t>(query.phrases));
        if (added) {
            if (query.phrases++ > 0) {
                query.match += " OR ";
            }
            AppendQuoted(query.match, word);
        }
        query.phrase_of.push_back(found->second);
    }
    return query;
}

std::vector<std::string_view> DistinctFts5QueryWords(std::string_view text) {
    std::vector<std::string_view> distinct;
    std::unordered_set<std::string_view> seen;
    for (const std::string_view word : SplitFts5QueryWords(text)) {
        if (seen.insert(word).second) {
            distinct.push_back(word);
        }
    }
    return distinct;
}

}  // namespace retrieval_engine::detail
