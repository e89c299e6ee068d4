/*
 * Turns rows of term ids into postings, which the index takes one term and one row at a time. Rows
 * gather in flat arrays until a batch has enough tokens; a flush then sorts the occurrences by
 * term and loads them. `Finish` must follow the last row, because it loads the remainder and
 * closes the load.
 */
#include "search/bm25_batch_builder.hpp"

#include <algorithm>

namespace retrieval_engine::detail {

void Bm25BatchBuilder::AddRow(std::uint32_t chunk_id, const std::vector<std::uint32_t>& tokens) {
    // Done even for a row without tokens, which has no posting but still exists in the table.
    index_.LoadRow(chunk_id);
    if (tokens.empty()) {
        return;
    }
    chunks_.push_back(chunk_id);
    row_starts_.push_back(tokens_.size());
    tokens_.insert(tokens_.end(), tokens.begin(), tokens.end());
    if (tokens_.size() >= batch_tokens_) {
        Flush();
    }
}

void Bm25BatchBuilder::Finish() {
    Flush();
    index_.FinishLoad();
}

void Bm25BatchBuilder::Flush() {
    if (chunks_.empty()) {
        return;
    }
    // A counting sort of the occurrences by term; within a term they stay in row
    // order, and within a row in position order.
    const std::size_t terms = index_.term_count();
    // Counts are kept one slot up, so that the running sum yields starts: tokens [1, 0, 1] give
    // [0, 1, 2], then [0, 1, 3].
    term_starts_.assign(terms + 1, 0);
    for (const std::uint32_t term : tokens_) {
        ++term_starts_[term + 1];
    }
    for (std::size_t t = 0; t < terms; ++t) {
        term_starts_[t + 1] += term_starts_[t];
    }
    occurrences_.resize(tokens_.size());
    // An end mark, so that the last row has an upper bound like the others.
    row_starts_.push_back(tokens_.size());
    for (std::size_t row = 0; row < chunks_.size(); ++row) {
        for (std::size_t i = row_starts_[row]; i < row_starts_[row + 1]; ++i) {
            const auto position = static_cast<std::uint32_t>(i - row_starts_[row]);
            occurrences_[term_starts_[tokens_[i]]++] = (static_cast<std::uint64_t>(row) << 32) | position;
        }
    }
    // term_starts_[t] now ends term t's occurrences, which begin where term t - 1's end.
    std::size_t begin = 0;
    for (std::size_t t = 0; t < terms; ++t) {
        const std::size_t end = term_starts_[t];
        for (std::size_t i = begin; i < end;) {
            const std::uint64_t row = occurrences_[i] >> 32;
            positions_.clear();
            for (; i < end && (occurrences_[i] >> 32) == row; ++i) {
                // The cast keeps the low 32 bits, the position.
                positions_.push_back(static_cast<std::uint32_t>(occurrences_[i]));
            }
            index_.LoadPosting(static_cast<std::uint32_t>(t), chunks_[row], positions_);
        }
        begin = end;
    }
    chunks_.clear();
    row_starts_.clear();
    tokens_.clear();
}

}  // namespace retrieval_engine::detail
