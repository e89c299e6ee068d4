// The graph search over the 16-bit unit-length copy of the vectors: its distances,
// that the copy stays in step with the index through every change, so that the hits
// it gives are the exact ones the full-precision kernel measures, and insertion
// linking new nodes by the copy's distances.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/cosine_kernel.hpp"
#include "index/dense_index.hpp"
#include "index/unit_vector_table.hpp"
#include "random_vectors.hpp"
#include "temp_dir.hpp"

namespace retrieval_engine::detail {

namespace {

using testing::RandomVectors;

float Reference(const std::vector<float>& a, const std::vector<float>& b) {
    return CosineKernel::ForIsa(CosineKernelIsa::kScalar)(a.data(), b.data(), a.size());
}

struct TableCase {
    std::string name;
    std::size_t dim;
    float scale;  // every component of the row is multiplied by this
};

class UnitVectorTableDistances : public ::testing::TestWithParam<TableCase> {};

TEST_P(UnitVectorTableDistances, ApproximateTheCosineDistanceWithinHalfPrecision) {
    if (!UnitVectorTable::Supported()) {
        GTEST_SKIP() << "this CPU lacks AVX2, FMA or F16C";
    }
    const TableCase& c = GetParam();
    auto rows = RandomVectors(40, c.dim, 3);
    for (auto& row : rows) {
        for (float& x : row) {
            x *= c.scale;
        }
    }
    rows[7].assign(c.dim, 0.0f);                  // a zero row
    rows[8] = rows[9];                            // the same direction twice
    for (float& x : rows[9]) x = -x;              // and the opposite one
    UnitVectorTable table(c.dim);
    table.Reserve(rows.size() / 2);
    for (std::size_t i = 0; i < rows.size() / 2; ++i) {
        table.Set(i, rows[i].data());
    }
    // Growing keeps the rows already set.
    table.Reserve(rows.size());
    for (std::size_t i = rows.size() / 2; i < rows.size(); ++i) {
        table.Set(i, rows[i].data());
    }
    ASSERT_GE(table.Rows(), rows.size());
    const auto queries = RandomVectors(10, c.dim, 4);
    std::vector<float> unit;
    for (const auto& query : queries) {
        ASSERT_TRUE(table.UnitQuery(query.data(), unit));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const float distance = table.Distance(unit.data(), i);
            EXPECT_GE(distance, 0.0f);
            EXPECT_LE(distance, 2.0f);
            EXPECT_NEAR(distance, Reference(query, rows[i]), 2e-3f) << c.name << " row " << i;
        }
        EXPECT_EQ(table.Distance(unit.data(), 7), 1.0f) << "a zero row is at distance 1";
    }
    const std::vector<float> zero(c.dim, 0.0f);
    EXPECT_FALSE(table.UnitQuery(zero.data(), unit)) << "a zero query has no direction";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnitVectorTableDistances,
    ::testing::Values(TableCase{"one_dimension", 1, 1.0f}, TableCase{"seven_dimensions", 7, 1.0f},
                      TableCase{"sixteen_dimensions", 16, 1.0f}, TableCase{"seventeen_dimensions", 17, 1.0f},
                      TableCase{"typical", 384, 1.0f}, TableCase{"beyond_half_range", 384, 1e30f},
                      TableCase{"below_half_range", 384, 1e-30f}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return info.param.name; });

constexpr std::size_t kDim = 24;

/// Checks what every search of `index` must give: hits nearest first, each at the
/// distance the index's kernel measures from the query to the stored vector, none
/// of them removed, and recall@10 of at least 0.95 against brute force over `live`.
void ExpectExactHits(const DenseIndex& index, const std::vector<std::vector<float>>& vectors,
                     const std::set<std::uint64_t>& live, const std::string& state) {
    SCOPED_TRACE(state);
    ASSERT_EQ(index.Size(), live.size());
    const auto queries = RandomVectors(30, kDim, 11);
    double found = 0;
    for (const auto& query : queries) {
        const auto hits = index.Search(query, 10);
        ASSERT_EQ(hits.size(), std::min<std::size_t>(10, live.size()));
        std::vector<std::pair<float, std::uint64_t>> brute;
        for (const std::uint64_t key : live) {
            brute.emplace_back(index.Kernel()(query.data(), vectors[key].data(), kDim), key);
        }
        std::sort(brute.begin(), brute.end());
        std::set<std::uint64_t> truth;
        for (std::size_t i = 0; i < hits.size(); ++i) {
            truth.insert(brute[i].second);
        }
        for (std::size_t i = 0; i < hits.size(); ++i) {
            ASSERT_EQ(live.count(hits[i].first), 1u) << "hit " << hits[i].first << " is not in the index";
            EXPECT_EQ(hits[i].second, index.Kernel()(query.data(), vectors[hits[i].first].data(), kDim));
            if (i > 0) {
                EXPECT_LE(hits[i - 1].second, hits[i].second);
            }
            found += truth.count(hits[i].first);
        }
    }
    EXPECT_GE(found / (queries.size() * std::min<std::size_t>(10, live.size())), 0.95);
}

TEST(DenseIndexUnitTable, StaysInStepThroughEveryChangeAndGivesExactHits) {
    if (!UnitVectorTable::Supported()) {
        GTEST_SKIP() << "this CPU lacks AVX2, FMA or F16C";
    }
    // vectors[key] is what the index holds (or last held) under key.
    auto vectors = RandomVectors(3000, kDim, 5);
    DenseIndex index(kDim);
    std::set<std::uint64_t> live;
    ASSERT_TRUE(index.SearchesUnitTable());
    for (std::uint64_t key = 1; key <= 500; ++key) {
        index.Add(key, vectors[key]);
        live.insert(key);
    }
    ASSERT_TRUE(index.SearchesUnitTable());
    ExpectExactHits(index, vectors, live, "added one by one");

    std::vector<DenseIndex::Entry> batch;
    for (std::uint64_t key = 501; key <= 2000; ++key) {
        batch.push_back({key, &vectors[key]});
        live.insert(key);
    }
    index.AddBatch(batch, 2);
    ASSERT_TRUE(index.SearchesUnitTable());
    ExpectExactHits(index, vectors, live, "added on two threads");

    // Removed keys leave their slots deleted; new vectors take new ones.
    for (std::uint64_t key = 1; key <= 2000; key += 3) {
        index.Remove(key);
        live.erase(key);
    }
    ASSERT_TRUE(index.SearchesUnitTable());
    ASSERT_GT(index.DeletedSlots(), 0u);
    ExpectExactHits(index, vectors, live, "a third removed");
    for (std::uint64_t key = 2001; key <= 2300; ++key) {
        index.Add(key, vectors[key]);
        live.insert(key);
    }
    ExpectExactHits(index, vectors, live, "added after removals");
    // A removed key's vector is not found even where its slot holds another.
    for (std::uint64_t key = 1; key <= 40; key += 3) {
        for (const auto& hit : index.Search(vectors[key], 5)) {
            EXPECT_NE(hit.first, key);
        }
    }

    const testing::TempDir dir;
    const std::string path = (dir.path() / "index.usearch").string();
    index.Save(path);
    DenseIndex loaded(kDim);
    loaded.Load(path);
    ASSERT_TRUE(loaded.SearchesUnitTable());
    ExpectExactHits(loaded, vectors, live, "loaded from a sidecar");

    for (std::uint64_t key = 2; key <= 2000; key += 2) {
        if (live.erase(key) != 0) {
            index.Remove(key);
        }
    }
    index.Compact();
    ASSERT_EQ(index.DeletedSlots(), 0u);
    ASSERT_TRUE(index.SearchesUnitTable());
    ExpectExactHits(index, vectors, live, "compacted");

    index.Clear();
    live.clear();
    for (std::uint64_t key = 2500; key < 2900; ++key) {
        index.Add(key, vectors[key]);
        live.insert(key);
    }
    ASSERT_TRUE(index.SearchesUnitTable());
    ExpectExactHits(index, vectors, live, "cleared and filled again");
}

struct InsertionCase {
    std::string name;
    std::size_t threads;  // 0: one Add call a vector
};

class DenseIndexTableInsertion : public ::testing::TestWithParam<InsertionCase> {};

// Insertion linked by the copy keeps the index's bookkeeping: the keys, the stored
// vectors (bit for bit, as the sidecar saves them) and the size; and the graph it
// builds is searchable, saved and loaded.
TEST_P(DenseIndexTableInsertion, KeepsTheBookkeepingAndBuildsASearchableGraph) {
    if (!UnitVectorTable::Supported()) {
        GTEST_SKIP() << "this CPU lacks AVX2, FMA or F16C";
    }
    const InsertionCase& c = GetParam();
    auto vectors = RandomVectors(1500, kDim, 21);
    vectors[17].assign(kDim, 0.0f);  // a zero vector has no direction, and is stored all the same
    DenseIndex index(kDim);
    std::set<std::uint64_t> live;
    if (c.threads == 0) {
        for (std::uint64_t key = 0; key < vectors.size(); ++key) {
            index.Add(key, vectors[key]);
            live.insert(key);
        }
    } else {
        std::vector<DenseIndex::Entry> batch;
        for (std::uint64_t key = 0; key < vectors.size(); ++key) {
            batch.push_back({key, &vectors[key]});
            live.insert(key);
        }
        index.AddBatch(batch, c.threads);
    }
    ASSERT_TRUE(index.SearchesUnitTable());
    const auto keys = index.Keys();
    EXPECT_EQ(std::set<std::uint64_t>(keys.begin(), keys.end()), live);
    for (std::uint64_t key = 0; key < vectors.size(); ++key) {
        ASSERT_TRUE(index.Contains(key)) << key;
        ASSERT_TRUE(index.Matches(key, vectors[key])) << key;
    }
    ExpectExactHits(index, vectors, live, "linked by the copy");
    try {
        index.Add(3, vectors[4]);
        ADD_FAILURE() << "a duplicate key was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("Duplicate keys"), std::string::npos) << error.what();
    }
    EXPECT_EQ(index.Size(), vectors.size());
    EXPECT_TRUE(index.Matches(3, vectors[3]));
    ExpectExactHits(index, vectors, live, "after a refused insertion");

    // Saved and loaded, the keys and vectors are the ones inserted; removal works.
    const testing::TempDir dir;
    const std::string path = (dir.path() / "index.usearch").string();
    index.Save(path);
    DenseIndex loaded(kDim);
    loaded.Load(path);
    for (std::uint64_t key = 0; key < vectors.size(); key += 7) {
        ASSERT_TRUE(loaded.Matches(key, vectors[key])) << key;
    }
    for (std::uint64_t key = 0; key < vectors.size(); key += 5) {
        loaded.Remove(key);
        live.erase(key);
        EXPECT_FALSE(loaded.Contains(key));
    }
    ExpectExactHits(loaded, vectors, live, "loaded, a fifth removed");
}

INSTANTIATE_TEST_SUITE_P(Cases, DenseIndexTableInsertion,
                         ::testing::Values(InsertionCase{"one_by_one", 0}, InsertionCase{"batch_one_thread", 1},
                                           InsertionCase{"batch_three_threads", 3}),
                         [](const ::testing::TestParamInfo<InsertionCase>& info) { return info.param.name; });

TEST(DenseIndexUnitTable, ThePortableKernelMeasuresByTheRowsAndAZeroQueryIsAtDistanceOne) {
    auto vectors = RandomVectors(300, kDim, 7);
    DenseIndex portable(kDim, CosineKernel::ForIsa(CosineKernelIsa::kScalar));
    std::set<std::uint64_t> live;
    for (std::uint64_t key = 0; key < vectors.size(); ++key) {
        portable.Add(key, vectors[key]);
        live.insert(key);
    }
    EXPECT_FALSE(portable.SearchesUnitTable());
    EXPECT_EQ(portable.UnitTableBytes(), 0u);
    ExpectExactHits(portable, vectors, live, "portable kernel");

    DenseIndex index(kDim);
    for (std::uint64_t key = 0; key < vectors.size(); ++key) {
        index.Add(key, vectors[key]);
    }
    const std::vector<float> zero(kDim, 0.0f);
    const auto hits = index.Search(zero, 10);
    ASSERT_EQ(hits.size(), 10u);
    for (const auto& hit : hits) {
        EXPECT_EQ(hit.second, 1.0f) << "a zero query is at distance 1 from every non-zero vector";
    }
}

// Only candidates whose 16-bit distance is within a margin of the k-th are measured
// again at full precision; that must give exactly the hits measuring all of them
// gives, which a search for the whole expansion (64) does. Tight clusters, where the
// 16-bit distances cannot order the candidates, are the hard case.
TEST(DenseIndexUnitTable, MeasuringOnlyCandidatesWithinTheMarginGivesTheSameHits) {
    if (!UnitVectorTable::Supported()) {
        GTEST_SKIP() << "this CPU lacks AVX2, FMA or F16C";
    }
    for (const float spread : {1.0f, 1e-2f, 1e-4f}) {
        const auto centres = RandomVectors(5, kDim, 12);
        auto noise = RandomVectors(2000, kDim, 13);
        DenseIndex index(kDim);
        for (std::size_t i = 0; i < noise.size(); ++i) {
            for (std::size_t d = 0; d < kDim; ++d) {
                noise[i][d] = centres[i % centres.size()][d] + spread * noise[i][d];
            }
            index.Add(i, noise[i]);
        }
        ASSERT_TRUE(index.SearchesUnitTable());
        auto queries = RandomVectors(20, kDim, 14);
        for (std::size_t q = 0; q < queries.size(); ++q) {
            for (std::size_t d = 0; d < kDim; ++d) {
                queries[q][d] = centres[q % centres.size()][d] + spread * queries[q][d];
            }
            const auto all = index.Search(queries[q], 64);
            for (const std::size_t k : {1u, 5u, 10u, 30u}) {
                const auto hits = index.Search(queries[q], k);
                ASSERT_EQ(hits, std::vector<DenseIndex::Hit>(all.begin(), all.begin() + k))
                    << "spread " << spread << ", query " << q << ", k " << k;
            }
        }
    }
}

TEST(DenseIndexUnitTable, MoreHitsThanTheExpansionAndFilteredGraphSearches) {
    if (!UnitVectorTable::Supported()) {
        GTEST_SKIP() << "this CPU lacks AVX2, FMA or F16C";
    }
    auto vectors = RandomVectors(1000, kDim, 8);
    DenseIndex index(kDim);
    for (std::uint64_t key = 0; key < vectors.size(); ++key) {
        index.Add(key, vectors[key]);
    }
    const auto queries = RandomVectors(10, kDim, 9);
    for (const auto& query : queries) {
        // k above the search expansion (64): the graph keeps k candidates.
        const auto hits = index.Search(query, 150);
        ASSERT_EQ(hits.size(), 150u);
        std::vector<float> brute;
        for (const auto& v : vectors) {
            brute.push_back(index.Kernel()(query.data(), v.data(), kDim));
        }
        std::sort(brute.begin(), brute.end());
        std::size_t within = 0;
        for (std::size_t i = 0; i < hits.size(); ++i) {
            EXPECT_EQ(hits[i].second, index.Kernel()(query.data(), vectors[hits[i].first].data(), kDim));
            within += hits[i].second <= brute[149] ? 1 : 0;
        }
        EXPECT_GE(within, 140u);

        // A filter over half the keys, searched in the graph.
        std::vector<std::uint64_t> even;
        for (std::uint64_t key = 0; key < vectors.size(); key += 2) {
            even.push_back(key);
        }
        const auto exact = index.ExactSearch(query, 10, index.Subset(even));
        const auto graph = index.PredicateSearch(query, 10, index.Subset(even));
        ASSERT_EQ(graph.size(), 10u);
        std::set<std::uint64_t> truth;
        for (const auto& hit : exact) {
            truth.insert(hit.first);
        }
        std::size_t recalled = 0;
        for (const auto& hit : graph) {
            EXPECT_EQ(hit.first % 2, 0u);
            EXPECT_EQ(hit.second, index.Kernel()(query.data(), vectors[hit.first].data(), kDim));
            recalled += truth.count(hit.first);
        }
        EXPECT_GE(recalled, 9u);
    }
}

}  // namespace
}  // namespace retrieval_engine::detail
