#include "index/dense_index.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <type_traits>

#include "index/finite_vector.hpp"
#include "index/graph_walk.hpp"
#include "index/parallel_loop.hpp"
#include "index/usearch_internals.hpp"
#include "index/usearch_error.hpp"
#include "store/hardware_threads.hpp"

namespace retrieval_engine::detail {
namespace {

using unum::usearch::index_dense_config_t;
using unum::usearch::index_limits_t;
using unum::usearch::metric_kind_t;
using unum::usearch::metric_punned_t;
using unum::usearch::scalar_kind_t;

/// The graph's metric over `table`: a unit query (from UnitVectorTable::UnitQuery)
/// against a member's row, or two members' rows against each other.
auto TableMetric(const UnitVectorTable& table) noexcept {
    return [&table](const auto& first, const auto& second) noexcept {
        if constexpr (std::is_same_v<std::decay_t<decltype(first)>, const float*>) {
            return table.Distance(first, get_slot(second));  // found by ADL
        } else {
            return table.Distance(get_slot(first), get_slot(second));  // found by ADL
        }
    };
}

/// The graph's prefetch over `table`: the rows of a candidate's unvisited neighbours
/// are requested before the first of them is measured, so that their loads overlap.
auto TablePrefetch(const UnitVectorTable& table) noexcept {
    return [&table](auto begin, auto end) noexcept {
        for (; begin != end; ++begin) {
            table.Prefetch(get_slot(begin));  // found by ADL
        }
    };
}

/// Throws std::runtime_error, naming `context`, when the library refused an insertion.
/// Taking the error's text releases it, so `added` is taken as it comes.
template <typename AddResult>
void ThrowIfRefused(AddResult&& added, const char* context) {
    if (!added) {
        throw std::runtime_error(std::string(context) +
                                 ": usearch insertion failed: " + TakeUsearchErrorText(added.error));
    }
}

std::vector<unsigned long> SlotIds(std::size_t count) {
    std::vector<unsigned long> ids(count);
    std::iota(ids.begin(), ids.end(), 0ul);
    return ids;
}


}  // namespace

void ProvisionSearchThreads(UsearchIndex& index, std::size_t threads, const std::string& context) {
    const std::size_t members = std::max<std::size_t>(index.capacity(), 1);
    index_limits_t limits(members);
    limits.threads_add = threads;
    limits.threads_search = threads;
    if (!index.try_reserve(limits)) {
        throw std::runtime_error(context + ": failed to provision usearch search threads");
    }
}

DenseIndex::DenseIndex(std::size_t dimensions, CosineKernel kernel)
    : table_enabled_(kernel.isa() != CosineKernelIsa::kScalar && UnitVectorTable::Supported()),
      table_(dimensions),
      dimensions_(dimensions),
      kernel_(kernel),
      search_slot_count_(HardwareThreadCount()),
      index_(MakeIndex(dimensions, kernel)),
      search_slots_(SlotIds(search_slot_count_)),
      visited_(search_slot_count_) {
    ProvisionSearchThreads(index_, search_slot_count_, "DenseIndex");
}

metric_punned_t DenseIndex::MakeMetric(std::size_t dimensions, const CosineKernel& kernel) {
    return metric_punned_t::stateless(dimensions, reinterpret_cast<std::uintptr_t>(kernel.function()),
                                      unum::usearch::metric_punned_signature_t::array_array_size_k,
                                      metric_kind_t::cos_k, scalar_kind_t::f32_k);
}

UsearchIndex DenseIndex::MakeIndex(std::size_t dimensions, const CosineKernel& kernel) {
    const metric_punned_t metric = MakeMetric(dimensions, kernel);
    index_dense_config_t config(unum::usearch::index_config_t(16, 32));
    config.expansion_add = 128;
    config.expansion_search = 64;
    config.multi = false;
    config.exclude_vectors = false;
    config.enable_key_lookups = true;
    auto made = UsearchIndex::make(metric, config, unum::usearch::default_free_value<unsigned long>(),
                                   index_limits_t(unum::usearch::unreserved));
    if (!made) {
        throw std::runtime_error("DenseIndex::MakeIndex: failed to create usearch index: " +
                                 TakeUsearchErrorText(made.error));
    }
    return std::move(made.index);
}

void DenseIndex::EnsureIndexCapacity(const char* context) {
    const std::size_t capacity = index_.capacity();
    if (index_.size() < capacity) {
        return;
    }
    const std::size_t grown = capacity == 0 ? 64 : capacity * 2;
    index_limits_t limits(grown);
    limits.threads_add = search_slot_count_;
    limits.threads_search = search_slot_count_;
    if (!index_.try_reserve(limits)) {
        throw std::runtime_error(std::string(context) + ": failed to reserve usearch index capacity");
    }
}

void DenseIndex::Add(std::uint64_t key, const std::vector<float>& embedding) {
    if (embedding.size() != dimensions_) {
        throw std::invalid_argument("DenseIndex::Add: embedding size does not match index dimensionality");
    }
    EnsureIndexCapacity("DenseIndex::Add");
    // The insertion fills the next new slot or reuses a deleted one, so a row for
    // every slot up to the node count is room enough; it is made before anything
    // changes, so that running out of memory here leaves the index as it was.
    const bool table_in_step = SearchesUnitTable();
    if (table_in_step) {
        table_.Reserve(static_cast<std::size_t>(get_slot(index_.cend())) + 1);  // found by ADL
    }
    const bool by_table = InsertsByTable();
    ++generation_;
    if (by_table) {
        std::vector<float> unit;
        table_.UnitQuery(embedding.data(), unit);
        const auto slot = search_slots_.AcquireLease();
        InsertByTable(key, embedding.data(), unit, slot.get(), "DenseIndex::Add");
    } else {
        auto added = index_.add(key, embedding.data());
        ThrowIfRefused(added, "DenseIndex::Add");
        if (table_in_step) {
            table_.Set(added.slot, embedding.data());
        }
    }
    if (table_in_step) {
        table_generation_ = generation_;
    }
}

void DenseIndex::RebuildTable() {
    table_.Clear();
    if (!table_enabled_) {
        return;
    }
    // Deleted slots keep their vectors (the graph still passes through them), so
    // every slot below the node count gets a row.
    const std::size_t slots = static_cast<std::size_t>(get_slot(index_.cend()));  // found by ADL
    if (slots > 0) {
        table_.Reserve(slots);
        for (std::size_t slot = 0; slot < slots; ++slot) {
            table_.Set(slot, VectorAt(index_, slot));
        }
    }
    table_generation_ = generation_;
}

bool DenseIndex::InsertsByTable() const noexcept {
    return SearchesUnitTable() && DeletedSlots() == 0 && index_.scalar_kind() == scalar_kind_t::f32_k &&
           index_.bytes_per_vector() == dimensions_ * sizeof(float);
}

void DenseIndex::InsertByTable(std::uint64_t key, const float* embedding, const std::vector<float>& unit,
                               std::size_t thread, const char* context) {
    // The new vector is measured by its unit form against the members' rows, and two
    // members row against row: the same 16-bit distances the searches walk the graph by.
    // The row is written before the node is linked: from then on other insertions
    // measure against it.
    const auto write_row = [this, embedding](std::size_t slot) noexcept { table_.Set(slot, embedding); };
    ThrowIfRefused(AddThroughGraph(index_, static_cast<unsigned long>(key), embedding, unit.data(), thread,
                                   TableMetric(table_), TablePrefetch(table_), write_row),
                   context);
}

void DenseIndex::AddBatch(const std::vector<Entry>& entries, std::size_t threads, bool relink) {
    for (const Entry& entry : entries) {
        if (entry.embedding->size() != dimensions_) {
            throw std::invalid_argument("DenseIndex::AddBatch: embedding size does not match index dimensionality");
        }
    }
    if (threads <= 1 || entries.size() <= 1) {
        for (const Entry& entry : entries) {
            Add(entry.key, *entry.embedding);
        }
        return;
    }
    // Growing the index is not safe during insertion, so the room for the whole batch
    // and one insertion context per thread are reserved first.
    const std::size_t needed = index_.size() + entries.size();
    std::size_t capacity = index_.capacity();
    while (capacity < needed) {
        capacity = capacity == 0 ? 64 : capacity * 2;
    }
    const ParallelLoop loop(threads);
    index_limits_t limits(capacity);
    limits.threads_add = std::max(search_slot_count_, loop.threads());
    limits.threads_search = search_slot_count_;
    if (!index_.try_reserve(limits)) {
        throw std::runtime_error("DenseIndex::AddBatch: failed to reserve usearch index capacity");
    }
    // Insertions fill new slots or reuse deleted ones, all below the node count plus
    // the batch, so the table is grown once here and each thread writes its own rows.
    const bool table_in_step = SearchesUnitTable();
    if (table_in_step) {
        table_.Reserve(static_cast<std::size_t>(get_slot(index_.cend())) + entries.size());  // found by ADL
    }
    const bool by_table = InsertsByTable();
    ++generation_;
    // Each worker keeps its own unit form of the vector it inserts.
    std::vector<std::vector<float>> units(by_table ? loop.threads() : 0);
    loop.Run(entries.size(), [&](std::size_t worker, std::size_t item) {
        const float* embedding = entries[item].embedding->data();
        if (by_table) {
            table_.UnitQuery(embedding, units[worker]);
            InsertByTable(entries[item].key, embedding, units[worker], worker, "DenseIndex::AddBatch");
            return;
        }
        auto added = index_.add(entries[item].key, embedding, worker);
        ThrowIfRefused(added, "DenseIndex::AddBatch");
        if (table_in_step) {
            table_.Set(added.slot, embedding);
        }
    });
    if (table_in_step) {
        table_generation_ = generation_;
    }
    if (relink) {
        RelinkUnreachable();
    }
}

std::size_t DenseIndex::EntrySlot() const {
    // The library keeps its entry node to itself but writes it into the graph header,
    // which follows the 64-byte dense header when the vectors are left out: the fifth
    // u64 of that header. The stream is cut once those bytes have passed.
    constexpr std::size_t kEntryAt = 64 + 4 * sizeof(std::uint64_t);
    std::uint64_t entry = 0;
    std::size_t offset = 0;
    bool captured = false;
    unum::usearch::index_dense_serialization_config_t config;
    config.exclude_vectors = true;
    auto streamed = index_.save_to_stream(
        [&](const void* buffer, std::size_t length) {
            const auto* bytes = static_cast<const char*>(buffer);
            for (std::size_t i = 0; i < length; ++i, ++offset) {
                if (offset >= kEntryAt && offset < kEntryAt + sizeof entry) {
                    reinterpret_cast<char*>(&entry)[offset - kEntryAt] = bytes[i];
                }
            }
            captured = offset >= kEntryAt + sizeof entry;
            return !captured;
        },
        config);
    if (!streamed) {
        TakeUsearchErrorText(streamed.error);  // the cut above, or a real failure
    }
    if (!captured) {
        throw std::runtime_error("DenseIndex: failed to read the graph's entry node");
    }
    return static_cast<std::size_t>(entry);
}

std::vector<std::uint64_t> DenseIndex::UnreachableKeys() const {
    std::vector<std::uint64_t> unreachable;
    if (index_.size() <= 1) {
        return unreachable;
    }
    // Searches start at the entry node; a node no base-level walk from it reaches is
    // found by none of them.
    const auto free_key = unum::usearch::default_free_value<unsigned long>();
    std::vector<unsigned long> key_of_slot(index_.capacity(), free_key);
    for (auto it = index_.cbegin(); it != index_.cend(); ++it) {
        const std::size_t slot = unum::usearch::get_slot(*it);
        if (slot < key_of_slot.size()) {
            key_of_slot[slot] = unum::usearch::get_key(*it);
        }
    }
    const std::size_t entry = EntrySlot();
    if (entry >= key_of_slot.size() || key_of_slot[entry] == free_key) {
        return unreachable;
    }
    std::vector<char> reached(key_of_slot.size(), 0);
    std::vector<std::size_t> frontier{entry};
    reached[entry] = 1;
    while (!frontier.empty()) {
        const std::size_t slot = frontier.back();
        frontier.pop_back();
        for (const auto neighbour : index_.neighbors(key_of_slot[slot], 0)) {
            const std::size_t next = unum::usearch::get_slot(neighbour);
            if (next < reached.size() && !reached[next] && key_of_slot[next] != free_key) {
                reached[next] = 1;
                frontier.push_back(next);
            }
        }
    }
    for (std::size_t slot = 0; slot < key_of_slot.size(); ++slot) {
        if (key_of_slot[slot] != free_key && !reached[slot]) {
            unreachable.push_back(key_of_slot[slot]);
        }
    }
    return unreachable;
}

void DenseIndex::RelinkUnreachable() {
    // A relinked node is almost always linked back by its new neighbours; two rounds
    // settle the rare one whose links were pruned again.
    std::vector<float> vector(dimensions_);
    for (int round = 0; round < 2; ++round) {
        const std::vector<std::uint64_t> keys = UnreachableKeys();
        if (keys.empty()) {
            return;
        }
        for (const std::uint64_t key : keys) {
            if (index_.get(key, vector.data()) == 0) {
                continue;
            }
            Remove(key);
            Add(key, vector);
        }
    }
}

std::vector<DenseIndex::Hit> DenseIndex::TableSearch(const std::vector<float>& query, const std::vector<float>& unit,
                                                     std::size_t wanted, std::size_t expansion,
                                                     const AllowedKeys* allowed) const {
    const UsearchGraph* graph = GraphOf(index_);
    if (graph == nullptr) {
        throw std::runtime_error("DenseIndex::Search: the usearch index has no graph");
    }
    // The graph keeps max(expansion, candidates) candidates either way; asking for as
    // many as it keeps returns all of them, to be measured again below.
    const std::size_t candidates = std::max(wanted, expansion);
    const auto slot = search_slots_.AcquireLease();
    const GraphWalk walk(*graph);
    // Nearest first, by their 16-bit distances.
    std::vector<GraphWalk::Candidate> found;
    if (allowed == nullptr && DeletedSlots() == 0) {
        // Every node is admitted: the engine's own walk, which checks no node.
        walk.Search(
            candidates, [&](std::uint32_t member) { return table_.Distance(unit.data(), member); },
            [&](std::uint32_t member) { table_.Prefetch(member); }, visited_[slot.get()], found);
    } else {
        // The library's search, which checks each candidate's key: deleted slots and
        // keys the filter excludes are passed through but never kept.
        const auto free_key = unum::usearch::default_free_value<unsigned long>();
        const auto admits = [allowed, free_key](const UsearchGraph::member_cref_t& member) noexcept {
            const auto key = static_cast<unsigned long>(member.key);
            return key != free_key && (allowed == nullptr || (*allowed)(key));
        };
        unum::usearch::index_search_config_t config;
        config.expansion = expansion;
        config.thread = slot.get();
        auto searched = graph->search(unit.data(), candidates, TableMetric(table_), config, admits,
                                      TablePrefetch(table_));
        if (!searched) {
            throw std::runtime_error("DenseIndex::Search: usearch query failed: " +
                                     TakeUsearchErrorText(searched.error));
        }
        found.reserve(searched.size());
        for (std::size_t i = 0; i < searched.size(); ++i) {
            found.push_back({searched[i].distance, static_cast<std::uint32_t>(get_slot(searched[i].member))});
        }
    }
    // The candidates come nearest first by their 16-bit distances, each within
    // e = ErrorBound() of the kernel's. With D the wanted-th of those, the wanted
    // nearest candidates by the kernel all lie within D + e, and so have 16-bit
    // distances within D + 2e: only those are measured again (twice that margin, for
    // safety), which gives the same hits as measuring all of them.
    const std::size_t count = std::min(wanted, found.size());
    std::size_t measured = count;
    if (count > 0) {
        const float limit = found[count - 1].distance + 4.0f * table_.ErrorBound();
        while (measured < found.size() && found[measured].distance <= limit) {
            ++measured;
        }
    }
    std::vector<const float*> vectors(measured);
    for (std::size_t i = 0; i < measured; ++i) {
        vectors[i] = VectorAt(index_, found[i].slot);
        // Their loads overlap: each vector is requested before any is measured.
        const char* bytes = reinterpret_cast<const char*>(vectors[i]);
        for (std::size_t offset = 0; offset < dimensions_ * sizeof(float); offset += 64) {
            __builtin_prefetch(bytes + offset, 0, 3);
        }
    }
    std::vector<Hit> hits;
    hits.reserve(measured);
    for (std::size_t i = 0; i < measured; ++i) {
        hits.emplace_back(walk.KeyAt(found[i].slot), kernel_(query.data(), vectors[i], dimensions_));
    }
    const auto nearer = [](const Hit& a, const Hit& b) {
        return a.second < b.second || (a.second == b.second && a.first < b.first);
    };
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(count), hits.end(), nearer);
    hits.resize(count);
    return hits;
}

