#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <usearch/index_dense.hpp>

#include "index/cosine_kernel.hpp"
#include "index/dense_subset.hpp"
#include "index/sidecar_image.hpp"
#include "index/unit_vector_table.hpp"
#include "index/visited_slots.hpp"
#include "store/blocking_pool.hpp"

namespace retrieval_engine::detail {

/// The HNSW graph library's dense index, keyed by 64-bit chunk ids with 32-bit node slots.
using UsearchIndex = unum::usearch::index_dense_gt<unsigned long, unsigned int>;

/// Reserves room for the index's current capacity (at least 1) and per-thread
/// contexts for `threads` insertion and `threads` search threads; throws
/// std::runtime_error "<context>: failed to provision usearch search threads".
void ProvisionSearchThreads(UsearchIndex& index, std::size_t threads, const std::string& context);

/// In-memory cosine HNSW index of chunk embeddings, keyed by chunk id.
///
/// Distances are 1 - cos(a, b) in 32-bit float: 0 for an identical direction, 2
/// for the opposite one, 1 when exactly one vector is zero and 0 when both are.
/// `Search` may run on many threads at once, each holding one of a fixed number of
/// search slots (one per hardware thread); `Add`, `Clear`, `Load` and `Save` must
/// not overlap each other or any `Search`, which the engine lock guarantees.
class DenseIndex {
public:
    /// (chunk id, cosine distance), nearest first.
    using Hit = std::pair<std::uint64_t, float>;

    /// An empty index of `dimensions`-float vectors, provisioned with capacity 1,
    /// measuring distances with `kernel` (by default the widest this CPU runs).
    explicit DenseIndex(std::size_t dimensions, CosineKernel kernel = CosineKernel::Best());

    DenseIndex(const DenseIndex&) = delete;
    DenseIndex& operator=(const DenseIndex&) = delete;

    /// A configured, empty index with no capacity and no per-thread contexts:
    /// cosine metric over 32-bit floats, connectivity 16 (32 on the base level),
    /// expansion 128 on insertion and 64 on search, one vector per key.
    static UsearchIndex MakeIndex(std::size_t dimensions, const CosineKernel& kernel = CosineKernel::Best());

    /// The library's cosine metric over `dimensions` floats, computed by `kernel`. It
    /// still reports itself as cosine over 32-bit floats, so a saved index is a plain
    /// cosine index to the library, and vectors are stored exactly as given.
    static unum::usearch::metric_punned_t MakeMetric(std::size_t dimensions, const CosineKernel& kernel);

    /// Adds `embedding` under `key`, doubling the capacity when the index is full
    /// (64 when it is 0). Throws std::invalid_argument on a wrong length and
    /// std::runtime_error when the library refuses (a duplicate key, say).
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
    /// reserved up front, doubling as `Add` does. Lengths are checked before anything
    /// is added. A library failure (a duplicate key, say) throws once the other
    /// insertions have finished; what was added stays added, as with `Add` in a loop.
    /// Parallel insertion can leave a few nodes that no search reaches; they are
    /// linked again at the end (`RelinkUnreachable`) unless `relink` is false, for a
    /// caller that adds several batches and relinks once after the last.
    void AddBatch(const std::vector<Entry>& entries, std::size_t threads, bool relink = true);

    /// Removes and re-adds, on this thread, each node that no base-level walk from
    /// the entry node reaches, which links it again. One walk over the whole graph.
    void RelinkUnreachable();

    /// Up to `k` nearest neighbours of `query`, never more than the index holds.
    /// Throws std::invalid_argument on a wrong length.
    ///
    /// Where the CPU runs its kernels (UnitVectorTable::Supported) and the index was
    /// not made with the portable kernel, the graph is walked over a 16-bit copy of the
    /// vectors scaled to unit length, which reads half the bytes; the candidates it
    /// keeps (as many as the search expansion, 64, or `k` if more) are then measured
    /// again with the index's cosine kernel, and the hits and their distances are those
    /// of that measurement. Otherwise, and for a zero query, the library's own search
    /// measures every candidate at full precision.
    std::vector<Hit> Search(const std::vector<float>& query, std::size_t k) const;

    /// Whether searches walk the graph over the 16-bit copy (see `Search`) rather
    /// than through the library's own search.
    bool SearchesUnitTable() const noexcept { return table_enabled_ && table_generation_ == generation_; }
    /// Bytes held by the 16-bit copy of the vectors (0 when there is none).
    std::size_t UnitTableBytes() const noexcept { return table_.MemoryBytes(); }

    /// Whether a vector is stored under `key`.
    bool Contains(std::uint64_t key) const;

    /// Whether exactly `embedding` (bit for bit) is stored under `key`.
    bool Matches(std::uint64_t key, const std::vector<float>& embedding) const;

