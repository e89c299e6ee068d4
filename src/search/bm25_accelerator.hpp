#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/bm25_index.hpp"

namespace retrieval_engine::detail {

/// Answers the sparse search from an in-memory index (Bm25Index) that holds what
/// the chunks_fts table holds, with FTS5's own tokenizer, statistics and bm25()
/// arithmetic: the same chunks with the same scores as the FTS5 query, in the same
/// order (equal scores by ascending chunk id), without scoring every match.
///
/// `TopK` returns nullopt, and the caller runs the FTS5 query instead, whenever the
/// index cannot answer exactly: the table was declared in a way this class does not
/// model, the index is not built, or a query word makes FTS5 build something other
/// than a one-token phrase (a word it splits into several tokens, for one).
///
/// The owner keeps it in step with the table: `Add` after every committed
/// insertion, `Remove` for every deleted chunk (with the text it held), and
/// `Rebuild` when another connection may have changed the table. Mutations need the
/// object to themselves; `TopK` may run on any number of threads at once.
class Bm25Accelerator {
public:
    using Hit = Bm25Index::Hit;

    /// Reads how chunks_fts was declared on `db` (the owner's connection, which must
    /// outlive this object) and builds the index from the table. Never throws for a
    /// table it cannot model: it then stays disabled.
    explicit Bm25Accelerator(sqlite3* db);

    /// The tokenizer arguments of a chunks_fts declaration this class models (the
    /// default tokenizer, or "porter unicode61"); nullopt for any other.
    static std::optional<std::vector<std::string>> TokenizerOf(const std::string& declaration);

    /// Drops the index and builds it again from the chunks_fts table on the owner's
    /// connection. On a failure the accelerator is left disabled.
    void Rebuild();

    /// Adds a chunk committed to chunks_fts with this rowid and text. A chunk id at or
    /// below one already added (a reused id) disables the index until `Rebuild`.
    void Add(std::uint64_t chunk_id, std::string_view text);
    /// Removes a chunk deleted from chunks_fts, given the text it held.
    void Remove(std::uint64_t chunk_id, std::string_view text);

    /// The best `k` chunks for the free text `query_text` with their bm25() values,
    /// or nullopt when the FTS5 query must answer.
    std::optional<std::vector<Hit>> TopK(std::string_view query_text, std::size_t k) const;

    bool enabled() const noexcept { return enabled_; }
    const Bm25Index& index() const noexcept { return index_; }

    /// FTS5 keeps at most this many bytes of a token.
    static constexpr std::size_t kMaxTokenBytes = 32768;
    /// Queries with more words than this go to FTS5.
    static constexpr std::size_t kMaxQueryWords = 64;

private:
    /// Token count and term ids of `text`; false when the tokenizer failed or produced
    /// something this index does not model.
    bool Analyze(std::string_view text, std::uint32_t& length, std::vector<std::uint32_t>& term_ids,
                 bool intern);

    sqlite3* db_;
    fts5_api* api_ = nullptr;
    std::vector<std::string> tokenizer_;
    bool enabled_ = false;
    Bm25Index index_;
};

}  // namespace retrieval_engine::detail