std::vector<DenseIndex::Hit> DenseIndex::Search(const std::vector<float>& query, std::size_t k) const {
    if (query.size() != dimensions_) {
        throw std::invalid_argument("DenseIndex::Search: query size does not match index dimensionality");
    }
    if (!AllFinite(query)) {
        throw std::invalid_argument("DenseIndex::Search: query holds a non-finite value (NaN or infinity)");
    }
    // The library sizes its buffers from the number wanted, and no search can
    // return more hits than the index holds.
    const std::size_t wanted = std::min(k, index_.size());
    std::vector<Hit> hits;
    if (wanted == 0) {
        return hits;
    }
    if (SearchesUnitTable()) {
        std::vector<float> unit;
        if (table_.UnitQuery(query.data(), unit)) {
            return TableSearch(query, unit, wanted, index_.expansion_search(), nullptr);
        }
    }
    const auto slot = search_slots_.AcquireLease();
    auto found = index_.search(query.data(), wanted, slot.get());
    if (!found) {
        throw std::runtime_error("DenseIndex::Search: usearch query failed: " + TakeUsearchErrorText(found.error));
    }
    const std::size_t count = std::min(wanted, found.size());
    hits.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto match = found[i];
        hits.emplace_back(static_cast<std::uint64_t>(match.member.key), static_cast<float>(match.distance));
    }
    return hits;
}

