/*
 * Keeps each vector's slot number in step across the raw rows, the optional 16-bit unit table, the
 * key map and the graph. An insertion checks its input, raises the generation counter and makes
 * room, then lets the graph hand out a slot and fills the other structures from a callback before
 * the node is linked. A search converts the query to the form the graph measures, walks the graph
 * under an admission filter, and measures again with the kernel when the table was used. Subsets
 * hold slot numbers, so one from an older generation is taken again before use. Removal only marks
 * a slot; compaction renumbers the rest and rebuilds what depends on the numbering.
 */
#include "index/dense_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <unordered_set>

#include "index/finite_vector.hpp"
#include "index/graph_repair.hpp"
#include "store/hardware_threads.hpp"
#include "util/parallel_loop.hpp"

namespace retrieval_engine::detail {
namespace {

// Gives 0, 1, 2, 3 for a count of 4. A search leases one of these and passes it to the graph as
// its context number, so the ids must stay below the context count given to graph_.Reserve.
std::vector<unsigned long> SlotIds(std::size_t count) {
    std::vector<unsigned long> ids(count);
    std::iota(ids.begin(), ids.end(), 0ul);
    return ids;
}

// Equal distances fall back to the smaller key, so ties come out in a repeatable order: (7, 0.25)
// goes before (9, 0.25).
bool Nearer(const DenseIndex::Hit& a, const DenseIndex::Hit& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
}

// Shared by the check against stored keys and the check within a batch, so both fail with the same
// text. It is thrown before the graph is touched.
[[noreturn]] void DuplicateKey(const char* context) {
    throw std::runtime_error(std::string(context) +
                             ": usearch insertion failed: Duplicate keys not allowed in high-level wrappers");
}

bool TableWanted(const CosineKernel& kernel) {
    return kernel.isa() != CosineKernelIsa::kScalar && UnitVectorTable::Supported();
}

}  // namespace

// Members are initialised in declaration order, so search_slot_count_ must stay declared before
// search_slots_, which is filled from it.
DenseIndex::DenseIndex(std::size_t dimensions, CosineKernel kernel)
    : dimensions_(dimensions),
      kernel_(kernel),
      search_slot_count_(HardwareThreadCount()),
      table_enabled_(TableWanted(kernel)),
      rows_(dimensions),
      table_(dimensions),
      search_slots_(SlotIds(search_slot_count_)) {
    graph_.Reserve(1, search_slot_count_, "DenseIndex");
}

// Sets either the table or the rows with their kernel, by the same flag GraphValue tests, so the
// metric and the value handed to the graph always have the same form. It holds addresses of
// members and must not outlive this index.
GraphMetric DenseIndex::Metric() const noexcept {
    GraphMetric metric;
    if (table_enabled_) {
        metric.table = &table_;
    } else {
        metric.rows = &rows_;
        metric.kernel = &kernel_;
    }
    return metric;
}

// The result points either at the caller's vector or into `unit`, so it holds only while both live
// and until `unit` is filled again. With the table in use, (3, 4) is measured as (0.6, 0.8).
const float* DenseIndex::GraphValue(const float* vector, std::vector<float>& unit) const {
    if (!table_enabled_) {
        return vector;
    }
    table_.UnitQuery(vector, unit);  // a zero vector stands at distance 1 from every row
    return unit.data();
}

void DenseIndex::Reserve(std::size_t more, const char* context) {
    // The graph's size includes deleted slots, which are not reused, so an index with many
    // removals grows as if they were still live.
    const std::size_t needed = graph_.size() + more;
    std::size_t capacity = graph_.capacity();
    while (capacity < needed) {
        // Doubling cannot leave 0, hence the fixed start. From capacity 64 with 64 slots taken,
        // one more vector gives 128.
        capacity = capacity == 0 ? 64 : capacity * 2;
    }
    // The rows come first: running out of memory here leaves the index as it was.
    rows_.Reserve(capacity);
    if (table_enabled_) {
        table_.Reserve(capacity);
    }
    graph_.Reserve(capacity, search_slot_count_, context);
}

// Room for the slot must already be reserved, and insertions running at once must each pass a
// different `thread`. The graph picks the slot and reports it through the callback.
void DenseIndex::Insert(std::uint64_t key, const float* embedding, std::size_t thread, const char* context) {
    std::vector<float> unit;
    const float* value = GraphValue(embedding, unit);
    // The rows are written before the node is linked: from then on other insertions
    // measure against them.
    graph_.Add(
        key, value, Metric(), thread,
        [&](std::uint32_t slot) {
            rows_.Set(slot, embedding);
            if (table_enabled_) {
                table_.Set(slot, embedding);
            }
            // The key map is shared by all inserting threads, while the writes above touch only
            // this insertion's own slot.
            const std::lock_guard<std::mutex> lock(insertion_mutex_);
            keys_.Assign(slot, key);
        },
        context);
}

void DenseIndex::CheckKey(std::uint64_t key, const char* context) const {
    // A live vector stored under this key would look deleted to Subset and to the graph's
    // admission filter.
    if (key == KeyMap::kNoKey) {
        throw std::invalid_argument(std::string(context) + ": key " + std::to_string(key) +
                                    " marks deleted slots and cannot be stored");
    }
    if (keys_.Contains(key)) {
        DuplicateKey(context);
    }
}

void DenseIndex::Add(std::uint64_t key, const std::vector<float>& embedding) {
    if (embedding.size() != dimensions_) {
        throw std::invalid_argument("DenseIndex::Add: embedding size does not match index dimensionality");
    }
    CheckKey(key, "DenseIndex::Add");
    // Raised after the checks, so rejected input leaves existing subsets current, but before the
    // work, so an insertion that fails halfway still makes them be taken again.
    ++generation_;
    Reserve(1, "DenseIndex::Add");
    Insert(key, embedding.data(), 0, "DenseIndex::Add");
}

void DenseIndex::AddBatch(const std::vector<Entry>& entries, std::size_t threads, bool relink) {
    std::unordered_set<std::uint64_t> batch_keys;
    batch_keys.reserve(entries.size());
    for (const Entry& entry : entries) {
        if (entry.embedding->size() != dimensions_) {
            throw std::invalid_argument("DenseIndex::AddBatch: embedding size does not match index dimensionality");
        }
    }
    for (const Entry& entry : entries) {
        CheckKey(entry.key, "DenseIndex::AddBatch");
        // CheckKey sees only keys already stored: two entries with key 5 would both pass it on an
        // empty index, and the set catches the second.
        if (!batch_keys.insert(entry.key).second) {
            DuplicateKey("DenseIndex::AddBatch");
        }
    }
    // This path returns without relinking, which is there to mend what parallel insertion can
    // leave behind.
    if (threads <= 1 || entries.size() <= 1) {
        for (const Entry& entry : entries) {
            Add(entry.key, *entry.embedding);
        }
        return;
    }
    // Growing is not safe during insertion, so the room for the whole batch and one
    // insertion context per thread are reserved first.
    const ParallelLoop loop(threads);
    Reserve(entries.size(), "DenseIndex::AddBatch");
    // Reserve asks for search_slot_count_ contexts only. With 8 search slots and 12 threads this
    // raises the number to 12, since each worker's index serves as its insertion context.
    graph_.Reserve(graph_.capacity(), std::max(search_slot_count_, loop.threads()), "DenseIndex::AddBatch");
    keys_.Reserve(graph_.size() + entries.size());
    ++generation_;
    loop.Run(entries.size(), [&](std::size_t worker, std::size_t item) {
        Insert(entries[item].key, entries[item].embedding->data(), worker, "DenseIndex::AddBatch");
    });
    if (relink) {
        RelinkUnreachable();
    }
}

void DenseIndex::RelinkUnreachable() {
    // A relinked node is almost always linked back by its new neighbours; two rounds
    // settle the rare one whose links were pruned again.
    std::vector<float> unit;
    for (int round = 0; round < 2; ++round) {
        const std::vector<std::uint32_t> slots = UnreachableSlots(graph_, keys_);
        if (slots.empty()) {
            return;
        }
        // Raised only when there is something to link, so a round that finds nothing leaves
        // existing subsets current.
        ++generation_;
        for (const std::uint32_t slot : slots) {
            // The node keeps its slot, key and stored vector; only its links are made anew. `unit`
            // is overwritten for each slot, which works because the value is used before the next
            // pass.
            graph_.Relink(slot, keys_.KeyAt(slot), GraphValue(rows_.Row(slot), unit), Metric(), 0,
                          "DenseIndex::RelinkUnreachable");
        }
    }
}

void DenseIndex::CheckQuery(const std::vector<float>& query, const char* context) const {
    if (query.size() != dimensions_) {
        throw std::invalid_argument(std::string(context) + ": query size does not match index dimensionality");
    }
    // A NaN or infinity in the query can make distances NaN, which compare false with everything
    // and would leave Nearer without a valid order to sort by.
    if (!AllFinite(query)) {
        throw std::invalid_argument(std::string(context) + ": query holds a non-finite value (NaN or infinity)");
    }
}

std::vector<DenseIndex::Hit> DenseIndex::GraphSearch(const std::vector<float>& query, std::size_t wanted,
                                                     const GraphAdmission& admission) const {
    std::vector<Hit> hits;
    if (wanted == 0) {
        return hits;
    }
    std::vector<float> unit;
    const float* value = GraphValue(query.data(), unit);
    std::vector<HnswGraph::Candidate> found;
    {
        // The lease ends with this block, so measuring again and sorting do not keep a search slot
        // from waiting threads.
        const auto slot = search_slots_.AcquireLease();
        graph_.Search(value, wanted, kExpansionSearch, Metric(), admission, slot.get(), found);
    }
    const std::size_t count = std::min(wanted, found.size());
    // Without the table, the graph has already measured with the kernel over the rows, so the
    // first `count` candidates are final.
    std::size_t measured = count;
    if (table_enabled_ && count > 0) {
        // The candidates come nearest first by their 16-bit distances, each within
        // e = ErrorBound() of the kernel's. With D the wanted-th of those, the wanted
        // nearest candidates by the kernel all lie within D + e, and so have 16-bit
        // distances within D + 2e: only those are measured again (twice that margin,
        // for safety), which gives the same hits as measuring all of them.
        const float limit = found[count - 1].distance + 4.0f * table_.ErrorBound();
        // For example, with two wanted, D = 0.200 and e = 0.001, the limit is 0.204: of candidates
        // at 0.198, 0.200, 0.203 and 0.206 the first three are measured again, and the third may
        // still displace one of the others.
        while (measured < found.size() && found[measured].distance <= limit) {
            ++measured;
        }
        // Their loads overlap: each row is requested before any is measured.
        for (std::size_t i = 0; i < measured; ++i) {
            const char* bytes = reinterpret_cast<const char*>(rows_.Row(found[i].slot));
            // One request per 64 bytes: a row of 384 floats is 1536 bytes and takes 24.
            for (std::size_t offset = 0; offset < dimensions_ * sizeof(float); offset += 64) {
                __builtin_prefetch(bytes + offset, 0, 3);
            }
        }
    }
    hits.reserve(measured);
    for (std::size_t i = 0; i < measured; ++i) {
        const float distance =
            table_enabled_ ? kernel_(rows_.Row(found[i].slot), query.data(), dimensions_) : found[i].distance;
        hits.emplace_back(keys_.KeyAt(found[i].slot), distance);
    }
    // The kernel's distances can reorder the candidates, so the nearest `count` are picked afresh
    // and the extra ones measured for the margin are dropped.
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(count), hits.end(), Nearer);
    hits.resize(count);
    return hits;
}

