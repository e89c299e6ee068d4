// The graph's own walk finds exactly what the library's search finds on the same
// graph with the same distances and predicate; the entry node the engine tracks is
// the one the library records; and the marks of reached slots never carry over from
// one walk to the next.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <usearch/index.hpp>
#include <usearch/index_plugins.hpp>

#include "index/cosine_kernel.hpp"
#include "index/hnsw_graph.hpp"
#include "index/key_map.hpp"
#include "index/visited_slots.hpp"
#include "random_vectors.hpp"
#include "util/parallel_loop.hpp"

namespace retrieval_engine::detail {
namespace {

namespace us = unum::usearch;
using LibraryGraph = us::index_gt<float, std::uint64_t, std::uint32_t>;

/// A graph of `vectors` under keys 1000, 1001, ... measured over float rows.
struct Built {
    Built(const std::vector<std::vector<float>>& vectors, std::size_t threads)
        : rows(vectors.front().size()), kernel(CosineKernel::Best()) {
        metric.rows = &rows;
        metric.kernel = &kernel;
        rows.Reserve(vectors.size());
        graph.Reserve(vectors.size(), threads, "test");
        keys.Reserve(vectors.size());
        std::mutex mutex;
        ParallelLoop(threads).Run(vectors.size(), [&](std::size_t worker, std::size_t i) {
            graph.Add(1000 + i, vectors[i].data(), metric, worker, [&](std::uint32_t slot) {
                rows.Set(slot, vectors[i].data());
                const std::lock_guard<std::mutex> lock(mutex);
                keys.Assign(slot, 1000 + i);
            }, "test");
        });
    }
    /// The same graph in the library's own type, read back from the graph's stream.
    LibraryGraph Copy() const {
        std::vector<char> bytes;
        graph.Save([&](const void* data, std::size_t length) {
            bytes.insert(bytes.end(), static_cast<const char*>(data), static_cast<const char*>(data) + length);
            return true;
        }, "test");
        auto made = LibraryGraph::make(us::index_config_t(HnswGraph::kConnectivity, HnswGraph::kConnectivityBase));
        LibraryGraph copy = std::move(made.index);
        std::size_t offset = 0;
        EXPECT_TRUE(copy.load_from_stream([&](void* out, std::size_t length) {
            std::memcpy(out, bytes.data() + offset, length);
            offset += length;
            return true;
        }));
        copy.reserve(us::index_limits_t(std::max<std::size_t>(copy.size(), 1), 1));
        return copy;
    }
    /// The entry node the stream records: the fifth u64 of the graph header.
    std::uint64_t RecordedEntry() const {
        std::vector<char> bytes;
        graph.Save([&](const void* data, std::size_t length) {
            bytes.insert(bytes.end(), static_cast<const char*>(data), static_cast<const char*>(data) + length);
            return true;
        }, "test");
        std::uint64_t entry = 0;
        std::memcpy(&entry, bytes.data() + 32, sizeof entry);
        return entry;
    }

