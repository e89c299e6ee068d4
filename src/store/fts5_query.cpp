#include "store/fts5_query.hpp"

#include "embedding/token_separators.hpp"

namespace retrieval_engine::detail {
namespace {

bool IsQueryWordSeparator(unsigned char byte) noexcept {
    return byte == 0x00 || IsTokenSeparator(byte);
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
        query += '"';
        for (const char c : word) {
            if (c == '"') {
                query += '"';
            }
            query += c;
        }
        query += '"';
    }
    return query;
}

}  // namespace retrieval_engine::detail