std::vector<DenseIndex::Hit> DenseIndex::Search(const std::vector<float>& query, std::size_t k) const {
    CheckQuery(query, "DenseIndex::Search");
    GraphAdmission every_live;
    // With nothing deleted the filter keeps its default state, as there is no slot to turn away.
    if (DeletedSlots() > 0) {
        every_live.keys = keys_.KeysBySlot().data();
    }
    // Asking for 100 with 30 live vectors searches for 30; an empty index asks for 0, and
    // GraphSearch returns at once.
    return GraphSearch(query, std::min(k, Size()), every_live);
}

// The order of the tests matters: the length keeps memcmp within both buffers, and Find sets the
// slot before its row is read. Comparing bytes makes 0.0 and -0.0 differ, while NaNs with equal
// bits match.
bool DenseIndex::Matches(std::uint64_t key, const std::vector<float>& embedding) const {
    std::uint32_t slot = 0;
    return embedding.size() == dimensions_ && keys_.Find(key, slot) &&
           std::memcmp(rows_.Row(slot), embedding.data(), dimensions_ * sizeof(float)) == 0;
}

void DenseIndex::Remove(std::uint64_t key) {
    if (!keys_.Contains(key)) {
        return;
    }
    ++generation_;
    // The graph's copy of the key is marked as well as the key map, because Save writes the nodes
    // as the graph holds them.
    graph_.SetKey(keys_.Remove(key), KeyMap::kNoKey);
}

