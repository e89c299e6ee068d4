#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "index/usearch_internals.hpp"
#include "index/visited_slots.hpp"

namespace retrieval_engine::detail {

/// The search of the library's HNSW graph, as its own search does it when every node
/// is admitted (a greedy descent through the upper levels, then a beam of
/// `expansion` candidates on the base level), with the same candidates and results
/// for the same distances. It differs in how it waits for memory:
///  - reached slots are marked in an array (VisitedSlots), not a hash set, and each
///    neighbour is checked once, not once to prefetch and once to measure;
///  - while a node's neighbours are measured, the node of the next candidate in line
///    is already being loaded, so expanding it rarely waits for memory.
///
/// The graph's layout is read directly (see usearch_internals.hpp): a node's tape
/// holds its key, its level, then per level a count and that many neighbour slots.
/// The caller guarantees that nothing changes the graph during the walk.
class GraphWalk {
    /// The graph's table of nodes, one per slot (defined first: its type is deduced).
    const auto& Nodes() const noexcept { return graph_.*MemberOf(usearch_internals::GraphNodesTag{}); }

public:
    /// A base-level candidate: its distance and graph slot.
    struct Candidate {
        float distance;
        std::uint32_t slot;
    };

    explicit GraphWalk(const UsearchGraph& graph) noexcept
        : graph_(graph),
          base_bytes_(kCountBytes + graph.config().connectivity_base * kSlotBytes),
          level_bytes_(kCountBytes + graph.config().connectivity * kSlotBytes) {}

    /// The `expansion` nearest candidates found, nearest first (fewer when the graph
    /// holds fewer), into `nearest`. `distance(slot)` measures a slot against the
    /// query; `prefetch(slot)` starts loading what `distance` will read.
    template <typename Distance, typename Prefetch>
    void Search(std::size_t expansion, Distance&& distance, Prefetch&& prefetch, VisitedSlots& visited,
                std::vector<Candidate>& nearest) const {
        nearest.clear();
        if (graph_.size() == 0 || expansion == 0) {
            return;
        }
        std::uint32_t closest = static_cast<std::uint32_t>(graph_.*MemberOf(usearch_internals::GraphEntrySlotTag{}));
        float closest_distance = distance(closest);
        const int top_level = graph_.*MemberOf(usearch_internals::GraphTopLevelTag{});
        for (int level = top_level; level > 0; --level) {
            bool moved = true;
            while (moved) {
                moved = false;
                const unsigned char* neighbours = Neighbours(closest, level);
                const std::uint32_t count = CountAt(neighbours);
                for (std::uint32_t i = 0; i < count; ++i) {
                    prefetch(SlotAt(neighbours, i));
                }
                for (std::uint32_t i = 0; i < count; ++i) {
                    const std::uint32_t slot = SlotAt(neighbours, i);
                    const float d = distance(slot);
                    if (d < closest_distance) {
                        closest_distance = d;
                        closest = slot;
                        moved = true;
                    }
                }
            }
        }

        visited.Begin(graph_.size());
        // `next` is a heap nearest first, `nearest` one farthest first.
        std::vector<Candidate> next;
        next.reserve(expansion * 2);
        nearest.reserve(expansion + 1);
        const auto nearer_first = [](const Candidate& a, const Candidate& b) { return a.distance > b.distance; };
        const auto farther_first = [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; };
        visited.TestAndSet(closest);
        next.push_back({closest_distance, closest});
        nearest.push_back({closest_distance, closest});
        std::vector<std::uint32_t> unvisited;
        unvisited.reserve(graph_.config().connectivity_base);
        while (!next.empty()) {
            const Candidate candidate = next.front();
            if (candidate.distance > nearest.front().distance && nearest.size() == expansion) {
                break;
            }
            std::pop_heap(next.begin(), next.end(), nearer_first);
            next.pop_back();
            if (!next.empty()) {
                PrefetchNode(next.front().slot);
            }
            const unsigned char* neighbours = Neighbours(candidate.slot, 0);
            const std::uint32_t count = CountAt(neighbours);
            unvisited.clear();
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint32_t slot = SlotAt(neighbours, i);
                if (!visited.TestAndSet(slot)) {
                    unvisited.push_back(slot);
                    prefetch(slot);
                }
            }
            for (const std::uint32_t slot : unvisited) {
                const float d = distance(slot);
                if (nearest.size() < expansion || d < nearest.front().distance) {
                    next.push_back({d, slot});
                    std::push_heap(next.begin(), next.end(), nearer_first);
                    nearest.push_back({d, slot});
                    std::push_heap(nearest.begin(), nearest.end(), farther_first);
                    if (nearest.size() > expansion) {
                        std::pop_heap(nearest.begin(), nearest.end(), farther_first);
                        nearest.pop_back();
                    }
                }
            }
        }
        std::sort_heap(nearest.begin(), nearest.end(), farther_first);
    }

    /// The key stored in the node of `slot`.
    std::uint64_t KeyAt(std::uint32_t slot) const noexcept {
        std::uint64_t key;
        std::memcpy(&key, Nodes()[slot].tape(), sizeof(key));
        return key;
    }

private:
    static constexpr std::size_t kCountBytes = 4;  // neighbors_count_t
    static constexpr std::size_t kSlotBytes = 4;   // compressed_slot_t
    static constexpr std::size_t kHeadBytes = 8 + 2;  // key, level
    static_assert(sizeof(UsearchGraph::vector_key_t) + sizeof(std::int16_t) == kHeadBytes,
                  "a node's head is its key and its level");

    /// The neighbour list of `slot` at `level` (which the node has).
    const unsigned char* Neighbours(std::uint32_t slot, int level) const noexcept {
        const unsigned char* list = reinterpret_cast<const unsigned char*>(Nodes()[slot].tape()) + kHeadBytes;
        return level == 0 ? list : list + base_bytes_ + static_cast<std::size_t>(level - 1) * level_bytes_;
    }
    static std::uint32_t CountAt(const unsigned char* list) noexcept {
        std::uint32_t count;
        std::memcpy(&count, list, sizeof(count));
        return count;
    }
    static std::uint32_t SlotAt(const unsigned char* list, std::uint32_t i) noexcept {
        std::uint32_t slot;
        std::memcpy(&slot, list + kCountBytes + i * kSlotBytes, sizeof(slot));
        return slot;
    }
    /// Starts loading the head and base-level neighbours of `slot`'s node.
    void PrefetchNode(std::uint32_t slot) const noexcept {
        const char* tape = reinterpret_cast<const char*>(Nodes()[slot].tape());
        for (std::size_t offset = 0; offset < kHeadBytes + base_bytes_; offset += 64) {
            __builtin_prefetch(tape + offset, 0, 3);
        }
    }

    const UsearchGraph& graph_;
    std::size_t base_bytes_;
    std::size_t level_bytes_;
};

}  // namespace retrieval_engine::detail