    /// Removes the vector stored under `key`; an absent key is ignored. Throws
    /// std::runtime_error when the library refuses.
    void Remove(std::uint64_t key);

    /// Drops the slots that removals left behind, so that the index holds only live
    /// vectors; the graph keeps the links around what was removed (see
    /// CompactSerializedIndex). Does nothing when no slot is deleted. An empty result
    /// clears the index.
    void Compact();

    /// Slots that removals left behind and no insertion has taken again. Searches
    /// pass through them but never return them; `Add` reuses them first.
    std::size_t DeletedSlots() const;

    /// The keys of `allowed` (sorted ascending) that the index holds, with the
    /// addresses of their vectors: one pass over the index, for any number of keys.
    /// The subset carries the 8-bit copy of its vectors that `ScanSearch` needs when
    /// the subset is small enough to be scanned (`Scans`), or when `with_rows` says so.
    DenseSubset Subset(const std::vector<std::uint64_t>& allowed) const;
    DenseSubset Subset(const std::vector<std::uint64_t>& allowed, bool with_rows) const;

    /// Up to `k` nearest neighbours of `query` among the keys of `subset`. Few keys
    /// (see `Scans`) are scanned (`ScanSearch`); otherwise the
    /// graph is searched with a predicate over the subset and a candidate list
    /// widened by the share of keys excluded. A subset taken before the index last
    /// changed is taken again from its keys.
    std::vector<Hit> FilteredSearch(const std::vector<float>& query, std::size_t k, const DenseSubset& subset) const;
    /// `FilteredSearch` over the keys in `allowed` (sorted ascending; keys the index
    /// does not hold are ignored).
    std::vector<Hit> FilteredSearch(const std::vector<float>& query, std::size_t k,
                                    const std::vector<std::uint64_t>& allowed) const;

    /// `FilteredSearch` by a scan: the query is compared with the subset's 8-bit copy
    /// of every vector (see ByteRows), then the `kScanRecheckFactor * k +
    /// kScanRecheckExtra` nearest again at full precision, which give the hits and
    /// their distances. Without a copy (a subset too large to scan) it is `ExactSearch`.
    std::vector<Hit> ScanSearch(const std::vector<float>& query, std::size_t k, const DenseSubset& subset) const;
    static constexpr std::size_t kScanRecheckFactor = 4;
    static constexpr std::size_t kScanRecheckExtra = 32;

    /// `FilteredSearch` by comparing the query with every vector of the subset at
    /// full precision.
    std::vector<Hit> ExactSearch(const std::vector<float>& query, std::size_t k, const DenseSubset& subset) const;
    std::vector<Hit> ExactSearch(const std::vector<float>& query, std::size_t k,
                                 const std::vector<std::uint64_t>& allowed) const;

    /// The graph search of `FilteredSearch`, whatever the number of keys.
    std::vector<Hit> PredicateSearch(const std::vector<float>& query, std::size_t k, const DenseSubset& subset) const;
    std::vector<Hit> PredicateSearch(const std::vector<float>& query, std::size_t k,
                                     const std::vector<std::uint64_t>& allowed) const;

    /// Whether a subset of `count` keys is scanned rather than searched in the graph:
    /// at most `kExactSearchMaxKeys` keys, or at most one in
    /// `kExactSearchMaxShareInverse` of the index.
    bool Scans(std::size_t count) const noexcept {
        return count <= kExactSearchMaxKeys || count * kExactSearchMaxShareInverse <= index_.size();
    }
    static constexpr std::size_t kExactSearchMaxKeys = 4096;
    static constexpr std::size_t kExactSearchMaxShareInverse = 7;

    /// Every key in the index, in no particular order.
    std::vector<std::uint64_t> Keys() const;

    /// Drops every vector; the index is then empty with capacity 1, back in its own
    /// configuration (dimensions and cosine metric) whatever a load left behind.
    void Clear();

    std::size_t Size() const;
    std::size_t Capacity() const;
    std::size_t Dimensions() const noexcept { return dimensions_; }
    std::size_t SearchSlotCount() const noexcept { return search_slot_count_; }
    const CosineKernel& Kernel() const noexcept { return kernel_; }

    /// Writes the index to `path` through "<path>.tmp" (created exclusively, never
    /// followed) and a rename; deleted slots are left out of the file, which holds
    /// only live vectors (see CompactSerializedIndex), while the index in memory keeps
    /// them. Saves hold an advisory lock on "<path>.lock", so that saves from several
    /// processes take turns. A failure
    /// leaves an existing sidecar untouched and removes the partial temporary file;
    /// the message names the system's reason and the file.
    void Save(const std::string& path) const;

