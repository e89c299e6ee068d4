/*
 * Exercises a cosine nearest-neighbour index through its public calls, plus one hook into its
 * search slots. Most tests build an index from fixed-seed random vectors, add, search, save or
 * load, then compare hits against keys known from the build or against a brute-force ranking in
 * double. The sidecar tests save an index, damage the file or its surroundings, and check both the
 * error text and what the index or the old file still holds. Tests that could hang, or that change
 * process-wide limits, run the save in a child process.
 */
#include "index/dense_index.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace retrieval_engine::detail {

/// Lets tests hold search slots the way concurrent searches do.
class DenseIndexTestAccess {
public:
    // Returns a reference to the index's own pool, not a copy, so a slot acquired through it is
    // one that a search on the same index cannot get.
    static BlockingPool<unsigned long>& SearchSlots(DenseIndex& index) { return index.search_slots_; }
};

namespace {

using testing::TempDir;

// Independent normal components give directions spread evenly over the sphere, which suits a
// cosine metric. The generator is taken by reference and advances, so successive calls yield
// different vectors while a fixed seed repeats the whole sequence.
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
    // Row i of `vectors` is stored under key 100 + i, so a search for vectors[4] should return key
    // 104 first. The fixed seed makes two instances with equal arguments hold equal vectors.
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

// Runs `fn` and returns the text of the exception it throws. The placeholder for no exception
// makes a missing throw fail the caller's comparison, and an exception of an unrelated type passes
// through and fails the test instead of being mistaken for the expected one.
template <typename Exception, typename Fn>
std::string MessageOf(Fn&& fn) {
    try {
        fn();
    } catch (const Exception& e) {
        return e.what();
    }
    return "<no exception>";
}

// Truncates what was there, and the stream's destructor flushes and closes the file, so the bytes
// can be read by the time this returns.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A file that cannot be opened reads as an empty string, so callers cannot tell a missing file
// from an empty one by the result.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DenseIndexCapacity, GrowsByDoublingFromOneAndResetsOnClear) {
    DenseIndex index(4);
    EXPECT_EQ(index.Size(), 0u);
    EXPECT_EQ(index.Capacity(), 1u);
    std::mt19937 rng(3);
    // Capacity doubles only when an insertion finds the index full: the third vector takes it from
    // 2 to 4, the fourth still fits, and the fifth takes it to 8.
    const std::size_t expected_capacity[] = {1, 2, 4, 4, 8};
    for (std::size_t i = 0; i < 5; ++i) {
        index.Add(i, RandomVector(rng, 4));
        EXPECT_EQ(index.Capacity(), expected_capacity[i]) << "after " << i + 1 << " insertions";
    }
    EXPECT_EQ(index.Size(), 5u);
    index.Clear();
    EXPECT_EQ(index.Size(), 0u);
    // Clear gives up the grown capacity of 8 as well as the entries, and the index must still
    // answer a search afterwards, with no hits.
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
        // An empty sidecar still leaves room for one vector, hence the lower bound of 1.
        EXPECT_EQ(loaded.Capacity(), std::max<std::size_t>(m, 1));
        std::mt19937 rng(9);
        loaded.Add(1'000'000, RandomVector(rng, 8));
        // For m = 0 the single free place takes the new vector and nothing grows. For m = 5 the
        // loaded index is exactly full, so one addition doubles it to 10, and for m = 37 to 74.
        EXPECT_EQ(loaded.Capacity(), m == 0 ? 1u : 2 * m) << "m=" << m;
    }
}

TEST(DenseIndexErrors, WrongLengthsAndDuplicateKeysChangeNothing) {
    // Holds keys 100 to 102 with 8 floats each, so lengths 7, 0 and 9 below are all wrong and key
    // 101 is already taken.
    Populated p(3);
    EXPECT_EQ(MessageOf<std::invalid_argument>([&] { p.index.Add(1, std::vector<float>(7)); }),
              "DenseIndex::Add: embedding size does not match index dimensionality");
    EXPECT_EQ(MessageOf<std::invalid_argument>([&] { p.index.Add(1, {}); }),
              "DenseIndex::Add: embedding size does not match index dimensionality");
    EXPECT_EQ(MessageOf<std::invalid_argument>([&] { p.index.Search(std::vector<float>(9), 1); }),
              "DenseIndex::Search: query size does not match index dimensionality");
    // Each bad value goes into the last component, so a check that stopped before the end of the
    // query would miss it.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
        std::vector<float> query = p.vectors[0];
        query[7] = bad;
        EXPECT_EQ(MessageOf<std::invalid_argument>([&] { p.index.Search(query, 1); }),
                  "DenseIndex::Search: query holds a non-finite value (NaN or infinity)");
    }
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { p.index.Add(101, p.vectors[0]); }),
              "DenseIndex::Add: usearch insertion failed: Duplicate keys not allowed in high-level wrappers");
    // The largest key marks deleted slots.
    EXPECT_THROW(p.index.Add(~std::uint64_t{0}, p.vectors[0]), std::invalid_argument);
    EXPECT_EQ(p.index.Size(), 3u);
    // The failed insertions left the stored vector under key 101 as it was.
    const auto hits = p.index.Search(p.vectors[1], 1);
    ASSERT_EQ(hits.size(), 1u);
    // Key 101 was offered again with vectors[0]. Searching for vectors[1] shows that its old
    // vector was not overwritten.
    EXPECT_EQ(hits[0].first, 101u);
}

