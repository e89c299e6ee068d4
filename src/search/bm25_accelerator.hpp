#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval_engine/sparse_statistics.hpp"
#include "search/bm25_index.hpp"
#include "search/fts5_tokenizer_instance.hpp"

namespace retrieval_engine::detail {

/// Answers the sparse search from an in-memory index (Bm25Index) that holds what
/// the chunks_fts table holds, with FTS5's own tokenizer, statistics and bm25()
/// arithmetic: the same chunks with the same scores as the FTS5 query, in the same
/// order (equal scores by ascending chunk id), without scoring every match. A query
/// word that FTS5 splits into several tokens (`COVID-19`) is the phrase FTS5 makes
/// of it, matched from the token positions the index keeps; a filter's allowed
/// chunks restrict the candidates as the FTS5 query's join does.
///
/// `TopK` returns nullopt, and the caller runs the FTS5 query instead, whenever the
/// index cannot answer exactly: the table was declared in a way this class does not
/// model, the index is being built, or a query word makes FTS5 build something this
/// class does not model (a token FTS5 would truncate, or tokens at one position).
///
/// The index is built on first use, by the first `TopK` call, from the table as the
/// caller's connection then reads it: a search that reads one snapshot of the tables
/// passes its own connection, so that the index holds what the rest of the search
/// sees. It re-tokenizes the stored text, or (BuildSource::kFts5Index) reads FTS5's
/// own index through an fts5vocab table, which holds the same but, read one SQL row
/// per token, takes about three times as long. Searches that arrive during the build
/// leave their query to FTS5 rather than wait. Opening therefore costs nothing, and a
/// database that is never searched by text never holds the index.
///
/// The owner keeps it in step with the table: `Add` after every committed
/// insertion, `Remove` for every deleted chunk (with the text it held, or `Forget`
/// without it), and `Reset` when it cannot tell what another connection changed
/// (the next use rebuilds).
/// Mutations need the object to themselves; `TopK` may run on any number of threads
/// at once.
class Bm25Accelerator {
public:
    using Hit = Bm25Index::Hit;

    /// Where the first build reads the table from.
    enum class BuildSource {
        /// The stored text, tokenized again.
        kStoredText,
        /// FTS5's own index, through an fts5vocab table (re-tokenizing should that fail).
        kFts5Index,
    };

    /// Why `TopK` left a query to FTS5.
    enum class Decline {
        kNone,
        /// The table is not one this class models, or could not be indexed.
        kUnmodelledTable,
        /// Another search is building the index.
        kBuilding,
        /// A query word FTS5 would read in a way this class does not model.
        kUnmodelledWord,
        /// More than kMaxQueryWords words.
        kTooManyWords,
    };

    /// Reads how chunks_fts was declared on `db` (the owner's connection, which must
    /// outlive this object). Never throws: a table it cannot model (or no table)
    /// leaves it disabled, and every query goes to FTS5.
    explicit Bm25Accelerator(sqlite3* db, BuildSource source = BuildSource::kStoredText);

    /// The tokenizer arguments of a chunks_fts declaration this class models (the
    /// default tokenizer, or "porter unicode61"); nullopt for any other.
    static std::optional<std::vector<std::string>> TokenizerOf(const std::string& declaration);

    /// Drops the index; the next use builds it again from the table.
    void Reset();
    /// Builds the index now, from the table as `rows` reads it, unless it is built or
    /// being built; returns whether it is ready. A table that cannot be indexed (chunk
    /// ids out of range) disables it.
    bool EnsureBuilt(sqlite3* rows) const;
    /// The same, reading the table on the owner's connection.
    bool EnsureBuilt() const { return EnsureBuilt(db_); }

    /// Adds a chunk committed to chunks_fts with this rowid and text (nothing to do
    /// while the index is not built). Chunks come in ascending id order; an id may be
    /// one removed before (SQLite reuses the ids of the newest rows once they are
    /// deleted). An id at or below a live chunk's drops the index, to be rebuilt on
    /// next use.
    void Add(std::uint64_t chunk_id, std::string_view text);
    /// Removes a chunk deleted from chunks_fts, given the text it held.
    void Remove(std::uint64_t chunk_id, std::string_view text);
    /// Removes chunks deleted from chunks_fts whose text is no longer known (another
    /// connection deleted them); see Bm25Index::RemoveUnlisted. Ids the index does not
    /// hold are ignored.
    void Forget(const std::vector<std::uint64_t>& chunk_ids);

