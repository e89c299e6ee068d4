#include "index/dense_index.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace retrieval_engine::detail {

/// Lets tests hold search slots the way concurrent searches do.
class DenseIndexTestAccess {
public:
    static BlockingPool<unsigned long>& SearchSlots(DenseIndex& index) { return index.search_slots_; }
};

namespace {

using testing::TempDir;

std::vector<float> RandomVector(std::mt19937& rng, std::size_t dim) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(dim);
    for (float& x : v) {
        x = normal(rng);
    }
    return v;
}

/// An index of `count` random vectors under keys 100, 101, ...
struct Populated {
    explicit Populated(std::size_t count, std::size_t dim = 8, unsigned seed = 1) : index(dim) {
        std::mt19937 rng(seed);
        for (std::size_t i = 0; i < count; ++i) {
            vectors.push_back(RandomVector(rng, dim));
            index.Add(100 + i, vectors.back());
        }
    }
    DenseIndex index;
    std::vector<std::vector<float>> vectors;
};

template <typename Exception, typename Fn>
std::string MessageOf(Fn&& fn) {
    try {
        fn();
    } catch (const Exception& e) {
        return e.what();
    }
    return "<no exception>";
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DenseIndexCapacity, GrowsByDoublingFromOneAndResetsOnClear) {
    DenseIndex index(4);
    EXPECT_EQ(index.Size(), 0u);
    EXPECT_EQ(index.Capacity(), 1u);
    std::mt19937 rng(3);
    const std::size_t expected_capacity[] = {1, 2, 4, 4, 8};
    for (std::size_t i = 0; i < 5; ++i) {
        index.Add(i, RandomVector(rng, 4));
        EXPECT_EQ(index.Capacity(), expected_capacity[i]) << "after " << i + 1 << " insertions";
    }
    EXPECT_EQ(index.Size(), 5u);
    index.Clear();
    EXPECT_EQ(index.Size(), 0u);
    EXPECT_EQ(index.Capacity(), 1u);
    EXPECT_TRUE(index.Search(RandomVector(rng, 4), 3).empty());
}

TEST(DenseIndexCapacity, LoadOfMVectorsGivesCapacityMThenDoubles) {
    TempDir dir;
    for (const std::size_t m : {std::size_t{0}, std::size_t{5}, std::size_t{37}}) {
        const std::string path = dir.file("m" + std::to_string(m) + ".usearch");
        Populated source(m);
        source.index.Save(path);
        DenseIndex loaded(8);
        loaded.Load(path);
        EXPECT_EQ(loaded.Size(), m);
        EXPECT_EQ(loaded.Capacity(), std::max<std::size_t>(m, 1));
        std::mt19937 rng(9);
        loaded.Add(1'000'000, RandomVector(rng, 8));
        EXPECT_EQ(loaded.Capacity(), m == 0 ? 1u : 2 * m) << "m=" << m;
    }
}

TEST(DenseIndexErrors, WrongLengthsAndDuplicateKeysChangeNothing) {
    Populated p(3);
    EXPECT_EQ(MessageOf<std::invalid_argument>([&] { p.index.Add(1, std::vector<float>(7)); }),
              "DenseIndex::Add: embedding size does not match index dimensionality");
    EXPECT_EQ(MessageOf<std::invalid_argument>([&] { p.index.Add(1, {}); }),
              "DenseIndex::Add: embedding size does not match index dimensionality");
    EXPECT_EQ(MessageOf<std::invalid_argument>([&] { p.index.Search(std::vector<float>(9), 1); }),
              "DenseIndex::Search: query size does not match index dimensionality");
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
        std::vector<float> query = p.vectors[0];
        query[7] = bad;
        EXPECT_EQ(MessageOf<std::invalid_argument>([&] { p.index.Search(query, 1); }),
                  "DenseIndex::Search: query holds a non-finite value (NaN or infinity)");
    }
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { p.index.Add(101, p.vectors[0]); }),
              "DenseIndex::Add: usearch insertion failed: Duplicate keys not allowed in high-level wrappers");
    EXPECT_EQ(p.index.Size(), 3u);
    // The failed insertions left the stored vector under key 101 as it was.
    const auto hits = p.index.Search(p.vectors[1], 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].first, 101u);
}

