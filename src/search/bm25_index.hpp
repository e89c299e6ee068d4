#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "search/bm25_posting_list.hpp"
#include "search/bm25_term_dictionary.hpp"

namespace retrieval_engine::detail {

/// An in-memory inverted index over the full-text rows, for exact top-k BM25 that
/// scores only the chunks that can still reach the top k.
///
/// It keeps what FTS5's bm25() reads: the row count, the total token count, each
/// row's token count and, per term, the rows holding it with the term's frequency
/// and positions there. A query is a list of phrases, each a run of adjacent
/// tokens; a phrase of several tokens is matched at query time from the positions.
/// Scores follow bm25()'s arithmetic operation for operation (k1 1.2, b 0.75, the
/// IDF floor of 1e-6, a sum over the query's phrases in their order, negated), so
/// each one equals the value FTS5 reports for the same row. The search prunes with
/// MaxScore: phrases sorted by their score bound, and the chunks that hold only
/// phrases whose bounds sum to no more than the current k-th score are never visited.
///
/// Chunks are added in ascending chunk id order, one at a time (`Add`) or in bulk
/// from an index listed term by term (`LoadRow`, `LoadPosting`, `FinishLoad`); a
/// removed chunk stays in the posting lists as a tombstone. An id may be added again
/// once every chunk at or above it is removed (SQLite gives a new row the largest
/// rowid plus one, so deleting the newest chunks frees their ids): the tombstones
/// from it up are then dropped from every list, one pass over the terms. Not safe for
/// concurrent mutation; const searches may run on any number of threads at once.
class Bm25Index {
public:
    struct Hit {
        std::uint32_t chunk_id = 0;
        /// The bm25() value: negative, smaller is better.
        double bm25 = 0.0;
    };

    /// One phrase of a query: the term ids of its tokens, in order. Empty for a
    /// phrase no chunk can hold (a token no chunk ever held, or no token at all).
    using Phrase = std::vector<std::uint32_t>;

    /// What BM25 reads of the whole collection besides the postings. The one place a
    /// search takes them from.
    struct Statistics {
        std::int64_t row_count = 0;
        std::int64_t token_count = 0;
    };

    /// Statistics a search reads instead of the index's own: those of a larger
    /// collection this index holds part of, so that its chunks score as they would
    /// there.
    struct OutsideStatistics {
        Statistics collection;
        /// For each phrase of the query, in order: the rows of the collection holding it.
        std::vector<std::int64_t> phrase_rows;
    };

    /// The id of `term`, added when new.
    std::uint32_t InternTerm(std::string_view term);
    /// The id of `term`, if any chunk ever held it.
    std::optional<std::uint32_t> FindTerm(std::string_view term) const { return terms_.Find(term); }
    /// The bytes of term `term_id`.
    std::string_view term(std::uint32_t term_id) const { return terms_.Term(term_id); }

    /// Whether `chunk_id` can be added: above every live chunk id.
    bool CanAdd(std::uint32_t chunk_id) const noexcept;
    /// Adds a chunk whose tokens are `tokens` (term ids, in text order: the chunk's
    /// length is their number). Requires CanAdd(chunk_id).
    void Add(std::uint32_t chunk_id, const std::vector<std::uint32_t>& tokens);
    /// Removes a live chunk given the terms it was added with (any order, repeats
    /// allowed; reordered in place). Returns false (and changes nothing) when
    /// `chunk_id` is not live.
    bool Remove(std::uint32_t chunk_id, std::vector<std::uint32_t>& term_ids);
    /// Removes the live chunks among `chunk_ids` without being told their terms, for
    /// chunks whose text is gone (another connection deleted them). They leave the
    /// results and the row and token counts at once; which terms' row counts they
    /// leave is settled later, for up to `kMostUnsettled` chunks at a time: until then
    /// `document_frequency` looks each one up in the lists a query reads (a block
    /// lookup and one block decoded per term and chunk), and settling searches every
    /// posting list that can hold one of them once, so the cost follows the number of
    /// terms, not of postings. Returns how many were removed.
    std::size_t RemoveUnlisted(std::vector<std::uint32_t> chunk_ids);
    static constexpr std::size_t kMostUnsettled = 32;
    bool IsLive(std::uint32_t chunk_id) const noexcept;

    /// Bulk loading into an empty index: every row with `LoadRow` (ascending ids),
    /// then every posting with `LoadPosting` (each term's in ascending chunk order,
    /// the terms in any order), then `FinishLoad`. A row's length is the sum of its
    /// postings' frequencies. `LoadPosting` returns false, changing nothing, for a
    /// chunk not loaded as a row or not above the term's previous one.
    void LoadRow(std::uint32_t chunk_id);
    bool LoadPosting(std::uint32_t term_id, std::uint32_t chunk_id, const std::vector<std::uint32_t>& positions);
    void FinishLoad();

    /// The best `k` chunks for a query of `phrases` (in query order): ascending bm25
    /// value, equal values by ascending chunk id. With `allowed` (chunk ids,
    /// ascending), only those chunks are candidates; the statistics stay the whole
    /// collection's, as in an FTS5 query whose rows are filtered after matching.
    /// With `outside`, scores (and the bounds that prune) read its statistics instead
    /// of the index's; it must name one count per phrase (else std::invalid_argument).
    std::vector<Hit> TopK(const std::vector<Phrase>& phrases, std::size_t k,
                          const std::vector<std::uint64_t>* allowed = nullptr,
                          const OutsideStatistics* outside = nullptr) const;

    const Statistics& statistics() const noexcept { return statistics_; }
    std::int64_t row_count() const noexcept { return statistics_.row_count; }
    std::int64_t token_count() const noexcept { return statistics_.token_count; }
    std::size_t term_count() const noexcept { return postings_.size(); }
    /// The number of live chunks holding `term_id`.
    std::int64_t document_frequency(std::uint32_t term_id) const;
    /// The live chunks holding `phrase`, with its frequency in each (an empty
    /// phrase matches nothing).
    Bm25PostingList MatchPhrase(const Phrase& phrase) const;
    /// The number of live chunks holding `phrase`.
    std::int64_t PhraseRowCount(const Phrase& phrase) const;

    /// Releases the spare capacity left by a bulk build.
    void ShrinkToFit();
    /// Approximate bytes held; `PositionBytes` is the part token positions take.
    std::size_t MemoryBytes() const;
    std::size_t PositionBytes() const;

private:
    Bm25TermDictionary terms_;
    std::vector<Bm25PostingList> postings_;
    std::vector<std::int64_t> document_frequency_;
    /// Token count and liveness per chunk id.
    std::vector<std::uint32_t> lengths_;
    std::vector<std::uint8_t> live_;
    Statistics statistics_;
    /// One past the largest chunk id ever added.
    std::uint64_t next_chunk_ = 0;
    /// One past the largest live chunk id (0 when none is live).
    std::uint64_t live_end_ = 0;
    /// Removed chunks still counted in `document_frequency_` (see RemoveUnlisted), ascending.
    std::vector<std::uint32_t> unsettled_;

    /// Marks a live chunk removed, its terms' frequencies counted down or unsettled.
    void Retire(std::uint32_t chunk_id);
    /// Counts the unsettled chunks from `from` up down from every term holding them.
    void Settle(std::uint32_t from = 0);
    /// How many of the unsettled chunks the list of `term_id` holds.
    std::int64_t UnsettledIn(std::uint32_t term_id) const;
};

}  // namespace retrieval_engine::detail
