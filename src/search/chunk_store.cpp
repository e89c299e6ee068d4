#include "search/chunk_store.hpp"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "index/finite_vector.hpp"
#include "search/after_commit.hpp"
#include "store/hardware_threads.hpp"

namespace retrieval_engine::detail {

ChunkStore::ChunkStore(sqlite3* db, const std::string& db_path, std::size_t dim, std::string sidecar_path,
                       bool read_only, bool stemming, std::size_t threads)
    : dim_(dim),
      sidecar_path_(std::move(sidecar_path)),
      loaded_index_from_sidecar_(false),
      read_only_(read_only),
      db_(db),
      shared_file_(!db_path.empty() && db_path != ":memory:"),
      repository_(db_, dim_, /*create_schema=*/!read_only, stemming),
      sparse_accelerator_(db_),
      read_pool_(db_path, db_, HardwareThreadCount()),
      index_(dim_) {
    // Read before the index is filled: a commit by another connection from here on
    // is caught up with by the first operation that notices it.
    if (shared_file_) {
        synced_data_version_ = OwnerDataVersion();
    }
    // Anything at the sidecar path counts as present; errors other than absence propagate.
    if (sidecar_path_.empty() || !std::filesystem::exists(sidecar_path_)) {
        RebuildIndexFromRepositoryAndPersist(threads);
        return;
    }
    try {
        loaded_index_from_sidecar_ = AdoptSidecarIfItMatches();
    } catch (const std::exception&) {
        // A sidecar that cannot be used is replaced by a rebuild, never reported.
    }
    if (!loaded_index_from_sidecar_) {
        index_.Clear();
        RebuildIndexFromRepositoryAndPersist(threads);
    }
}

ChunkStore::~ChunkStore() {
    repository_.ReleaseStatements();
}

bool ChunkStore::AdoptSidecarIfItMatches() {
    SidecarImage image = index_.ReadSidecar(sidecar_path_);
    if (image.Size() != repository_.chunk_count(db_)) {
        return false;
    }
    // Equal sizes, unique keys in the image and every row found with its exact
    // embedding: the key set is the chunk-id set and every vector is the stored one.
    bool matches = true;
    repository_.ForEachChunk(db_, [&](std::uint64_t chunk_id, const std::vector<float>& embedding) {
        matches = matches && image.Holds(chunk_id, embedding);
    });
    if (matches) {
        index_.Load(std::move(image));
    }
    return matches;
}

void ChunkStore::PersistIndexSidecar() const {
    if (!sidecar_path_.empty() && !read_only_) {
        index_.Save(sidecar_path_);
    }
}

void ChunkStore::RebuildIndexFromRepositoryAndPersist(std::size_t threads) {
    if (threads <= 1) {
        repository_.ForEachChunk(db_, [this](std::uint64_t chunk_id, const std::vector<float>& embedding) {
            index_.Add(chunk_id, embedding);
        });
    } else {
        // Rows are read in bounded batches, each inserted by all threads at once. The
        // walk that finds nodes parallel insertion left unreachable covers the whole
        // graph, so it runs once, after the last batch, rather than after each.
        constexpr std::size_t kBatchRows = 4096;
        std::vector<std::uint64_t> ids;
        std::vector<std::vector<float>> embeddings;
        const auto flush = [&] {
            std::vector<DenseIndex::Entry> entries(ids.size());
            for (std::size_t i = 0; i < ids.size(); ++i) {
                entries[i] = DenseIndex::Entry{ids[i], &embeddings[i]};
            }
            index_.AddBatch(entries, threads, /*relink=*/false);
            ids.clear();
            embeddings.clear();
        };
        repository_.ForEachChunk(db_, [&](std::uint64_t chunk_id, const std::vector<float>& embedding) {
            ids.push_back(chunk_id);
            embeddings.push_back(embedding);
            if (ids.size() == kBatchRows) {
                flush();
            }
        });
        flush();
        index_.RelinkUnreachable();
    }
    PersistIndexSidecar();
}

void ChunkStore::ValidateEmbeddings(const std::vector<DocumentInput>& documents, const char* operation) const {
    for (const DocumentInput& document : documents) {
        for (const DocumentChunkInput& chunk : document.chunks) {
            if (chunk.embedding.size() != dim_) {
                throw std::invalid_argument(std::string(operation) +
                                            ": chunk embedding size does not match index dimensionality");
            }
        }
    }
    // A single NaN in the graph makes unrelated chunks unfindable, so nothing non-finite
    // is stored at all.
    for (const DocumentInput& document : documents) {
        for (const DocumentChunkInput& chunk : document.chunks) {
            if (!AllFinite(chunk.embedding)) {
                throw std::invalid_argument(std::string(operation) + ": chunk embedding of document '" +
                                            document.document_id +
                                            "' holds a non-finite value (NaN or infinity)");
            }
        }
    }
}

void ChunkStore::RequireWritable(const char* operation) const {
    if (read_only_) {
        throw std::logic_error(std::string(operation) + ": this database was opened read-only");
    }
}

void ChunkStore::add_documents(const std::vector<DocumentInput>& documents, std::size_t threads) {
    RequireWritable("ChunkStore::add_documents");
    ValidateEmbeddings(documents);
    const auto stored = repository_.add_documents(db_, documents);
    ForgetCachedReads();
    RunAfterCommit([&] {
        if (ChangedElsewhere()) {
            // Another connection committed since the last check: it may have deleted rows
            // whose ids this batch reused. The table, this batch included, is the truth.
            CatchUp();
        } else {
            std::vector<DenseIndex::Entry> entries;
            entries.reserve(stored.size());
            for (const auto& chunk : stored) {
                entries.push_back(DenseIndex::Entry{chunk.chunk_id, chunk.embedding});
            }
            index_.AddBatch(entries, threads);
            // `stored` lists the chunks in input order.
            std::size_t next = 0;
            for (const DocumentInput& document : documents) {
                for (const DocumentChunkInput& chunk : document.chunks) {
                    sparse_accelerator_.Add(stored[next++].chunk_id, chunk.text);
                }
            }
        }
        PersistIndexSidecar();
    });
}

bool ChunkStore::ChangedElsewhere() const {
    return shared_file_ && OwnerDataVersion() != synced_data_version_;
}

std::int64_t ChunkStore::OwnerDataVersion() const {
    const std::lock_guard<std::mutex> lock(data_version_mutex_);
    return repository_.DataVersion(db_);
}

void ChunkStore::CatchUp() {
    if (!shared_file_) {
        return;
    }
    // Read before the table is: a commit during the reconciliation is caught next time.
    const std::int64_t version = OwnerDataVersion();
    if (version != synced_data_version_) {
        CatchUpFrom(db_, version);
    }
}

void ChunkStore::CatchUpFrom(sqlite3* rows, std::int64_t version) {
    ReconcileIndexWithRepository(rows);
    sparse_accelerator_.Reset();
    ForgetCachedReads();
    synced_data_version_ = version;
}

ChunkStore::CaughtUpRead::CaughtUpRead(const ChunkStore& store, ReadConnectionPool::Lease lease, bool transaction)
    : store_(store), lease_(std::move(lease)), transaction_(lease_.get(), transaction) {}

ChunkStore::CaughtUpRead::~CaughtUpRead() {
    store_.caught_up_db_ = nullptr;
}

std::unique_ptr<ChunkStore::CaughtUpRead> ChunkStore::CatchUpForRead() {
    if (!shared_file_) {
        return nullptr;  // no other connection can change a private database
    }
    const std::int64_t before = OwnerDataVersion();
    auto read = std::make_unique<CaughtUpRead>(*this, read_pool_.Acquire(), true);
    // The transaction's first statement takes its snapshot, which holds every commit
    // `before` counts, and perhaps later ones.
    repository_.DataVersion(read->db());
    if (OwnerDataVersion() != synced_data_version_) {
        // Recording `before`: should the snapshot hold a later commit too, the next
        // check finds the version moved and reconciles once more, finding it done.
        CatchUpFrom(read->db(), before);
    }
    caught_up_db_ = read->db();
    return read;
}

void ChunkStore::ReconcileIndexWithRepository(sqlite3* rows) {
    std::unordered_set<std::uint64_t> stored_ids;
    stored_ids.reserve(index_.Size());
    repository_.ForEachChunk(rows, [&](std::uint64_t chunk_id, const std::vector<float>& embedding) {
        stored_ids.insert(chunk_id);
        if (!index_.Matches(chunk_id, embedding)) {
            index_.Remove(chunk_id);
            index_.Add(chunk_id, embedding);
        }
    });
    for (const std::uint64_t key : index_.Keys()) {
        if (stored_ids.count(key) == 0) {
            index_.Remove(key);
        }
    }
    CompactIndex();
}

std::size_t ChunkStore::chunk_count() const {
    return ReadSnapshot([&](sqlite3* db) { return repository_.chunk_count(db); });
}

}  // namespace retrieval_engine::detail
