/*
 * Rejects statistics that belong to another query or that no collection could produce. It
 * recomputes the query's distinct words, compares them with the phrases position by position, and
 * only then looks at the counts.
 */
#include "search/query_statistics.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "store/fts5_query.hpp"

namespace retrieval_engine::detail {

void RequireStatisticsOf(const SparseStatistics& statistics, std::string_view query_text, const char* operation) {
    const std::vector<std::string_view> words = DistinctFts5QueryWords(query_text);
    bool same = words.size() == statistics.phrases.size();
    // `same` starts as the size comparison and is tested before each access, so lists of unequal
    // length are never indexed.
    for (std::size_t i = 0; same && i < words.size(); ++i) {
        same = statistics.phrases[i].text == words[i];
    }
    if (!same) {
        throw std::invalid_argument(std::string(operation) +
                                    ": the statistics are not of this query (their phrases are not its distinct words)");
    }
    if (statistics.row_count < 0 || statistics.token_count < 0) {
        throw std::invalid_argument(std::string(operation) + ": the statistics hold a negative row or token count");
    }
    // With 10 rows in total, a phrase count of 0 or 10 passes while 11 or -1 throws; with no rows,
    // every phrase must count 0.
    for (const SparseStatistics::Phrase& phrase : statistics.phrases) {
        if (phrase.row_count < 0 || phrase.row_count > statistics.row_count) {
            throw std::invalid_argument(std::string(operation) + ": the statistics count " +
                                        std::to_string(phrase.row_count) + " rows holding '" + phrase.text +
                                        "' out of " + std::to_string(statistics.row_count));
        }
    }
}

}  // namespace retrieval_engine::detail
