#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "index/dense_index.hpp"
#include "retrieval_engine/chunk_search_result.hpp"
#include "retrieval_engine/engine_options.hpp"
#include "retrieval_engine/document_input.hpp"
#include "retrieval_engine/document_record.hpp"
#include "retrieval_engine/search_filter.hpp"
#include "retrieval_engine/search_explanation.hpp"
#include "retrieval_engine/sparse_statistics.hpp"
#include "search/bm25_accelerator.hpp"
#include "search/allowed_chunks_cache.hpp"
#include "search/checkpoint_schedule.hpp"
#include "search/hit_row_cache.hpp"
#include "search/index_behind_tables.hpp"
#include "search/fused_results.hpp"
#include "search/fusion_entry.hpp"
#include "search/rrf_fuse.hpp"
#include "store/chunk_change_log.hpp"
#include "store/chunk_repository.hpp"
#include "store/filter_sql.hpp"
#include "store/read_connection_pool.hpp"
#include "store/read_transaction.hpp"

namespace retrieval_engine::detail {

/// Keeps the relational store and the dense index in step and answers every count
/// and search.
///
/// Construction adopts the index sidecar when it is well formed (see SidecarImage)
/// and holds an earlier state of the chunks table, then brings it level: every
/// stored row is read and compared with it, the rows it lacks are added, and keys
/// whose rows are gone or hold another vector (a reused id) are removed or replaced.
/// Rows it lacks fit any earlier state; the other two differences are accepted only
/// when the database's change log (ChunkChangeLog) shows those rows changed after
/// the sidecar was saved, and then so must every row it lacks. Any other difference,
/// or more differences than half the table, and the index is rebuilt from the
/// stored embeddings and the sidecar written. Writes store rows first and index
/// them after the commit.
///
/// When the sidecar is saved. By default after every write, as the write's last
/// step. With `EngineOptions::checkpoints`, at checkpoints instead (CheckpointSchedule:
/// after a write that leaves more than a share of the index unsaved, or an unsaved
/// change older than an age; on `Checkpoint`; when the store ends), and the store
/// keeps the database's change log, so that an open after a crash takes in the
/// unsaved changes by reading only what changed.
///
/// The store takes no lock: its owner runs construction and `add_documents` alone,
/// and the const operations on any number of threads at once. Every read operation
/// leases one read connection for its whole duration and reads one snapshot of the
/// tables there (one read transaction). A search also checks, once it has read, that
/// no other connection has committed since the index was last brought up to date: if
/// one has, the snapshot may hold rows the index does not, and the search throws
/// IndexBehindTables instead of answering (see `CatchUpForRead`). Catching up reads
/// only the rows the change log names, when the database keeps one; otherwise it
/// compares every row.
class ChunkStore {
public:
    /// `db` is the engine's write connection (borrowed), opened on `db_path`;
    /// `sidecar_path` is empty when the engine keeps no sidecar. A `read_only` store
    /// (on a read-only connection) creates no tables, never saves the sidecar and
    /// refuses to ingest. `stemming` applies to a chunks_fts table this store creates
    /// (see ChunkRepository). A rebuild of the index at construction inserts on
    /// `threads` threads (1: on the calling thread only).
    ChunkStore(sqlite3* db, const std::string& db_path, std::size_t dim, std::string sidecar_path,
               bool read_only = false, bool stemming = false, std::size_t threads = 1);
    /// As above, with the options' `read_only`, `stemming`, `threads` and checkpoint
    /// settings (checked by the caller).
    ChunkStore(sqlite3* db, const std::string& db_path, std::size_t dim, std::string sidecar_path,
               const EngineOptions& options);

    /// Saves the sidecar when changes are unsaved (checkpoints only; a failure is
    /// dropped: the rows are in the database), then finalizes the statements the
    /// repository keeps before the read connections close.
    ~ChunkStore();

    ChunkStore(const ChunkStore&) = delete;
    ChunkStore& operator=(const ChunkStore&) = delete;

    /// Validates every embedding, stores the batch in one transaction, indexes the
    /// new chunks (on `threads` threads, the calling one included) and rewrites the
    /// sidecar (or counts the change, at checkpoints). A failure after the commit
    /// throws IndexNotSavedError (see RunAfterCommit).
    void add_documents(const std::vector<DocumentInput>& documents, std::size_t threads = 1);

