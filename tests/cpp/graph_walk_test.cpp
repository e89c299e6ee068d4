// The engine's own walk of the HNSW graph finds exactly what the library's search
// finds on the same graph with the same distances, and its marks of reached slots
// never carry over from one walk to the next.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "index/cosine_kernel.hpp"
#include "index/dense_index.hpp"
#include "index/graph_walk.hpp"
#include "index/visited_slots.hpp"
#include "random_vectors.hpp"

namespace retrieval_engine::detail {
namespace {

struct WalkCase {
    std::size_t count;
    std::size_t dimensions;
    std::size_t expansion;
};

class GraphWalkAgainstTheLibrary : public ::testing::TestWithParam<WalkCase> {};

TEST_P(GraphWalkAgainstTheLibrary, FindsTheSameCandidatesInTheSameOrder) {
    const WalkCase c = GetParam();
    const CosineKernel kernel = CosineKernel::Best();
    UsearchIndex index = DenseIndex::MakeIndex(c.dimensions, kernel);
    ASSERT_TRUE(index.try_reserve(unum::usearch::index_limits_t(c.count, 1)));
    const auto vectors = testing::RandomVectors(c.count, c.dimensions, 7);
    for (std::size_t i = 0; i < c.count; ++i) {
        ASSERT_TRUE(index.add(1000 + i, vectors[i].data(), 0));
    }
    index.change_expansion_search(c.expansion);
    const GraphWalk walk(*GraphOf(index));
    VisitedSlots visited;
    std::vector<GraphWalk::Candidate> found;
    std::size_t compared = 0;
    for (const auto& query : testing::RandomVectors(40, c.dimensions, 11)) {
        const auto expected = index.search(query.data(), c.expansion, 0);
        ASSERT_TRUE(expected);
        walk.Search(
            c.expansion, [&](std::uint32_t slot) { return kernel(query.data(), VectorAt(index, slot), c.dimensions); },
            [](std::uint32_t) {}, visited, found);
        ASSERT_EQ(found.size(), expected.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(walk.KeyAt(found[i].slot), expected[i].member.key) << "rank " << i;
            EXPECT_EQ(found[i].distance, expected[i].distance) << "rank " << i;
        }
        compared += found.size();
    }
    EXPECT_EQ(compared, 40 * std::min(c.count, c.expansion));
}

INSTANTIATE_TEST_SUITE_P(Graphs, GraphWalkAgainstTheLibrary,
                         ::testing::Values(WalkCase{1, 8, 10},        // the entry node alone
                                           WalkCase{40, 8, 64},       // a beam wider than the graph
                                           WalkCase{3000, 16, 10},    // several levels, a narrow beam
                                           WalkCase{3000, 16, 64},    // the engine's beam
                                           WalkCase{2000, 33, 100}),  // an odd width
                         [](const auto& info) {
                             return "n" + std::to_string(info.param.count) + "_dim" +
                                    std::to_string(info.param.dimensions) + "_ef" +
                                    std::to_string(info.param.expansion);
                         });

TEST(GraphWalk, AnEmptyGraphOrNoBeamFindsNothing) {
    UsearchIndex index = DenseIndex::MakeIndex(4);
    const GraphWalk walk(*GraphOf(index));
    VisitedSlots visited;
    std::vector<GraphWalk::Candidate> found{{0.5f, 3}};
    int measured = 0;
    walk.Search(10, [&](std::uint32_t) { return static_cast<float>(++measured); }, [](std::uint32_t) {}, visited,
                found);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(measured, 0);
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
