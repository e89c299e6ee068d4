#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "index/cosine_kernel.hpp"
#include "index/dense_subset.hpp"
#include "index/hnsw_graph.hpp"
#include "index/key_map.hpp"
#include "index/sidecar_image.hpp"
#include "index/unit_vector_table.hpp"
#include "index/vector_rows.hpp"
#include "store/blocking_pool.hpp"

namespace retrieval_engine::detail {

/// In-memory cosine HNSW index of chunk embeddings, keyed by chunk id.
///
/// What is stored where. Every vector lives in a slot, numbered from 0:
///  - `rows_` (VectorRows): each slot's float vector, as given. Final distances,
///    scans of small subsets and the sidecar read it.
///  - `table_` (UnitVectorTable): each slot's vector scaled to unit length in 16-bit
///    floats, half the bytes. The graph measures distances by it. Kept where the CPU
///    runs its kernels (AVX2, FMA, F16C) and the index was not made with the
///    portable kernel; otherwise the graph measures by `rows_` and the kernel.
///  - `keys_` (KeyMap): the key of each slot, the slot of each key, and which slots
///    are deleted.
///  - `graph_` (HnswGraph): each slot's node, its level and its neighbour lists; the
///    graph library's `index_gt`, given our metric through its public interface.
///
/// Which path a search takes. `Search` walks the graph (HnswGraph::Search, the
/// engine's own walk over the library's neighbour lists) by the 16-bit distances,
/// keeping the 64 nearest live candidates (k if more), then measures those that can
/// still be among the k nearest again with the cosine kernel over `rows_`; its hits
/// and distances are that measurement's. `FilteredSearch` over a subset of the keys (`Subset`)
/// scans the subset when it is small (`Scans`: an 8-bit copy ranks it, the nearest
/// are measured again) and otherwise runs the same graph search admitting only the
/// subset's keys, with a wider candidate list.
///
/// Removing a key deletes its slot: the node keeps its vector and its links, so
/// searches still pass through it, but it is never returned, and no insertion takes
/// the slot again (a vector written over a node that others link to would leave
/// their links pointing somewhere else). New vectors always take new slots; the
/// owner drops the deleted ones with `Compact` once they are many. The sidecar
/// (SidecarImage) holds the slots as they stand, deleted ones marked.
///
/// Distances are 1 - cos(a, b) in 32-bit float: 0 for an identical direction, 2
/// for the opposite one, 1 when exactly one vector is zero and 0 when both are.
/// `Search` may run on many threads at once, each holding one of a fixed number of
/// search slots (one per hardware thread); every other operation must not overlap
/// any other, which the engine lock guarantees.
class DenseIndex {
public:
    /// (chunk id, cosine distance), nearest first.
    using Hit = std::pair<std::uint64_t, float>;

    /// An empty index of `dimensions`-float vectors with capacity 1, measuring
    /// distances with `kernel` (by default the widest this CPU runs).
    explicit DenseIndex(std::size_t dimensions, CosineKernel kernel = CosineKernel::Best());

    DenseIndex(const DenseIndex&) = delete;
    DenseIndex& operator=(const DenseIndex&) = delete;

    /// Expansion of the candidate list while searching.
    static constexpr std::size_t kExpansionSearch = 64;

    /// Adds `embedding` under `key` in a new slot, doubling the capacity when the
    /// slots are used up (64 when it is 0). Throws std::invalid_argument on a wrong
    /// length and std::runtime_error for a key already present or when the graph
    /// refuses.
    void Add(std::uint64_t key, const std::vector<float>& embedding);

    /// A vector to add and its key; the vector is borrowed.
    struct Entry {
        std::uint64_t key = 0;
        const std::vector<float>* embedding = nullptr;
    };

