// The parts of DenseIndex that deal with subsets of its keys: filtered search and
// compaction after removals.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "index/allowed_keys.hpp"
#include "index/compact_serialized_index.hpp"
#include "index/dense_index.hpp"
#include "index/finite_vector.hpp"
#include "index/usearch_error.hpp"

namespace retrieval_engine::detail {
namespace {

using unum::usearch::byte_t;

// Orders by distance, then by smaller key, so equal distances still rank the same way each time:
// (7, 0.2) comes before (9, 0.2). Used as a heap comparator it keeps the farthest hit on top.
bool Nearer(const DenseIndex::Hit& a, const DenseIndex::Hit& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
}

}  // namespace

// Each search path calls this before it measures anything. The size must match because the kernel
// reads `dimensions_` floats from the raw pointer, and a NaN distance would break the strict
// ordering that `Nearer` and the standard algorithms rely on.
void DenseIndex::CheckQuery(const std::vector<float>& query, const char* context) const {
    if (query.size() != dimensions_) {
        throw std::invalid_argument(std::string(context) + ": query size does not match index dimensionality");
    }
    if (!AllFinite(query)) {
        throw std::invalid_argument(std::string(context) + ": query holds a non-finite value (NaN or infinity)");
    }
}

DenseSubset DenseIndex::Subset(const std::vector<std::uint64_t>& allowed) const {
    return Subset(allowed, false);
}

// Streams the index once to learn where each slot's vector lies, then walks its entries and keeps
// those whose key is wanted. The subset stores pointers, not copies, so it is stamped with
// `generation_` to let `Current` detect that they have gone stale.
DenseSubset DenseIndex::Subset(const std::vector<std::uint64_t>& allowed, bool with_rows) const {
    DenseSubset subset;
    subset.generation_ = generation_;
    // An empty `allowed` list means that nothing matches, not that there is no filter.
    if (allowed.empty() || index_.size() == 0) {
        return subset;
    }
    const StreamedIndex streamed = Stream(false, "DenseIndex::Subset");
    // The row pointers are read as `dimensions_` floats below, so any other row width has to be
    // refused here.
    if (streamed.row_bytes != dimensions_ * sizeof(float)) {
        throw std::runtime_error("DenseIndex::Subset: failed to read where the index keeps its vectors");
    }
    const auto& rows = streamed.rows;
    const AllowedKeys wanted(allowed);
    std::vector<std::pair<std::uint64_t, const float*>> found;
    const auto free_key = unum::usearch::default_free_value<unsigned long>();
    for (auto it = index_.cbegin(); it != index_.cend(); ++it) {
        const std::uint64_t key = get_key(it);
        const std::size_t slot = get_slot(it);
        // Entries under the free key are skipped even if the caller listed that value, and the
        // slot is checked before it indexes `rows`.
        if (key != free_key && slot < rows.size() && wanted(key)) {
            found.emplace_back(key, reinterpret_cast<const float*>(rows[slot]));
        }
    }
    // Sorting the pairs keeps each key with its vector, so `keys_[i]` and `vectors_[i]` describe
    // the same entry after the split.
    std::sort(found.begin(), found.end());
    subset.keys_.reserve(found.size());
    subset.vectors_.reserve(found.size());
    for (const auto& [key, vector] : found) {
        subset.keys_.push_back(key);
        subset.vectors_.push_back(vector);
    }
    // Built from the keys found rather than from `allowed`, so keys the index does not hold affect
    // neither the membership test nor the subset's size.
    subset.membership_ = AllowedKeys(subset.keys_);
    if (with_rows || Scans(subset.size())) {
        subset.rows_ = ByteRows(subset.vectors_, dimensions_);
    }
    return subset;
}

// Returns either the caller's subset or `retaken`, by reference, so `retaken` must outlive the use
// of the result. Searches call this before touching `vectors_`, whose pointers may not survive a
// change of the index.
const DenseSubset& DenseIndex::Current(const DenseSubset& subset, DenseSubset& retaken) const {
    if (subset.generation_ == generation_) {
        return subset;
    }
    // The lookup starts from the keys found the first time, so the new subset can lose keys but
    // not gain any. A subset that had a byte copy gets one again, whatever its new size.
    retaken = Subset(subset.keys_, !subset.rows_.empty());
    return retaken;
}

// Takes the subset afresh, which walks the whole index on each call. For several queries over the
// same keys, take a `DenseSubset` once and pass that instead.
std::vector<DenseIndex::Hit> DenseIndex::FilteredSearch(const std::vector<float>& query, std::size_t k,
                                                        const std::vector<std::uint64_t>& allowed) const {
    return FilteredSearch(query, k, Subset(allowed));
}

std::vector<DenseIndex::Hit> DenseIndex::ExactSearch(const std::vector<float>& query, std::size_t k,
                                                     const std::vector<std::uint64_t>& allowed) const {
    return ExactSearch(query, k, Subset(allowed));
}

std::vector<DenseIndex::Hit> DenseIndex::PredicateSearch(const std::vector<float>& query, std::size_t k,
                                                         const std::vector<std::uint64_t>& allowed) const {
    return PredicateSearch(query, k, Subset(allowed));
}

std::vector<DenseIndex::Hit> DenseIndex::FilteredSearch(const std::vector<float>& query, std::size_t k,
                                                        const DenseSubset& subset) const {
    // Measured at 100,000 x 384 (bench/cpp/filtered_search_bench, 60 queries, k 10,
    // unfiltered search 0.22 ms): the scan costs about 0.12 ms per 1,000 keys (1.13
    // ms at 10,000, 1.38 at 12,000, 1.88 at 16,000); the graph search, which must
    // visit about k / share nodes to collect k allowed ones, 3.15 ms at 10%, 2.13 at
    // 12% and 1.34 at 16%. The two cross at about one key in seven.
    return Scans(subset.size()) ? ScanSearch(query, k, subset) : PredicateSearch(query, k, subset);
}

// Ranks the whole subset by its byte copy, then measures only the best `rechecked` entries with
// the real kernel. The distances returned are therefore exact, but a key that the copy ranks too
// low is not considered again.
std::vector<DenseIndex::Hit> DenseIndex::ScanSearch(const std::vector<float>& query, std::size_t k,
                                                    const DenseSubset& given) const {
    CheckQuery(query, "DenseIndex::Search");
    DenseSubset retaken;
    const DenseSubset& subset = Current(given, retaken);
    const std::size_t rechecked = kScanRecheckFactor * k + kScanRecheckExtra;
    // With no more than `rechecked` entries the second pass would measure them all anyway, so the
    // exact scan does the work alone. Past this test `rechecked` is a valid position inside
    // `order`.
    if (k == 0 || subset.rows_.empty() || subset.size() <= rechecked) {
        return ExactSearch(query, k, subset);
    }
    std::vector<float> approximate;
    if (!subset.rows_.Distances(query.data(), approximate)) {
        return ExactSearch(query, k, subset);
    }
    std::vector<std::uint32_t> order(approximate.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = static_cast<std::uint32_t>(i);
    }
    // Only a partition is needed: the `rechecked` smallest approximate distances move to the front
    // in no particular order, since the exact distances sort them later.
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(rechecked), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return approximate[a] < approximate[b]; });
    std::vector<Hit> hits;
    hits.reserve(rechecked);
    for (std::size_t i = 0; i < rechecked; ++i) {
        const std::uint32_t at = order[i];
        hits.emplace_back(subset.keys_[at], kernel_(subset.vectors_[at], query.data(), dimensions_));
    }
    const std::size_t count = std::min(k, hits.size());
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(count), hits.end(), Nearer);
    hits.resize(count);
    return hits;
}