TEST(DenseIndexSearch, DistancesAreCosineDistances) {
    // Distance here is 1 minus the cosine, so it runs from 0 for the same direction to 2 for the
    // opposite one. Key 2 is key 1 negated, and key 3 has no direction at all.
    DenseIndex index(3);
    index.Add(1, {1.0f, 2.0f, 3.0f});
    index.Add(2, {-1.0f, -2.0f, -3.0f});
    index.Add(3, {0.0f, 0.0f, 0.0f});
    index.Add(4, {3.0f, -1.0f, 0.5f});

    const auto by_key = [&](const std::vector<float>& query) {
        std::map<std::uint64_t, float> distances;
        // Asking for as many hits as there are entries brings back each key, so the checks can
        // look distances up by key without depending on rank.
        for (const auto& [key, distance] : index.Search(query, 4)) {
            distances[key] = distance;
        }
        return distances;
    };
    const auto from_copy = by_key({1.0f, 2.0f, 3.0f});
    ASSERT_EQ(from_copy.size(), 4u);
    EXPECT_NEAR(from_copy.at(1), 0.0f, 1e-6);
    EXPECT_NEAR(from_copy.at(2), 2.0f, 1e-6);
    // A zero vector has no cosine. The index is expected to put it at distance 1 from a non-zero
    // vector and at 0 from another zero vector.
    EXPECT_NEAR(from_copy.at(3), 1.0f, 1e-6);
    // Scale does not matter, only direction.
    EXPECT_NEAR(by_key({10.0f, 20.0f, 30.0f}).at(1), 0.0f, 1e-6);
    const auto from_zero = by_key({0.0f, 0.0f, 0.0f});
    EXPECT_NEAR(from_zero.at(3), 0.0f, 1e-6);
    EXPECT_NEAR(from_zero.at(1), 1.0f, 1e-6);

    // The expected order is key 1 at 0, key 4 at about 0.79, key 3 at 1 and key 2 at 2. For key 4
    // the dot product is 3 - 2 + 1.5 = 2.5 and the norms multiply to about 11.98, so the cosine is
    // about 0.21.
    const auto nearest = index.Search({1.0f, 2.0f, 3.0f}, 4);
    EXPECT_EQ(nearest.front().first, 1u);
    for (std::size_t i = 1; i < nearest.size(); ++i) {
        EXPECT_LE(nearest[i - 1].second, nearest[i].second);
    }
}

