#include "search/chunk_store.hpp"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "index/finite_vector.hpp"
#include "search/after_commit.hpp"
#include "store/hardware_threads.hpp"
#include "store/write_transaction.hpp"

namespace retrieval_engine::detail {

namespace {

EngineOptions OptionsOf(bool read_only, bool stemming, std::size_t threads) {
    EngineOptions options;
    options.read_only = read_only;
    options.stemming = stemming;
    options.threads = threads;
    return options;
}

}  // namespace

ChunkStore::ChunkStore(sqlite3* db, const std::string& db_path, std::size_t dim, std::string sidecar_path,
                       bool read_only, bool stemming, std::size_t threads)
    : ChunkStore(db, db_path, dim, std::move(sidecar_path), OptionsOf(read_only, stemming, threads)) {}

ChunkStore::ChunkStore(sqlite3* db, const std::string& db_path, std::size_t dim, std::string sidecar_path,
                       const EngineOptions& options)
    : dim_(dim),
      sidecar_path_(std::move(sidecar_path)),
      loaded_index_from_sidecar_(false),
      read_only_(options.read_only),
      checkpoints_(options.checkpoints),
      db_(db),
      shared_file_(!db_path.empty() && db_path != ":memory:"),
      repository_(db_, dim_, /*create_schema=*/!read_only_, options.stemming),
      sparse_accelerator_(db_),
      schedule_(options.checkpoint_share, options.checkpoint_seconds),
      read_pool_(db_path, db_, HardwareThreadCount()),
      index_(dim_) {
    // Read before the index is filled: a commit by another connection from here on
    // is caught up with by the first operation that notices it.
    if (shared_file_) {
        synced_data_version_ = OwnerDataVersion();
        if (checkpoints_ && !read_only_) {
            ChunkChangeLog::Create(db_);
        }
    }
    bool rebuilt = false;
    {
        // The log's state and the rows, read from one snapshot.
        const ReadTransaction snapshot(db_, shared_file_);
        const ChunkChangeLog::State log =
            shared_file_ ? ChunkChangeLog::Read(db_) : ChunkChangeLog::State{};
        change_log_ = log.exists;
        synced_log_seq_ = log.last_seq;
        recorded_sidecar_seq_ = log.sidecar_seq.value_or(0);
        // Anything at the sidecar path counts as present; errors other than absence propagate.
        if (!sidecar_path_.empty() && std::filesystem::exists(sidecar_path_)) {
            try {
                loaded_index_from_sidecar_ = AdoptSidecar(log, options.threads);
            } catch (const std::exception&) {
                // A sidecar that cannot be used is replaced by a rebuild, never reported.
            }
        }
        if (!loaded_index_from_sidecar_) {
            index_.Clear();
            schedule_.Saved();
            RefillIndexFromRepository(options.threads);
            rebuilt = true;
        }
    }
    // A rebuild is saved at once, whatever the policy: it is the costly case. Changes
    // taken into an adopted sidecar are saved as every other change is.
    if (rebuilt || (!checkpoints_ && schedule_.unsaved() > 0) || schedule_.Due(index_.Size())) {
        PersistIndexSidecar();
    }
}

ChunkStore::~ChunkStore() {
    if (checkpoints_) {
        try {
            Checkpoint(/*only_if_due=*/false);
        } catch (const std::exception&) {
            // The rows are in the database; the next open takes in what the sidecar lacks.
        }
    }
    RecordSidecarNow();
    repository_.ReleaseStatements();
}

void ChunkStore::PersistIndexSidecar() {
    if (sidecar_path_.empty() || read_only_) {
        return;
    }
    const std::lock_guard<std::mutex> lock(checkpoint_mutex_);
    SaveSidecar();
}

void ChunkStore::SaveSidecar() {
    index_.Save(sidecar_path_);
    schedule_.Saved();
    checkpoint_due_.store(false, std::memory_order_release);
    if (change_log_) {
        unrecorded_sidecar_seq_ = synced_log_seq_;
    }
}

void ChunkStore::RebuildIndexFromRepositoryAndPersist(std::size_t threads) {
    RefillIndexFromRepository(threads);
    PersistIndexSidecar();
}

void ChunkStore::AfterIndexChanged(std::size_t changes) {
    if (sidecar_path_.empty()) {
        return;  // nothing to save
    }
    if (checkpoints_) {
        const std::lock_guard<std::mutex> lock(checkpoint_mutex_);
        schedule_.Changed(changes);
        checkpoint_due_.store(!read_only_ && schedule_.Due(index_.Size()), std::memory_order_release);
        return;
    }
    // Every write saves, an empty one too, as writes always have.
    {
        const std::lock_guard<std::mutex> lock(checkpoint_mutex_);
        schedule_.Changed(changes);
    }
    PersistIndexSidecar();
}

std::size_t ChunkStore::unsaved_changes() const {
    const std::lock_guard<std::mutex> lock(checkpoint_mutex_);
    return schedule_.unsaved();
}

bool ChunkStore::CheckpointDue() const noexcept {
    return checkpoint_due_.load(std::memory_order_acquire);
}

void ChunkStore::Checkpoint(bool only_if_due) {
    if (sidecar_path_.empty() || read_only_) {
        return;
    }
    const std::lock_guard<std::mutex> lock(checkpoint_mutex_);
    const bool wanted = only_if_due ? schedule_.Due(index_.Size())
                                    : schedule_.unsaved() > 0 || !std::filesystem::exists(sidecar_path_);
    if (wanted) {
        SaveSidecar();
    }
}

void ChunkStore::BeforeCommit() {
    if (!change_log_) {
        return;
    }
    if (unrecorded_sidecar_seq_) {
        try {
            ChunkChangeLog::RecordSidecar(db_, *unrecorded_sidecar_seq_, recorded_sidecar_seq_);
            recorded_sidecar_seq_ = *unrecorded_sidecar_seq_;
            unrecorded_sidecar_seq_.reset();
        } catch (const std::exception&) {
            // Only the statement failed; the write goes on, and the record waits for the next.
        }
    }
    committing_log_seq_ = ChunkChangeLog::LastSeq(db_);
}

void ChunkStore::AdvanceAfterCommit() {
    if (change_log_) {
        synced_log_seq_ = committing_log_seq_;
    }
}

void ChunkStore::RecordSidecarNow() noexcept {
    if (!unrecorded_sidecar_seq_ || read_only_ || !shared_file_) {
        return;
    }
    try {
        WriteTransaction transaction(db_, "ChunkStore::RecordSidecarNow");
        ChunkChangeLog::RecordSidecar(db_, *unrecorded_sidecar_seq_, recorded_sidecar_seq_);
        transaction.Commit();
        recorded_sidecar_seq_ = *unrecorded_sidecar_seq_;
        unrecorded_sidecar_seq_.reset();
    } catch (const std::exception&) {
        // The record lags the sidecar, which only narrows what a later open accepts.
    }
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
    const auto stored = repository_.add_documents(db_, documents, [this] { BeforeCommit(); });
    ForgetCachedReads({}, stored);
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
            AdvanceAfterCommit();
        }
        AfterIndexChanged(stored.size());
    });
}

std::size_t ChunkStore::chunk_count() const {
    return ReadSnapshot([&](sqlite3* db) { return repository_.chunk_count(db); });
}

}  // namespace retrieval_engine::detail
