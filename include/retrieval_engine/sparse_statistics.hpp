#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace retrieval_engine {

/// What BM25 reads of a collection for one query besides each row's own counts: the
/// number of rows, the total number of tokens in them, and for each phrase of the
/// query the number of rows that hold it, all as FTS5 counts them.
///
/// A query's phrases are its distinct words in the order of their first use (words
/// are runs of bytes other than the query separators; see the sparse search). A word
/// the tokenizer splits into several tokens (`COVID-19`) is one phrase, held by the
/// rows where those tokens occur one after another.
///
/// Statistics of disjoint collections add up (`+=`) to those of their union, so
/// databases that each hold part of a collection can score their rows as one
/// database holding all of it would: sum every part's statistics for the query and
/// pass the sum to each part's search (RetrievalEngine::sparse_statistics and the
/// searches that take statistics).
struct SparseStatistics {
    struct Phrase {
        /// The query word, as typed.
        std::string text;
        /// The rows that hold it.
        std::int64_t row_count = 0;

        bool operator==(const Phrase& other) const { return text == other.text && row_count == other.row_count; }
        bool operator!=(const Phrase& other) const { return !(*this == other); }
    };

    std::int64_t row_count = 0;
    std::int64_t token_count = 0;
    std::vector<Phrase> phrases;

    /// Adds `other`'s counts to these. Throws std::invalid_argument, changing
    /// nothing, when the two name different phrases (statistics of another query)
    /// or a sum would overflow.
    SparseStatistics& operator+=(const SparseStatistics& other);

    bool operator==(const SparseStatistics& other) const {
        return row_count == other.row_count && token_count == other.token_count && phrases == other.phrases;
    }
    bool operator!=(const SparseStatistics& other) const { return !(*this == other); }
};

/// The sum of two collections' statistics for one query (see `operator+=`).
SparseStatistics operator+(SparseStatistics left, const SparseStatistics& right);

}  // namespace retrieval_engine
