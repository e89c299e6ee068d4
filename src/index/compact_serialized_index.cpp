/*
 * Drops the entries marked with a free key from a serialized usearch index by rewriting its bytes,
 * without loading the index. CompactSerializedIndex checks the vector matrix, hands the rest to
 * CompactSerializedGraph, and then writes the surviving vectors in front of the graph it gets
 * back. The graph code knows nodes only by slot and reaches vectors through the distance callback.
 * It makes two passes: the first finds every node's offset and new slot, the second copies live
 * nodes and repairs their neighbour lists. The first must finish before the second starts, since a
 * list may name nodes that come later.
 */
#include "index/compact_serialized_index.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include <usearch/index_dense.hpp>

namespace retrieval_engine::detail {
namespace {

using Level = std::int16_t;
using Slot = std::uint32_t;
using NeighbourCount = std::uint32_t;
using Key = std::uint64_t;

// The row count, then the width of a row in bytes.
constexpr std::size_t kMatrixPrefixBytes = 2 * sizeof(std::uint32_t);
constexpr std::size_t kDenseHeaderBytes = sizeof(unum::usearch::index_dense_head_buffer_t);
// Node count, connectivity, base-level connectivity, top level and entry slot, at offsets 0, 8,
// 16, 24 and 32.
constexpr std::size_t kGraphHeaderBytes = 5 * sizeof(std::uint64_t);
constexpr std::size_t kNodeHeadBytes = sizeof(Key) + sizeof(Level);
// Marks a node that gets no new slot because it is deleted.
constexpr Slot kGone = std::numeric_limits<Slot>::max();

// Copies with memcpy because values in the stream need not be aligned: a node's head is 10 bytes,
// so what follows it can start at any even offset.
template <typename T>
T LoadAt(const std::vector<char>& bytes, std::size_t offset) {
    if (offset + sizeof(T) > bytes.size()) {
        throw std::runtime_error("CompactSerializedIndex: the serialized index is cut short");
    }
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

template <typename T>
void Append(std::vector<char>& out, T value) {
    const auto* raw = reinterpret_cast<const char*>(&value);
    out.insert(out.end(), raw, raw + sizeof(T));
}

}  // namespace

CompactedGraph CompactSerializedGraph(const std::vector<char>& bytes, std::uint64_t free_key,
                                      const SlotDistance& distance) {
    constexpr std::size_t header_at = 0;
    constexpr std::size_t graph_at = header_at + kDenseHeaderBytes;
    const std::size_t nodes = LoadAt<std::uint64_t>(bytes, graph_at);
    const std::size_t connectivity = LoadAt<std::uint64_t>(bytes, graph_at + 8);
    const std::size_t connectivity_base = LoadAt<std::uint64_t>(bytes, graph_at + 16);
    const std::size_t entry = LoadAt<std::uint64_t>(bytes, graph_at + 32);
    const std::size_t levels_at = graph_at + kGraphHeaderBytes;
    auto room_of = [&](Level level) { return level == 0 ? connectivity_base : connectivity; };
    // A list takes its full room however many neighbours it holds, so offsets depend on levels
    // alone. With room for 16 slots it is 4 + 16 * 4 = 68 bytes.
    auto list_bytes = [&](Level level) { return sizeof(NeighbourCount) + room_of(level) * sizeof(Slot); };

    // Where each node starts, which survive, and their new slots.
    std::vector<Level> levels(nodes);
    std::vector<std::size_t> node_at(nodes);
    std::vector<Slot> new_slot(nodes, kGone);
    // Node records follow the table of levels and vary in length, so their offsets can only be
    // found by walking them in order.
    std::size_t at = levels_at + nodes * sizeof(Level);
    std::size_t live = 0;
    Level top = -1;
    std::size_t new_entry = nodes;
    CompactedGraph compacted;
    for (std::size_t node = 0; node < nodes; ++node) {
        levels[node] = LoadAt<Level>(bytes, levels_at + node * sizeof(Level));
        node_at[node] = at;
        if (LoadAt<Key>(bytes, at) != free_key) {
            // Keys live, free, live give the new slots 0, kGone, 1.
            new_slot[node] = static_cast<Slot>(live++);
            compacted.live_slots.push_back(node);
            // The strict comparison keeps the first live node of the highest level as the fallback
            // entry point.
            if (levels[node] > top) {
                top = levels[node];
                new_entry = node;
            }
        }
        at += kNodeHeadBytes;
        for (Level level = 0; level <= levels[node]; ++level) {
            at += list_bytes(level);
        }
    }
    // `at` is now the end of the last record, so this check covers all the node records before any
    // list is read.
    if (live == 0 || at > bytes.size()) {
        throw std::runtime_error("CompactSerializedIndex: nothing to keep, or the graph is cut short");
    }
    // A surviving entry point is kept in preference to the fallback, and the top level written out
    // is then its own.
    if (entry < nodes && new_slot[entry] != kGone) {
        new_entry = entry;
        top = levels[entry];
    }
    auto list_at = [&](std::size_t node, Level level) {
        std::size_t list = node_at[node] + kNodeHeadBytes;
        for (Level below = 0; below < level; ++below) {
            list += list_bytes(below);
        }
        return list;
    };
    // Reads one list as old slots. A stored count above the room is cut to the room, so the copy
    // never runs into the next list.
    auto neighbours = [&](std::size_t node, Level level, std::vector<Slot>& slots) {
        const std::size_t list = list_at(node, level);
        const std::size_t count = std::min<std::size_t>(LoadAt<NeighbourCount>(bytes, list), room_of(level));
        slots.resize(count);
        if (count > 0) {
            LoadAt<Slot>(bytes, list + sizeof(NeighbourCount) + (count - 1) * sizeof(Slot));  // bounds
            std::memcpy(slots.data(), bytes.data() + list + sizeof(NeighbourCount), count * sizeof(Slot));
        }
        // Callers index new_slot, levels and node_at with these slots, so each must be in range
        // first.
        for (const Slot slot : slots) {
            if (slot >= nodes) {
                throw std::runtime_error("CompactSerializedIndex: a neighbour lies outside the graph");
            }
        }
    };

    std::vector<char>& out = compacted.head_and_graph;
    // The old size is an upper bound: a live node's record keeps its length, and deleted ones
    // vanish.
    out.reserve(at);
    std::vector<char> head(bytes.begin() + header_at, bytes.begin() + graph_at);
    {
        // `fields` is a view that writes into `head`; the other header fields are carried over as
        // they were.
        unum::usearch::index_dense_head_t fields{head.data()};
        fields.count_present = live;
        fields.count_deleted = 0;
    }
    out.insert(out.end(), head.begin(), head.end());
    Append<std::uint64_t>(out, live);
    Append<std::uint64_t>(out, connectivity);
    Append<std::uint64_t>(out, connectivity_base);
    Append<std::uint64_t>(out, static_cast<std::uint64_t>(top));
    Append<std::uint64_t>(out, new_slot[new_entry]);
    for (std::size_t node = 0; node < nodes; ++node) {
        if (new_slot[node] != kGone) {
            Append<Level>(out, levels[node]);
        }
    }

    std::vector<std::pair<float, Slot>> candidates;
    std::vector<Slot> listed;
    std::vector<Slot> second_listed;
    std::vector<Slot> kept;
    std::vector<Slot> removed;
    for (std::size_t node = 0; node < nodes; ++node) {
        if (new_slot[node] == kGone) {
            continue;
        }
        Append<Key>(out, LoadAt<Key>(bytes, node_at[node]));
        Append<Level>(out, levels[node]);
        for (Level level = 0; level <= levels[node]; ++level) {
            const std::size_t room = room_of(level);
            kept.clear();
            removed.clear();
            neighbours(node, level, listed);
            for (const Slot neighbour : listed) {
                (new_slot[neighbour] != kGone ? kept : removed).push_back(neighbour);
            }
            candidates.clear();
            for (const Slot gone : removed) {
                // A deleted node below this level has no list here, and computing an offset for
                // one would land in other data.
                if (levels[gone] < level) {
                    continue;
                }
                neighbours(gone, level, second_listed);
                for (const Slot second : second_listed) {
                    // Skips the node itself, deleted nodes and links already kept. Only one step
                    // is taken through a deleted node: if its neighbour is deleted too, that one
                    // is not followed.
                    const bool usable = second != node && new_slot[second] != kGone &&
                                        std::find(kept.begin(), kept.end(), second) == kept.end();
                    if (usable && std::none_of(candidates.begin(), candidates.end(),
                                               [&](const auto& c) { return c.second == second; })) {
                        candidates.emplace_back(distance(node, second), second);
                    }
                }
            }
            // Pairs sort by distance and then by slot, so equal distances give the same order on
            // every run.
            std::sort(candidates.begin(), candidates.end());
            // Surviving links stay first and are never displaced. With room for 4, 2 kept and 3
            // candidates, the two nearest candidates are added.
            for (const auto& candidate : candidates) {
                if (kept.size() >= room) {
                    break;
                }
                kept.push_back(candidate.second);
            }
            Append<NeighbourCount>(out, static_cast<NeighbourCount>(kept.size()));
            const std::size_t list = out.size();
            // Unused places are filled with zeros so that the list keeps its fixed length; the
            // count tells readers where to stop.
            out.resize(list + room * sizeof(Slot), 0);
            for (std::size_t i = 0; i < kept.size(); ++i) {
                // Slots are old ones up to this point, as the lookups and the distance callback
                // need, and are translated only when written.
                const Slot renumbered = new_slot[kept[i]];
                std::memcpy(out.data() + list + i * sizeof(Slot), &renumbered, sizeof(Slot));
            }
        }
    }
    return compacted;
}

std::vector<char> CompactSerializedIndex(const std::vector<char>& bytes, std::uint64_t free_key,
                                         const VectorDistance& distance) {
    const std::size_t rows = LoadAt<std::uint32_t>(bytes, 0);
    const std::size_t width = LoadAt<std::uint32_t>(bytes, sizeof(std::uint32_t));
    // For example, 3 rows of 16 bytes put the dense header at 8 + 48 = 56.
    const std::size_t header_at = kMatrixPrefixBytes + rows * width;
    if (header_at > bytes.size()) {
        throw std::runtime_error("CompactSerializedIndex: the serialized index is cut short");
    }
    const std::vector<char> graph(bytes.begin() + static_cast<std::ptrdiff_t>(header_at), bytes.end());
    // The slots passed to `distance` index the matrix, so a graph with more nodes than rows would
    // read beyond it.
    if (LoadAt<std::uint64_t>(graph, kDenseHeaderBytes) != rows) {
        throw std::runtime_error("CompactSerializedIndex: graph size differs from the number of vectors");
    }
    auto vector_of = [&](std::size_t node) { return bytes.data() + kMatrixPrefixBytes + node * width; };
    const CompactedGraph compacted = CompactSerializedGraph(
        graph, free_key, [&](std::size_t a, std::size_t b) { return distance(vector_of(a), vector_of(b)); });
    std::vector<char> out;
    out.reserve(kMatrixPrefixBytes + compacted.live_slots.size() * width + compacted.head_and_graph.size());
    Append<std::uint32_t>(out, static_cast<std::uint32_t>(compacted.live_slots.size()));
    Append<std::uint32_t>(out, static_cast<std::uint32_t>(width));
    // live_slots ascends just as the new slots were handed out, so row i holds the vector of new
    // slot i.
    for (const std::size_t node : compacted.live_slots) {
        out.insert(out.end(), vector_of(node), vector_of(node) + width);
    }
    out.insert(out.end(), compacted.head_and_graph.begin(), compacted.head_and_graph.end());
    return out;
}

}  // namespace retrieval_engine::detail
