#include "index/hnsw_graph.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <usearch/index.hpp>
#include <usearch/index_plugins.hpp>

#include "index/key_map.hpp"
#include "index/visited_slots.hpp"

// The graph is driven through the library's public interface only. The version is
// named so that an upgrade is a deliberate step; nothing here depends on its layout.
static_assert(USEARCH_VERSION_MAJOR == 2, "the sidecar format is the one of usearch 2.x");

namespace retrieval_engine::detail {
namespace {

namespace us = unum::usearch;

/// Keys are chunk ids, slots 32-bit; nodes live in the library's page-mapped arena,
/// as in its own dense index.
using Graph = us::index_gt<float, std::uint64_t, std::uint32_t, us::aligned_allocator_gt<us::byte_t, 64>,
                           us::memory_mapping_allocator_gt<64>>;

/// Takes over the library's error text ("unknown error" when it has none). A library
/// error still holding its text throws when it ends, so every failure passes here.
std::string TakeErrorText(us::error_t& error) {
    const char* text = error.release();
    return text != nullptr ? std::string(text) : std::string("unknown error");
}

/// Distances over the 16-bit table: a unit query against a node's row, or two rows.
struct TableDistances {
    const UnitVectorTable& table;
    float operator()(const float* unit, std::uint32_t slot) const noexcept { return table.Distance(unit, slot); }
    float operator()(std::uint32_t a, std::uint32_t b) const noexcept { return table.Distance(a, b); }
    void Prefetch(std::uint32_t slot) const noexcept { table.Prefetch(slot); }
};

/// Distances over the float rows through the cosine kernel (stored vector first).
struct RowDistances {
    const VectorRows& rows;
    const CosineKernel& kernel;
    float operator()(const float* query, std::uint32_t slot) const noexcept {
        return kernel(rows.Row(slot), query, rows.dimensions());
    }
    float operator()(std::uint32_t a, std::uint32_t b) const noexcept {
        return kernel(rows.Row(a), rows.Row(b), rows.dimensions());
    }
    void Prefetch(std::uint32_t slot) const noexcept {
        const char* row = reinterpret_cast<const char*>(rows.Row(slot));
        for (std::size_t offset = 0; offset < rows.dimensions() * sizeof(float); offset += 64) {
            __builtin_prefetch(row + offset, 0, 3);
        }
    }
};

/// `distances` in the shape the library calls a metric: nodes come as its member
/// references or iterators, the value being linked as itself.
template <typename Distances>
struct LibraryMetric {
    const Distances& distances;
    template <typename First, typename Second>
    float operator()(const First& first, const Second& second) const noexcept {
        if constexpr (std::is_same_v<std::decay_t<First>, const float*>) {
            return distances(first, static_cast<std::uint32_t>(get_slot(second)));
        } else {
            return distances(static_cast<std::uint32_t>(get_slot(first)), static_cast<std::uint32_t>(get_slot(second)));
        }
    }
};

/// The library's prefetch hook: the rows of a run of nodes are requested before the
/// first of them is measured, so that their loads overlap.
template <typename Distances>
struct LibraryPrefetch {
    const Distances& distances;
    template <typename Iterator>
    void operator()(Iterator begin, Iterator end) const noexcept {
        for (; begin != end; ++begin) {
            distances.Prefetch(static_cast<std::uint32_t>(get_slot(begin)));
        }
    }
};

/// Runs `body(distances)` with the distances `metric` describes.
template <typename Body>
decltype(auto) WithDistances(const GraphMetric& metric, Body&& body) {
    if (metric.table != nullptr) {
        return body(TableDistances{*metric.table});
    }
    return body(RowDistances{*metric.rows, *metric.kernel});
}

}  // namespace

struct HnswGraph::Impl {
    Graph graph;
    /// Guards the entry node the engine tracks: the library keeps its own to itself.
    std::mutex entry_mutex;
    int top_level = -1;
    std::uint32_t entry = 0;
    /// The marks of the walk of each search context.
    mutable std::vector<VisitedSlots> visited;

    Impl() : graph(MakeGraph()) {}

    static Graph MakeGraph() {
        auto made = Graph::make(us::index_config_t(kConnectivity, kConnectivityBase));
        if (!made) {
            throw std::runtime_error("HnswGraph: failed to create the usearch graph: " + TakeErrorText(made.error));
        }
        return std::move(made.index);
    }

    /// Records `slot` as the entry node when it stands above every node before it.
    /// Called from the library's insertion callback, before the node is linked. An
    /// insertion whose node rises above the top level holds the library's lock from
    /// choosing that level until the node is linked, so these calls come in the order
    /// in which the library moves its entry node; a node that does not rise above the
    /// top level changes nothing.
    void Track(std::uint32_t slot) {
        const int level = static_cast<int>(graph.level_of(slot));
        std::lock_guard<std::mutex> lock(entry_mutex);
        if (level > top_level) {
            top_level = level;
            entry = slot;
        }
    }

