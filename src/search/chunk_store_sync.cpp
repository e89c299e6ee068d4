// How ChunkStore keeps its indexes level with the tables: adopting a sidecar saved
// some changes ago, and catching up after another connection's commits.

#include <algorithm>
#include <exception>
#include <unordered_set>
#include <utility>

#include "search/chunk_store.hpp"

namespace retrieval_engine::detail {
namespace {

/// A sidecar that differs from the table in more than this many rows, and in more
/// than one row in `kAdoptedDifferenceShareInverse`, is rebuilt instead: bringing it
/// level would cost about as much, and leave more deleted slots behind.
constexpr std::size_t kAdoptedDifferencesAlways = 4096;
constexpr std::size_t kAdoptedDifferenceShareInverse = 2;

/// Vectors added to an adopted sidecar on several threads once there are this many;
/// fewer go in on one, which needs no walk of the whole graph afterwards.
constexpr std::size_t kParallelAdditions = 256;

/// The BM25 index forgets up to this many chunks another connection removed (see
/// Bm25Index::RemoveUnlisted: a pass over its terms per few dozen); more, and it is
/// rebuilt on next use, which costs about as much.
constexpr std::size_t kMostForgottenChunks = 64;

bool Contains(const std::vector<std::uint64_t>& sorted, std::uint64_t value) {
    return std::binary_search(sorted.begin(), sorted.end(), value);
}

}  // namespace

bool ChunkStore::AdoptSidecar(const ChunkChangeLog::State& log, std::size_t threads) {
    SidecarImage image = index_.ReadSidecar(sidecar_path_);
    // Every stored row against the image: rows it lacks, rows it holds with another
    // vector, and (by elimination) keys whose rows are gone.
    std::vector<std::uint64_t> missing;
    std::vector<std::uint64_t> changed;
    std::vector<bool> seen(image.Size(), false);
    std::size_t rows = 0;
    repository_.ForEachChunk(db_, [&](std::uint64_t chunk_id, const std::vector<float>& embedding) {
        ++rows;
        const std::size_t position = image.Position(chunk_id);
        if (position == image.Size()) {
            missing.push_back(chunk_id);
            return;
        }
        seen[position] = true;
        if (!image.HoldsAt(position, embedding)) {
            changed.push_back(chunk_id);
        }
    });
    std::vector<std::uint64_t> gone;
    for (std::size_t position = 0; position < image.Size(); ++position) {
        if (!seen[position]) {
            gone.push_back(image.KeyAt(position));
        }
    }
    // Rows the sidecar lacks fit any earlier state. A key whose row is gone, or whose
    // row holds another vector (a reused id), fits only a state the log shows changing
    // after the save; so does every row it lacks, when the log reaches back that far.
    const bool log_covers = log.exists && log.sidecar_seq && *log.sidecar_seq >= log.pruned_through;
    if (!log_covers && !(changed.empty() && gone.empty())) {
        return false;
    }
    if (log_covers) {
        const std::vector<std::uint64_t> touched = ChunkChangeLog::ChangedSince(db_, *log.sidecar_seq);
        for (const auto* ids : {&missing, &changed, &gone}) {
            for (const std::uint64_t chunk_id : *ids) {
                if (!Contains(touched, chunk_id)) {
                    return false;
                }
            }
        }
    }
    const std::size_t differences = missing.size() + changed.size() + gone.size();
    if (differences > kAdoptedDifferencesAlways &&
        differences * kAdoptedDifferenceShareInverse > std::max(rows, image.Size())) {
        return false;
    }

    index_.Load(std::move(image));
    for (const std::uint64_t chunk_id : gone) {
        index_.Remove(chunk_id);
    }
    for (const std::uint64_t chunk_id : changed) {
        index_.Remove(chunk_id);
    }
    std::vector<std::uint64_t> wanted;
    wanted.reserve(missing.size() + changed.size());
    wanted.insert(wanted.end(), missing.begin(), missing.end());
    wanted.insert(wanted.end(), changed.begin(), changed.end());
    std::sort(wanted.begin(), wanted.end());
    const std::vector<ChunkRepository::ChunkRow> added = repository_.ReadChunks(db_, wanted);
    std::vector<DenseIndex::Entry> entries;
    entries.reserve(added.size());
    for (const ChunkRepository::ChunkRow& row : added) {
        entries.push_back(DenseIndex::Entry{row.chunk_id, &row.embedding});
    }
    index_.AddBatch(entries, entries.size() >= kParallelAdditions ? threads : 1);
    CompactIndex();
    schedule_.Changed(differences);
    return true;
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
    // Read before the table is: a commit during the catch-up is caught next time.
    const std::int64_t version = OwnerDataVersion();
    if (version != synced_data_version_) {
        // One snapshot for the log and the rows it names.
        const ReadTransaction snapshot(db_, true);
        CatchUpFrom(db_, version);
    }
}

void ChunkStore::CatchUpFrom(sqlite3* rows, std::int64_t version) {
    const ChunkChangeLog::State log = ChunkChangeLog::Read(rows);
    // The log tells what changed when the index knew it and it still holds every
    // entry since (none pruned, none gone: a database put back from a copy has fewer).
    if (log.exists && change_log_ && log.pruned_through <= synced_log_seq_ && log.last_seq >= synced_log_seq_) {
        const std::vector<std::uint64_t> changed = ChunkChangeLog::ChangedSince(rows, synced_log_seq_);
        ApplyChanges(rows, changed);
        ForgetCachedReads(&changed);
    } else {
        ReconcileIndexWithRepository(rows);
        sparse_accelerator_.Reset();
        ForgetCachedReads();
    }
    change_log_ = log.exists;
    synced_log_seq_ = log.last_seq;
    synced_data_version_ = version;
}

void ChunkStore::ApplyChanges(sqlite3* rows, const std::vector<std::uint64_t>& chunk_ids) {
    if (chunk_ids.empty()) {
        return;
    }
    const std::vector<ChunkRepository::ChunkRow> current = repository_.ReadChunks(rows, chunk_ids);
    std::vector<std::uint64_t> present;
    present.reserve(current.size());
    for (const ChunkRepository::ChunkRow& row : current) {
        present.push_back(row.chunk_id);
    }
    // Dense: removals first, as a new row may hold a removed one's id.
    std::vector<DenseIndex::Entry> additions;
    std::size_t next = 0;
    for (const std::uint64_t chunk_id : chunk_ids) {
        if (next < current.size() && current[next].chunk_id == chunk_id) {
            const ChunkRepository::ChunkRow& row = current[next++];
            if (!index_.Matches(chunk_id, row.embedding)) {
                index_.Remove(chunk_id);
                additions.push_back(DenseIndex::Entry{chunk_id, &row.embedding});
            }
        } else {
            index_.Remove(chunk_id);
        }
    }
    index_.AddBatch(additions, 1);
    CompactIndex();

    // Sparse: a named chunk the BM25 index holds has gone or may hold another text now;
    // it is forgotten, and every row that exists now added, in ascending id order.
    if (sparse_accelerator_.ready()) {
        std::vector<std::uint64_t> held;
        for (const std::uint64_t chunk_id : chunk_ids) {
            if (sparse_accelerator_.Holds(chunk_id)) {
                held.push_back(chunk_id);
            }
        }
        if (held.size() > kMostForgottenChunks) {
            sparse_accelerator_.Reset();
            return;
        }
        sparse_accelerator_.Forget(held);
        for (const ChunkRepository::ChunkRow& row : current) {
            sparse_accelerator_.Add(row.chunk_id, row.text);
        }
    }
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
        // check finds the version moved and catches up once more, finding it done.
        CatchUpFrom(read->db(), before);
    }
    caught_up_db_ = read->db();
    return read;
}

}  // namespace retrieval_engine::detail
