#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace retrieval_engine::detail {

/// A record, in the database itself, of which chunk rows changed and in what order,
/// so that an index of the chunks can be brought up to date by reading only what
/// changed: the catch-up after another connection's commit, and the adoption of a
/// sidecar saved some changes ago.
///
/// Two tables and three triggers, created together by `Create` and only then (a
/// database whose engines never ask for them has none):
///
///     chunk_changes (seq INTEGER PRIMARY KEY, chunk_id INTEGER NOT NULL)
///         one entry per insertion, deletion or change of a chunks row, and per chunk
///         of a documents row changed in place (its metadata is part of every hit of
///         its chunks), written by triggers, so that every connection's writes are
///         recorded, this program's or another's, old or new. Sequence numbers only
///         grow: a new entry takes the largest number plus one, a rolled-back write
///         takes its entries with it, and pruning keeps the newest entry.
///     chunk_changes_state (id INTEGER PRIMARY KEY CHECK (id = 1),
///                          pruned_through INTEGER NOT NULL, sidecar_seq INTEGER)
///         one row: entries up to `pruned_through` have been deleted; the index
///         sidecar was last saved holding the table as of entry `sidecar_seq` (NULL
///         until a save is recorded).
///
/// A reader that holds the table as of entry `s` learns what changed since from the
/// distinct chunk ids of the later entries (`ChangedSince`), unless entries after
/// `s` were pruned (`State::pruned_through > s`): it must then compare everything.
/// A recorded `sidecar_seq` may lag the sidecar (it is written after the file), but
/// never runs ahead of it, so what changed since it covers what changed since the
/// sidecar.
///
/// Holds nothing: every operation runs on the connection it is given.
class ChunkChangeLog {
public:
    struct State {
        /// Whether the tables exist; everything else is zero or empty when not.
        bool exists = false;
        /// The largest sequence number ever given (0 before the first entry).
        std::int64_t last_seq = 0;
        std::int64_t pruned_through = 0;
        std::optional<std::int64_t> sidecar_seq;
    };

    /// Creates the tables, the state row and the triggers, in one transaction, where
    /// missing. Throws std::runtime_error "ChunkChangeLog::Create: ..." on failure.
    static void Create(sqlite3* db);

    /// Reads the state in one statement (one snapshot, unless the caller's
    /// transaction holds one). Throws std::runtime_error "ChunkChangeLog::Read: ...".
    static State Read(sqlite3* db);

    /// The largest sequence number given; inside a write transaction, that of its own
    /// last entry. 0 before the first entry.
    static std::int64_t LastSeq(sqlite3* db);

    /// The distinct chunk ids of the entries after `seq`, ascending.
    static std::vector<std::uint64_t> ChangedSince(sqlite3* db, std::int64_t seq);

    /// Records that the sidecar holds the table as of entry `sidecar_seq`, and deletes
    /// the entries up to `prune_through` (no later than `sidecar_seq`; the newest entry
    /// stays), inside the caller's write transaction.
    static void RecordSidecar(sqlite3* db, std::int64_t sidecar_seq, std::int64_t prune_through);
};

}  // namespace retrieval_engine::detail
