#pragma once

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include <usearch/index_dense.hpp>

namespace retrieval_engine::detail {

// The graph library's dense index keeps its graph, its table of vector addresses, its
// vector storage and its key table to itself, and its own search and insertion
// measure every candidate through the full-precision cosine metric. The engine's
// graph search and insertion pass their own metric and prefetching to the graph (see
// DenseIndex::TableSearch and DenseIndex::InsertByTable), so they reach those members
// here. The standard leaves access unchecked in the arguments of an explicit
// instantiation, which is how the member pointers below are taken. The member types
// are spelled out where they can be (the key table's element type is private), so a
// library version that changes them fails to compile here.
static_assert(USEARCH_VERSION_MAJOR == 2 && USEARCH_VERSION_MINOR == 26,
              "the dense index's members reached below belong to usearch 2.26");

/// The HNSW graph inside the library's dense index (usearch 2.26's `index_t`).
using UsearchGraph = unum::usearch::index_gt<float, unsigned long, unsigned int, unum::usearch::aligned_allocator_gt<>,
                                             unum::usearch::memory_mapping_allocator_gt<64>>;
/// The dense index's table of vector addresses, one per graph slot.
using UsearchVectorTable =
    unum::usearch::buffer_gt<unum::usearch::byte_t*, unum::usearch::aligned_allocator_gt<unum::usearch::byte_t*, 64>>;

namespace usearch_internals {

template <typename Tag, typename Tag::Member member>
struct Reach {
    friend typename Tag::Member MemberOf(Tag) { return member; }
};

/// As Reach, for a member whose type names a private type of the library.
template <typename Tag, auto member>
struct ReachDeduced {
    friend auto MemberOf(Tag) { return member; }
};

struct GraphTag {
    using Member = UsearchGraph* unum::usearch::index_dense_gt<unsigned long, unsigned int>::*;
    friend Member MemberOf(GraphTag);
};
struct VectorTableTag {
    using Member = UsearchVectorTable unum::usearch::index_dense_gt<unsigned long, unsigned int>::*;
    friend Member MemberOf(VectorTableTag);
};

struct VectorTapeTag {
    using Member = unum::usearch::memory_mapping_allocator_gt<8> unum::usearch::index_dense_gt<unsigned long,
                                                                                              unsigned int>::*;
    friend Member MemberOf(VectorTapeTag);
};
struct KeyTableMutexTag {
    using Member = std::shared_mutex unum::usearch::index_dense_gt<unsigned long, unsigned int>::*;
    friend Member MemberOf(KeyTableMutexTag);
};
struct KeyTableTag {
    friend auto MemberOf(KeyTableTag);
};

template struct Reach<GraphTag, &unum::usearch::index_dense_gt<unsigned long, unsigned int>::typed_>;
template struct Reach<VectorTableTag, &unum::usearch::index_dense_gt<unsigned long, unsigned int>::vectors_lookup_>;
template struct Reach<VectorTapeTag,
                      &unum::usearch::index_dense_gt<unsigned long, unsigned int>::vectors_tape_allocator_>;
template struct Reach<KeyTableMutexTag, &unum::usearch::index_dense_gt<unsigned long, unsigned int>::slot_lookup_mutex_>;
template struct ReachDeduced<KeyTableTag, &unum::usearch::index_dense_gt<unsigned long, unsigned int>::slot_lookup_>;

// The graph's nodes, top level and entry node, for the engine's own walk (GraphWalk).
struct GraphNodesTag {
    friend auto MemberOf(GraphNodesTag);
};
struct GraphTopLevelTag {
    friend auto MemberOf(GraphTopLevelTag);
};
struct GraphEntrySlotTag {
    friend auto MemberOf(GraphEntrySlotTag);
};

template struct ReachDeduced<GraphNodesTag, &UsearchGraph::nodes_>;
template struct ReachDeduced<GraphTopLevelTag, &UsearchGraph::max_level_>;
template struct ReachDeduced<GraphEntrySlotTag, &UsearchGraph::entry_slot_>;

}  // namespace usearch_internals

/// The graph of `index`; null only for an index the library failed to make.
inline const UsearchGraph* GraphOf(const unum::usearch::index_dense_gt<unsigned long, unsigned int>& index) noexcept {
    return index.*MemberOf(usearch_internals::GraphTag{});
}

/// The address of the vector in graph slot `slot` of `index` (slot below the node count).
inline const float* VectorAt(const unum::usearch::index_dense_gt<unsigned long, unsigned int>& index,
                             std::size_t slot) noexcept {
    return reinterpret_cast<const float*>((index.*MemberOf(usearch_internals::VectorTableTag{}))[slot]);
}

/// Inserts `key` into `index` as the dense index's own insertion does when no deleted
/// slot waits for reuse (DenseIndex::DeletedSlots() is 0): a copy of `vector` in the
/// index's vector storage, the key in its key table, and a new graph node. The node is
/// linked by `metric`, which compares `value` (what stands for the new vector) with a
/// member, and two members, and the graph prefetches through `prefetch`. `on_slot`
/// runs with the new slot before the node is linked, as the library's own bookkeeping
/// does, so that the node is complete before any search or insertion can reach it.
///
/// The caller holds insertion context `thread` alone, guarantees that no removal runs
/// meanwhile, and passes a vector of the index's own type (f32, bytes_per_vector()).
template <typename Value, typename Metric, typename Prefetch, typename OnSlot>
UsearchGraph::add_result_t AddThroughGraph(unum::usearch::index_dense_gt<unsigned long, unsigned int>& index,
                                           unsigned long key, const float* vector, const Value& value,
                                           std::size_t thread, Metric&& metric, Prefetch&& prefetch,
                                           OnSlot&& on_slot) {
    UsearchGraph::add_result_t result;
    UsearchGraph* graph = index.*MemberOf(usearch_internals::GraphTag{});
    if (graph == nullptr) {
        return result.failed("The index has no graph");
    }
    if (index.contains(key)) {
        return result.failed("Duplicate keys not allowed in high-level wrappers");
    }
    const std::size_t bytes = index.bytes_per_vector();
    unum::usearch::byte_t* copy = (index.*MemberOf(usearch_internals::VectorTapeTag{})).allocate(bytes);
    if (copy == nullptr) {
        return result.failed("Out of memory!");
    }
    std::memcpy(copy, vector, bytes);
    auto& keys = index.*MemberOf(usearch_internals::KeyTableTag{});
    std::shared_mutex& keys_mutex = index.*MemberOf(usearch_internals::KeyTableMutexTag{});
    UsearchVectorTable& vectors = index.*MemberOf(usearch_internals::VectorTableTag{});
    using KeyAndSlot = typename std::remove_reference_t<decltype(keys)>::element_t;
    const auto on_success = [&](UsearchGraph::member_ref_t member) {
        {
            std::unique_lock<std::shared_mutex> lock(keys_mutex);
            keys.try_emplace(KeyAndSlot{key, static_cast<unsigned int>(member.slot)});
        }
        vectors[member.slot] = copy;
        on_slot(static_cast<std::size_t>(member.slot));
    };
    unum::usearch::index_update_config_t config;
    config.thread = thread;
    config.expansion = index.expansion_add();
    return graph->add(key, value, std::forward<Metric>(metric), config, on_success, std::forward<Prefetch>(prefetch));
}

}  // namespace retrieval_engine::detail
