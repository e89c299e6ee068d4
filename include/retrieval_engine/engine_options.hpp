#pragma once

#include <cstddef>

namespace retrieval_engine {

/// How a RetrievalEngine opens its database. The defaults are the plain
/// read-write open.
struct EngineOptions {
    /// Open the database file read-only: nothing is written (no pragma that writes,
    /// no schema creation, no sidecar save). The dense index is read from a usable
    /// sidecar or rebuilt in memory; every search works, and every write throws
    /// std::logic_error. Works in a directory the caller cannot write. Needs an
    /// existing database file.
    bool read_only = false;
    /// Create the full-text table with FTS5's Porter stemmer over its default
    /// tokenizer (tokenize='porter unicode61'), so that "connections" matches
    /// "connected". Only a database whose table does not exist yet is affected: an
    /// existing table keeps the tokenizer it was created with (see
    /// RetrievalEngine::stemming).
    bool stemming = false;
    /// Threads that insert into the dense index when it is rebuilt at open (no usable
    /// sidecar): the calling thread and `threads - 1` started for the rebuild and
    /// joined before the constructor returns. 1 starts none. Must be at least 1.
    std::size_t threads = 1;
    /// When the dense index is saved to its sidecar file. false: after every write,
    /// as part of the write (a failed save throws IndexNotSavedError from it). true:
    /// at checkpoints, so that a small write costs about as much at any size of
    /// index: after a write that leaves more than `checkpoint_share` of the index's
    /// vectors unsaved, or an unsaved change `checkpoint_seconds` old; on
    /// RetrievalEngine::checkpoint(); and when the engine is destroyed. Nothing is
    /// lost when a process ends before a checkpoint: the rows are in the database,
    /// and the next open brings the older sidecar level with them, reading only what
    /// changed. A writable engine with checkpoints keeps a log of changed chunk ids in
    /// the database (tables chunk_changes and chunk_changes_state, written by
    /// triggers), which also lets every engine on the file catch up with another's
    /// commits by reading only the changed rows.
    bool checkpoints = false;
    /// Under `checkpoints`: the share of the index's vectors (added or removed) a
    /// checkpoint may leave unsaved. Finite and at least 0.
    double checkpoint_share = 0.01;
    /// Under `checkpoints`: the age, in seconds, after which an unsaved change is
    /// saved by the next write. Finite and at least 0.
    double checkpoint_seconds = 300.0;
};

}  // namespace retrieval_engine