TEST(DenseIndexSearch, KIsBoundedByTheIndexSize) {
    Populated p(20);
    EXPECT_TRUE(p.index.Search(p.vectors[0], 0).empty());
    // One more than the size, then values so large that reserving room for k results would fail or
    // overflow. The search has to cut k down to the 20 stored entries before it uses it.
    const std::size_t huge[] = {21, std::size_t{1} << 40, std::numeric_limits<std::size_t>::max()};
    for (const std::size_t k : huge) {
        const auto hits = p.index.Search(p.vectors[0], k);
        EXPECT_EQ(hits.size(), 20u) << "k=" << k;
        // A set drops repeats, so 20 distinct keys prove that the 20 hits are not padded with
        // duplicates.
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
    // Taking as many slots as the index has leaves none for the search started below.
    for (std::size_t i = 0; i < p.index.SearchSlotCount(); ++i) {
        taken.push_back(slots.Acquire());
    }
    // Atomic because the search thread writes it while this thread reads it.
    std::atomic<bool> finished{false};
    auto search = std::async(std::launch::async, [&] {
        auto hits = p.index.Search(p.vectors[4], 1);
        finished = true;
        return hits;
    });
    // A search that ignored the pool would finish ten vectors well within 200 ms, so a timeout
    // here means it is waiting for a slot.
    EXPECT_EQ(search.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_FALSE(finished);
    // One slot must go back before search.get(), or both threads would wait for each other for
    // good. It is also dropped from `taken` so that the final loop does not release it twice.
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
    // The expected hits come from searches made one at a time, before any thread starts.
    std::vector<std::vector<DenseIndex::Hit>> expected;
    for (std::size_t q = 0; q < 40; ++q) {
        expected.push_back(p.index.Search(p.vectors[q], 5));
    }
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (std::size_t q = 0; q < 40; ++q) {
                // Compares keys and distances for exact equality with no tolerance, so a scratch
                // buffer shared by two searches would show up even as a slightly different
                // distance.
                if (p.index.Search(p.vectors[q], 5) != expected[q]) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Read after the joins, when all 240 searches, 40 in each of 6 threads, are done.
    EXPECT_EQ(mismatches.load(), 0);
}

/// Brute-force cosine distances in double, nearest first (ties by key).
std::vector<DenseIndex::Hit> ExactNeighbours(const std::vector<std::vector<float>>& vectors, std::uint64_t first_key,
                                             const std::vector<float>& query, std::size_t k) {
    // The distance comes first in the pair, so the default ordering sorts by distance and falls
    // back to the key on ties.
    std::vector<std::pair<double, std::uint64_t>> all;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        double ab = 0, a2 = 0, b2 = 0;
        for (std::size_t d = 0; d < query.size(); ++d) {
            // The cast comes before the multiplication, so products and sums are formed in double
            // and the float rounding under test does not leak into the reference.
            ab += static_cast<double>(query[d]) * vectors[i][d];
            a2 += static_cast<double>(query[d]) * query[d];
            b2 += static_cast<double>(vectors[i][d]) * vectors[i][d];
        }
        // Both vectors must be non-zero, since a zero norm would make this 0 / 0 and the resulting
        // NaN would break the sort's ordering.
        all.emplace_back(1.0 - ab / (std::sqrt(a2) * std::sqrt(b2)), first_key + i);
    }
    std::sort(all.begin(), all.end());
    std::vector<DenseIndex::Hit> hits;
    // A k larger than the set returns the whole set, so the result can be shorter than k.
    for (std::size_t i = 0; i < std::min(k, all.size()); ++i) {
        hits.emplace_back(all[i].second, static_cast<float>(all[i].first));
    }
    return hits;
}

/// Every kernel this CPU runs, forced into an index: exact neighbours and distances
/// on a small set, and a sidecar that an index with another kernel reads back to the
/// same hits (the file names only the cosine metric, not a kernel).
TEST(DenseIndexKernels, EveryKernelFindsTheExactNeighboursAndItsSidecarIsPlainCosine) {
    TempDir dir;
    // With 8 floats per step, 37 leaves a tail of 5 after four full steps, and with 16 it leaves 5
    // after two. Each vector kernel therefore has to handle its remainder correctly.
    constexpr std::size_t kDim = 37;  // not a multiple of any SIMD width
    std::mt19937 rng(3);
    std::vector<std::vector<float>> vectors;
    for (int i = 0; i < 250; ++i) {
        vectors.push_back(RandomVector(rng, kDim));
    }
    std::vector<std::vector<float>> queries;
    for (int q = 0; q < 25; ++q) {
        queries.push_back(RandomVector(rng, kDim));
    }
    int kernels_tried = 0;
    for (const CosineKernelIsa isa :
         {CosineKernelIsa::kScalar, CosineKernelIsa::kAvx2, CosineKernelIsa::kAvx512, CosineKernelIsa::kNeon}) {
        // Kernels the CPU cannot run are skipped, because forcing one could stop the process on an
        // illegal instruction.
        if (!CosineKernel::Available(isa)) {
            continue;
        }
        ++kernels_tried;
        SCOPED_TRACE(CosineKernel::IsaName(isa));
        DenseIndex index(kDim, CosineKernel::ForIsa(isa));
        // Confirms that the requested kernel is really in use. Without this, a silent fallback
        // would let the rest of the loop test another kernel.
        EXPECT_EQ(index.Kernel().isa(), isa);
        for (std::size_t i = 0; i < vectors.size(); ++i) {
            index.Add(1000 + i, vectors[i]);
        }
        for (const auto& query : queries) {
            const auto hits = index.Search(query, 10);
            const auto exact = ExactNeighbours(vectors, 1000, query, 10);
            ASSERT_EQ(hits.size(), exact.size());
            for (std::size_t i = 0; i < hits.size(); ++i) {
                // Ranks are compared one by one, so the graph search has to be exact at this size.
                // Distances get a small tolerance because the reference sums in double.
                EXPECT_EQ(hits[i].first, exact[i].first) << "rank " << i;
                EXPECT_NEAR(hits[i].second, exact[i].second, 1e-5) << "rank " << i;
            }
        }
        const std::string path = dir.file(std::string(CosineKernel::IsaName(isa)) + ".usearch");
        index.Save(path);
        // The reader uses the scalar kernel whichever kernel wrote the file, so agreement shows
        // that the stored data does not depend on the writer's kernel.
        DenseIndex reader(kDim, CosineKernel::ForIsa(CosineKernelIsa::kScalar));
        reader.Load(path);
        EXPECT_EQ(reader.Kernel().isa(), CosineKernelIsa::kScalar);
        // A stride of 17 samples rows 0, 17 and so on up to 238, spread over the whole file.
        for (std::size_t i = 0; i < vectors.size(); i += 17) {
            EXPECT_TRUE(reader.Matches(1000 + i, vectors[i]));
        }
        for (const auto& query : queries) {
            const auto mine = index.Search(query, 10);
            const auto theirs = reader.Search(query, 10);
            ASSERT_EQ(mine.size(), theirs.size());
            for (std::size_t i = 0; i < mine.size(); ++i) {
                EXPECT_EQ(mine[i].first, theirs[i].first);
                EXPECT_NEAR(mine[i].second, theirs[i].second, 1e-5);
            }
        }
    }
    // Both sides are booleans. If the best kernel is not the scalar one, at least two must have
    // been tried, so a loop that skipped an available kernel down to a single run is caught.
    EXPECT_EQ(kernels_tried > 1, CosineKernel::Best().isa() != CosineKernelIsa::kScalar);
}

/// Points around a few centres, so neighbourhoods are crowded, as with real embeddings.
std::vector<std::vector<float>> ClusteredVectors(std::size_t count, std::size_t dim, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<float>> centres;
    for (int c = 0; c < 20; ++c) {
        centres.push_back(RandomVector(rng, dim));
    }
    std::normal_distribution<float> noise(0.0f, 0.6f);
    std::vector<std::vector<float>> vectors;
    for (std::size_t i = 0; i < count; ++i) {
        // Row i belongs to centre i % 20, so clusters are filled in turn: 4000 rows give 200
        // points around each centre, and neighbouring rows lie in different clusters.
        std::vector<float> v = centres[i % centres.size()];
        for (float& x : v) {
            x += noise(rng);
        }
        vectors.push_back(std::move(v));
    }
    return vectors;
}

// Entries hold pointers into `vectors`, not copies, so that container must outlive the entries and
// must not be resized while they are in use. A temporary argument lasts until the end of the full
// expression, which covers an AddBatch call made in the same one.
std::vector<DenseIndex::Entry> EntriesOf(const std::vector<std::vector<float>>& vectors, std::uint64_t first_key) {
    std::vector<DenseIndex::Entry> entries;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        entries.push_back(DenseIndex::Entry{first_key + i, &vectors[i]});
    }
    return entries;
}

/// Recall@10 of `index` against brute force over `queries`.
double RecallAt10(const DenseIndex& index, const std::vector<std::vector<float>>& vectors, std::uint64_t first_key,
                  const std::vector<std::vector<float>>& queries) {
    std::size_t found = 0;
    for (const auto& query : queries) {
        std::set<std::uint64_t> exact;
        for (const auto& hit : ExactNeighbours(vectors, first_key, query, 10)) {
            exact.insert(hit.first);
        }
        for (const auto& hit : index.Search(query, 10)) {
            // The set holds each exact key once, so a hit adds 1 or 0, and the order among the ten
            // does not matter.
            found += exact.count(hit.first);
        }
    }
    // The divisor assumes ten true neighbours per query, so `vectors` needs at least ten rows and
    // `queries` must not be empty. With 150 queries the full score is 1500 matches.
    return static_cast<double>(found) / static_cast<double>(10 * queries.size());
}

TEST(DenseIndexAddBatch, ParallelBuildMatchesTheSerialOneInRecallIdsAndDistances) {
    constexpr std::size_t kDim = 24;
    const auto vectors = ClusteredVectors(4000, kDim, 11);
    // Another seed moves the centres as well as the noise, so the queries are not simply further
    // points from the indexed clusters.
    const auto queries = ClusteredVectors(150, kDim, 12);
    const auto entries = EntriesOf(vectors, 500);

    DenseIndex serial(kDim);
    serial.AddBatch(entries, 1);
    const double serial_recall = RecallAt10(serial, vectors, 500, queries);
    // Asking for as many hits as there are entries walks the whole graph, so a smaller count would
    // mean that some nodes cannot be reached.
    EXPECT_EQ(serial.Search(queries[0], vectors.size()).size(), vectors.size());

    for (const std::size_t threads : {std::size_t{2}, std::size_t{4}, std::size_t{7}}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        DenseIndex parallel(kDim);
        // A first batch on one thread, the rest in parallel on top of it.
        parallel.AddBatch(std::vector<DenseIndex::Entry>(entries.begin(), entries.begin() + 100), 1);
        // The 3900 remaining entries link into a graph that already has 100 nodes, which tests a
        // batch growing an existing index and not only one starting from empty.
        parallel.AddBatch(std::vector<DenseIndex::Entry>(entries.begin() + 100, entries.end()), threads);
        ASSERT_EQ(parallel.Size(), vectors.size());
        // Only a lower bound: how much spare room a batch reserves is left open.
        EXPECT_GE(parallel.Capacity(), vectors.size());
        // Every key holds exactly its own vector.
        for (std::size_t i = 0; i < vectors.size(); ++i) {
            ASSERT_TRUE(parallel.Matches(500 + i, vectors[i])) << "key " << 500 + i;
        }
        // Every node is reachable: a search for all of them finds all of them.
        EXPECT_EQ(parallel.Search(queries[0], vectors.size()).size(), vectors.size());
        // Thread timing can change the links, so the graphs need not be equal, only about equally
        // good. A tolerance of 0.02 allows a difference of 30 matches out of 1500.
        EXPECT_NEAR(RecallAt10(parallel, vectors, 500, queries), serial_recall, 0.02);
        EXPECT_GT(serial_recall, 0.9);
        // Each hit's distance is the true distance of that key's vector.
        for (std::size_t q = 0; q < 20; ++q) {
            for (const auto& [key, distance] : parallel.Search(queries[q], 10)) {
                // Ranking a set of one vector turns the brute-force helper into a plain distance
                // function. Keys start at 500, so key - 500 is the row.
                const auto exact = ExactNeighbours({vectors[key - 500]}, key, queries[q], 1);
                EXPECT_NEAR(distance, exact[0].second, 1e-5);
            }
        }
        // The index still takes single additions and finds them.
        const std::vector<float> extra(kDim, 0.5f);
        // Key 99 lies below the batch's range of 500 to 4499, so it cannot collide.
        parallel.Add(99, extra);
        EXPECT_EQ(parallel.Search(extra, 1).front().first, 99u);
    }
}

TEST(DenseIndexAddBatch, BadLengthsAddNothingAndLibraryFailuresAreReported) {
    const auto vectors = ClusteredVectors(50, 8, 1);
    const std::vector<float> short_vector(7, 1.0f);
    for (const std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        DenseIndex index(8);
        auto entries = EntriesOf(vectors, 1);
        // The bad entry goes last. If lengths were checked during insertion, the 50 good entries
        // before it would already be stored and the size check below would fail.
        entries.push_back(DenseIndex::Entry{1000, &short_vector});
        EXPECT_THROW(index.AddBatch(entries, threads), std::invalid_argument);
        EXPECT_EQ(index.Size(), 0u);
        // The same index then takes the good entries, which shows that the refused batch left it
        // usable.
        entries.pop_back();
        index.AddBatch(entries, threads);
        EXPECT_EQ(index.Size(), vectors.size());
        // Keys already present: the library refuses them and the batch says so.
        EXPECT_THROW(index.AddBatch(EntriesOf({vectors[0], vectors[1]}, 1), threads), std::runtime_error);
        // Keys 1 and 2 were refused, so the size stays at 50. Nothing was counted twice.
        EXPECT_EQ(index.Size(), vectors.size());
    }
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
        // Hits must be equal in key, order and exact distance, so both the vectors and the graph
        // links have to survive the round trip unchanged.
        EXPECT_EQ(loaded.Search(query, 10), p.index.Search(query, 10));
    }
}

