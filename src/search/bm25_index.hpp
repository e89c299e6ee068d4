#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "search/bm25_posting_list.hpp"

namespace retrieval_engine::detail {

/// An in-memory inverted index over the full-text rows, for exact top-k BM25 that
/// scores only the chunks that can still reach the top k.
///
/// It keeps what FTS5's bm25() reads: the row count, the total token count, each
/// row's token count and, per term, the rows holding it with the term's frequency.
/// Scores follow bm25()'s arithmetic operation for operation (k1 1.2, b 0.75, the
/// IDF floor of 1e-6, a sum over the query's phrases in their order, negated), so
/// each one equals the value FTS5 reports for the same row. The search prunes with
/// MaxScore: terms sorted by their score bound, and the chunks that hold only terms
/// whose bounds sum to no more than the current k-th score are never visited.
///
/// Chunks are added in ascending chunk id order; a removed chunk stays in the
/// posting lists as a tombstone. Not safe for concurrent mutation; const searches
/// may run on any number of threads at once.
class Bm25Index {
public:
    struct Hit {
        std::uint32_t chunk_id = 0;
        /// The bm25() value: negative, smaller is better.
        double bm25 = 0.0;
    };

    /// The id of `term`, added when new.
    std::uint32_t InternTerm(std::string_view term);
    /// The id of `term`, if any chunk ever held it.
    std::optional<std::uint32_t> FindTerm(std::string_view term) const;

    /// Whether `chunk_id` can be added: above every chunk id ever added.
    bool CanAdd(std::uint32_t chunk_id) const noexcept;
    /// Adds a chunk of `length` tokens holding the terms `term_ids` (one entry per
    /// token, any order; reordered in place). Requires CanAdd(chunk_id).
    void Add(std::uint32_t chunk_id, std::uint32_t length, std::vector<std::uint32_t>& term_ids);
    /// Removes a live chunk given the same terms it was added with. Returns false
    /// (and changes nothing) when `chunk_id` is not live.
    bool Remove(std::uint32_t chunk_id, std::vector<std::uint32_t>& term_ids);
    bool IsLive(std::uint32_t chunk_id) const noexcept;

    /// The best `k` chunks for a query whose phrases are single terms, in phrase
    /// order (nullopt for a phrase no chunk holds, which adds nothing): ascending
    /// bm25 value, equal values by ascending chunk id.
    std::vector<Hit> TopK(const std::vector<std::optional<std::uint32_t>>& phrases, std::size_t k) const;

    std::int64_t row_count() const noexcept { return row_count_; }
    std::int64_t token_count() const noexcept { return token_count_; }
    std::size_t term_count() const noexcept { return postings_.size(); }
    /// The number of live chunks holding `term_id`.
    std::int64_t document_frequency(std::uint32_t term_id) const { return document_frequency_[term_id]; }

    /// Releases the spare capacity left by a bulk build.
    void ShrinkToFit();
    /// Approximate bytes held.
    std::size_t MemoryBytes() const;

private:
    std::unordered_map<std::string, std::uint32_t> terms_;
    std::vector<Bm25PostingList> postings_;
    std::vector<std::int64_t> document_frequency_;
    /// Token count and liveness per chunk id.
    std::vector<std::uint32_t> lengths_;
    std::vector<std::uint8_t> live_;
    std::int64_t row_count_ = 0;
    std::int64_t token_count_ = 0;
    /// One past the largest chunk id ever added.
    std::uint64_t next_chunk_ = 0;
};

}  // namespace retrieval_engine::detail
