// A writer process killed with SIGKILL at random moments: while opening, storing a
// batch, or writing the index sidecar. After every kill each batch must be wholly
// present or wholly absent, and the next open must give a dense index that holds
// exactly the stored chunks.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "retrieval_engine/retrieval_engine.hpp"
#include "temp_dir.hpp"

namespace retrieval_engine {
namespace {

constexpr std::size_t kDim = 16;
constexpr int kDocumentsPerBatch = 4;
constexpr int kChunksPerDocument = 2;
constexpr int kRoundsPerDatabase = 8;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kRounds = 24;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kRounds = 24;
#else
constexpr int kRounds = 64;
#endif
#else
constexpr int kRounds = 64;
#endif

/// The embedding of chunk `chunk` of document `document_id`, the same in every process.
std::vector<float> EmbeddingOf(const std::string& document_id, int chunk) {
    std::seed_seq seed(document_id.begin(), document_id.end());
    std::mt19937 rng(seed);
    rng.discard(static_cast<unsigned long long>(chunk) * kDim);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(kDim);
    for (float& x : v) {
        x = normal(rng);
    }
    return v;
}

std::vector<DocumentInput> Batch(int round, int batch) {
    std::vector<DocumentInput> documents;
    for (int d = 0; d < kDocumentsPerBatch; ++d) {
        DocumentInput document;
        document.document_id = "r" + std::to_string(round) + "-b" + std::to_string(batch) + "-" + std::to_string(d);
        for (int c = 0; c < kChunksPerDocument; ++c) {
            DocumentChunkInput chunk;
            chunk.text = document.document_id + " part " + std::to_string(c);
            chunk.embedding = EmbeddingOf(document.document_id, c);
            document.chunks.push_back(chunk);
        }
        documents.push_back(document);
    }
    return documents;
}

/// Ingests batch after batch until it is killed.
[[noreturn]] void IngestForever(const std::string& db_path, int round) {
    try {
        RetrievalEngine engine(db_path, kDim);
        for (int batch = 0;; ++batch) {
            engine.add_documents(Batch(round, batch));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "writer threw: %s\n", error.what());
    }
    ::_exit(testing::kChildThrew);
}

/// (document id, number of chunk rows) of every stored document; none when the
/// writer was killed before it created the tables.
std::map<std::string, int> StoredDocuments(const std::string& db_path) {
    sqlite3* db = nullptr;
    std::map<std::string, int> documents;
    // Read-write: reading after a crash may have to recover the write-ahead log.
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << db_path;
        return documents;
    }
    sqlite3_stmt* statement = nullptr;
    const char* sql =
        "SELECT d.document_id, (SELECT COUNT(*) FROM chunks c WHERE c.document_id = d.document_id) FROM documents d";
    const int prepared = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    const bool no_tables = prepared == SQLITE_ERROR && std::string(sqlite3_errmsg(db)).rfind("no such table", 0) == 0;
    EXPECT_TRUE(prepared == SQLITE_OK || no_tables) << sqlite3_errmsg(db);
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
        documents[reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))] = sqlite3_column_int(statement, 1);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return documents;
}

TEST(CrashConsistency, KilledWritersLeaveWholeBatchesAndAMatchingIndex) {
    testing::TempDir dir;
    std::mt19937 rng(1217);
    std::uniform_int_distribution<int> delay_us(0, 60000);
    int adopted = 0;
    int kills_after_a_batch = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string db_path = dir.file("db" + std::to_string(round / kRoundsPerDatabase) + ".sqlite");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            IngestForever(db_path, round);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "round " << round << ": writer ended early: " << testing::DescribeStatus(status);
        if (!std::filesystem::exists(db_path)) {
            continue;  // killed before the database was created
        }

        // Whole batches only.
        std::map<std::string, int> per_batch;
        std::size_t rows = 0;
        const auto documents = StoredDocuments(db_path);
        for (const auto& [document_id, chunks] : documents) {
            EXPECT_EQ(chunks, kChunksPerDocument) << "round " << round << ": " << document_id;
            ++per_batch[document_id.substr(0, document_id.rfind('-'))];
            rows += static_cast<std::size_t>(chunks);
        }
        for (const auto& [batch, count] : per_batch) {
            EXPECT_EQ(count, kDocumentsPerBatch) << "round " << round << ": batch " << batch;
            kills_after_a_batch += batch.rfind("r" + std::to_string(round) + "-", 0) == 0 ? 1 : 0;
        }

        // The next open: an index of exactly the stored chunks, each found by its own vector.
        RetrievalEngine engine(db_path, kDim);
        adopted += engine.loaded_index_from_sidecar() ? 1 : 0;
        ASSERT_EQ(engine.chunk_count(), rows) << "round " << round;
        EXPECT_EQ(engine.search_dense(std::vector<float>(kDim, 1.0f), rows + 10).size(), rows) << "round " << round;
        for (const auto& [document_id, chunks] : documents) {
            for (int c = 0; c < chunks; ++c) {
                const auto hits = engine.search_dense(EmbeddingOf(document_id, c), 1);
                ASSERT_EQ(hits.size(), 1u) << "round " << round;
                EXPECT_EQ(hits[0].document_id, document_id) << "round " << round;
                EXPECT_EQ(hits[0].chunk_index, static_cast<std::size_t>(c)) << "round " << round;
                EXPECT_NEAR(hits[0].score, 0.0f, 1e-5) << "round " << round;
            }
        }
    }
    // The kills must have landed at varied moments for the test to mean anything.
    std::printf("%d rounds: %d reopenings adopted the sidecar; %d batches stored in the round they were killed\n",
                kRounds, adopted, kills_after_a_batch);
    EXPECT_GT(kills_after_a_batch, 0);
}