    /// Deletes the named documents (their document, chunk and full-text rows) in one
    /// transaction, then drops their keys from the index and rewrites the sidecar
    /// (see SyncIndexAfterCommit). Ids that are not stored are ignored; returns how
    /// many documents went.
    std::size_t delete_documents(const std::vector<std::string>& document_ids);
    /// Deletes, in one transaction, the documents `filter` selects: its document
    /// conditions hold and, when it bounds creation times, one of its chunks lies in
    /// the range. Returns how many documents went.
    std::size_t delete_where(const SearchFilter& filter);
    /// Replaces whole documents in one transaction: the stored ones of the same ids
    /// lose every chunk, the new rows are written, and other documents are untouched.
    /// Ids not yet stored are inserted. On failure nothing changes.
    void upsert_documents(const std::vector<DocumentInput>& documents);
    /// The stored documents among `document_ids`, in the order first asked for;
    /// ids that are not stored are skipped.
    std::vector<DocumentRecord> get_documents(const std::vector<std::string>& document_ids) const;
    /// The stored documents `filter` selects (as `delete_where` would), in id order.
    std::vector<DocumentRecord> get_documents_where(const SearchFilter& filter) const;

    bool read_only() const noexcept { return read_only_; }
    /// Whether chunks_fts, as declared in the database, uses the Porter stemmer.
    bool stemming() const noexcept { return sparse_accelerator_.stemming(); }
    /// Throws std::logic_error "<operation>: this database was opened read-only" on a
    /// read-only store.
    void RequireWritable(const char* operation) const;

    /// Throws std::invalid_argument unless every chunk's embedding holds exactly
    /// `dim` finite values; checked before anything of a batch is written.
    /// `operation` begins the messages.
    void ValidateEmbeddings(const std::vector<DocumentInput>& documents,
                            const char* operation = "ChunkStore::add_documents") const;

    std::size_t chunk_count() const;
    bool loaded_index_from_sidecar() const noexcept { return loaded_index_from_sidecar_; }

    /// Whether the sidecar is saved at checkpoints rather than after every write.
    bool checkpoints() const noexcept { return checkpoints_; }
    /// Vectors added to or removed from the index since the sidecar was last saved.
    std::size_t unsaved_changes() const;
    /// Whether the last write left a checkpoint due (see CheckpointSchedule); never
    /// under the default policy. Needs no lock: writes set it, checkpoints clear it.
    bool CheckpointDue() const noexcept;
    /// Saves the sidecar when it lacks changes (`only_if_due`: when a checkpoint is
    /// due), or when the file is missing; throws what the save throws. Reads the index
    /// only, so searches may run meanwhile; no write may. Does nothing for a read-only
    /// store or one without a sidecar.
    void Checkpoint(bool only_if_due);

    // Every search takes an optional filter; the default allows every chunk. Hits
    // carry their document's metadata and their creation time. The searches that
    // read text also take optional statistics (of this query: see
    // RequireStatisticsOf, which they do not call): BM25 then reads them instead of
    // the table's.
    std::vector<ChunkSearchResult> search_dense(const std::vector<float>& query, std::size_t k,
                                                const SearchFilter& filter = {}) const;
    std::vector<ChunkSearchResult> search_sparse(const std::string& query_text, std::size_t k,
                                                 const SearchFilter& filter = {},
                                                 const SparseStatistics* statistics = nullptr) const;
    std::vector<ChunkSearchResult> search_hybrid(const std::string& query_text, const std::vector<float>& query_vec,
                                                 std::size_t k, const SearchFilter& filter = {},
                                                 const SparseStatistics* statistics = nullptr) const;
    std::vector<SearchExplanation> search_explained(const std::string& query_text,
                                                    const std::vector<float>& query_vec, std::size_t k,
                                                    const SearchFilter& filter = {},
                                                    const SparseStatistics* statistics = nullptr) const;
    std::vector<ChunkSearchResult> search_memory(const std::string& query_text, const std::vector<float>& query_vec,
                                                 std::size_t k, float decay_lambda, const SearchFilter& filter = {},
                                                 const SparseStatistics* statistics = nullptr) const;
    std::vector<SearchExplanation> search_memory_explained(const std::string& query_text,
                                                           const std::vector<float>& query_vec, std::size_t k,
                                                           float decay_lambda, const SearchFilter& filter = {},
                                                           const SparseStatistics* statistics = nullptr) const;

