#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "index/hnsw_graph.hpp"
#include "index/key_map.hpp"

namespace retrieval_engine::detail {

/// Distance between the nodes in two slots, by the graph's metric.
using SlotDistance = std::function<float(std::uint32_t a, std::uint32_t b)>;

/// The live slots that no base-level walk from the entry node reaches, so that no
/// search finds them, ascending. The walk passes through deleted slots, as searches
/// do. Insertions running side by side leave a few: a new node's links back can be
/// pruned from its neighbours' lists by an insertion beside it.
std::vector<std::uint32_t> UnreachableSlots(const HnswGraph& graph, const KeyMap& keys);

/// The graph without its deleted slots, in the graph part of the sidecar format
/// (SidecarImage): the live slots keep their order and are renumbered 0, 1, 2, ...
struct CompactedGraph {
    /// The old slot of each new one, ascending.
    std::vector<std::uint32_t> live_slots;
    /// From the graph header to the last node.
    std::vector<char> bytes;
};

/// Compacts `graph` (at least one slot must be live). A neighbour list loses its
/// links to deleted nodes and refills the room they leave from those nodes' first
/// live neighbours on the same level, nearest (by `distance`) first, so that the
/// graph stays connected around what was removed. When the entry node was deleted, the
/// first live node of the highest level left takes its place.
CompactedGraph CompactGraph(const HnswGraph& graph, const KeyMap& keys, const SlotDistance& distance);

}  // namespace retrieval_engine::detail
