// DenseIndex over subsets of its keys: compaction after removals (what the sidecar
// then holds) and filtered search, exact and through the graph.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <random>
#include <set>
#include <vector>

#include "index/dense_index.hpp"
#include "search/allowed_chunks_cache.hpp"
#include "random_vectors.hpp"
#include "temp_dir.hpp"

namespace retrieval_engine::detail {
namespace {

constexpr std::size_t kDim = 16;

std::vector<std::vector<float>> RandomVectors(std::size_t count, std::uint32_t seed) {
    return testing::RandomVectors(count, kDim, seed);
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
    const SidecarImage image = index.ReadSidecar(dir.file("s.usearch"));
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

// Removals without a compaction: the slots stay, deleted, insertions take new ones,
// and a save writes the index as it stands, which a reload finds as it was; a
// compaction then drops the deleted slots.
struct KeptSlotsCase {
    const char* name;
    std::size_t added;
    std::size_t removed;     // keys 1..removed
    std::size_t readded;     // fresh keys added after the removals
};

class DenseIndexKeptSlots : public ::testing::TestWithParam<KeptSlotsCase> {};

TEST_P(DenseIndexKeptSlots, DeletedSlotsAreSavedAndLoadedAsTheyStandUntilACompaction) {
    const KeptSlotsCase& c = GetParam();
    const auto vectors = RandomVectors(c.added + c.readded, 7);
    DenseIndex index(kDim);
    for (std::size_t i = 0; i < c.added; ++i) {
        index.Add(i + 1, vectors[i]);
    }
    for (std::size_t i = 0; i < c.removed; ++i) {
        index.Remove(i + 1);
    }
    EXPECT_EQ(index.DeletedSlots(), c.removed);
    std::set<std::uint64_t> live;
    for (std::size_t i = c.removed; i < c.added; ++i) {
        live.insert(i + 1);
    }
    for (std::size_t i = 0; i < c.readded; ++i) {
        const std::uint64_t key = 100000 + i;
        index.Add(key, vectors[c.added + i]);
        live.insert(key);
    }
    EXPECT_EQ(index.DeletedSlots(), c.removed);
    EXPECT_EQ(index.Size(), live.size());

    testing::TempDir dir;
    const std::string path = dir.file("kept.usearch");
    index.Save(path);
    SidecarImage image = index.ReadSidecar(path);
    EXPECT_EQ(image.Size(), live.size());
    DenseIndex reloaded(kDim);
    reloaded.Load(std::move(image));
    EXPECT_EQ(reloaded.DeletedSlots(), c.removed);
    const auto keys = reloaded.Keys();
    EXPECT_EQ(std::set<std::uint64_t>(keys.begin(), keys.end()), live);
    std::size_t self_found = 0;
    for (const std::uint64_t key : live) {
        const auto& vector = key >= 100000 ? vectors[c.added + (key - 100000)] : vectors[key - 1];
        EXPECT_TRUE(reloaded.Matches(key, vector));
        const auto before = index.Search(vector, 1);
        const auto after = reloaded.Search(vector, 1);
        self_found += !before.empty() && before[0].first == key && !after.empty() && after[0].first == key;
    }
    if (!live.empty()) {
        EXPECT_GE(double(self_found) / double(live.size()), 0.99);
    }
    // Nothing removed comes back from either index.
    for (std::size_t i = 0; i < c.removed; ++i) {
        for (const auto& hit : index.Search(vectors[i], 5)) {
            EXPECT_TRUE(live.count(hit.first)) << hit.first;
        }
        for (const auto& hit : reloaded.Search(vectors[i], 5)) {
            EXPECT_TRUE(live.count(hit.first)) << hit.first;
        }
        EXPECT_FALSE(reloaded.Contains(i + 1));
    }
    // The same searches before and after the reload: the graph is the same.
    for (std::size_t i = 0; i < 50 && !live.empty(); ++i) {
        const auto& query = vectors[(i * 37) % vectors.size()];
        EXPECT_EQ(reloaded.Search(query, 10), index.Search(query, 10));
    }
    reloaded.Compact();
    EXPECT_EQ(reloaded.DeletedSlots(), 0u);
    const auto compacted = reloaded.Keys();
    EXPECT_EQ(std::set<std::uint64_t>(compacted.begin(), compacted.end()), live);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DenseIndexKeptSlots,
    ::testing::Values(KeptSlotsCase{"a_few_removed", 2000, 10, 0}, KeptSlotsCase{"half_removed", 2000, 1000, 0},
                    KeptSlotsCase{"removed_then_more_added", 2000, 300, 500},
                    KeptSlotsCase{"removed_then_fewer_added", 2000, 300, 100},
                    KeptSlotsCase{"every_key_removed", 50, 50, 0}),
    [](const ::testing::TestParamInfo<KeptSlotsCase>& info) { return std::string(info.param.name); });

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
            const auto exact = index.ExactSearch(query, 10, index.Subset(allowed));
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
            // The scan's first pass is approximate; what it rechecks gives the exact answer.
            const auto scanned = index.ScanSearch(query, 10, index.Subset(allowed, /*with_rows=*/true));
            EXPECT_EQ(scanned, exact) << "every " << stride << "th key allowed";
            const auto graph = index.PredicateSearch(query, 10, index.Subset(allowed));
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
    // A zero query ties every distance: the scan answers as the exact search does.
    std::vector<std::uint64_t> every_other;
    for (std::uint64_t key = 2; key <= vectors.size(); key += 2) {
        every_other.push_back(key);
    }
    const std::vector<float> zero(kDim, 0.0f);
    EXPECT_EQ(index.ScanSearch(zero, 10, index.Subset(every_other, true)), index.ExactSearch(zero, 10, index.Subset(every_other)));
    EXPECT_TRUE(index.FilteredSearch(queries[0], 10, index.Subset({})).empty());
    EXPECT_TRUE(index.FilteredSearch(queries[0], 0, index.Subset({1, 2})).empty());
}

// Upserts replace a document's vector many times over. A slot written over while
// other nodes still link to it would leave those links pointing elsewhere, and
// recall would decay with every round (it fell from 0.98 to 0.95 here when deleted
// slots were taken again); recall after the churn, live and reloaded, must stay
// within a hundredth of an index built afresh from the same vectors.
TEST(DenseIndexChurn, RecallAfterManyUpsertsStaysWithinAHundredthOfARebuild) {
    constexpr std::size_t kDimensions = 48;
    constexpr std::size_t kDocuments = 2000;
    constexpr std::size_t kUpserts = 8000;
    std::mt19937 random(17);
    std::normal_distribution<float> normal;
    const auto draw = [&] {
        std::vector<float> v(kDimensions);
        for (float& x : v) x = normal(random);
        return v;
    };
    std::map<std::uint64_t, std::vector<float>> live;
    std::vector<std::uint64_t> key_of_document(kDocuments);
    DenseIndex index(kDimensions);
    std::uint64_t next_key = 1;
    for (std::size_t d = 0; d < kDocuments; ++d) {
        key_of_document[d] = next_key;
        live[next_key] = draw();
        index.Add(next_key, live[next_key]);
        ++next_key;
    }
    for (std::size_t u = 0; u < kUpserts; ++u) {
        const std::size_t d = random() % kDocuments;
        index.Remove(key_of_document[d]);
        live.erase(key_of_document[d]);
        key_of_document[d] = next_key;
        live[next_key] = draw();
        index.Add(next_key, live[next_key]);
        ++next_key;
        if (index.DeletedSlots() * 4 > index.Size()) {  // the chunk store's rule
            index.Compact();
        }
    }
    ASSERT_GT(index.DeletedSlots(), 0u);
    testing::TempDir dir;
    index.Save(dir.file("churned.usearch"));
    DenseIndex reloaded(kDimensions);
    reloaded.Load(dir.file("churned.usearch"));
    DenseIndex rebuilt(kDimensions);
    for (const auto& [key, vector] : live) {
        rebuilt.Add(key, vector);
    }
    std::vector<std::vector<float>> queries(500);
    for (auto& query : queries) query = draw();
    const auto recall = [&](const DenseIndex& searched) {
        std::size_t found = 0;
        for (const auto& query : queries) {
            std::vector<std::pair<float, std::uint64_t>> brute;
            for (const auto& [key, vector] : live) brute.emplace_back(Cosine(vector, query), key);
            std::partial_sort(brute.begin(), brute.begin() + 10, brute.end());
            std::set<std::uint64_t> truth;
            for (std::size_t i = 0; i < 10; ++i) truth.insert(brute[i].second);
            for (const auto& hit : searched.Search(query, 10)) found += truth.count(hit.first);
        }
        return static_cast<double>(found) / (10.0 * queries.size());
    };
    const double fresh = recall(rebuilt);
    EXPECT_GT(fresh, 0.95);
    EXPECT_GE(recall(index), fresh - 0.01);
    EXPECT_GE(recall(reloaded), fresh - 0.01);
}

// A subset keeps where the vectors were; once the index has changed (a removed key's
// slot taken by another vector, or a compaction that moved every vector) a search
// over it must neither return what went nor read what moved.
TEST(DenseIndexFiltered, ASubsetTakenBeforeTheIndexChangedStillAnswersExactly) {
    const auto vectors = RandomVectors(500, 8);
    std::vector<std::uint64_t> allowed;
    for (std::uint64_t key = 1; key <= 40; ++key) {
        allowed.push_back(key);
    }
    const std::vector<std::function<void(DenseIndex&)>> changes = {
        [&](DenseIndex& index) {
            index.Remove(3);
            index.Add(100001, vectors[2]);  // key 3's vector back under another key
        },
        [&](DenseIndex& index) {
            for (std::uint64_t key = 1; key <= 400; key += 2) {
                index.Remove(key);
            }
            index.Compact();
        },
    };
    for (std::size_t change = 0; change < changes.size(); ++change) {
        DenseIndex index(kDim);
        for (std::size_t i = 0; i < vectors.size(); ++i) {
            index.Add(i + 1, vectors[i]);
        }
        const DenseSubset subset = index.Subset(allowed);
        ASSERT_EQ(subset.size(), allowed.size());
        changes[change](index);
        for (const std::size_t q : {2u, 7u, 30u}) {
            const auto expected = index.ExactSearch(vectors[q], 10, index.Subset(allowed));
            ASSERT_FALSE(expected.empty());
            using SubsetSearch = std::vector<DenseIndex::Hit> (DenseIndex::*)(const std::vector<float>&, std::size_t,
                                                                               const DenseSubset&) const;
            for (const SubsetSearch search : {SubsetSearch{&DenseIndex::ExactSearch},
                                              SubsetSearch{&DenseIndex::FilteredSearch}}) {
                const auto got = (index.*search)(vectors[q], 10, subset);
                ASSERT_EQ(got.size(), expected.size()) << "change " << change;
                for (std::size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(got[i].first, expected[i].first) << "change " << change;
                    EXPECT_TRUE(index.Contains(got[i].first));
                }
            }
        }
    }
}

}  // namespace
}  // namespace retrieval_engine::detail