    /// The statistics BM25 reads of the whole table for `query_text` (no filter
    /// narrows them), from one snapshot: the in-memory index's counts when it can
    /// give them, else FTS5's.
    SparseStatistics sparse_statistics(const std::string& query_text) const;

    /// Whether another connection, in this process or another, has committed to the
    /// database since the index was last brought up to date. One PRAGMA on the
    /// engine's connection; always false for a private in-memory database.
    bool ChangedElsewhere() const;

    /// When another connection has committed since the last check, brings the index
    /// and the BM25 index up to date with the chunks table, and drops what searches
    /// cached (the rows of hits, the chunks filters allowed). With a change log that
    /// reaches back far enough, only the rows it names are read (`ApplyChanges`);
    /// otherwise every row is compared (`ReconcileIndexWithRepository`) and the BM25
    /// index rebuilt on next use. Needs the store to itself, like `add_documents`.
    void CatchUp();

    /// A snapshot of the tables on a leased read connection that the index has been
    /// brought up to date with; while it lives, every search reads it and nothing else.
    class CaughtUpRead {
    public:
        CaughtUpRead(const ChunkStore& store, ReadConnectionPool::Lease lease, bool transaction);
        ~CaughtUpRead();
        CaughtUpRead(const CaughtUpRead&) = delete;
        CaughtUpRead& operator=(const CaughtUpRead&) = delete;

        sqlite3* db() const noexcept { return lease_.get(); }

    private:
        const ChunkStore& store_;
        ReadConnectionPool::Lease lease_;
        ReadTransaction transaction_;
    };

    /// Takes a snapshot of the tables, makes the index and every cache hold exactly
    /// what it holds (`CatchUp` from that snapshot, when another connection has
    /// committed), and has the searches read that snapshot until the returned object
    /// ends. However often others commit meanwhile, those searches then answer from
    /// one consistent state. Needs the store to itself, like `CatchUp`.
    [[nodiscard]] std::unique_ptr<CaughtUpRead> CatchUpForRead();

    /// The in-memory BM25 index that answers sparse searches the FTS5 query need not.
    /// Whoever deletes chunks rows must call its `Remove` (id and text) after the
    /// commit, or `Reset`.
    Bm25Accelerator& sparse_accelerator() noexcept { return sparse_accelerator_; }
    const Bm25Accelerator& sparse_accelerator() const noexcept { return sparse_accelerator_; }

    /// Saves the index to the sidecar, when there is one and the store is writable.
    void PersistIndexSidecar();
    /// Adds every stored chunk's embedding to the index, on `threads` threads, then
    /// persists it.
    void RebuildIndexFromRepositoryAndPersist(std::size_t threads = 1);

    // `filter` null: every chunk is allowed; `statistics` null: the table's.
    std::vector<ChunkSearchResult> DenseSearch(sqlite3* db, const std::vector<float>& query, std::size_t k,
                                               const FilterSql* filter = nullptr) const;
    std::vector<ChunkSearchResult> SparseSearch(sqlite3* db, const std::string& query_text, std::size_t k,
                                                const FilterSql* filter = nullptr,
                                                const SparseStatistics* statistics = nullptr) const;
    /// Sparse candidates (at most min(k, 200)) then dense candidates (k), fused by RRF.
    std::vector<FusionEntry> Fuse(sqlite3* db, const std::string& query_text, const std::vector<float>& query_vec,
                                  std::size_t k, const FilterSql* filter = nullptr,
                                  const SparseStatistics* statistics = nullptr) const;
    /// `Fuse`, then each hit's score weighted by its chunk's age and the hits re-sorted.
    std::vector<DecayedEntry> FuseRankAndDecay(sqlite3* db, const std::string& query_text,
                                               const std::vector<float>& query_vec, std::size_t k,
                                               float decay_lambda, const FilterSql* filter = nullptr,
                                               const SparseStatistics* statistics = nullptr) const;