DenseSubset DenseIndex::Subset(const std::vector<std::uint64_t>& allowed, bool with_rows) const {
    DenseSubset subset;
    // Set before the early return, so that an empty subset also counts as current until the index
    // changes.
    subset.generation_ = generation_;
    if (allowed.empty() || Size() == 0) {
        return subset;
    }
    const AllowedKeys wanted(allowed);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> found;
    const std::vector<std::uint64_t>& key_of_slot = keys_.KeysBySlot();
    for (std::uint32_t slot = 0; slot < key_of_slot.size(); ++slot) {
        const std::uint64_t key = key_of_slot[slot];
        if (key != KeyMap::kNoKey && wanted(key)) {
            found.emplace_back(key, slot);
        }
    }
    // Slot order becomes key order, with keys_ and slots_ parallel. If slots 0 to 2 hold key 9, a
    // deleted slot and key 3, and 3, 8 and 9 are allowed, the result is keys 3, 9 with slots 2, 0.
    std::sort(found.begin(), found.end());
    subset.keys_.reserve(found.size());
    subset.slots_.reserve(found.size());
    for (const auto& [key, slot] : found) {
        subset.keys_.push_back(key);
        subset.slots_.push_back(slot);
    }
    subset.membership_ = AllowedKeys(subset.keys_);
    if (with_rows || Scans(subset.size())) {
        std::vector<const float*> vectors;
        vectors.reserve(subset.slots_.size());
        for (const std::uint32_t slot : subset.slots_) {
            vectors.push_back(rows_.Row(slot));
        }
        subset.scan_rows_ = ByteRows(vectors, dimensions_);
    }
    return subset;
}

