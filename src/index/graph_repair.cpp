/*
 * Finds live nodes that a graph walk can no longer reach, and rewrites a graph without its removed
 * nodes. A slot counts as removed when the `KeyMap` has no key for it, though its links remain
 * readable in the `HnswGraph`. Both functions depend on those leftover links: one walks through
 * them, the other uses them to find replacements for lost neighbours. Neither changes the graph it
 * is given; the compacted one is written as new bytes, with its slots renumbered.
 */
#include "index/graph_repair.hpp"

#include <algorithm>
#include <limits>

#include "index/sidecar_image.hpp"

namespace retrieval_engine::detail {
namespace {

// Marks a slot with no place in the compacted graph, and an entry not chosen yet.
constexpr std::uint32_t kGone = std::numeric_limits<std::uint32_t>::max();
/// Candidates measured for each place a removed neighbour leaves in a list. After
/// 20,000 upserts of 5,000 documents, 8 gives the recall of measuring every candidate
/// (4 loses 0.003 of recall@10), in 0.9 of the time.
constexpr std::size_t kCandidatesPerPlace = 8;

}  // namespace

// Floods level 0 from the entry slot and returns, in ascending order, the slots that have a key
// but were not reached. Removed slots are walked through but not reported.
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
                // Marked when queued rather than when visited, so a slot enters the frontier at
                // most once.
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

// Works in two passes: the first numbers the live slots, the second rebuilds each node's lists.
// The numbering must be complete first, since a list may link to any later node.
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
        // Live slots close up in order: if slot 1 of 0 to 3 is removed, slots 0, 2 and 3 become 0,
        // 1 and 2.
        new_slot[slot] = static_cast<std::uint32_t>(compacted.live_slots.size());
        compacted.live_slots.push_back(slot);
        const std::size_t level = graph.LevelOf(slot);
        levels.push_back(static_cast<std::int16_t>(level));
        if (entry == kGone || level > top) {
            top = level;
            entry = slot;
        }
    }
    // The old entry is kept if it is live; otherwise the first live slot on the highest level
    // takes over.
    if (new_slot[graph.entry_slot()] != kGone) {
        entry = graph.entry_slot();
    }
    SidecarImage::AppendGraphHead(levels, new_slot[entry], compacted.bytes);

    std::vector<std::vector<std::uint32_t>> lists;
    std::vector<std::uint32_t> listed;
    std::vector<std::uint32_t> second_listed;
    std::vector<std::uint32_t> removed;
    std::vector<std::pair<float, std::uint32_t>> candidates;
    // seen[slot] == list: the slot is in the list being rebuilt or already a candidate.
    std::vector<std::uint32_t> seen(slots, 0);
    std::uint32_t list = 0;
    for (const std::uint32_t node : compacted.live_slots) {
        const std::size_t node_level = graph.LevelOf(node);
        lists.resize(node_level + 1);
        for (std::size_t level = 0; level <= node_level; ++level) {
            const std::size_t room = level == 0 ? HnswGraph::kConnectivityBase : HnswGraph::kConnectivity;
            std::vector<std::uint32_t>& kept = lists[level];
            kept.clear();
            removed.clear();
            // A new number for each list clears `seen` without rewriting it. Counting starts at 1,
            // so the initial 0 matches no list.
            ++list;
            // Keeps the node from becoming its own neighbour through a removed node that linked
            // back to it.
            seen[node] = list;
            graph.NeighboursOf(node, level, listed);
            for (const std::uint32_t neighbour : listed) {
                seen[neighbour] = list;
                (new_slot[neighbour] != kGone ? kept : removed).push_back(neighbour);
            }
            candidates.clear();
            // The nodes the removed neighbours linked to stand in for them. Each removed
            // node offers its first few (its nearest, as the lists are mostly kept),
            // kCandidatesPerPlace candidates per free place in all.
            const std::size_t free_places = room - kept.size();
            // Rounded up: 2 free places and 3 removed neighbours give (16 + 2) / 3 = 6 candidates
            // from each.
            const std::size_t offered =
                removed.empty() ? 0 : (kCandidatesPerPlace * free_places + removed.size() - 1) / removed.size();
            for (const std::uint32_t gone : removed) {
                graph.NeighboursOf(gone, level, second_listed);
                std::size_t taken = 0;
                for (const std::uint32_t second : second_listed) {
                    if (taken == offered) {
                        break;
                    }
                    if (seen[second] != list && new_slot[second] != kGone) {
                        seen[second] = list;
                        candidates.emplace_back(distance(node, second), second);
                        ++taken;
                    }
                }
            }
            const std::size_t wanted = std::min(candidates.size(), room - kept.size());
            // Pairs compare by distance and then by slot, so ties resolve the same way each time.
            std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(wanted),
                              candidates.end());
            for (std::size_t i = 0; i < wanted; ++i) {
                kept.push_back(candidates[i].second);
            }
            // Renumbering comes last, because `seen`, `new_slot` and `distance` all work on old
            // slots.
            for (std::uint32_t& slot : kept) {
                slot = new_slot[slot];
            }
        }
        SidecarImage::AppendNode(keys.KeyAt(node), lists, compacted.bytes);
    }
    return compacted;
}

}  // namespace retrieval_engine::detail
