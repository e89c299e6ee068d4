#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace retrieval_engine::detail {

/// Distance between two stored vectors, given their bytes.
using VectorDistance = std::function<float(const char* a, const char* b)>;

/// Distance between two nodes of a graph, given their slots.
using SlotDistance = std::function<float(std::size_t a, std::size_t b)>;

/// The graph part of a serialized dense index without its deleted nodes: the live
/// nodes' old slots, ascending (their vectors, in this order, make the matrix that
/// goes before the graph), and the dense header and graph rewritten for them.
struct CompactedGraph {
    std::vector<std::size_t> live_slots;
    std::vector<char> head_and_graph;
};

/// `CompactSerializedIndex` for the part of the stream after the vectors (what the
/// library writes when told to leave the vectors out): the dense header, then the
/// graph. `distance` compares nodes by their slots before the compaction.
CompactedGraph CompactSerializedGraph(const std::vector<char>& head_and_graph, std::uint64_t free_key,
                                      const SlotDistance& distance);

/// Rewrites a serialized dense index (the graph library's stream, vectors included)
/// without its deleted entries, the nodes whose key is `free_key`.
///
/// Live nodes keep their order and are renumbered; the counts in both headers
/// become the live count. A neighbour list loses its links to deleted nodes and
/// refills the room they leave with the live neighbours of those deleted nodes on
/// the same level, nearest (by `distance`) first, so that the graph stays connected
/// around what was removed. When the entry point was deleted, the first live node of
/// the highest level present becomes the entry point. `bytes` must hold at least one
/// live node and be a stream this index wrote (32-bit row counts, 64-bit keys, 32-bit
/// slots); anything else throws std::runtime_error.
std::vector<char> CompactSerializedIndex(const std::vector<char>& bytes, std::uint64_t free_key,
                                         const VectorDistance& distance);

}  // namespace retrieval_engine::detail
