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
};

}  // namespace retrieval_engine