// Compares the query with every vector of the subset, holding the best `k` in a heap, so the cost
// grows with the subset and hardly with `k`. An empty subset gives no hits.
std::vector<DenseIndex::Hit> DenseIndex::ExactSearch(const std::vector<float>& query, std::size_t k,
                                                     const DenseSubset& given) const {
    CheckQuery(query, "DenseIndex::Search");
    std::vector<Hit> hits;
    if (k == 0) {
        return hits;
    }
    DenseSubset retaken;
    const DenseSubset& subset = Current(given, retaken);
    // The k nearest so far, the farthest on top. The kernel is the index's own
    // metric (stored vector first), so distances equal those of the graph search.
    hits.reserve(k + 1);
    // The vectors lie apart in memory, where the hardware does not guess the next
    // one; asking for the one after next while this one is compared keeps the scan
    // near the memory's streaming speed.
    constexpr std::size_t kAhead = 2;
    // The stride at which a vector is prefetched: 384 floats take 1536 bytes, hence 24 requests.
    constexpr std::size_t kLine = 64;
    const std::size_t vector_bytes = dimensions_ * sizeof(float);
    for (std::size_t i = 0; i < subset.keys_.size(); ++i) {
        if (i + kAhead < subset.vectors_.size()) {
            const char* next = reinterpret_cast<const char*>(subset.vectors_[i + kAhead]);
            for (std::size_t offset = 0; offset < vector_bytes; offset += kLine) {
                __builtin_prefetch(next + offset);
            }
        }
        const Hit hit(subset.keys_[i], kernel_(subset.vectors_[i], query.data(), dimensions_));
        if (hits.size() < k) {
            hits.push_back(hit);
            std::push_heap(hits.begin(), hits.end(), Nearer);
        } else if (Nearer(hit, hits.front())) {
            // `pop_heap` moves the farthest hit to the back, where the new one overwrites it. With
            // k = 2 and distances 0.1 and 0.5 held, a hit at 0.3 replaces the 0.5.
            std::pop_heap(hits.begin(), hits.end(), Nearer);
            hits.back() = hit;
            std::push_heap(hits.begin(), hits.end(), Nearer);
        }
    }
    // Sorting the heap with the comparator that built it leaves the nearest hit first.
    std::sort_heap(hits.begin(), hits.end(), Nearer);
    return hits;
}