TEST(DenseIndexSidecar, SaveReplacesTheSidecarAndOverwritesALeftoverTemporary) {
    TempDir dir;
    const std::string path = dir.file("index.usearch");
    Populated small(3);
    small.index.Save(path);
    const std::string first = ReadFile(path);

    // The leftover is far longer than the new sidecar, which needs roughly 9,000 bytes for 50
    // vectors of 8 floats. Writing over it without truncating would leave a tail of old bytes.
    WriteFile(path + ".tmp", std::string(100000, 'x'));
    Populated larger(50);
    larger.index.Save(path);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_NE(ReadFile(path), first);
    DenseIndex loaded(8);
    // The larger index must come back whole, so the replaced file is complete and not merely
    // different from the first.
    loaded.Load(path);
    EXPECT_EQ(loaded.Size(), 50u);
}

TEST(DenseIndexSidecar, UnreadableFilesLeaveAPopulatedIndexAsItWas) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        // Tells a file that does not exist from one that exists with no bytes, since `bytes` is
        // empty in both cases.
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
        // A fresh index for each case keeps damage done by one failed load from showing up in the
        // next.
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
    // Each node takes at least 142 bytes at the end of the file, so cutting 200 removes the last
    // node and part of the one before. The vectors and both headers stay whole, and the load fails
    // only once it reaches the nodes.
    WriteFile(path, bytes.substr(0, bytes.size() - 200));

    DenseIndex loaded(16);
    const std::string message = MessageOf<std::runtime_error>([&] { loaded.Load(path); });
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // message comes from the failure itself and is printed if the test fails.
    EXPECT_EQ(message.rfind("DenseIndex::Load: usearch deserialisation failed: ", 0), 0u) << message;
    // The test does not assume what a failed load leaves behind. It requires only that Clear
    // brings the index back to an empty, working state.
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
    // Unlike a malformed file, a well-formed one of another width costs the index its five
    // entries. Callers must refill it after this error.
    EXPECT_EQ(p.index.Size(), 0u);
    EXPECT_EQ(p.index.Capacity(), 1u);
    // The index is back to its own dimensionality: vectors of 8 floats go in and come out.
    p.index.Add(1, p.vectors[0]);
    p.index.Add(2, p.vectors[1]);
    // Asks for 5 with only 2 stored. The count of 2 also shows that none of the 10 foreign entries
    // remained.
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
    // The file is wrong in two ways, with 32 floats per vector instead of 8 and a cut-off end, so
    // the load may fail after it has already taken on the foreign width.
    WriteFile(path, bytes.substr(0, bytes.size() - 100));

    Populated p(5, 8);
    // Either exception type is acceptable, since which of the two faults is noticed first is not
    // fixed here.
    EXPECT_ANY_THROW(p.index.Load(path));
    p.index.Clear();
    // Adding vectors of 8 floats succeeds only if Clear restored the index's own width and not the
    // one from the file.
    for (std::size_t i = 0; i < p.vectors.size(); ++i) {
        p.index.Add(i, p.vectors[i]);
    }
    const auto hits = p.index.Search(p.vectors[3], 5);
    ASSERT_EQ(hits.size(), 5u);
    EXPECT_EQ(hits[0].first, 3u);
    EXPECT_NEAR(hits[0].second, 0.0f, 1e-6);
}

