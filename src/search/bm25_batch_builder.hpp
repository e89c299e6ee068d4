#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "search/bm25_index.hpp"

namespace retrieval_engine::detail {

/// Fills an empty Bm25Index with many rows at once, through its bulk loading.
///
/// Rows arrive one at a time, in ascending chunk id order, with their tokens (term
/// ids, in text order). They are held until a batch of about `kBatchTokens` tokens is
/// complete; then the batch's occurrences are grouped by term with a counting sort
/// and each term's postings appended in one pass, so that every posting list is
/// written in one go rather than one posting at a time as rows come (which misses
/// the CPU's caches on every posting of a large index). Scratch memory stays at
/// about 12 bytes per token of a batch. Borrows the index; not thread-safe.
class Bm25BatchBuilder {
public:
    static constexpr std::size_t kBatchTokens = std::size_t{1} << 22;

    /// `index` must be empty and outlive the builder. A batch closes once it holds
    /// `batch_tokens` tokens.
    explicit Bm25BatchBuilder(Bm25Index& index, std::size_t batch_tokens = kBatchTokens) noexcept
        : index_(index), batch_tokens_(batch_tokens) {}

    /// Adds a row. Requires `index.CanAdd(chunk_id)`.
    void AddRow(std::uint32_t chunk_id, const std::vector<std::uint32_t>& tokens);
    /// Appends the rows still held and completes the index.
    void Finish();

private:
    void Flush();

    Bm25Index& index_;
    std::size_t batch_tokens_;
    /// The batch: its rows, where each row's tokens begin in `tokens_`, and the tokens.
    std::vector<std::uint32_t> chunks_;
    std::vector<std::size_t> row_starts_;
    std::vector<std::uint32_t> tokens_;
    /// Scratch of `Flush`: where each term's occurrences begin, and the occurrences
    /// (row in the batch, position) grouped by term.
    std::vector<std::size_t> term_starts_;
    std::vector<std::uint64_t> occurrences_;
    std::vector<std::uint32_t> positions_;
};

}  // namespace retrieval_engine::detail