    template <typename Distances>
    void Walk(const float* query, std::size_t keep, const Distances& distance, const GraphAdmission& admission,
              std::size_t thread, std::vector<Candidate>& nearest) const;
};

HnswGraph::HnswGraph() : impl_(std::make_unique<Impl>()) {}
HnswGraph::~HnswGraph() = default;

std::size_t HnswGraph::size() const noexcept {
    return impl_->graph.size();
}

std::size_t HnswGraph::capacity() const noexcept {
    return impl_->graph.capacity();
}

std::size_t HnswGraph::max_level() const noexcept {
    return impl_->graph.max_level();
}

std::uint32_t HnswGraph::entry_slot() const noexcept {
    return impl_->entry;
}

std::size_t HnswGraph::LevelOf(std::uint32_t slot) const noexcept {
    return impl_->graph.level_of(slot);
}

void HnswGraph::NeighboursOf(std::uint32_t slot, std::size_t level, std::vector<std::uint32_t>& out) const {
    const auto neighbours = impl_->graph.neighbors(slot, level);
    out.clear();
    for (auto it = neighbours.begin(); it != neighbours.end(); ++it) {
        out.push_back(it.slot());
    }
}

void HnswGraph::Reserve(std::size_t nodes, std::size_t threads, const char* context) {
    Graph& graph = impl_->graph;
    const auto& limits = graph.limits();
    if (nodes > graph.capacity() || threads > limits.threads_add || threads > limits.threads_search) {
        const us::index_limits_t wanted(std::max({nodes, graph.capacity(), std::size_t{1}}),
                                        std::max({threads, limits.threads_add, limits.threads_search}));
        if (!graph.try_reserve(wanted)) {
            throw std::runtime_error(std::string(context) + (nodes > graph.capacity()
                                                                 ? ": failed to reserve usearch index capacity"
                                                                 : ": failed to provision usearch search threads"));
        }
    }
    if (impl_->visited.size() < threads) {
        impl_->visited.resize(threads);
    }
}

std::uint32_t HnswGraph::Add(std::uint64_t key, const float* value, const GraphMetric& metric, std::size_t thread,
                             const std::function<void(std::uint32_t)>& before_link, const char* context) {
    us::index_update_config_t config;
    config.expansion = kExpansionAdd;
    config.thread = thread;
    Impl& impl = *impl_;
    const auto on_slot = [&](const Graph::member_ref_t& member) {
        const auto slot = static_cast<std::uint32_t>(member.slot);
        before_link(slot);
        impl.Track(slot);
    };
    auto added = WithDistances(metric, [&](const auto& distances) {
        using Distances = std::decay_t<decltype(distances)>;
        return impl.graph.add(key, value, LibraryMetric<Distances>{distances}, config, on_slot,
                              LibraryPrefetch<Distances>{distances});
    });
    if (!added) {
        throw std::runtime_error(std::string(context) + ": usearch insertion failed: " + TakeErrorText(added.error));
    }
    return added.slot;
}

void HnswGraph::Relink(std::uint32_t slot, std::uint64_t key, const float* value, const GraphMetric& metric,
                       std::size_t thread, const char* context) {
    us::index_update_config_t config;
    config.expansion = kExpansionAdd;
    config.thread = thread;
    Graph& graph = impl_->graph;
    auto updated = WithDistances(metric, [&](const auto& distances) {
        using Distances = std::decay_t<decltype(distances)>;
        return graph.update(graph.iterator_at(slot), key, value, LibraryMetric<Distances>{distances}, config,
                            us::dummy_callback_t{}, LibraryPrefetch<Distances>{distances});
    });
    if (!updated) {
        throw std::runtime_error(std::string(context) + ": usearch insertion failed: " + TakeErrorText(updated.error));
    }
}

void HnswGraph::SetKey(std::uint32_t slot, std::uint64_t key) noexcept {
    impl_->graph.at(slot).key = key;
}

template <typename Distances>
void HnswGraph::Impl::Walk(const float* query, std::size_t keep, const Distances& distance,
                           const GraphAdmission& admission, std::size_t thread,
                           std::vector<Candidate>& nearest) const {
    // The library's search, walked here over its public neighbour lists: a greedy
    // descent through the upper levels, then a beam of `keep` candidates on the base
    // level, with the same candidates and results for the same distances. Reached
    // slots are marked in an array (VisitedSlots) rather than a hash set, and each
    // neighbour is looked at once rather than once to prefetch and once to measure:
    // about a fifth less time per search (bench/cpp/dense_index_bench).
    const auto admits = [&admission](std::uint32_t slot) {
        if (admission.keys == nullptr) {
            return true;
        }
        const std::uint64_t key = admission.keys[slot];
        return key != KeyMap::kNoKey && (admission.allowed == nullptr || (*admission.allowed)(key));
    };
    std::uint32_t closest = entry;
    float closest_distance = distance(query, closest);
    for (std::size_t level = graph.max_level(); level > 0; --level) {
        bool moved = true;
        while (moved) {
            moved = false;
            const auto neighbours = graph.neighbors(closest, level);
            for (auto it = neighbours.begin(); it != neighbours.end(); ++it) {
                distance.Prefetch(it.slot());
            }
            for (auto it = neighbours.begin(); it != neighbours.end(); ++it) {
                const float d = distance(query, it.slot());
                if (d < closest_distance) {
                    closest_distance = d;
                    closest = it.slot();
                    moved = true;
                }
            }
        }
    }

    VisitedSlots& visited_slots = visited[thread];
    visited_slots.Begin(graph.size());
    // `next` is a heap nearest first, `nearest` one farthest first.
    std::vector<Candidate> next;
    next.reserve(keep * 2);
    nearest.reserve(keep + 1);
    const auto nearer_first = [](const Candidate& a, const Candidate& b) { return a.distance > b.distance; };
    const auto farther_first = [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; };
    visited_slots.TestAndSet(closest);
    next.push_back({closest_distance, closest});
    if (admits(closest)) {
        nearest.push_back({closest_distance, closest});
    }
    std::vector<std::uint32_t> unvisited;
    unvisited.reserve(kConnectivityBase);
    while (!next.empty()) {
        const Candidate candidate = next.front();
        if (nearest.size() == keep && candidate.distance > nearest.front().distance) {
            break;
        }
        std::pop_heap(next.begin(), next.end(), nearer_first);
        next.pop_back();
        const auto neighbours = graph.neighbors(candidate.slot, 0);
        unvisited.clear();
        for (auto it = neighbours.begin(); it != neighbours.end(); ++it) {
            if (!visited_slots.TestAndSet(it.slot())) {
                unvisited.push_back(it.slot());
                distance.Prefetch(it.slot());
            }
        }
        for (const std::uint32_t slot : unvisited) {
            const float d = distance(query, slot);
            if (nearest.size() < keep || d < nearest.front().distance) {
                next.push_back({d, slot});
                std::push_heap(next.begin(), next.end(), nearer_first);
                if (admits(slot)) {
                    nearest.push_back({d, slot});
                    std::push_heap(nearest.begin(), nearest.end(), farther_first);
                    if (nearest.size() > keep) {
                        std::pop_heap(nearest.begin(), nearest.end(), farther_first);
                        nearest.pop_back();
                    }
                }
            }
        }
    }
    std::sort_heap(nearest.begin(), nearest.end(), farther_first);
}

void HnswGraph::Search(const float* query, std::size_t wanted, std::size_t expansion, const GraphMetric& metric,
                       const GraphAdmission& admission, std::size_t thread, std::vector<Candidate>& found) const {
    found.clear();
    const Impl& impl = *impl_;
    if (impl.graph.size() == 0 || std::max(wanted, expansion) == 0) {
        return;
    }
    WithDistances(metric, [&](const auto& distances) {
        impl.Walk(query, std::max(wanted, expansion), distances, admission, thread, found);
        return 0;
    });
}

void HnswGraph::Save(const std::function<bool(const void*, std::size_t)>& write, const char* context) const {
    auto saved = impl_->graph.save_to_stream(write);
    if (!saved) {
        throw std::runtime_error(std::string(context) + ": usearch serialisation failed: " +
                                 TakeErrorText(saved.error));
    }
}

void HnswGraph::Load(const std::vector<char>& bytes, std::size_t threads, const char* context) {
    Impl& impl = *impl_;
    // The stream opens with the graph header: size, connectivity, base connectivity,
    // top level and entry node, five u64. The entry node is taken from there.
    std::uint64_t header[5] = {0, 0, 0, 0, 0};
    if (bytes.size() >= sizeof header) {
        std::memcpy(header, bytes.data(), sizeof header);
    }
    std::size_t offset = 0;
    auto loaded = impl.graph.load_from_stream([&](void* out, std::size_t length) {
        if (length > bytes.size() - offset) {
            return false;
        }
        std::memcpy(out, bytes.data() + offset, length);
        offset += length;
        return true;
    });
    if (!loaded) {
        throw std::runtime_error(std::string(context) + ": usearch deserialisation failed: " +
                                 TakeErrorText(loaded.error));
    }
    impl.top_level = impl.graph.size() == 0 ? -1 : static_cast<int>(header[3]);
    impl.entry = static_cast<std::uint32_t>(header[4]);
    Reserve(impl.graph.size(), threads, context);
}

void HnswGraph::Clear() {
    impl_ = std::make_unique<Impl>();
}

}  // namespace retrieval_engine::detail
