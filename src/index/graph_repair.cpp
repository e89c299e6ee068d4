#include "index/graph_repair.hpp"

#include <algorithm>
#include <limits>

#include "index/sidecar_image.hpp"

namespace retrieval_engine::detail {
namespace {

constexpr std::uint32_t kGone = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::vector<std::uint32_t> UnreachableSlots(const HnswGraph& graph, const KeyMap& keys) {
    std::vector<std::uint32_t> unreachable;
    const std::size_t slots = graph.size();
    if (keys.size() <= 1) {
        return unreachable;
    }
    std::vector<char> reached(slots, 0);
    std::vector<std::uint32_t> frontier{graph.entry_slot()};
    std::vector<std::uint32_t> neighbours;
    reached[graph.entry_slot()] = 1;
    while (!frontier.empty()) {
        const std::uint32_t slot = frontier.back();
        frontier.pop_back();
        graph.NeighboursOf(slot, 0, neighbours);
        for (const std::uint32_t next : neighbours) {
            if (next < slots && !reached[next]) {
                reached[next] = 1;
                frontier.push_back(next);
            }
        }
    }
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        if (!reached[slot] && keys.KeyAt(slot) != KeyMap::kNoKey) {
            unreachable.push_back(slot);
        }
    }
    return unreachable;
}

CompactedGraph CompactGraph(const HnswGraph& graph, const KeyMap& keys, const SlotDistance& distance) {
    const std::size_t slots = graph.size();
    CompactedGraph compacted;
    std::vector<std::uint32_t> new_slot(slots, kGone);
    std::vector<std::int16_t> levels;
    std::uint32_t entry = kGone;
    std::size_t top = 0;
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        if (keys.KeyAt(slot) == KeyMap::kNoKey) {
            continue;
        }
        new_slot[slot] = static_cast<std::uint32_t>(compacted.live_slots.size());
        compacted.live_slots.push_back(slot);
        const std::size_t level = graph.LevelOf(slot);
        levels.push_back(static_cast<std::int16_t>(level));
        if (entry == kGone || level > top) {
            top = level;
            entry = slot;
        }
    }
    if (new_slot[graph.entry_slot()] != kGone) {
        entry = graph.entry_slot();
    }
    SidecarImage::AppendGraphHead(levels, new_slot[entry], compacted.bytes);

    std::vector<std::vector<std::uint32_t>> lists;
    std::vector<std::uint32_t> listed;
    std::vector<std::uint32_t> second_listed;
    std::vector<std::uint32_t> removed;
    std::vector<std::pair<float, std::uint32_t>> candidates;
    for (const std::uint32_t node : compacted.live_slots) {
        const std::size_t node_level = graph.LevelOf(node);
        lists.resize(node_level + 1);
        for (std::size_t level = 0; level <= node_level; ++level) {
            const std::size_t room = level == 0 ? HnswGraph::kConnectivityBase : HnswGraph::kConnectivity;
            std::vector<std::uint32_t>& kept = lists[level];
            kept.clear();
            removed.clear();
            graph.NeighboursOf(node, level, listed);
            for (const std::uint32_t neighbour : listed) {
                (new_slot[neighbour] != kGone ? kept : removed).push_back(neighbour);
            }
            candidates.clear();
            for (const std::uint32_t gone : removed) {
                graph.NeighboursOf(gone, level, second_listed);
                for (const std::uint32_t second : second_listed) {
                    const bool usable = second != node && new_slot[second] != kGone &&
                                        std::find(kept.begin(), kept.end(), second) == kept.end();
                    if (usable && std::none_of(candidates.begin(), candidates.end(),
                                               [&](const auto& c) { return c.second == second; })) {
                        candidates.emplace_back(distance(node, second), second);
                    }
                }
            }
            std::sort(candidates.begin(), candidates.end());
            for (const auto& candidate : candidates) {
                if (kept.size() >= room) {
                    break;
                }
                kept.push_back(candidate.second);
            }
            for (std::uint32_t& slot : kept) {
                slot = new_slot[slot];
            }
        }
        SidecarImage::AppendNode(keys.KeyAt(node), lists, compacted.bytes);
    }
    return compacted;
}

}  // namespace retrieval_engine::detail