const DenseSubset& DenseIndex::Current(const DenseSubset& subset, DenseSubset& retaken) const {
    if (subset.generation_ == generation_) {
        return subset;
    }
    // Taken from the subset's own keys, not the list first asked for: keys removed since drop out,
    // but an allowed key that was absent then is not picked up if it was added later. The 8-bit
    // copy is kept if there was one, so a scan still has it.
    retaken = Subset(subset.keys_, !subset.scan_rows_.empty());
    return retaken;
}

// At 100,000 live vectors, 14,285 keys are scanned (times 7 is 99,995) and 14,286 go through the
// graph. The choice uses the size of the subset as given, before it may be taken again.
std::vector<DenseIndex::Hit> DenseIndex::FilteredSearch(const std::vector<float>& query, std::size_t k,
                                                        const DenseSubset& subset) const {
    // Measured at 100,000 x 384 (bench/cpp/filtered_search_bench): the scan costs
    // about 0.12 ms per 1,000 keys; the graph search, which must visit about k / share
    // nodes to collect k allowed ones, 3.15 ms at 10%, 2.13 at 12% and 1.34 at 16%.
    // The two cross at about one key in seven.
    return Scans(subset.size()) ? ScanSearch(query, k, subset) : PredicateSearch(query, k, subset);
}