// Searches the graph and lets only members of the subset into the result. It suits large subsets;
// the smaller the share of allowed keys, the wider the search has to be.
std::vector<DenseIndex::Hit> DenseIndex::PredicateSearch(const std::vector<float>& query, std::size_t k,
                                                         const DenseSubset& given) const {
    CheckQuery(query, "DenseIndex::Search");
    std::vector<Hit> hits;
    DenseSubset retaken;
    const DenseSubset& subset = Current(given, retaken);
    // No more hits can exist than the subset or the index has keys. Returning on zero also
    // guarantees that `share` is above zero before it is used as a divisor.
    const std::size_t reachable = std::min(k, std::min(subset.size(), index_.size()));
    if (reachable == 0) {
        return hits;
    }
    // The graph search keeps `wanted` allowed candidates; widening it by the share of
    // keys the filter excludes lets as many candidates be examined as an unfiltered
    // search would, and more.
    const double share =
        static_cast<double>(subset.size()) / static_cast<double>(std::max<std::size_t>(index_.size(), 1));
    // For example, 250 allowed keys out of 1,000 give a share of 0.25, so 10 reachable hits widen
    // the search to 40.
    const std::size_t widened =
        static_cast<std::size_t>(std::ceil(static_cast<double>(reachable) / std::min(1.0, share)));
    const std::size_t wanted = std::min(index_.size(), std::max(reachable, widened));
    const AllowedKeys& keys = subset.membership_;
    if (SearchesUnitTable()) {
        std::vector<float> unit;
        // When no unit query can be made, control falls through to the library's own search below.
        if (table_.UnitQuery(query.data(), unit)) {
            hits = TableSearch(query, unit, wanted, index_.expansion_search(), &keys);
            hits.resize(std::min(reachable, hits.size()));
            return hits;
        }
    }
    // The lease supplies the thread number the library searches under, which concurrent searches
    // must not share. It is declared before `found`, so it is released only after the results have
    // been read.
    const auto slot = search_slots_.AcquireLease();
    auto found = index_.filtered_search(
        query.data(), wanted, [&keys](unsigned long key) noexcept { return keys(key); }, slot.get());
    if (!found) {
        throw std::runtime_error("DenseIndex::Search: usearch query failed: " + TakeUsearchErrorText(found.error));
    }
    // The search was asked for `wanted` results, often more than `k`, so the surplus is cut off
    // here.
    const std::size_t count = std::min(reachable, found.size());
    hits.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto match = found[i];
        hits.emplace_back(static_cast<std::uint64_t>(match.member.key), static_cast<float>(match.distance));
    }
    return hits;
}

// With 5 nodes in the graph and 3 live keys this gives 2. `Compact` relies on zero meaning that
// there is nothing to do.
std::size_t DenseIndex::DeletedSlots() const {
    // The library's end iterator stands at its node count, deleted nodes included.
    return static_cast<std::size_t>(get_slot(index_.cend())) - index_.size();  // found by ADL
}