TEST(DenseIndexSearch, DistancesAreCosineDistances) {
    DenseIndex index(3);
    index.Add(1, {1.0f, 2.0f, 3.0f});
    index.Add(2, {-1.0f, -2.0f, -3.0f});
    index.Add(3, {0.0f, 0.0f, 0.0f});
    index.Add(4, {3.0f, -1.0f, 0.5f});

    const auto by_key = [&](const std::vector<float>& query) {
        std::map<std::uint64_t, float> distances;
        for (const auto& [key, distance] : index.Search(query, 4)) {
            distances[key] = distance;
        }
        return distances;
    };
    const auto from_copy = by_key({1.0f, 2.0f, 3.0f});
    ASSERT_EQ(from_copy.size(), 4u);
    EXPECT_NEAR(from_copy.at(1), 0.0f, 1e-6);
    EXPECT_NEAR(from_copy.at(2), 2.0f, 1e-6);
    EXPECT_NEAR(from_copy.at(3), 1.0f, 1e-6);
    // Scale does not matter, only direction.
    EXPECT_NEAR(by_key({10.0f, 20.0f, 30.0f}).at(1), 0.0f, 1e-6);
    const auto from_zero = by_key({0.0f, 0.0f, 0.0f});
    EXPECT_NEAR(from_zero.at(3), 0.0f, 1e-6);
    EXPECT_NEAR(from_zero.at(1), 1.0f, 1e-6);

    const auto nearest = index.Search({1.0f, 2.0f, 3.0f}, 4);
    EXPECT_EQ(nearest.front().first, 1u);
    for (std::size_t i = 1; i < nearest.size(); ++i) {
        EXPECT_LE(nearest[i - 1].second, nearest[i].second);
    }
}

TEST(DenseIndexSearch, KIsBoundedByTheIndexSize) {
    Populated p(20);
    EXPECT_TRUE(p.index.Search(p.vectors[0], 0).empty());
    const std::size_t huge[] = {21, std::size_t{1} << 40, std::numeric_limits<std::size_t>::max()};
    for (const std::size_t k : huge) {
        const auto hits = p.index.Search(p.vectors[0], k);
        EXPECT_EQ(hits.size(), 20u) << "k=" << k;
        std::set<std::uint64_t> keys;
        for (const auto& hit : hits) {
            keys.insert(hit.first);
        }
        EXPECT_EQ(keys.size(), 20u);
    }
    DenseIndex empty(8);
    EXPECT_TRUE(empty.Search(p.vectors[0], std::size_t{1} << 40).empty());
}

TEST(DenseIndexSearch, ABusySlotPoolMakesTheNextSearchWait) {
    Populated p(10);
    auto& slots = DenseIndexTestAccess::SearchSlots(p.index);
    std::vector<unsigned long> taken;
    for (std::size_t i = 0; i < p.index.SearchSlotCount(); ++i) {
        taken.push_back(slots.Acquire());
    }
    std::atomic<bool> finished{false};
    auto search = std::async(std::launch::async, [&] {
        auto hits = p.index.Search(p.vectors[4], 1);
        finished = true;
        return hits;
    });
    EXPECT_EQ(search.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_FALSE(finished);
    slots.Release(taken.back());
    taken.pop_back();
    const auto hits = search.get();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].first, 104u);
    for (const unsigned long slot : taken) {
        slots.Release(slot);
    }
}

TEST(DenseIndexSearch, ConcurrentSearchesAgreeWithSequentialOnes) {
    Populated p(300, 16);
    std::vector<std::vector<DenseIndex::Hit>> expected;
    for (std::size_t q = 0; q < 40; ++q) {
        expected.push_back(p.index.Search(p.vectors[q], 5));
    }
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (std::size_t q = 0; q < 40; ++q) {
                if (p.index.Search(p.vectors[q], 5) != expected[q]) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(DenseIndexSidecar, SaveThenLoadGivesTheSameNeighbours) {
    TempDir dir;
    const std::string path = dir.file("index.usearch");
    Populated p(200, 16);
    p.index.Save(path);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    DenseIndex loaded(16);
    loaded.Load(path);
    EXPECT_EQ(loaded.Size(), 200u);
    std::mt19937 rng(77);
    for (int q = 0; q < 20; ++q) {
        const auto query = RandomVector(rng, 16);
        EXPECT_EQ(loaded.Search(query, 10), p.index.Search(query, 10));
    }
}

TEST(DenseIndexSidecar, SaveReplacesTheSidecarAndOverwritesALeftoverTemporary) {
    TempDir dir;
    const std::string path = dir.file("index.usearch");
    Populated small(3);
    small.index.Save(path);
    const std::string first = ReadFile(path);

    WriteFile(path + ".tmp", std::string(100000, 'x'));
    Populated larger(50);
    larger.index.Save(path);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_NE(ReadFile(path), first);
    DenseIndex loaded(8);
    loaded.Load(path);
    EXPECT_EQ(loaded.Size(), 50u);
}

TEST(DenseIndexSidecar, UnreadableFilesLeaveAPopulatedIndexAsItWas) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        bool create;
    };
    const Case cases[] = {
        {"missing", "", false},
        {"empty", "", true},
        {"63 bytes", std::string(63, '\x01'), true},
        {"64 zero bytes", std::string(64, '\0'), true},
        {"text", std::string(4096, 'q'), true},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(std::string(c.name) + ".usearch");
        if (c.create) {
            WriteFile(path, c.bytes);
        }
        Populated p(7);
        EXPECT_EQ(MessageOf<std::runtime_error>([&] { p.index.Load(path); }),
                  "DenseIndex::Load: '" + path + "' is not a readable usearch sidecar")
            << c.name;
        EXPECT_EQ(p.index.Size(), 7u) << c.name;
        const auto hits = p.index.Search(p.vectors[2], 1);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].first, 102u) << c.name;
    }
}

