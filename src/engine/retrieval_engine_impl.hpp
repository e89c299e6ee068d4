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
    Impl(const std::string& db_path, std::size_t dimensions);

    /// Runs the read `operation` under the shared lock, after bringing the dense
    /// index up to date when another connection has committed since it last was.
    /// Only that rare catch-up takes the lock exclusively, and the read then runs
    /// under the same exclusive hold.
    template <typename Operation>
    auto Read(Operation&& operation) -> decltype(operation()) {
        {
            std::shared_lock lock(mutex);
            if (!store.ChangedElsewhere()) {
                return operation();
            }
        }
        std::unique_lock lock(mutex);
        store.CatchUp();
        return operation();
    }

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