    /// The sparse side of a fused search never asks for more hits than this.
    static constexpr std::size_t kSparseCandidateCap = detail::kSparseCandidateCap;

private:
    /// Loads the sidecar and brings it level with the stored chunks as `log` allows
    /// (see the class comment), adding vectors on `threads` threads; returns false
    /// (the index is then untouched) when it must be rebuilt instead. Throws when the
    /// file cannot be read or is malformed. Reads on `db_` inside the caller's snapshot.
    bool AdoptSidecar(const ChunkChangeLog::State& log, std::size_t threads);
    /// Makes the index hold the rows `chunk_ids` name as `rows` reads them (removing
    /// those gone), and the BM25 index likewise; compacts the index when due.
    void ApplyChanges(sqlite3* rows, const std::vector<std::uint64_t>& chunk_ids);
    /// After a write of `changes` vectors: saves the sidecar under the default policy,
    /// counts them at checkpoints.
    void AfterIndexChanged(std::size_t changes);
    /// Saves the index to the sidecar and notes that it holds every change; the caller
    /// holds `checkpoint_mutex_`.
    void SaveSidecar();
    /// Inside a write transaction on `db_`, after its last row: records the sidecar
    /// saved since the last write (ChunkChangeLog::RecordSidecar) and reads the log
    /// entry the transaction ends at, for `AdvanceAfterCommit`.
    void BeforeCommit();
    /// After this store's own commit, when no other connection committed meanwhile:
    /// the index holds the table as of the transaction's last log entry.
    void AdvanceAfterCommit();

    /// Makes the index hold exactly the rows `rows` reads, whatever it held before.
    void ReconcileIndexWithRepository(sqlite3* rows);
    /// Reconciles the index with the rows `rows` reads, drops every cache and records
    /// `version` (the write connection's data version, read before `rows`' snapshot)
    /// as the one the index holds.
    void CatchUpFrom(sqlite3* rows, std::int64_t version);
    /// The owner connection's data version. Searches ask for it at once from several
    /// threads, and a statement stepped on the connection while another one's read is
    /// still open shares that read, which may predate a commit: the version would miss
    /// it. So the reads of it take turns.
    std::int64_t OwnerDataVersion() const;
    /// Runs `search` on one snapshot of the tables (the caught-up one while a
    /// CaughtUpRead lives) and returns its result, or throws IndexBehindTables when
    /// another connection committed before the snapshot was taken.
    template <typename Search>
    auto ReadConsistently(Search&& search) const;
    /// Runs `read` in a read transaction on a leased connection.
    template <typename Read>
    auto ReadSnapshot(Read&& read) const;

    /// After a commit that deleted `deleted` and stored `stored` (the chunks of
    /// `documents`, in order): brings the dense index and the sparse accelerator up
    /// to date (a full reconciliation when another connection has committed too) and
    /// rewrites the sidecar. The slots the removed keys leave stay in the index (and
    /// the sidecar) as deleted slots, passed through but never returned, until
    /// `CompactIndex` drops them. Should the index fail on the way, it is rebuilt
    /// from the table; what still fails is an IndexNotSavedError.
    void SyncIndexAfterCommit(const ChunkRepository::DeletedRows& deleted,
                              const std::vector<ChunkRepository::StoredChunk>& stored,
                              const std::vector<DocumentInput>& documents);
    /// Creates the index of chunks by document (see ChunkRepository) the first time a
    /// filter is used, so that finding the chunks a filter allows reads no chunk row.
    /// Only a writable store on a database file does; a failure (another process
    /// holding the write lock past the busy timeout, say) leaves filters reading the
    /// table, and is not tried again.
    void PrepareFilteredReads() const;

    /// Deleted slots in the index are compacted away once they are more than one in
    /// this many of the live vectors.
    static constexpr std::size_t kDeletedSlotsShareInverse = 4;
    /// Compacts the index once its deleted slots are more than one in
    /// `kDeletedSlotsShareInverse` of the live vectors; rebuilds it from the table if
    /// that fails.
    void CompactIndex();
    /// Empties the index and adds every stored chunk's embedding, on `threads`
    /// threads (see DenseIndex::AddBatch).
    void RefillIndexFromRepository(std::size_t threads = 1);
    /// Records in the database the sidecar saved since the last record (after the
    /// store's last write, when it ends); a failure is dropped, the record only lags.
    void RecordSidecarNow() noexcept;
    /// The chunks `filter` allows, as a subset of the index: from the cache, or read
    /// from the table (then cached). Both sides of a filtered search use it.
    AllowedChunksCache::Ids AllowedChunks(sqlite3* db, const FilterSql& filter) const;
    /// Drops what searches cached from the tables; every change to them calls it. With
    /// `changed`, the rows of hits it names are dropped and the others kept (a chunk
    /// row, metadata included, only changes with its chunk id in such a list).
    void ForgetCachedReads(const std::vector<std::uint64_t>* changed = nullptr);
    /// ForgetCachedReads for a write: the rows of `removed` and of the chunks `stored` wrote.
    void ForgetCachedReads(std::vector<std::uint64_t> removed, const std::vector<ChunkRepository::StoredChunk>& stored);
    /// The stored rows of `chunk_ids`, in order, with score 0 (see HitRowCache).
    std::vector<ChunkSearchResult> ResolveHits(sqlite3* db, const std::vector<std::uint64_t>& chunk_ids) const;