TEST(DenseIndexSidecar, TruncatedGraphFailsToDeserialiseAndClearRecovers) {
    TempDir dir;
    const std::string path = dir.file("index.usearch");
    Populated p(100, 16);
    p.index.Save(path);
    const std::string bytes = ReadFile(path);
    WriteFile(path, bytes.substr(0, bytes.size() - 200));

    DenseIndex loaded(16);
    const std::string message = MessageOf<std::runtime_error>([&] { loaded.Load(path); });
    EXPECT_EQ(message.rfind("DenseIndex::Load: usearch deserialisation failed: ", 0), 0u) << message;
    loaded.Clear();
    EXPECT_EQ(loaded.Size(), 0u);
    loaded.Add(1, p.vectors[0]);
    EXPECT_EQ(loaded.Search(p.vectors[0], 1).at(0).first, 1u);
}

TEST(DenseIndexSidecar, AnotherDimensionalityLeavesTheIndexEmpty) {
    TempDir dir;
    const std::string path = dir.file("index.usearch");
    Populated other(10, 12);
    other.index.Save(path);
    Populated p(5, 8);
    EXPECT_EQ(MessageOf<std::invalid_argument>([&] { p.index.Load(path); }),
              "DenseIndex::Load: sidecar dimensionality does not match this index");
    EXPECT_EQ(p.index.Size(), 0u);
    EXPECT_EQ(p.index.Capacity(), 1u);
    // The index is back to its own dimensionality: vectors of 8 floats go in and come out.
    p.index.Add(1, p.vectors[0]);
    p.index.Add(2, p.vectors[1]);
    const auto hits = p.index.Search(p.vectors[1], 5);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].first, 2u);
    EXPECT_NEAR(hits[0].second, 0.0f, 1e-6);
}

TEST(DenseIndexSidecar, ClearAfterAFailedLoadOfAnotherDimensionalityRestoresTheIndex) {
    TempDir dir;
    const std::string path = dir.file("index.usearch");
    Populated other(50, 32);
    other.index.Save(path);
    const std::string bytes = ReadFile(path);
    WriteFile(path, bytes.substr(0, bytes.size() - 100));

    Populated p(5, 8);
    EXPECT_ANY_THROW(p.index.Load(path));
    p.index.Clear();
    for (std::size_t i = 0; i < p.vectors.size(); ++i) {
        p.index.Add(i, p.vectors[i]);
    }
    const auto hits = p.index.Search(p.vectors[3], 5);
    ASSERT_EQ(hits.size(), 5u);
    EXPECT_EQ(hits[0].first, 3u);
    EXPECT_NEAR(hits[0].second, 0.0f, 1e-6);
}

TEST(DenseIndexSidecar, FailedSavesLeaveTheOldSidecar) {
    TempDir dir;
    const std::string path = dir.file("index.usearch");
    Populated p(4);
    p.index.Save(path);
    const std::string before = ReadFile(path);
    Populated other(9);

    // The temporary file cannot be created: a directory stands in its place.
    std::filesystem::create_directory(path + ".tmp");
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { other.index.Save(path); }),
              "DenseIndex::Save: usearch serialisation failed: Is a directory");
    EXPECT_EQ(ReadFile(path), before);
    std::filesystem::remove(path + ".tmp");

    // A directory that does not exist cannot be written into.
    const std::string nowhere = dir.file("missing/index.usearch");
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { other.index.Save(nowhere); }),
              "DenseIndex::Save: usearch serialisation failed: No such file or directory");

    // The rename cannot replace a non-empty directory; the temporary file is removed.
    const std::string blocked = dir.file("blocked.usearch");
    std::filesystem::create_directories(blocked + "/inside");
    const std::string message = MessageOf<std::runtime_error>([&] { other.index.Save(blocked); });
    EXPECT_EQ(message.rfind("DenseIndex::Save: could not move sidecar into place: ", 0), 0u) << message;
    EXPECT_FALSE(std::filesystem::exists(blocked + ".tmp"));
}

}  // namespace
}  // namespace retrieval_engine::detail