std::vector<DenseIndex::Hit> DenseIndex::ScanSearch(const std::vector<float>& query, std::size_t k,
                                                    const DenseSubset& given) const {
    CheckQuery(query, "DenseIndex::Search");
    // Declared here because Current may return a reference to it, which must live until the scan
    // ends.
    DenseSubset retaken;
    return Current(given, retaken).Scan(query.data(), k, rows_, kernel_);
}

std::vector<DenseIndex::Hit> DenseIndex::ExactSearch(const std::vector<float>& query, std::size_t k,
                                                     const DenseSubset& given) const {
    CheckQuery(query, "DenseIndex::Search");
    DenseSubset retaken;
    return Current(given, retaken).Exact(query.data(), k, rows_, kernel_);
}

std::vector<DenseIndex::Hit> DenseIndex::PredicateSearch(const std::vector<float>& query, std::size_t k,
                                                         const DenseSubset& given) const {
    CheckQuery(query, "DenseIndex::Search");
    DenseSubset retaken;
    const DenseSubset& subset = Current(given, retaken);
    const std::size_t reachable = std::min(k, subset.size());
    if (reachable == 0) {
        return {};
    }
    const double share = static_cast<double>(subset.size()) / static_cast<double>(std::max<std::size_t>(Size(), 1));
    // With k = 10 and 12,500 of 50,000 vectors allowed, the share is 0.25 and 40 hits are asked
    // for. Capping the share at 1 keeps the result from falling below `reachable`.
    const auto widened = static_cast<std::size_t>(std::ceil(static_cast<double>(reachable) / std::min(1.0, share)));
    GraphAdmission admission;
    admission.keys = keys_.KeysBySlot().data();
    admission.allowed = &subset.membership_;
    std::vector<Hit> hits = GraphSearch(query, std::min(Size(), std::max(reachable, widened)), admission);
    // GraphSearch returns hits nearest first, so cutting the tail keeps the best.
    hits.resize(std::min(reachable, hits.size()));
    return hits;
}

void DenseIndex::Compact() {
    if (DeletedSlots() == 0) {
        return;
    }
    if (Size() == 0) {
        Clear();
        return;
    }
    std::vector<float> unit;
    // Measures pairs as the graph itself does. It reads rows and table by the old slot numbers, so
    // it must finish before any row moves.
    const CompactedGraph compacted = CompactGraph(graph_, keys_, [&](std::uint32_t a, std::uint32_t b) {
        return table_enabled_ ? table_.Distance(a, b) : kernel_(rows_.Row(a), rows_.Row(b), dimensions_);
    });
    ++generation_;
    // A failure from here on leaves the index unusable; the caller rebuilds it.
    graph_.Load(compacted.bytes, search_slot_count_, "DenseIndex::Compact");
    KeyMap keys;
    keys.Reserve(compacted.live_slots.size());
    for (std::uint32_t slot = 0; slot < compacted.live_slots.size(); ++slot) {
        const std::uint32_t old = compacted.live_slots[slot];
        // Collected in a separate map because keys_ is still read by old slot numbers. With live
        // slots 0, 2 and 3, new slot 1 takes over from 2 and new slot 2 from 3.
        keys.Assign(slot, keys_.KeyAt(old));
        if (old != slot) {
            rows_.Set(slot, rows_.Row(old));  // old > slot: the rows move down, none overwritten first
        }
    }
    keys_ = std::move(keys);
    // Must come after the rows have moved and before relinking, which measures by the table.
    RebuildTable();
    // A node that only deleted nodes linked to, and that no refilled list took up,
    // is reached by no search until it is linked again.
    RelinkUnreachable();
}