/// Offsets into a saved sidecar: u32 rows, u32 row width, the vectors, the 64-byte
/// header, the 40-byte graph header, one i16 level per node, then the nodes (u64 key,
/// i16 level, per level a u32 count and room for 32 base or 16 upper slots).
struct SidecarLayout {
    // Each offset builds on the one before, so the order matters. For 300 rows of 8 floats the
    // width is 32 bytes, so header = 8 + 9600 = 9608, graph = 9672, levels = 9712 and the first
    // node starts at 9712 + 600 = 10312.
    explicit SidecarLayout(const std::string& bytes) {
        rows = Get<std::uint32_t>(bytes, 0);
        const std::size_t width = Get<std::uint32_t>(bytes, 4);
        header = 8 + rows * width;
        graph = header + 64;
        levels = graph + 40;
        std::size_t at = levels + 2 * rows;
        for (std::size_t i = 0; i < rows; ++i) {
            nodes.push_back(at);
            // Nodes differ in size, so their offsets have to be summed up one by one. A node on
            // the base level only takes 10 + 132 = 142 bytes, and each further level adds 68, so a
            // level 2 node takes 278.
            at += 10 + (4 + 32 * 4) + Get<std::int16_t>(bytes, levels + 2 * i) * (4 + 16 * 4);
        }
    }
    template <typename T>
    static T Get(const std::string& bytes, std::size_t at) {
        T value;
        // Copied bytewise because the fields are packed: an offset such as header + 17 is not
        // aligned for a 64-bit read through a pointer. The caller must keep at + sizeof(T) within
        // the string.
        std::memcpy(&value, bytes.data() + at, sizeof(T));
        return value;
    }
    template <typename T>
    static void Put(std::string& bytes, std::size_t at, T value) {
        // Overwrites exactly sizeof(T) bytes and never changes the length. The type therefore sets
        // the field width, and callers name it when a plain literal would deduce int.
        std::memcpy(&bytes[at], &value, sizeof(T));
    }
    std::int16_t Level(const std::string& bytes, std::size_t node) const {
        // Reads the table ahead of the nodes, not the copy inside the node, so a test can make the
        // two disagree.
        return Get<std::int16_t>(bytes, levels + 2 * node);
    }
    /// Offset of the neighbour list of `node` on `level`.
    std::size_t Neighbours(std::size_t node, int level) const {
        // The result points at the count, and the first neighbour follows 4 bytes later. Level 1
        // starts 10 + 132 = 142 bytes into the node and level 2 at 210. The node must really have
        // that level, or the offset falls into the next node.
        return nodes[node] + 10 + (level == 0 ? 0 : (4 + 32 * 4) + (level - 1) * (4 + 16 * 4));
    }
    std::size_t rows = 0, header = 0, graph = 0, levels = 0;
    std::vector<std::size_t> nodes;
};