namespace retrieval_engine::detail {
namespace {

// The cache of filters' subsets stays within the byte budget it is given, evicting
// the least recently used, and always keeps the subset it has just computed.
TEST(AllowedChunksCacheBudget, EvictsTheLeastRecentlyUsedPastTheBudget) {
    const auto vectors = RandomVectors(400, 11);
    DenseIndex index(kDim);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        index.Add(i + 1, vectors[i]);
    }
    auto keys = [](std::uint64_t first, std::size_t count) {
        std::vector<std::uint64_t> out(count);
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = first + i;
        }
        return out;
    };
    const std::size_t one = index.Subset(keys(1, 100), true).MemoryBytes();
    ASSERT_GT(one, 100u * kDim * 2);  // the 16-bit copy is counted
    const std::size_t budget = 2 * one + one / 2;
    AllowedChunksCache cache(16);
    std::map<std::string, int> computed;
    auto get = [&](const std::string& name, std::uint64_t first, std::size_t count) {
        return cache.Get(
            name, [&] { ++computed[name]; return index.Subset(keys(first, count), true); }, budget);
    };
    get("a", 1, 100);
    get("b", 101, 100);
    get("a", 1, 100);  // a is now the most recently used
    get("c", 201, 100);  // over budget: b goes
    EXPECT_EQ(computed, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
    get("a", 1, 100);
    get("c", 201, 100);
    EXPECT_EQ(computed["a"], 1);
    EXPECT_EQ(computed["c"], 1);
    get("b", 101, 100);
    EXPECT_EQ(computed["b"], 2);
    // A subset larger than the whole budget is kept alone, and answers.
    const auto big = get("big", 1, 400);
    EXPECT_EQ(big->size(), 400u);
    EXPECT_EQ(get("big", 1, 400), big);
    get("a", 1, 100);
    EXPECT_EQ(computed["a"], 2);
}

}  // namespace
}  // namespace retrieval_engine::detail
