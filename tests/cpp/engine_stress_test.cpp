// Reader threads and a writer on one file-backed engine. Built and run under
// ThreadSanitizer in CI, where any data race fails the run.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "retrieval_engine/retrieval_engine.hpp"
#include "temp_dir.hpp"

namespace retrieval_engine {
namespace {

constexpr std::size_t kDim = 16;
constexpr int kBatches = 30;
constexpr int kPerBatch = 10;
constexpr int kReaders = 4;

std::vector<float> RandomVector(std::mt19937& rng) {
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> v(kDim);
    for (float& x : v) {
        x = uniform(rng);
    }
    return v;
}

std::vector<DocumentInput> Batch(int number, std::mt19937& rng) {
    std::vector<DocumentInput> documents(kPerBatch);
    for (int i = 0; i < kPerBatch; ++i) {
        documents[i].document_id = "b" + std::to_string(number) + "/" + std::to_string(i);
        DocumentChunkInput chunk;
        chunk.text = "common batch" + std::to_string(number) + " item" + std::to_string(i);
        chunk.embedding = RandomVector(rng);
        documents[i].chunks.push_back(chunk);
    }
    return documents;
}

/// True when every batch that appears in `results` appears with all of its chunks.
template <typename Result>
bool WholeBatches(const std::vector<Result>& results) {
    std::map<std::string, int> per_batch;
    for (const Result& r : results) {
        ++per_batch[r.document_id.substr(0, r.document_id.find('/'))];
    }
    for (const auto& entry : per_batch) {
        if (entry.second != kPerBatch) {
            return false;
        }
    }
    return true;
}

/// Writers insert with the given thread count: 1 is the plain path, more insert each
/// batch into the dense index on threads of its own while readers wait for the lock.
class EngineStressWriters : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EngineStressWriters, ReadersAndAWriterOnOneFileDatabase) {
    const std::size_t insert_threads = GetParam();
    testing::TempDir dir;
    RetrievalEngine engine(dir.file("stress.db"), kDim);
    std::mt19937 rng(1);
    std::vector<std::vector<DocumentInput>> batches;
    for (int b = 0; b < kBatches; ++b) {
        batches.push_back(Batch(b, rng));
    }

    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    std::atomic<int> torn{0};
    std::atomic<long> searches{0};

    std::thread writer([&] {
        try {
            for (const auto& batch : batches) {
                engine.add_documents(batch, insert_threads);
            }
        } catch (...) {
            ++failures;
        }
        writing = false;
    });

    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937 local(100 + t);
            const std::size_t all = kBatches * kPerBatch;
            try {
                do {
                    const auto query = RandomVector(local);
                    torn += !WholeBatches(engine.search_sparse("common", all));
                    torn += !WholeBatches(engine.search_dense(query, all));
                    torn += !WholeBatches(engine.search_hybrid("common", query, all));
                    torn += !WholeBatches(engine.search_memory_explained("common", query, all, 0.5f));
                    torn += engine.chunk_count() % kPerBatch != 0;
                    ++searches;
                } while (writing);
            } catch (...) {
                ++failures;
            }
        });
    }
    writer.join();
    for (auto& reader : readers) {
        reader.join();
    }

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(searches.load(), 0);
    EXPECT_EQ(engine.chunk_count(), static_cast<std::size_t>(kBatches * kPerBatch));
}

INSTANTIATE_TEST_SUITE_P(InsertThreads, EngineStressWriters, ::testing::Values(std::size_t{1}, std::size_t{4}));

/// A rebuild at open on several threads, while nothing else runs, then searches from
/// several threads: every chunk is found under its own id.
TEST(EngineStressRebuild, ParallelRebuildAtOpenThenConcurrentSearches) {
    testing::TempDir dir;
    const std::string path = dir.file("rebuild.db");
    std::mt19937 rng(9);
    std::vector<std::vector<float>> vectors;
    {
        RetrievalEngine engine(path, kDim);
        for (int b = 0; b < kBatches; ++b) {
            auto batch = Batch(b, rng);
            for (const auto& document : batch) {
                vectors.push_back(document.chunks[0].embedding);
            }
            engine.add_documents(batch);
        }
    }
    std::remove((path + ".usearch").c_str());
    EngineOptions options;
    options.threads = 4;
    RetrievalEngine engine(path, kDim, options);
    ASSERT_FALSE(engine.loaded_index_from_sidecar());
    std::atomic<int> empty{0};
    std::atomic<int> misses{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&, t] {
            for (std::size_t i = static_cast<std::size_t>(t); i < vectors.size(); i += kReaders) {
                const auto hits = engine.search_dense(vectors[i], 1);
                const std::string expected =
                    "b" + std::to_string(i / kPerBatch) + "/" + std::to_string(i % kPerBatch);
                empty += hits.empty();
                misses += hits.empty() || hits[0].document_id != expected || hits[0].score > 1e-5f;
            }
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(empty.load(), 0);
    // Every node is reachable after the rebuild (it relinks those that are not), but
    // insertions running beside each other, when the threads outnumber free cores,
    // link a few nodes weakly enough that a search for their own vector can miss them:
    // over 200 rebuilds of 300 vectors on 4 threads beside a busy core, 7 rebuilds
    // missed 1 to 7 of them, against none of 200 serial ones. A broken rebuild misses
    // far more.
    EXPECT_LE(misses.load(), static_cast<int>(vectors.size() / 20));
}

TEST(EngineStress, ModelSwapsDuringTextSearches) {
    testing::TempDir dir;
    const std::string model = dir.file("mock.model");
    {
        std::FILE* f = std::fopen(model.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("RETRIEVAL_ENGINE_MOCK_EMBEDDING_MODEL v1\ndim=16\n", f);
        std::fclose(f);
    }
    RetrievalEngine engine(dir.file("text.db"), kDim);
    engine.load_embedding_model(model);
    std::vector<TextDocumentInput> texts(20);
    for (int i = 0; i < 20; ++i) {
        texts[i].document_id = "t" + std::to_string(i);
        texts[i].text = "note number " + std::to_string(i) + " about topic" + std::to_string(i % 4);
    }
    engine.add_text(texts);

    std::atomic<bool> swapping{true};
    std::atomic<int> failures{0};
    std::thread swapper([&] {
        for (int i = 0; i < 50; ++i) {
            engine.load_embedding_model(model);
        }
        swapping = false;
    });
    std::vector<std::thread> searchers;
    for (int t = 0; t < 3; ++t) {
        searchers.emplace_back([&] {
            do {
                if (engine.search_text("topic2 note", 5, 0.1f).size() != 5) {
                    ++failures;
                }
            } while (swapping);
        });
    }
    swapper.join();
    for (auto& s : searchers) {
        s.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace retrieval_engine