/// Single-document writes of round `round`, by number: adds of new documents, upserts
/// of the newest (whose new row takes the freed chunk id) and deletes of older ones.
/// Each chunk's text is "<id>v<version> ...", and its vector EmbeddingOf(<id>v<version>).
void SingleDocumentWrite(RetrievalEngine& engine, int round, int i) {
    const auto id = [&](int n) { return "s" + std::to_string(round) + "-" + std::to_string(n); };
    const auto document = [&](const std::string& document_id, int version) {
        const std::string tag = document_id + "v" + std::to_string(version);
        DocumentInput input;
        input.document_id = document_id;
        DocumentChunkInput chunk;
        chunk.text = tag + " memory note";
        chunk.embedding = EmbeddingOf(tag, 0);
        input.chunks.push_back(chunk);
        return input;
    };
    switch (i % 4) {
        case 0:
        case 1: engine.add_documents({document(id(i), 0)}); break;
        case 2: engine.upsert_documents({document(id(i - 1), i)}); break;
        default: engine.delete_documents({id(i - 3)}); break;
    }
}

/// document id -> the tag its one chunk holds ("<id>v<version>").
std::map<std::string, std::string> StoredTags(const std::string& db_path) {
    std::map<std::string, std::string> tags;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << db_path;
        return tags;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT document_id, text FROM chunks", -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const std::string text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
            EXPECT_EQ(tags.count(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))), 0u);
            tags[reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))] = text.substr(0, text.find(' '));
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return tags;
}

TEST(CrashConsistency, WritersSavingAtCheckpointsKilledAtRandomLoseNothingAndAreNotRebuilt) {
    testing::TempDir dir;
    std::mt19937 rng(2026);
    std::uniform_int_distribution<int> delay_us(0, 80000);
    EngineOptions options;
    options.checkpoints = true;
    options.checkpoint_share = 0.05;  // saves land among the writes, so kills land in them too
    int adopted = 0;
    int reopened_with_a_sidecar = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string db_path = dir.file("memory" + std::to_string(round / kRoundsPerDatabase) + ".sqlite");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            try {
                RetrievalEngine engine(db_path, kDim, options);
                for (int i = 0;; ++i) {
                    SingleDocumentWrite(engine, round, i);
                }
            } catch (const std::exception& error) {
                std::fprintf(stderr, "writer threw: %s\n", error.what());
            }
            ::_exit(testing::kChildThrew);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "round " << round << ": writer ended early: " << testing::DescribeStatus(status);
        if (!std::filesystem::exists(db_path)) {
            continue;
        }
        const auto tags = StoredTags(db_path);
        const bool had_sidecar = std::filesystem::exists(db_path + ".usearch");
        RetrievalEngine engine(db_path, kDim, options);
        reopened_with_a_sidecar += had_sidecar ? 1 : 0;
        adopted += engine.loaded_index_from_sidecar() ? 1 : 0;
        // A sidecar is only ever replaced whole, so whatever the kill left is an earlier
        // state of the table, brought level rather than rebuilt.
        EXPECT_EQ(engine.loaded_index_from_sidecar(), had_sidecar) << "round " << round;
        ASSERT_EQ(engine.chunk_count(), tags.size()) << "round " << round;
        // Nothing the table lacks comes back, nothing it holds is missing...
        std::map<std::string, int> found;
        for (const auto& hit : engine.search_dense(std::vector<float>(kDim, 1.0f), tags.size() + 10)) {
            found[hit.document_id] += 1;
        }
        ASSERT_EQ(found.size(), tags.size()) << "round " << round;
        for (const auto& [document_id, tag] : tags) {
            ASSERT_EQ(found[document_id], 1) << "round " << round << ": " << document_id;
            // ... and every committed write is found in every mode.
            const std::vector<float> vector = EmbeddingOf(tag, 0);
            const auto dense = engine.search_dense(vector, 1);
            ASSERT_EQ(dense.size(), 1u);
            EXPECT_EQ(dense[0].document_id, document_id) << "round " << round;
            EXPECT_NEAR(dense[0].score, 0.0f, 1e-5) << "round " << round;
            const auto sparse = engine.search_sparse(tag, 1);
            ASSERT_EQ(sparse.size(), 1u) << "round " << round << ": " << tag;
            EXPECT_EQ(sparse[0].document_id, document_id) << "round " << round;
            EXPECT_EQ(engine.search_hybrid(tag, vector, 1).at(0).document_id, document_id) << "round " << round;
            EXPECT_EQ(engine.search_memory(tag, vector, 1, 0.0f).at(0).document_id, document_id) << "round " << round;
        }
    }
    std::printf("%d rounds: %d reopenings found a sidecar, %d adopted it\n", kRounds, reopened_with_a_sidecar,
                adopted);
    EXPECT_GT(adopted, kRounds / 2);
}

}  // namespace
}  // namespace retrieval_engine