    /// Adds every entry, as `Add` would one by one, on `threads` threads (the calling
    /// one included), each with its own insertion context; the threads end before
    /// this returns. With `threads` 1 the entries are added in order on the calling
    /// thread, exactly like `Add`; with more, the capacity for the whole batch is
    /// reserved up front, doubling as `Add` does. Lengths and keys (none present, none
    /// twice) are checked before anything is added. A failure on the way throws once
    /// the other insertions have finished; what was added stays added.
    /// Parallel insertion can leave a few nodes that no search reaches; they are
    /// linked again at the end (`RelinkUnreachable`) unless `relink` is false, for a
    /// caller that adds several batches and relinks once after the last.
    void AddBatch(const std::vector<Entry>& entries, std::size_t threads, bool relink = true);

    /// Links again, on this thread, each live node that no base-level walk from the
    /// entry node reaches (see UnreachableSlots). One walk over the whole graph.
    void RelinkUnreachable();

    /// Up to `k` nearest neighbours of `query`, never more than the index holds.
    /// Throws std::invalid_argument on a wrong length or a non-finite value.
    std::vector<Hit> Search(const std::vector<float>& query, std::size_t k) const;

    /// Whether the graph measures by the 16-bit table (see the class comment).
    bool SearchesUnitTable() const noexcept { return table_enabled_; }
    /// Bytes held by the 16-bit copy of the vectors (0 when there is none).
    std::size_t UnitTableBytes() const noexcept { return table_.MemoryBytes(); }

    /// Whether a vector is stored under `key`.
    bool Contains(std::uint64_t key) const { return keys_.Contains(key); }

    /// Whether exactly `embedding` (bit for bit) is stored under `key`.
    bool Matches(std::uint64_t key, const std::vector<float>& embedding) const;

    /// Removes the vector stored under `key`; an absent key is ignored.
    void Remove(std::uint64_t key);

    /// Drops the deleted slots, renumbering the live ones, so that the index holds
    /// only live vectors; the graph keeps the links around what was removed (see
    /// CompactGraph), and nodes left unreachable are linked again. Does nothing when
    /// no slot is deleted. An empty result clears the index.
    void Compact();

    /// Slots that removals left behind since the last `Compact`.
    std::size_t DeletedSlots() const noexcept { return keys_.deleted(); }

    /// The keys of `allowed` (sorted ascending) that the index holds, with their
    /// slots: one pass over the slots, for any number of keys. The subset carries
    /// the 8-bit copy of its vectors that its scan needs when it is small enough to be
    /// scanned (`Scans`), or when `with_rows` says so.
    DenseSubset Subset(const std::vector<std::uint64_t>& allowed, bool with_rows = false) const;

    /// Up to `k` nearest neighbours of `query` among the keys of `subset`. Few keys
    /// (see `Scans`) are scanned (`ScanSearch`); otherwise the graph is searched for
    /// the subset's keys only (`PredicateSearch`). A subset taken before the index
    /// last changed is taken again from its keys.
    std::vector<Hit> FilteredSearch(const std::vector<float>& query, std::size_t k, const DenseSubset& subset) const;
    /// `FilteredSearch` by a scan of the subset (DenseSubset::Scan).
    std::vector<Hit> ScanSearch(const std::vector<float>& query, std::size_t k, const DenseSubset& subset) const;
    /// `FilteredSearch` by comparing the query with every vector of the subset at
    /// full precision (DenseSubset::Exact).
    std::vector<Hit> ExactSearch(const std::vector<float>& query, std::size_t k, const DenseSubset& subset) const;
    /// `FilteredSearch` through the graph, whatever the number of keys: the candidate
    /// list is widened by the share of keys the subset leaves out, so that about as
    /// many admitted candidates are examined as an unfiltered search would.
    std::vector<Hit> PredicateSearch(const std::vector<float>& query, std::size_t k, const DenseSubset& subset) const;

    /// Whether a subset of `count` keys is scanned rather than searched in the graph:
    /// at most `kExactSearchMaxKeys` keys, or at most one in
    /// `kExactSearchMaxShareInverse` of the index.
    bool Scans(std::size_t count) const noexcept {
        return count <= kExactSearchMaxKeys || count * kExactSearchMaxShareInverse <= Size();
    }
    static constexpr std::size_t kExactSearchMaxKeys = 4096;
    static constexpr std::size_t kExactSearchMaxShareInverse = 7;

