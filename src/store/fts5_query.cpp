#include "store/fts5_query.hpp"

#include "embedding/token_separators.hpp"

namespace retrieval_engine::detail {
namespace {

bool IsQueryWordSeparator(unsigned char byte) noexcept {
    return byte == 0x00 || IsTokenSeparator(byte);
}

}  // namespace

std::string BuildSafeFts5MatchQuery(const std::string& text) {
    std::string query;
    const std::size_t n = text.size();
    std::size_t pos = 0;
    while (pos < n) {
        while (pos < n && IsQueryWordSeparator(static_cast<unsigned char>(text[pos]))) {
            ++pos;
        }
        if (pos == n) {
            break;
        }
        if (!query.empty()) {
            query += " OR ";
        }
        query += '"';
        for (; pos < n && !IsQueryWordSeparator(static_cast<unsigned char>(text[pos])); ++pos) {
            if (text[pos] == '"') {
                query += '"';
            }
            query += text[pos];
        }
        query += '"';
    }
    return query;
}

}  // namespace retrieval_engine::detail