    /// Replaces the index with the sidecar at `path` (`ReadSidecar`, then `Load` of the
    /// image). A file that does not hold up leaves the index untouched, except that a
    /// sidecar of another dimensionality leaves it cleared.
    void Load(const std::string& path);

    /// Reads the sidecar at `path` and checks every part of it the library will touch
    /// (see SidecarImage) against this index's configuration. Throws
    /// std::runtime_error "... is not a readable usearch sidecar" for a missing,
    /// non-regular, short or headerless file, std::invalid_argument for another
    /// dimensionality, and std::runtime_error "... usearch deserialisation failed: ..."
    /// for anything else.
    SidecarImage ReadSidecar(const std::string& path) const;

    /// Replaces the index with a checked image. A library failure here (out of
    /// memory) leaves the index unusable until `Clear`.
    void Load(const SidecarImage& image);

private:
    friend class DenseIndexTestAccess;

    /// The slot of the node every search starts from.
    std::size_t EntrySlot() const;
    /// Keys of the nodes that no base-level walk from the entry node reaches, so that
    /// no search finds them. Concurrent insertion leaves a few: a new node's reverse
    /// links can be pruned from its neighbours' lists by insertions running beside it.
    std::vector<std::uint64_t> UnreachableKeys() const;

    void EnsureIndexCapacity(const char* context);
    void CheckQuery(const std::vector<float>& query, const char* context) const;
    /// Replaces the index with a serialized one; "<context>: usearch deserialisation failed: ...".
    void LoadSerialized(const std::vector<char>& bytes, const char* context);
    /// The index as the library streams it: where it keeps each slot's vector and,
    /// when `with_graph`, the dense header and the graph that follow the vectors.
    struct StreamedIndex {
        std::uint32_t row_bytes = 0;
        std::vector<const char*> rows;
        std::vector<char> head_and_graph;
    };
    StreamedIndex Stream(bool with_graph, const char* context) const;
    /// The index without its deleted slots (at least one must be live), in the
    /// library's stream format: the matrix prefix, then each row of `rows` (vectors
    /// the index holds, valid until it changes), then `head_and_graph`.
    struct CompactedParts {
        std::vector<char> prefix;
        std::vector<const char*> rows;
        std::size_t row_bytes = 0;
        std::vector<char> head_and_graph;
    };
    CompactedParts Compacted(const char* context) const;

    /// Counts the changes to the index (insertions, removals, clears, loads), so that
    /// a DenseSubset knows whether its addresses still hold.
    std::uint64_t generation_ = 0;

    /// The graph search over the 16-bit copy: up to `wanted` hits among the keys of
    /// `allowed` (every key when null), keeping max(`wanted`, `expansion`) candidates,
    /// which are measured again at full precision. `unit` is the query from
    /// UnitVectorTable::UnitQuery.
    std::vector<Hit> TableSearch(const std::vector<float>& query, const std::vector<float>& unit,
                                 std::size_t wanted, std::size_t expansion, const AllowedKeys* allowed) const;
    /// Copies every slot's vector into the table again; it is then in step with the index.
    void RebuildTable();
    /// Whether insertions link new nodes through the 16-bit copy (InsertByTable): the
    /// copy is in step, no deleted slot waits for reuse, and the index holds floats.
    bool InsertsByTable() const noexcept;
    /// Inserts `key` as the library's insertion does, but links the new node by the
    /// 16-bit copy's distances (`unit` from UnitVectorTable::UnitQuery) and writes the
    /// node's row before linking it. Insertion context `thread` is the caller's alone.
    /// Throws std::runtime_error, naming `context`, when the library refuses it.
    void InsertByTable(std::uint64_t key, const float* embedding, const std::vector<float>& unit, std::size_t thread,
                       const char* context);

    /// 16-bit unit-length copies of the slots' vectors, for `Search`. In step with
    /// the index when `table_generation_` equals `generation_`; a change the table
    /// missed (a failed insertion, say) leaves it out of step, and searches then use
    /// the library's own until the next load or clear rebuilds it.
    bool table_enabled_ = false;
    UnitVectorTable table_;
    std::uint64_t table_generation_ = 0;
    /// `subset`, or the subset of its keys taken again when the index has changed since.
    const DenseSubset& Current(const DenseSubset& subset, DenseSubset& retaken) const;

    std::size_t dimensions_;
    CosineKernel kernel_;
    std::size_t search_slot_count_;
    UsearchIndex index_;
    mutable BlockingPool<unsigned long> search_slots_;
    /// The marks of the graph walk (GraphWalk) of each search slot, used by whichever
    /// search holds the slot.
    mutable std::vector<VisitedSlots> visited_;
};

}  // namespace retrieval_engine::detail
