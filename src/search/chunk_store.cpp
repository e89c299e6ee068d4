#include "search/chunk_store.hpp"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "index/finite_vector.hpp"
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
        index_.Load(sidecar_path_);
        if (index_.Size() == repository_.chunk_count(db_)) {
            loaded_index_from_sidecar_ = true;
            return;
        }
    } catch (const std::exception&) {
        // A sidecar that cannot be used is replaced by a rebuild, never reported.
    }
    index_.Clear();
    RebuildIndexFromRepositoryAndPersist();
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

void ChunkStore::ValidateEmbeddings(const std::vector<DocumentInput>& documents) const {
    for (const DocumentInput& document : documents) {
        for (const DocumentChunkInput& chunk : document.chunks) {
            if (chunk.embedding.size() != dim_) {
                throw std::invalid_argument(
                    "ChunkStore::add_documents: chunk embedding size does not match index dimensionality");
            }
        }
    }
    // A single NaN in the graph makes unrelated chunks unfindable, so nothing non-finite
    // is stored at all.
    for (const DocumentInput& document : documents) {
        for (const DocumentChunkInput& chunk : document.chunks) {
            if (!AllFinite(chunk.embedding)) {
                throw std::invalid_argument("ChunkStore::add_documents: chunk embedding of document '" +
                                            document.document_id +
                                            "' holds a non-finite value (NaN or infinity)");
            }
        }
    }
}

void ChunkStore::add_documents(const std::vector<DocumentInput>& documents) {
    ValidateEmbeddings(documents);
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
