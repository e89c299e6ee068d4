#pragma once

#include <usearch/index_dense.hpp>

namespace retrieval_engine::detail {

// The graph library's dense index keeps its graph and its table of vector addresses
// to itself, and its own search measures every candidate through the full-precision
// cosine metric. The engine's graph search passes its own metric and prefetching to
// the graph (see DenseIndex::Search), so it reaches both members here. The standard
// leaves access unchecked in the arguments of an explicit instantiation, which is how
// the member pointers below are taken; the exact member types are spelled out, so a
// library version that changes either member fails to compile here.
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

struct GraphTag {
    using Member = UsearchGraph* unum::usearch::index_dense_gt<unsigned long, unsigned int>::*;
    friend Member MemberOf(GraphTag);
};
struct VectorTableTag {
    using Member = UsearchVectorTable unum::usearch::index_dense_gt<unsigned long, unsigned int>::*;
    friend Member MemberOf(VectorTableTag);
};

template struct Reach<GraphTag, &unum::usearch::index_dense_gt<unsigned long, unsigned int>::typed_>;
template struct Reach<VectorTableTag, &unum::usearch::index_dense_gt<unsigned long, unsigned int>::vectors_lookup_>;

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

}  // namespace retrieval_engine::detail