void DenseIndex::RebuildTable() {
    table_.Clear();
    if (!table_enabled_ || graph_.size() == 0) {
        return;
    }
    // Covers the graph's whole capacity, not just the slots in use, so the table has room for each
    // slot the graph can still hand out before it grows.
    table_.Reserve(std::max(graph_.size(), graph_.capacity()));
    for (std::size_t slot = 0; slot < graph_.size(); ++slot) {
        table_.Set(slot, rows_.Row(slot));
    }
}

void DenseIndex::Clear() {
    ++generation_;
    rows_.Clear();
    table_.Clear();
    keys_.Clear();
    graph_.Clear();
    // Restores the state the constructor sets up: capacity 1 and a context for each search slot.
    graph_.Reserve(1, search_slot_count_, "DenseIndex::Clear");
}

void DenseIndex::Save(const std::string& path) const {
    // Every slot goes into the file, deleted ones with the free key, as the graph
    // holds them: the file is the index as it stands.
    SidecarImage::Write(path, rows_, graph_.size(), DeletedSlots(),
                        [this](const SidecarImage::Writer& write) { graph_.Save(write, "DenseIndex::Save"); });
}

void DenseIndex::Load(const std::string& path) {
    SidecarImage image = [&] {
        try {
            return ReadSidecar(path);
        } catch (const std::invalid_argument&) {
            // The exception type decides: ReadSidecar turns only a dimensionality mismatch into
            // std::invalid_argument, and its other failures pass by with the index as it was.
            Clear();
            throw;
        }
    }();
    Load(std::move(image));
}

SidecarImage DenseIndex::ReadSidecar(const std::string& path) const {
    SidecarImage::Shape shape;
    shape.dimensions = dimensions_;
    shape.connectivity = HnswGraph::kConnectivity;
    shape.connectivity_base = HnswGraph::kConnectivityBase;
    try {
        return SidecarImage::Read(path, shape);
    } catch (const SidecarImage::Defect& defect) {
        switch (defect.kind()) {
            case SidecarImage::DefectKind::kUnreadable:
                throw std::runtime_error("DenseIndex::Load: '" + path + "' is not a readable usearch sidecar");
            case SidecarImage::DefectKind::kOtherDimensionality:
                throw std::invalid_argument("DenseIndex::Load: sidecar dimensionality does not match this index");
            // Leaves the switch for the throw below, the only message that carries the defect's
            // own text.
            case SidecarImage::DefectKind::kMalformed:
                break;
        }
        throw std::runtime_error("DenseIndex::Load: usearch deserialisation failed: " + std::string(defect.what()));
    }
}

void DenseIndex::Load(SidecarImage&& image) {
    ++generation_;
    graph_.Load(image.graph(), search_slot_count_, "DenseIndex::Load");
    keys_.Clear();
    keys_.Reserve(image.keys().size());
    for (std::uint32_t slot = 0; slot < image.keys().size(); ++slot) {
        keys_.Assign(slot, image.keys()[slot]);  // kNoKey: a deleted slot
    }
    // Metric() takes the address of rows_ itself at each call, so replacing its contents needs no
    // further wiring in the graph.
    rows_ = std::move(image.rows());
    image.rows().Clear();
    // The sidecar is written without the 16-bit table, so it is derived again from the loaded
    // rows.
    RebuildTable();
}

}  // namespace retrieval_engine::detail