bool DenseIndex::Contains(std::uint64_t key) const {
    return index_.contains(key);
}

bool DenseIndex::Matches(std::uint64_t key, const std::vector<float>& embedding) const {
    if (embedding.size() != dimensions_) {
        return false;
    }
    std::vector<float> stored(dimensions_);
    if (index_.get(key, stored.data()) == 0) {
        return false;
    }
    return std::memcmp(stored.data(), embedding.data(), dimensions_ * sizeof(float)) == 0;
}

void DenseIndex::Remove(std::uint64_t key) {
    const bool table_in_step = SearchesUnitTable();
    ++generation_;
    auto removed = index_.remove(key);
    if (!removed) {
        throw std::runtime_error("DenseIndex::Remove: usearch removal failed: " + TakeUsearchErrorText(removed.error));
    }
    // A removal only marks the node deleted; its slot and row stay.
    if (table_in_step) {
        table_generation_ = generation_;
    }
}

std::vector<std::uint64_t> DenseIndex::Keys() const {
    std::vector<unsigned long> keys(index_.size());
    index_.export_keys(keys.data(), 0, keys.size());
    return std::vector<std::uint64_t>(keys.begin(), keys.end());
}

void DenseIndex::Clear() {
    // A fresh index rather than a reset: a load adopts the file's metric and
    // dimensionality, and the library's reset keeps them, so after a failed or
    // mismatched load a reset index would read embeddings with the wrong length.
    index_ = MakeIndex(dimensions_, kernel_);
    ++generation_;
    ProvisionSearchThreads(index_, search_slot_count_, "DenseIndex::Clear");
    RebuildTable();
}

std::size_t DenseIndex::Size() const {
    return index_.size();
}

std::size_t DenseIndex::Capacity() const {
    return index_.capacity();
}

}  // namespace retrieval_engine::detail
