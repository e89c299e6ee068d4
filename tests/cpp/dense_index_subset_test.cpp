// DenseIndex over subsets of its keys: compaction after removals (what the sidecar
// then holds) and filtered search, exact and through the graph.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "index/dense_index.hpp"
#include "temp_dir.hpp"

namespace retrieval_engine::detail {
namespace {

constexpr std::size_t kDim = 16;

std::vector<std::vector<float>> RandomVectors(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> vectors(count, std::vector<float>(kDim));
    for (auto& v : vectors) {
        for (float& x : v) {
            x = normal(random);
        }
    }
    return vectors;
}

float Cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    return static_cast<float>(1.0 - dot / std::sqrt(na * nb));
}

TEST(DenseIndexCompaction, LeavesOnlyLiveVectorsThatStayFindableAndSaveAsAnAcceptedSidecar) {
    const auto vectors = RandomVectors(3000, 1);
    DenseIndex index(kDim);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        index.Add(i + 1, vectors[i]);
    }
    std::mt19937 random(2);
    std::set<std::uint64_t> live;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        if (std::uniform_real_distribution<>(0, 1)(random) < 0.4) {
            index.Remove(i + 1);
        } else {
            live.insert(i + 1);
        }
    }
    index.Compact();
    EXPECT_EQ(index.Size(), live.size());
    const auto keys = index.Keys();
    EXPECT_EQ(std::set<std::uint64_t>(keys.begin(), keys.end()), live);
    std::size_t self_found = 0;
    for (const std::uint64_t key : live) {
        const auto hits = index.Search(vectors[key - 1], 1);
        self_found += !hits.empty() && hits[0].first == key;
        EXPECT_TRUE(index.Matches(key, vectors[key - 1]));
    }
    EXPECT_GE(double(self_found) / double(live.size()), 0.99);

    testing::TempDir dir;
    index.Save(dir.file("s.usearch"));
    const SidecarImage image = index.ReadSidecar(dir.file("s.usearch"));  // throws on deleted entries
    EXPECT_EQ(image.Size(), live.size());
    index.Add(1, vectors[0]);  // a removed key can come back
    EXPECT_EQ(index.Search(vectors[0], 1).at(0).first, 1u);
}

TEST(DenseIndexCompaction, RemovingEveryKeyLeavesAnEmptyUsableIndex) {
    const auto vectors = RandomVectors(10, 3);
    DenseIndex index(kDim);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        index.Add(i + 1, vectors[i]);
    }
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        index.Remove(i + 1);
    }
    index.Compact();
    EXPECT_EQ(index.Size(), 0u);
    index.Add(5, vectors[4]);
    EXPECT_EQ(index.Search(vectors[4], 3).size(), 1u);
}

TEST(DenseIndexFiltered, ExactSearchIsBruteForceAndTheGraphSearchRecallsIt) {
    const auto vectors = RandomVectors(6000, 4);
    DenseIndex index(kDim);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        index.Add(i + 1, vectors[i]);
    }
    const auto queries = RandomVectors(40, 5);
    for (const std::size_t stride : {2u, 10u, 50u}) {
        std::vector<std::uint64_t> allowed;
        for (std::uint64_t key = stride; key <= vectors.size(); key += stride) {
            allowed.push_back(key);
        }
        allowed.push_back(999999);  // not in the index: ignored
        double recall = 0;
        for (const auto& query : queries) {
            const auto exact = index.ExactSearch(query, 10, allowed);
            std::vector<std::pair<float, std::uint64_t>> brute;
            for (const std::uint64_t key : allowed) {
                if (key <= vectors.size()) {
                    brute.emplace_back(Cosine(vectors[key - 1], query), key);
                }
            }
            std::sort(brute.begin(), brute.end());
            ASSERT_EQ(exact.size(), 10u);
            for (std::size_t i = 0; i < 10; ++i) {
                EXPECT_EQ(exact[i].first, brute[i].second);
                EXPECT_NEAR(exact[i].second, brute[i].first, 1e-5f);
            }
            const auto graph = index.PredicateSearch(query, 10, allowed);
            std::set<std::uint64_t> truth;
            for (const auto& hit : exact) {
                truth.insert(hit.first);
            }
            for (const auto& hit : graph) {
                EXPECT_EQ(hit.first % stride, 0u);
                recall += truth.count(hit.first) / 10.0;
            }
        }
        EXPECT_GE(recall / queries.size(), 0.95) << "every " << stride << "th key allowed";
    }
    EXPECT_TRUE(index.FilteredSearch(queries[0], 10, {}).empty());
    EXPECT_TRUE(index.FilteredSearch(queries[0], 0, {1, 2}).empty());
}

}  // namespace
}  // namespace retrieval_engine::detail
