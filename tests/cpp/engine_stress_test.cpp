// Reader threads and a writer on one file-backed engine. Built and run under
// ThreadSanitizer in CI, where any data race fails the run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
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
/// With checkpoints, saves of the sidecar run beside the searches.
class EngineStressWriters : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

EngineOptions Saving(bool checkpoints) {
    EngineOptions options;
    options.checkpoints = checkpoints;
    options.checkpoint_share = 0.05;
    return options;
}

TEST_P(EngineStressWriters, ReadersAndAWriterOnOneFileDatabase) {
    const auto [insert_threads, checkpoints] = GetParam();
    testing::TempDir dir;
    RetrievalEngine engine(dir.file("stress.db"), kDim, Saving(checkpoints));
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

INSTANTIATE_TEST_SUITE_P(InsertThreadsAndSaving, EngineStressWriters,
                         ::testing::Combine(::testing::Values(std::size_t{1}, std::size_t{4}), ::testing::Bool()));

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

/// Document `i` as its `version`-th write: the text names both, and the vector is its own.
DocumentInput Versioned(int i, int version) {
    std::mt19937 rng(static_cast<std::uint32_t>(i * 1000 + version));
    DocumentInput document;
    document.document_id = "d" + std::to_string(i);
    document.metadata = "{\"i\":" + std::to_string(i) + "}";
    DocumentChunkInput chunk;
    chunk.text = "common word" + std::to_string(i) + " v" + std::to_string(version);
    chunk.embedding = RandomVector(rng);
    document.chunks.push_back(chunk);
    return document;
}

float CosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0;
    double aa = 0;
    double bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += double{a[i]} * b[i];
        aa += double{a[i]} * a[i];
        bb += double{b[i]} * b[i];
    }
    return static_cast<float>(1.0 - dot / std::sqrt(aa * bb));
}

/// Another connection to the same file deletes, re-adds and replaces documents while
/// this engine searches in every mode: every search answers (the race is never an
/// error) and every hit's row is the one the index found, its vector included. With
/// checkpoints, both keep the change log, and catching up reads only what changed.
class EngineStressOtherWriter : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(EngineStressOtherWriter, SearchesSeeOneStateWhileAnotherConnectionWrites) {
    constexpr int kDocuments = 30;
    const auto [read_only, checkpoints] = GetParam();
    testing::TempDir dir;
    const std::string path = dir.file("shared.db");
    RetrievalEngine writer_engine(path, kDim, Saving(checkpoints));
    std::vector<DocumentInput> initial;
    for (int i = 0; i < kDocuments; ++i) {
        initial.push_back(Versioned(i, 0));
    }
    writer_engine.add_documents(initial);
    EngineOptions options = Saving(checkpoints);
    options.read_only = read_only;
    const RetrievalEngine engine(path, kDim, options);

    std::atomic<bool> writing{true};
    std::atomic<long> searches{0};
    std::mutex failed_mutex;
    std::vector<std::string> failed;
    const auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(failed_mutex);
        failed.push_back(what);
    };
    // A hit matches its row when the row's text names the document and a version (its
    // number, returned), and, for a dense hit, that version's vector lies at the
    // distance the index reported.
    const auto version_of = [&](const std::string& document_id, const std::string& text) {
        const std::string prefix = "common word" + document_id.substr(1) + " v";
        if (text.rfind(prefix, 0) != 0) {
            fail("hit " + document_id + " holds the text '" + text + "'");
            return -1;
        }
        return std::stoi(text.substr(prefix.size()));
    };
    const auto check = [&](const auto& hits) {
        for (const auto& hit : hits) {
            version_of(hit.document_id, hit.text);
        }
    };
    const auto check_dense = [&](const std::vector<ChunkSearchResult>& hits, const std::vector<float>& query) {
        for (const auto& hit : hits) {
            const int version = version_of(hit.document_id, hit.text);
            if (version < 0) {
                continue;
            }
            const int i = std::stoi(hit.document_id.substr(1));
            const float expected = CosineDistance(query, Versioned(i, version).chunks[0].embedding);
            if (std::fabs(expected - hit.score) > 0.05f) {
                fail("hit " + hit.document_id + " v" + std::to_string(version) + " at distance " +
                     std::to_string(hit.score) + ", its vector at " + std::to_string(expected));
            }
        }
    };
    std::thread writer([&] {
        std::mt19937 rng(5);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        try {
            for (int version = 1; std::chrono::steady_clock::now() < until; ++version) {
                const int i = static_cast<int>(rng() % kDocuments);
                if (version % 3 == 0) {
                    writer_engine.upsert_documents({Versioned(i, version)});
                } else {
                    writer_engine.delete_documents({"d" + std::to_string(i)});
                    writer_engine.add_documents({Versioned(i, version)});
                }
            }
        } catch (const std::exception& error) {
            fail(std::string("writer: ") + error.what());
        }
        writing = false;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937 rng(200 + t);
            SearchFilter some;
            some.metadata.op = MetadataCondition::Op::kGte;
            some.metadata.path = {"i"};
            FilterValue ten;
            ten.kind = FilterValue::Kind::kInteger;
            ten.integer = 10;
            some.metadata.values = {ten};
            do {
                const auto query = RandomVector(rng);
                const std::string text = "common word" + std::to_string(rng() % kDocuments);
                try {
                    check_dense(engine.search_dense(query, 5), query);
                    check_dense(engine.search_dense(query, 5, some), query);
                    check(engine.search_sparse(text, 5));
                    check(engine.search_sparse(text, 5, some));
                    check(engine.search_hybrid(text, query, 5));
                    check(engine.search_hybrid(text, query, 5, some));
                    check(engine.search_explained(text, query, 5));
                    check(engine.search_memory(text, query, 5, 0.1f));
                    check(engine.search_memory_explained(text, query, 5, 0.1f, some));
                    ++searches;
                } catch (const std::exception& error) {
                    fail(error.what());
                }
            } while (writing);
        });
    }
    writer.join();
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_TRUE(failed.empty()) << failed.size() << " failures, the first: " << failed.front();
    EXPECT_GT(searches.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(ReadOnlyAndSaving, EngineStressOtherWriter, ::testing::Combine(::testing::Bool(), ::testing::Bool()));

}  // namespace
}  // namespace retrieval_engine
