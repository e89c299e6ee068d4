#pragma once

#include <stdexcept>

namespace retrieval_engine::detail {

/// Thrown by a search of ChunkStore when another connection committed before the
/// search's snapshot of the tables was taken, or while it ran: the dense index and
/// the in-memory caches then hold an older state than the tables the search read,
/// and its result is dropped. The engine catches it, brings the index up to date and
/// runs the search again; it never reaches a caller of the engine.
class IndexBehindTables : public std::runtime_error {
public:
    IndexBehindTables()
        : std::runtime_error("ChunkStore: another connection committed during the search; the index must catch up") {}
};

}  // namespace retrieval_engine::detail
