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

}  // namespace
}  // namespace retrieval_engine