// `rows` receives pointers into the index's own storage, valid only while the index stays
// unchanged, whereas `head_and_graph` is a copy.
DenseIndex::StreamedIndex DenseIndex::Stream(bool with_graph, const char* context) const {
    // The library streams the matrix prefix (rows, bytes per row), then each vector
    // from its own storage in one call per slot, then the header and the graph.
    // Without the graph the stream is cut once the last vector has passed.
    std::uint32_t prefix[2] = {0, 0};
    std::size_t calls = 0;
    bool malformed = false;
    StreamedIndex streamed;
    auto saved = index_.save_to_stream([&](const void* data, std::size_t length) {
        const auto* bytes = static_cast<const char*>(data);
        if (calls++ == 0) {
            malformed = length != sizeof prefix;
            if (!malformed) {
                std::memcpy(prefix, data, sizeof prefix);
                streamed.rows.reserve(prefix[0]);
            }
        } else if (streamed.rows.size() < prefix[0]) {
            malformed = length != prefix[1];
            streamed.rows.push_back(bytes);
        } else {
            streamed.head_and_graph.insert(streamed.head_and_graph.end(), bytes, bytes + length);
        }
        // Returning false makes the library stop, either on a layout error or, without the graph,
        // as soon as the last row has been recorded.
        return !malformed && (with_graph || streamed.rows.size() < prefix[0]);
    });
    std::string reason = malformed ? "unexpected stream layout" : "";
    if (!saved) {
        const std::string error = TakeUsearchErrorText(saved.error);  // or the cut above
        if (with_graph && reason.empty()) {
            reason = error;
        }
    }
    // Without the graph a failed save is expected, so the error alone cannot tell the planned cut
    // from an early one. The row count does.
    if (reason.empty() && (calls == 0 || streamed.rows.size() != prefix[0])) {
        reason = "the stream ended before its vectors";
    }
    if (!reason.empty()) {
        throw std::runtime_error(std::string(context) + ": usearch serialisation failed: " + reason);
    }
    streamed.row_bytes = prefix[1];
    return streamed;
}

// Produces the serialised form of the index without its deleted slots and leaves the index itself
// untouched. `parts.rows` still points into the index, so the parts must be used before it
// changes.
DenseIndex::CompactedParts DenseIndex::Compacted(const char* context) const {
    const StreamedIndex streamed = Stream(true, context);
    const auto& rows = streamed.rows;
    const auto& head_and_graph = streamed.head_and_graph;
    std::uint64_t nodes = 0;
    constexpr std::size_t kNodesAt = sizeof(unum::usearch::index_dense_head_buffer_t);
    if (head_and_graph.size() >= kNodesAt + sizeof nodes) {
        std::memcpy(&nodes, head_and_graph.data() + kNodesAt, sizeof nodes);
    }
    // `nodes` stays 0 when the stream is too short to hold the count, so a truncated graph is
    // caught here too if there are rows.
    if (nodes != rows.size()) {
        throw std::runtime_error(std::string(context) + ": usearch serialisation failed: graph size differs from "
                                 "the number of vectors");
    }
    const auto& metric = index_.metric();
    // `a` and `b` are slot numbers from before the compaction, which is why they can index `rows`
    // directly.
    CompactedGraph graph = CompactSerializedGraph(
        head_and_graph, unum::usearch::default_free_value<unsigned long>(), [&](std::size_t a, std::size_t b) {
            return static_cast<float>(
                metric(reinterpret_cast<const byte_t*>(rows[a]), reinterpret_cast<const byte_t*>(rows[b])));
        });
    CompactedParts parts;
    const std::uint32_t live_prefix[2] = {static_cast<std::uint32_t>(graph.live_slots.size()), streamed.row_bytes};
    parts.prefix.assign(reinterpret_cast<const char*>(live_prefix),
                        reinterpret_cast<const char*>(live_prefix) + sizeof live_prefix);
    parts.row_bytes = streamed.row_bytes;
    parts.rows.reserve(graph.live_slots.size());
    // Picks the surviving rows by their old slots: live slots {0, 2} keep rows 0 and 2, which
    // become rows 0 and 1.
    for (const std::size_t slot : graph.live_slots) {
        parts.rows.push_back(rows[slot]);
    }
    parts.head_and_graph = std::move(graph.head_and_graph);
    return parts;
}

// Rebuilds the index from its own compacted serialisation. `LoadSerialized` raises `generation_`,
// so subsets taken earlier are looked up again at their next search.
void DenseIndex::Compact() {
    if (DeletedSlots() == 0) {
        return;
    }
    if (index_.size() == 0) {
        Clear();
        return;
    }
    const CompactedParts parts = Compacted("DenseIndex::Compact");
    // Everything is gathered into one separate buffer first, because the rows still lie in the
    // index that the load is about to replace. The order is the stream's: prefix, rows, then head
    // and graph.
    std::vector<char> compacted(parts.prefix);
    compacted.reserve(parts.prefix.size() + parts.rows.size() * parts.row_bytes + parts.head_and_graph.size());
    for (const char* row : parts.rows) {
        compacted.insert(compacted.end(), row, row + parts.row_bytes);
    }
    compacted.insert(compacted.end(), parts.head_and_graph.begin(), parts.head_and_graph.end());
    // A failure here leaves the index unusable; the caller rebuilds it from the table.
    LoadSerialized(compacted, "DenseIndex::Compact");
}

}  // namespace retrieval_engine::detail