TEST(DenseIndexSidecar, MalformedSidecarsAreRefusedBeforeTheLibraryReadsThem) {
    TempDir dir;
    const std::string path = dir.file("index.usearch");
    // The source has to be big enough to hold nodes of both kinds, since the two scans below run
    // until they find one.
    Populated source(300);
    source.index.Save(path);
    const std::string valid = ReadFile(path);
    // Computed once from the valid file. Each case edits its own copy, so these offsets hold for
    // all of them.
    const SidecarLayout at(valid);
    std::size_t upper = 0;  // a node that also lives on level 1
    while (at.Level(valid, upper) < 1) {
        ++upper;
    }
    std::size_t base_only = 0;  // a node only on the base level
    while (at.Level(valid, base_only) != 0) {
        ++base_only;
    }
    using L = SidecarLayout;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each case breaks one rule and leaves the rest of the file valid. Limits are missed by the
    // smallest step where possible: slot 300 with valid slots 0 to 299, 33 neighbours with room
    // for 32, 301 entries present with 300 stored.
    const std::vector<std::pair<std::string, std::function<void(std::string&)>>> cases = {
        {"format version 3", [&](std::string& b) { L::Put<std::uint16_t>(b, at.header + 7, 3); }},
        {"metric l2", [&](std::string& b) { b[at.header + 13] = 'e'; }},
        {"half-float scalars", [&](std::string& b) { b[at.header + 14] = 12; }},
        {"32-bit keys", [&](std::string& b) { b[at.header + 15] = 15; }},
        {"64-bit slots", [&](std::string& b) { b[at.header + 16] = 14; }},
        {"several vectors per key", [&](std::string& b) { b[at.header + 41] = 1; }},
        {"a deleted entry", [&](std::string& b) { L::Put<std::uint64_t>(b, at.header + 25, 1); }},
        {"more present than stored", [&](std::string& b) { L::Put<std::uint64_t>(b, at.header + 17, 301); }},
        {"NaN component", [&](std::string& b) { L::Put(b, 8 + 4 * 7, nan); }},
        {"infinite component", [&](std::string& b) { L::Put(b, 8 + 32 * 299, -inf); }},
        {"graph size", [&](std::string& b) { L::Put<std::uint64_t>(b, at.graph, 299); }},
        {"connectivity", [&](std::string& b) { L::Put<std::uint64_t>(b, at.graph + 8, 8); }},
        {"top level too high", [&](std::string& b) { L::Put<std::uint64_t>(b, at.graph + 24, 7); }},
        {"entry slot out of range", [&](std::string& b) { L::Put<std::uint64_t>(b, at.graph + 32, 300); }},
        {"entry slot below the top", [&](std::string& b) { L::Put<std::uint64_t>(b, at.graph + 32, base_only); }},
        {"negative level", [&](std::string& b) { L::Put<std::int16_t>(b, at.levels + 2 * base_only, -1); }},
        {"node level differs from the table",
         [&](std::string& b) { L::Put<std::int16_t>(b, at.nodes[base_only] + 8, 1); }},
        {"too many neighbours", [&](std::string& b) { L::Put<std::uint32_t>(b, at.Neighbours(5, 0), 33); }},
        {"neighbour out of range", [&](std::string& b) { L::Put<std::uint32_t>(b, at.Neighbours(5, 0) + 4, 300); }},
        {"neighbour is the node itself", [&](std::string& b) { L::Put<std::uint32_t>(b, at.Neighbours(5, 0) + 4, 5); }},
        {"neighbour listed twice",
         [&](std::string& b) {
             // The count sits at `list`, so the first neighbour is at +4 and the second at +8.
             // Copying the first over the second makes the duplicate while both slots stay in
             // range.
             const std::size_t list = at.Neighbours(5, 0);
             L::Put(b, list + 8, L::Get<std::uint32_t>(b, list + 4));
         }},
        {"upper-level neighbour missing on that level",
         [&](std::string& b) {
             const std::size_t list = at.Neighbours(upper, 1);
             // Raises the count to at least 1 so that the first slot is counted as a neighbour.
             // With a count of 0 the bad link written next would not be part of the list.
             L::Put<std::uint32_t>(b, list, std::max<std::uint32_t>(1, L::Get<std::uint32_t>(b, list)));
             // The target is an existing node, but it has no list on level 1, so a plain range
             // check would not catch it.
             L::Put<std::uint32_t>(b, list + 4, static_cast<std::uint32_t>(base_only));
         }},
        {"a key twice", [&](std::string& b) { L::Put(b, at.nodes[7], L::Get<std::uint64_t>(b, at.nodes[6])); }},
        {"the free key", [&](std::string& b) { L::Put(b, at.nodes[7], ~std::uint64_t{0}); }},
        {"a byte after the last node", [&](std::string& b) { b.push_back('\0'); }},
        {"last node cut short", [&](std::string& b) { b.resize(b.size() - 4); }},
    };
    for (const auto& [name, spoil] : cases) {
        std::string bytes = valid;
        spoil(bytes);
        // Guards against an edit that happens to write the value already there, which would leave
        // the file valid and the case meaningless.
        ASSERT_NE(bytes, valid) << name;
        WriteFile(path, bytes);
        Populated p(5);
        const std::string message = MessageOf<std::runtime_error>([&] { p.index.Load(path); });
        EXPECT_EQ(message.rfind("DenseIndex::Load: usearch deserialisation failed: ", 0), 0u) << name << ": " << message;
        // A refused file must not cost the index its contents: it still holds its own 5 vectors,
        // not the 300 of the file.
        ASSERT_EQ(p.index.Size(), 5u) << name;
        EXPECT_EQ(p.index.Search(p.vectors[2], 1).at(0).first, 102u) << name;
    }
    // Loading the untouched bytes shows that the refusals came from the edits and not from the
    // base file. Row 42 of the source has key 100 + 42 = 142.
    WriteFile(path, valid);
    DenseIndex loaded(8);
    ASSERT_NO_THROW(loaded.Load(path));
    EXPECT_EQ(loaded.Search(source.vectors[42], 1).at(0).first, 142u);
}