    /// Every key in the index, in no particular order.
    std::vector<std::uint64_t> Keys() const { return keys_.Keys(); }

    /// Drops every vector; the index is then empty with capacity 1.
    void Clear();

    std::size_t Size() const noexcept { return keys_.size(); }
    std::size_t Capacity() const noexcept { return graph_.capacity(); }
    std::size_t Dimensions() const noexcept { return dimensions_; }
    std::size_t SearchSlotCount() const noexcept { return search_slot_count_; }
    const CosineKernel& Kernel() const noexcept { return kernel_; }

    /// Writes the index to `path` through "<path>.tmp" (created exclusively, never
    /// followed) and a rename; deleted slots are written as such, so that the file
    /// loads as the index stands. Saves hold an advisory lock on "<path>.lock", so
    /// that saves from several
    /// processes take turns. A failure leaves an existing sidecar untouched and
    /// removes the partial temporary file; the message names the system's reason and
    /// the file.
    void Save(const std::string& path) const;

    /// Replaces the index with the sidecar at `path` (`ReadSidecar`, then `Load` of the
    /// image). A file that does not hold up leaves the index untouched, except that a
    /// sidecar of another dimensionality leaves it cleared.
    void Load(const std::string& path);

    /// Reads the sidecar at `path` and checks every part of it the graph will read
    /// (see SidecarImage) against this index's configuration. Throws
    /// std::runtime_error "... is not a readable usearch sidecar" for a missing,
    /// non-regular, short or headerless file, std::invalid_argument for another
    /// dimensionality, and std::runtime_error "... usearch deserialisation failed: ..."
    /// for anything else.
    SidecarImage ReadSidecar(const std::string& path) const;

    /// Replaces the index with a checked image, taking over its vectors. A failure
    /// here (out of memory) leaves the index unusable until `Clear`.
    void Load(SidecarImage&& image);

private:
    friend class DenseIndexTestAccess;

    /// The graph's metric, over the table or the rows.
    GraphMetric Metric() const noexcept;
    /// What the graph measures `vector` as: its unit form (in `unit`) when the graph
    /// measures by the table, `vector` itself otherwise.
    const float* GraphValue(const float* vector, std::vector<float>& unit) const;
    /// Makes room for `more` new slots beyond those handed out, doubling as `Add` does.
    void Reserve(std::size_t more, const char* context);
    /// Puts `embedding` under `key` in the next new slot and links it, with
    /// insertion context `thread`.
    void Insert(std::uint64_t key, const float* embedding, std::size_t thread, const char* context);
    void CheckQuery(const std::vector<float>& query, const char* context) const;
    /// Throws std::invalid_argument for the key deleted slots carry and
    /// std::runtime_error for a key already present.
    void CheckKey(std::uint64_t key, const char* context) const;
    /// Up to `wanted` hits among the slots `admission` admits: the graph search, then
    /// the final measurement (see the class comment).
    std::vector<Hit> GraphSearch(const std::vector<float>& query, std::size_t wanted,
                                 const GraphAdmission& admission) const;
    /// `subset`, or the subset of its keys taken again when the index has changed since.
    const DenseSubset& Current(const DenseSubset& subset, DenseSubset& retaken) const;
    /// Copies every slot's vector into the table again.
    void RebuildTable();

    std::size_t dimensions_;
    CosineKernel kernel_;
    std::size_t search_slot_count_;
    bool table_enabled_;
    VectorRows rows_;
    UnitVectorTable table_;
    KeyMap keys_;
    HnswGraph graph_;
    /// Counts the changes to the index (insertions, removals, clears, loads), so that
    /// a DenseSubset knows whether its slots still hold.
    std::uint64_t generation_ = 0;
    /// Serialises the key bookkeeping of insertions running in parallel.
    std::mutex insertion_mutex_;
    mutable BlockingPool<unsigned long> search_slots_;
};

}  // namespace retrieval_engine::detail
