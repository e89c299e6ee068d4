#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "index/allowed_keys.hpp"
#include "index/cosine_kernel.hpp"
#include "index/unit_vector_table.hpp"
#include "index/vector_rows.hpp"

namespace retrieval_engine::detail {

/// How the graph measures distances: over the 16-bit unit table when `table` is set
/// (values are then unit queries, UnitVectorTable::UnitQuery), otherwise over the
/// float rows with `kernel` (values are plain vectors). Borrowed.
struct GraphMetric {
    const UnitVectorTable* table = nullptr;
    const VectorRows* rows = nullptr;
    const CosineKernel* kernel = nullptr;
};

/// Which slots a search may return: those whose key (`keys`, by slot) is not
/// KeyMap::kNoKey and, when `allowed` is set, is in it. Every slot may be passed through.
struct GraphAdmission {
    const std::uint64_t* keys = nullptr;
    const AllowedKeys* allowed = nullptr;
};

/// The HNSW graph over the index's slots: the graph library's `index_gt`, driven
/// through its public interface with the engine's own metric, prefetch and
/// predicate. It holds each node's key, level and neighbour lists, and no vectors.
/// Connectivity 16 (32 on the base level), expansion 128 when linking.
///
/// This is the only part of the engine that names the library's graph type. Library
/// failures become std::runtime_error with the library's text.
///
/// Concurrency: `Add` may run on several threads at once, each with its own thread
/// context; searches may run on several threads at once, each with its own context;
/// the two never overlap, nor does anything else with either.
class HnswGraph {
public:
    static constexpr std::size_t kConnectivity = 16;
    static constexpr std::size_t kConnectivityBase = 32;
    static constexpr std::size_t kExpansionAdd = 128;

    /// A node met by a search: its distance to the query and its slot.
    struct Candidate {
        float distance;
        std::uint32_t slot;
    };

    HnswGraph();
    ~HnswGraph();
    HnswGraph(const HnswGraph&) = delete;
    HnswGraph& operator=(const HnswGraph&) = delete;

    /// Nodes, live or deleted: the next node takes this slot.
    std::size_t size() const noexcept;
    std::size_t capacity() const noexcept;
    /// The highest level of any node (0 when empty), and the node searches start from.
    std::size_t max_level() const noexcept;
    std::uint32_t entry_slot() const noexcept;
    std::size_t LevelOf(std::uint32_t slot) const noexcept;
    /// The neighbours of `slot` on `level` (empty above the node's level).
    void NeighboursOf(std::uint32_t slot, std::size_t level, std::vector<std::uint32_t>& out) const;

    /// Room for `nodes` nodes and `threads` thread contexts each for insertion and
    /// search; never shrinks. Throws std::runtime_error "<context>: failed to reserve
    /// usearch index capacity" (or "...: failed to provision usearch search threads"
    /// when only contexts were wanted).
    void Reserve(std::size_t nodes, std::size_t threads, const char* context);

    /// Adds a node for `key` in the next slot and links it, measuring from `value`;
    /// `before_link(slot)` runs first, so that the node's rows exist before any other
    /// insertion can reach it. Needs room (`Reserve`). Returns the slot.
    std::uint32_t Add(std::uint64_t key, const float* value, const GraphMetric& metric, std::size_t thread,
                      const std::function<void(std::uint32_t)>& before_link, const char* context);
    /// Links the node in `slot` afresh, as an insertion of `value` would, and gives it
    /// `key`: its own neighbour lists are rebuilt and it is linked back from its new
    /// neighbours. Its level stays.
    void Relink(std::uint32_t slot, std::uint64_t key, const float* value, const GraphMetric& metric,
                std::size_t thread, const char* context);
    /// Sets the key the node in `slot` carries (KeyMap::kNoKey when deleted).
    void SetKey(std::uint32_t slot, std::uint64_t key) noexcept;

    /// The `expansion` (or `wanted`, if more) nearest candidates a search for `query`
    /// keeps, nearest first, among the slots `admission` admits, into `found`.
    void Search(const float* query, std::size_t wanted, std::size_t expansion, const GraphMetric& metric,
                const GraphAdmission& admission, std::size_t thread, std::vector<Candidate>& found) const;

    /// The graph in the library's stream format (the part of a sidecar after the
    /// dense header), through `write(bytes, length)`, which returns false to stop.
    /// Throws std::runtime_error "<context>: usearch serialisation failed: ...".
    void Save(const std::function<bool(const void*, std::size_t)>& write, const char* context) const;
    /// Replaces the graph with `bytes`, a graph in that format (checked by the
    /// caller), then reserves `threads` contexts. Throws std::runtime_error
    /// "<context>: usearch deserialisation failed: ...".
    void Load(const std::vector<char>& bytes, std::size_t threads, const char* context);
    /// Drops every node and the memory behind them.
    void Clear();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace retrieval_engine::detail
