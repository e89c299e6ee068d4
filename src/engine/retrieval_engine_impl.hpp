#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "embedding/text_embedder.hpp"
#include "engine/writer_preferring_shared_mutex.hpp"
#include "retrieval_engine/retrieval_engine.hpp"
#include "search/chunk_store.hpp"
#include "store/sqlite_connection.hpp"

namespace retrieval_engine {

/// The engine's state. Members are destroyed in reverse order: the embedder, then
/// the chunk store (index, read connections, repository), and the write connection
/// last.
struct RetrievalEngine::Impl {
    Impl(const std::string& db_path, std::size_t dimensions, const EngineOptions& options);

    /// Runs the read `operation` under the shared lock. Should another connection
    /// have committed before the operation's snapshot of the tables was taken (it then
    /// throws IndexBehindTables and its result is dropped), the lock is taken
    /// exclusively, the index brought up to date with a snapshot that the operation
    /// then reads, and the operation run again under that hold: it always answers from
    /// one consistent state, never from the index of one and the rows of another.
    template <typename Operation>
    auto Read(Operation&& operation) -> decltype(operation()) {
        {
            std::shared_lock lock(mutex);
            try {
                return operation();
            } catch (const detail::IndexBehindTables&) {
                // Caught up with below, with the store to this thread.
            }
        }
        std::unique_lock lock(mutex);
        const auto caught_up = store.CatchUpForRead();
        return operation();
    }

    /// After a write, with the engine lock released: saves the sidecar when a
    /// checkpoint is due, holding the lock shared, so that searches run meanwhile and
    /// only writes wait. A failure throws IndexNotSavedError: the write is stored.
    void CheckpointIfDue();

    detail::SqliteConnection connection;
    std::size_t dim;
    detail::ChunkStore store;
    std::unique_ptr<detail::TextEmbedder> embedder;
    /// Held exclusively by ingestion and by the swap of a new embedder, shared by
    /// everything else. Waiting writers go before new readers, so a steady stream of
    /// searches cannot hold an ingestion off indefinitely.
    mutable detail::WriterPreferringSharedMutex mutex;
};

}  // namespace retrieval_engine