    /// The best `k` chunks for the free text `query_text` with their bm25() values,
    /// or nullopt when the FTS5 query must answer (`why`, when given, says why).
    /// With `allowed` (chunk ids, ascending), only those chunks can be hits. With
    /// `statistics` (of this query: see RequireStatisticsOf), chunks are scored with
    /// them instead of the table's. A first call builds the index from the table as
    /// `rows` reads it. Repeated words cost one tokenization each and one score share
    /// per chunk, not one per use.
    std::optional<std::vector<Hit>> TopK(sqlite3* rows, std::string_view query_text, std::size_t k,
                                         const std::vector<std::uint64_t>* allowed = nullptr,
                                         Decline* why = nullptr,
                                         const SparseStatistics* statistics = nullptr) const;
    /// The same, building from the owner's connection.
    std::optional<std::vector<Hit>> TopK(std::string_view query_text, std::size_t k,
                                         const std::vector<std::uint64_t>* allowed = nullptr,
                                         Decline* why = nullptr,
                                         const SparseStatistics* statistics = nullptr) const {
        return TopK(db_, query_text, k, allowed, why, statistics);
    }

    /// The table's statistics for `query_text` (see SparseStatistics), as FTS5 counts
    /// them, or nullopt when FTS5 must count them (the same cases as `TopK`'s).
    std::optional<SparseStatistics> Statistics(sqlite3* rows, std::string_view query_text) const;

    /// Whether the table's declaration names the Porter stemmer.
    bool stemming() const noexcept { return !tokenizer_.empty() && tokenizer_[0] == "porter"; }
    /// Whether the table's declaration is one this class models.
    bool enabled() const noexcept { return api_ != nullptr && state_.load() != kDisabled; }
    bool ready() const noexcept { return state_.load(std::memory_order_acquire) == kReady; }
    /// Whether the index is built and holds `chunk_id` as a live chunk.
    bool Holds(std::uint64_t chunk_id) const noexcept {
        return ready() && chunk_id < std::numeric_limits<std::uint32_t>::max() &&
               index_.IsLive(static_cast<std::uint32_t>(chunk_id));
    }
    /// The index; meaningful while `ready()`.
    const Bm25Index& index() const noexcept { return index_; }
    /// Whether the last build read FTS5's own index (false: it re-tokenized the text).
    bool built_from_fts5_index() const noexcept { return built_from_fts5_index_; }

    /// FTS5 keeps at most this many bytes of a token.
    static constexpr std::size_t kMaxTokenBytes = 32768;
    /// Queries with more words than this go to FTS5. Scores are pruned with bounds
    /// widened by one part in 10^9, which stays above the rounding of a sum of up to
    /// this many shares.
    static constexpr std::size_t kMaxQueryWords = std::size_t{1} << 20;

private:
    /// The term ids of `text`'s tokens as `tokenizer` splits them, in order; false when
    /// the tokenizer failed or produced something this index does not model. Without
    /// `intern`, tokens the index has never held are left out.
    bool Analyze(const Fts5TokenizerInstance& tokenizer, std::string_view text, std::vector<std::uint32_t>& tokens,
                 bool intern) const;
    /// The query's phrases (one per word, see SplitFts5QueryWords), or nullopt when
    /// FTS5 would read a word in a way the index does not model. A repeated word is
    /// tokenized once.
    std::optional<std::vector<Bm25Index::Phrase>> PhrasesOf(const std::vector<std::string_view>& words) const;
    /// The phrases of the query `words` (see PhrasesOf) once the index is built from
    /// `rows`, or nullopt (with the reason in `why`, when given) when FTS5 must answer.
    std::optional<std::vector<Bm25Index::Phrase>> QueryPhrases(sqlite3* rows,
                                                               const std::vector<std::string_view>& words,
                                                               Decline* why) const;
    /// Fills `index_` from the table as `rows` reads it; true on success. Runs under
    /// `build_mutex_`.
    bool Build(sqlite3* rows) const;
    bool BuildFromFts5Index(sqlite3* rows) const;
    bool BuildFromStoredText(sqlite3* rows) const;

    enum State : int { kDisabled, kUnbuilt, kReady };

    sqlite3* db_;
    BuildSource source_;
    fts5_api* api_ = nullptr;
    std::vector<std::string> tokenizer_;
    /// Written by the build, which `TopK` may start: guarded by `build_mutex_` and
    /// published through `state_`.
    mutable std::mutex build_mutex_;
    mutable std::atomic<int> state_{kDisabled};
    mutable Bm25Index index_;
    mutable bool built_from_fts5_index_ = false;
};

}  // namespace retrieval_engine::detail