    std::size_t dim_;
    std::string sidecar_path_;
    bool loaded_index_from_sidecar_;
    bool read_only_;
    bool checkpoints_;
    sqlite3* db_;
    /// False for a private in-memory database, which no other connection can change.
    bool shared_file_;
    ChunkRepository repository_;
    /// Built from chunks_fts on first use and kept in step with it like `index_`.
    Bm25Accelerator sparse_accelerator_;
    /// The data version the index was last brought up to date with; changed only by
    /// construction, ingestion and `CatchUp`, which run with the store to themselves.
    std::int64_t synced_data_version_ = 0;
    /// Whether the database keeps a change log, as far as the index knows, and the
    /// entry it holds the table as of; changed like `synced_data_version_`.
    bool change_log_ = false;
    std::int64_t synced_log_seq_ = 0;
    /// The entry the transaction being committed ends at (see `BeforeCommit`).
    std::int64_t committing_log_seq_ = 0;
    /// The sidecar saved and not yet recorded in the database: the entry it holds the
    /// table as of. Set by saves (which may run beside searches, under
    /// `checkpoint_mutex_`), read by writes, which run alone.
    std::optional<std::int64_t> unrecorded_sidecar_seq_;
    /// The entry the database records the sidecar at; the next record prunes the log
    /// up to it, so that a reader that lags one checkpoint behind still catches up by
    /// the log.
    std::int64_t recorded_sidecar_seq_ = 0;
    /// Unsaved changes and when to save them; guarded by `checkpoint_mutex_`, which
    /// also keeps saves from overlapping.
    CheckpointSchedule schedule_;
    mutable std::mutex checkpoint_mutex_;
    std::atomic<bool> checkpoint_due_{false};
    ReadConnectionPool read_pool_;
    /// Cleared by every write and catch-up, which change what a filter allows.
    mutable AllowedChunksCache allowed_chunks_{16};
    /// The cached subsets together hold at most the index's vector bytes divided by this.
    static constexpr std::size_t kAllowedChunksBudgetShareInverse = 4;
    /// Rows of recent hits, cleared with `allowed_chunks_`. 16 MiB holds about 25,000
    /// rows of 500-character chunks.
    static constexpr std::size_t kHitRowBudgetBytes = std::size_t{16} << 20;
    mutable HitRowCache hit_rows_{kHitRowBudgetBytes};
    /// Guards the one attempt of `PrepareFilteredReads`, which searches may make at once.
    mutable std::mutex document_index_mutex_;
    mutable bool document_index_tried_ = false;
    /// The connection of the live CaughtUpRead, if any: set and cleared while the
    /// store's owner holds it to itself.
    mutable sqlite3* caught_up_db_ = nullptr;
    /// Lets one `OwnerDataVersion` read run at a time.
    mutable std::mutex data_version_mutex_;
    DenseIndex index_;
};

template <typename Read>
auto ChunkStore::ReadSnapshot(Read&& read) const {
    const auto lease = read_pool_.Acquire();
    // A private in-memory database has one connection, which searches share.
    const ReadTransaction snapshot(lease.get(), shared_file_);
    return read(lease.get());
}

template <typename Search>
auto ChunkStore::ReadConsistently(Search&& search) const {
    if (caught_up_db_ != nullptr) {
        return search(caught_up_db_);
    }
    return ReadSnapshot([&](sqlite3* db) {
        // Known to be behind already: catch up first rather than search in vain.
        if (ChangedElsewhere()) {
            throw IndexBehindTables();
        }
        try {
            auto result = search(db);
            // No other connection committed before this check, so none did before the
            // snapshot was taken: the tables read are the ones the index holds.
            if (ChangedElsewhere()) {
                throw IndexBehindTables();
            }
            return result;
        } catch (const IndexBehindTables&) {
            throw;
        } catch (...) {
            // An index behind the tables can name rows the snapshot lacks.
            if (ChangedElsewhere()) {
                throw IndexBehindTables();
            }
            throw;
        }
    });
}

}  // namespace retrieval_engine::detail
