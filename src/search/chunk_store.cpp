#include "search/chunk_store.hpp"

#include <exception>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <utility>

#include "store/hardware_threads.hpp"

namespace retrieval_engine::detail {

ChunkStore::ChunkStore(sqlite3* db, const std::string& db_path, std::size_t dim, std::string sidecar_path)
    : dim_(dim),
      sidecar_path_(std::move(sidecar_path)),
      loaded_index_from_sidecar_(false),
      db_(db),
      repository_(db_, dim_),
      read_pool_(db_path, db_, HardwareThreadCount()),
      index_(dim_) {
    // Anything at the sidecar path counts as present; errors other than absence propagate.
    if (sidecar_path_.empty() || !std::filesystem::exists(sidecar_path_)) {
        RebuildIndexFromRepositoryAndPersist();
        return;
    }
    try {
        loaded_index_from_sidecar_ = AdoptSidecarIfItMatches();
    } catch (const std::exception&) {
        // A sidecar that cannot be used is replaced by a rebuild, never reported.
    }
    if (!loaded_index_from_sidecar_) {
        index_.Clear();
        RebuildIndexFromRepositoryAndPersist();
    }
}

bool ChunkStore::AdoptSidecarIfItMatches() {
    const SidecarImage image = index_.ReadSidecar(sidecar_path_);
    if (image.Size() != repository_.chunk_count(db_)) {
        return false;
    }
    // Equal sizes, unique keys in the image and every row found with its exact
    // embedding: the key set is the chunk-id set and every vector is the stored one.
    // The table is compared on another thread while the library copies the checked
    // image in; both only read the image. On a mismatch the caller clears the index.
    // (When no thread can be started, the comparison runs after the load instead.)
    std::future<bool> same = std::async(std::launch::async | std::launch::deferred, [&] {
        bool matches = true;
        repository_.ForEachChunk(db_, [&](std::uint64_t chunk_id, const std::vector<float>& embedding) {
            matches = matches && image.Holds(chunk_id, embedding);
        });
        return matches;
    });
    try {
        index_.Load(image);
    } catch (...) {
        same.wait();
        throw;
    }
    return same.get();
}

void ChunkStore::PersistIndexSidecar() const {
    if (!sidecar_path_.empty()) {
        index_.Save(sidecar_path_);
    }
}

void ChunkStore::RebuildIndexFromRepositoryAndPersist() {
    repository_.ForEachChunk(db_, [this](std::uint64_t chunk_id, const std::vector<float>& embedding) {
        index_.Add(chunk_id, embedding);
    });
    PersistIndexSidecar();
}

void ChunkStore::add_documents(const std::vector<DocumentInput>& documents) {
    for (const DocumentInput& document : documents) {
        for (const DocumentChunkInput& chunk : document.chunks) {
            if (chunk.embedding.size() != dim_) {
                throw std::invalid_argument(
                    "ChunkStore::add_documents: chunk embedding size does not match index dimensionality");
            }
        }
    }
    const auto stored = repository_.add_documents(db_, documents);
    for (const auto& chunk : stored) {
        index_.Add(chunk.chunk_id, *chunk.embedding);
    }
    PersistIndexSidecar();
}

std::size_t ChunkStore::chunk_count() const {
    const auto lease = read_pool_.Acquire();
    return repository_.chunk_count(lease.get());
}

}  // namespace retrieval_engine::detail