TEST(DenseIndexSidecar, FailedSavesLeaveTheOldSidecarAndNoTemporaryFile) {
    TempDir dir;
    const std::string path = dir.file("index.usearch");
    Populated p(4);
    p.index.Save(path);
    const std::string before = ReadFile(path);
    // Holds 9 vectors against the 4 already saved, so a save that wrongly went through would
    // change the bytes compared below.
    Populated other(9);

    // A directory with contents stands at the temporary path: it is not removed.
    std::filesystem::create_directories(path + ".tmp/keep");
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { other.index.Save(path); }),
              "DenseIndex::Save: usearch serialisation failed: Directory not empty (removing the leftover '" + path +
                  ".tmp')");
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_TRUE(std::filesystem::exists(path + ".tmp/keep"));
    // Clears the way so that the next failures come from their own causes.
    std::filesystem::remove_all(path + ".tmp");

    // A directory that does not exist cannot be written into.
    const std::string nowhere = dir.file("missing/index.usearch");
    // The error names the lock file and not the temporary one, so the lock has to be taken before
    // anything else is written.
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { other.index.Save(nowhere); }),
              "DenseIndex::Save: could not lock the sidecar: No such file or directory (opening the lock file '" +
                  nowhere + ".lock')");

    // The rename cannot replace a non-empty directory; the temporary file is removed.
    const std::string blocked = dir.file("blocked.usearch");
    std::filesystem::create_directories(blocked + "/inside");
    const std::string message = MessageOf<std::runtime_error>([&] { other.index.Save(blocked); });
    // Only the prefix and the path are fixed. The wording in between comes from the system.
    EXPECT_EQ(message.rfind("DenseIndex::Save: could not move sidecar into place: ", 0), 0u) << message;
    EXPECT_NE(message.find(blocked), std::string::npos) << message;
    EXPECT_FALSE(std::filesystem::exists(blocked + ".tmp"));
}

TEST(DenseIndexSidecar, EntriesAtTheTemporaryAndLockPathsAreReplacedWithoutBeingFollowed) {
    struct Case {
        std::string name;
        std::string suffix;  // ".tmp" or ".lock"
        // Creates the obstacle at `entry`. `victim` is an existing file that the links can point
        // to, and makers that do not need it ignore it.
        std::function<void(const std::string& entry, const std::string& victim)> make;
    };
    const auto symlink_to = [](const std::string& target) {
        // `target` is captured by value because the returned function is called long after the
        // string passed in has gone.
        return [target](const std::string& entry, const std::string&) { std::filesystem::create_symlink(target, entry); };
    };
    // A failed ASSERT leaves only this lambda and not the test, but it is still recorded as a
    // failure.
    const auto fifo = [](const std::string& entry, const std::string&) { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); };
    const std::vector<Case> cases = {
        {"symlink to another file", ".tmp",
         [](const std::string& entry, const std::string& victim) { std::filesystem::create_symlink(victim, entry); }},
        {"dangling symlink", ".tmp", symlink_to("/nonexistent/quillfen-target")},
        {"symlink to a directory", ".tmp", symlink_to("/")},
        {"FIFO", ".tmp", fifo},
        {"empty directory", ".tmp",
         [](const std::string& entry, const std::string&) { std::filesystem::create_directory(entry); }},
        {"leftover regular file", ".tmp",
         [](const std::string& entry, const std::string&) { WriteFile(entry, std::string(100000, 'x')); }},
        {"symlink to another file", ".lock",
         [](const std::string& entry, const std::string& victim) { std::filesystem::create_symlink(victim, entry); }},
        {"FIFO", ".lock", fifo},
    };
    for (const Case& c : cases) {
        const std::string label = c.name + " at " + c.suffix;
        TempDir dir;
        const std::string path = dir.file("index.usearch");
        const std::string victim = dir.file("victim.db");
        // Its contents must be unchanged afterwards. A save that opened the link for writing would
        // truncate or overwrite this file.
        WriteFile(victim, "precious");
        c.make(path + c.suffix, victim);

        // A FIFO would block a save that opened it; the child's alarm turns a hang into a signal.
        const int status = retrieval_engine::testing::RunInChild(
            [&] {
                Populated p(20);
                p.index.Save(path);
                return 0;
            },
            20);
        ASSERT_TRUE(retrieval_engine::testing::ExitedCleanly(status))
            << label << ": " << retrieval_engine::testing::DescribeStatus(status);
        EXPECT_EQ(ReadFile(victim), "precious") << label;
        // symlink_status looks at the entry itself. Plain exists() follows links and would report
        // a dangling one as absent.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + ".tmp"))) << label;
        // The lock file is expected to stay after the save, but as a regular file of its own and
        // not as the link or FIFO that stood there.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path + ".lock"))) << label;
        DenseIndex loaded(8);
        ASSERT_NO_THROW(loaded.Load(path)) << label;
        EXPECT_EQ(loaded.Size(), 20u) << label;
    }
}