    VectorRows rows;
    CosineKernel kernel;
    GraphMetric metric;
    HnswGraph graph;
    KeyMap keys;
};

struct WalkCase {
    std::size_t count;
    std::size_t dimensions;
    std::size_t expansion;
    std::size_t threads;
};

class HnswGraphAgainstTheLibrary : public ::testing::TestWithParam<WalkCase> {};

TEST_P(HnswGraphAgainstTheLibrary, FindsTheSameCandidatesInTheSameOrderAndTracksItsEntry) {
    const WalkCase c = GetParam();
    const auto vectors = testing::RandomVectors(c.count, c.dimensions, 7);
    Built built(vectors, c.threads);
    ASSERT_EQ(built.graph.size(), c.count);
    EXPECT_EQ(built.graph.entry_slot(), built.RecordedEntry());
    LibraryGraph library = built.Copy();
    const auto measure = [&](const auto& first, const auto& second) {
        if constexpr (std::is_same_v<std::decay_t<decltype(first)>, const float*>) {
            return built.kernel(built.rows.Row(get_slot(second)), first, c.dimensions);
        } else {
            return built.kernel(built.rows.Row(get_slot(first)), built.rows.Row(get_slot(second)), c.dimensions);
        }
    };
    // Every key, and every third key only: the walk passes through what it may not return.
    AllowedKeys every_third;
    {
        std::vector<std::uint64_t> allowed;
        for (std::uint64_t key = 1000; key < 1000 + c.count; key += 3) {
            allowed.push_back(key);
        }
        every_third = AllowedKeys(allowed);
    }
    std::vector<HnswGraph::Candidate> found;
    std::size_t compared = 0;
    for (const bool filtered : {false, true}) {
        GraphAdmission admission;
        if (filtered) {
            admission.keys = built.keys.KeysBySlot().data();
            admission.allowed = &every_third;
        }
        for (const auto& query : testing::RandomVectors(40, c.dimensions, 11)) {
            us::index_search_config_t config;
            config.expansion = c.expansion;
            const auto admits = [&](const LibraryGraph::member_cref_t& member) {
                return !filtered || every_third(built.keys.KeyAt(member.slot));
            };
            const float* value = query.data();
            const auto expected = library.search(value, c.expansion, measure, config, admits);
            ASSERT_TRUE(expected);
            built.graph.Search(query.data(), c.expansion, c.expansion, built.metric, admission, 0, found);
            ASSERT_EQ(found.size(), expected.size());
            for (std::size_t i = 0; i < found.size(); ++i) {
                EXPECT_EQ(found[i].slot, expected[i].member.slot) << "rank " << i;
                EXPECT_EQ(found[i].distance, expected[i].distance) << "rank " << i;
            }
            compared += found.size();
        }
    }
    EXPECT_GE(compared, 40 * std::min(c.count, c.expansion));
}

INSTANTIATE_TEST_SUITE_P(Graphs, HnswGraphAgainstTheLibrary,
                         ::testing::Values(WalkCase{1, 8, 10, 1},        // the entry node alone
                                           WalkCase{40, 8, 64, 1},       // a beam wider than the graph
                                           WalkCase{3000, 16, 10, 1},    // several levels, a narrow beam
                                           WalkCase{3000, 16, 64, 3},    // the engine's beam, built on 3 threads
                                           WalkCase{2000, 33, 100, 2}),  // an odd width
                         [](const auto& info) {
                             return "n" + std::to_string(info.param.count) + "_dim" +
                                    std::to_string(info.param.dimensions) + "_ef" +
                                    std::to_string(info.param.expansion) + "_threads" +
                                    std::to_string(info.param.threads);
                         });

TEST(HnswGraph, DeletedNodesCarryTheKeyTheLibrarysFormatReadsAsFree) {
    EXPECT_EQ(KeyMap::kNoKey, us::default_free_value<std::uint64_t>());
}

TEST(HnswGraph, AnEmptyGraphOrNoBeamFindsNothing) {
    VectorRows rows(4);
    const CosineKernel kernel = CosineKernel::Best();
    GraphMetric metric;
    metric.rows = &rows;
    metric.kernel = &kernel;
    HnswGraph graph;
    graph.Reserve(1, 1, "test");
    std::vector<HnswGraph::Candidate> found{{0.5f, 3}};
    const float query[4] = {1, 2, 3, 4};
    graph.Search(query, 10, 10, metric, GraphAdmission{}, 0, found);
    EXPECT_TRUE(found.empty());
}

TEST(VisitedSlots, AMarkLastsOneWalkAlsoWhenTheWalkNumberWrapsOrTheGraphGrows) {
    constexpr std::size_t kWalks = 70000;
    VisitedSlots visited;
    visited.Begin(kWalks);
    for (std::size_t slot = 0; slot < kWalks; ++slot) {
        ASSERT_FALSE(visited.TestAndSet(slot));
    }
    ASSERT_TRUE(visited.TestAndSet(3));
    // Every slot carries the first walk's mark. Past 65,535 walks the 16-bit walk
    // number comes round to the first one's again; no old mark may then read as this
    // walk's. Walk w looks at slot w alone, which no walk since the first has marked.
    for (std::size_t walk = 0; walk < kWalks; ++walk) {
        visited.Begin(kWalks);
        ASSERT_FALSE(visited.TestAndSet(walk)) << "walk " << walk;
        ASSERT_TRUE(visited.TestAndSet(walk)) << "walk " << walk;
    }
    visited.Begin(2 * kWalks);  // a larger graph: every slot, old and new, unreached
    for (std::size_t slot = 0; slot < 2 * kWalks; ++slot) {
        ASSERT_FALSE(visited.TestAndSet(slot)) << slot;
    }
}

}  // namespace
}  // namespace retrieval_engine::detail