TEST(DenseIndexSidecar, AFailedWriteRemovesThePartialFileAndNamesTheReason) {
    TempDir dir;
    const std::string path = dir.file("index.usearch");
    Populated p(4);
    p.index.Save(path);
    const std::string before = ReadFile(path);

    // A file size limit makes the write fail part-way, as a full disk would.
    const int status = retrieval_engine::testing::RunInChild([&] {
        // Built before the limit is set. The vectors alone take 2000 * 64 * 4 = 512,000 bytes, far
        // above the limit of 65,536, so the write must stop part-way.
        Populated large(2000, 64);
        ::signal(SIGXFSZ, SIG_IGN);
        // Going over the limit raises SIGXFSZ, which would end the process by default. With the
        // signal ignored, the write returns EFBIG and the save can report it.
        const rlimit limit{64 * 1024, 64 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 2;
        }
        const std::string message = MessageOf<std::runtime_error>([&] { large.index.Save(path); });
        const std::string expected = "DenseIndex::Save: usearch serialisation failed: " +
                                     std::string(std::strerror(EFBIG)) + " (writing '" + path + ".tmp')";
        if (message != expected) {
            std::fprintf(stderr, "message: %s\n", message.c_str());
            return 3;
        }
        return std::filesystem::exists(path + ".tmp") ? 4 : 0;
    });
    EXPECT_TRUE(retrieval_engine::testing::ExitedCleanly(status)) << retrieval_engine::testing::DescribeStatus(status);
    // The sidecar saved before the limit is still there byte for byte, so the failed write went
    // only to the temporary file.
    EXPECT_EQ(ReadFile(path), before);
}

TEST(DenseIndexSidecar, ConcurrentSavesFromTwoProcessesNeverTearTheSidecar) {
    TempDir dir;
    const std::string path = dir.file("index.usearch");
    Populated first(300, 8, 1);
    Populated second(500, 8, 2);
    // Records the two complete versions as the only contents a reader may see. This relies on an
    // unchanged index giving the same bytes on each save.
    first.index.Save(path);
    const std::string first_bytes = ReadFile(path);
    second.index.Save(path);
    const std::string second_bytes = ReadFile(path);

    constexpr int kSaves = 40;
    const auto saver = [&](const Populated& p) {
        return [&] {
            for (int i = 0; i < kSaves; ++i) {
                p.index.Save(path);
            }
            return 0;
        };
    };
    // Each child runs its saves while the other does; a reader in a third checks every
    // version of the file it sees.
    std::vector<pid_t> children;
    // fork gives each child its own copy of both indexes, so the savers share nothing but the
    // files on disk.
    for (const auto& body : {std::function<int()>(saver(first)), std::function<int()>(saver(second))}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = retrieval_engine::testing::kChildThrew;
            // An exception that left this block would unwind into the child's copy of the test
            // runner, which would then go on running tests. It is turned into an exit code
            // instead.
            try {
                code = body();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "saver threw: %s\n", error.what());
            }
            ::_exit(code);
        }
        children.push_back(pid);
    }
    int torn = 0;
    // The parent is the reader, and it runs while the children save. Moving a finished file into
    // place keeps each read on one version, whereas writing in place would expose a mix or a short
    // file.
    for (int i = 0; i < 400; ++i) {
        const std::string seen = ReadFile(path);
        if (seen != first_bytes && seen != second_bytes) {
            ++torn;
        }
    }
    for (const pid_t pid : children) {
        int status = 0;
        // Both children are reaped before the last checks, so no save is still running when the
        // final file and the temporary path are inspected.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(retrieval_engine::testing::ExitedCleanly(status)) << retrieval_engine::testing::DescribeStatus(status);
    }
    EXPECT_EQ(torn, 0);
    const std::string last = ReadFile(path);
    // Either index may win the last save, so both versions are accepted, but the file must be one
    // of them in full.
    EXPECT_TRUE(last == first_bytes || last == second_bytes);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

}  // namespace
}  // namespace retrieval_engine::detail
