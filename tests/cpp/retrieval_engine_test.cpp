/*
 * Drives the engine through its public interface with two-dimensional vectors, small enough that
 * each expected distance can be worked out by hand. Results are reduced to pairs of document id
 * and score and compared exactly, order included. The shared-file tests put a second engine or a
 * raw SQLite connection on the same database, so that a write made by one side must show up in the
 * other's next search. The rest cover construction, moves and the refusal of NaN or infinite
 * input, each checking what state remains afterwards.
 */
#include "retrieval_engine/retrieval_engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>

#include "store_test_support.hpp"
#include "temp_dir.hpp"

namespace retrieval_engine {
namespace {

// Each document gets exactly one chunk, so a document id is enough to identify a hit and
// chunk_count() equals the number of documents stored.
DocumentInput Document(const std::string& id, const std::string& text, std::vector<float> embedding) {
    DocumentInput document;
    document.document_id = id;
    DocumentChunkInput chunk;
    chunk.text = text;
    chunk.embedding = std::move(embedding);
    document.chunks.push_back(std::move(chunk));
    return document;
}

// Pairs in result order can be compared with a single EXPECT_EQ, which checks ids, ranking and
// bit-exact scores together.
std::vector<std::pair<std::string, float>> Hits(const std::vector<ChunkSearchResult>& results) {
    std::vector<std::pair<std::string, float>> hits;
    for (const auto& r : results) {
        hits.emplace_back(r.document_id, r.score);
    }
    return hits;
}

TEST(RetrievalEngine, ZeroDimensionOpensNothing) {
    testing::TempDir dir;
    const std::string path = dir.file("never.db");
    try {
        RetrievalEngine engine(path, 0);
        // FAIL returns from the test at once, so the file check below runs only after the expected
        // exception was caught.
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "RetrievalEngine: dim must be greater than zero");
    }
    // The dimension has to be checked before the database is opened, since opening first would
    // leave a file behind even though construction failed.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(RetrievalEngine, MovedEnginesAnswerAsTheOriginal) {
    testing::TempDir dir;
    RetrievalEngine original(dir.file("a.db"), 2);
    original.add_documents({Document("x", "red apple", {1.0f, 0.0f}), Document("y", "green pear", {0.0f, 1.0f})});
    // Taken before any move, because the original engine can no longer be asked afterwards.
    const auto expected = Hits(original.search_hybrid("apple", {1.0f, 0.2f}, 2));

    RetrievalEngine moved(std::move(original));
    EXPECT_EQ(Hits(moved.search_hybrid("apple", {1.0f, 0.2f}, 2)), expected);
    EXPECT_EQ(moved.chunk_count(), 2u);

    // The target already has an open database of its own, so this covers assignment over a live
    // engine and not only into an empty one.
    RetrievalEngine other(":memory:", 2);
    other = std::move(moved);
    EXPECT_EQ(Hits(other.search_hybrid("apple", {1.0f, 0.2f}, 2)), expected);
    // The reference makes the next line a self-move without naming one variable on both sides,
    // which compilers may warn about. The engine must keep its two chunks.
    RetrievalEngine& alias = other;
    other = std::move(alias);
    EXPECT_EQ(other.chunk_count(), 2u);
    // `original` and `moved` are empty now; destroying them is harmless.
}

/// Ids and distances of the dense hits, nearest first.
std::vector<std::pair<std::string, float>> DenseHits(const RetrievalEngine& engine, const std::vector<float>& query) {
    // The limit of 10 is above the two chunks these tests hold at once, so a stale index entry
    // would show up as an extra pair instead of being cut off.
    return Hits(engine.search_dense(query, 10));
}

TEST(RetrievalEngineSharedFile, EveryReadSeesWhatAnotherConnectionCommitted) {
    testing::TempDir dir;
    const std::string path = dir.file("shared.db");
    RetrievalEngine first(path, 2);
    // Both engines open while the table is empty, so whatever the second one finds later must come
    // from noticing the first one's commits.
    RetrievalEngine second(path, 2);
    first.add_documents({Document("x", "shared words", {1.0f, 0.0f})});
    // Every kind of read notices the commit, not only the first one after it.
    EXPECT_EQ(second.search_hybrid("words", {1.0f, 0.0f}, 5).size(), 1u);
    EXPECT_EQ(DenseHits(second, {1.0f, 0.0f}), (std::vector<std::pair<std::string, float>>{{"x", 0.0f}}));
    first.add_documents({Document("y", "more words", {0.0f, 1.0f})});
    // After this second commit the explained search is the first read to run, where the hybrid
    // search had that place after the first commit. Each must pick up the new row by itself.
    EXPECT_EQ(second.search_explained("words", {0.0f, 1.0f}, 5).size(), 2u);
    EXPECT_EQ(second.search_memory("words", {0.0f, 1.0f}, 5, 0.0f).size(), 2u);
    EXPECT_EQ(DenseHits(second, {0.0f, 1.0f}).front().first, "y");
}

TEST(RetrievalEngineSharedFile, RowsDeletedOrReplacedElsewhereLeaveTheDenseIndex) {
    testing::TempDir dir;
    const std::string path = dir.file("shared.db");
    RetrievalEngine engine(path, 2);
    engine.add_documents({Document("a", "alpha", {1.0f, 0.0f}), Document("b", "beta", {0.0f, 1.0f})});
    ASSERT_EQ(DenseHits(engine, {0.0f, 1.0f}).front().first, "b");

    // Another writer deletes "b" (the highest chunk id) and stores "c", which SQLite
    // gives the same chunk id, with another vector.
    testing::RawConnection other(path, SQLITE_OPEN_READWRITE);
    // The three deletes share one transaction, so the engine sees either all of "b" or none of it.
    // The full-text row goes too, because it is a separate table keyed by the same number.
    testing::Exec(other.get(),
                  "BEGIN IMMEDIATE; DELETE FROM chunks_fts WHERE rowid = 2; DELETE FROM chunks WHERE chunk_id = 2; "
                  "DELETE FROM documents WHERE document_id = 'b'; COMMIT;");
    // Only "a" may remain, at cosine distance 1 because (1, 0) and (0, 1) are perpendicular.
    EXPECT_EQ(DenseHits(engine, {0.0f, 1.0f}), (std::vector<std::pair<std::string, float>>{{"a", 1.0f}}));

    // The table is back to two rows and to the same chunk ids, so neither a row count nor a list
    // of ids reveals the change. If the index still held the vector of "b", chunk 2 would be at
    // distance 1 from the query below instead of 0.
    testing::Exec(other.get(),
                  "INSERT INTO documents VALUES ('c', ''); INSERT INTO chunks (chunk_id, document_id, chunk_index, "
                  "text, start_token, end_token, embedding, created_at, last_accessed_at) VALUES (2, 'c', 0, 'gamma', "
                  "0, 1, X'000080bf00000000', 1, 1); INSERT INTO chunks_fts (rowid, text) VALUES (2, 'gamma');");
    // (-1, 0) is at distance 2 from (1, 0) and at distance 0 from itself.
    EXPECT_EQ(DenseHits(engine, {-1.0f, 0.0f}),
              (std::vector<std::pair<std::string, float>>{{"c", 0.0f}, {"a", 2.0f}}));

    // This engine's own next batch reuses no stale key, and its sidecar matches the table.
    testing::Exec(other.get(),
                  "BEGIN IMMEDIATE; DELETE FROM chunks_fts WHERE rowid = 2; DELETE FROM chunks WHERE chunk_id = 2; "
                  "DELETE FROM documents WHERE document_id = 'c'; COMMIT;");
    engine.add_documents({Document("d", "delta", {0.0f, -1.0f})});
    const auto expected = DenseHits(engine, {0.0f, -1.0f});
    EXPECT_EQ(expected, (std::vector<std::pair<std::string, float>>{{"d", 0.0f}, {"a", 1.0f}}));
    // Opened while the first engine is still alive, so the sidecar must already have been written
    // by add_documents and not by a destructor.
    RetrievalEngine reopened(path, 2);
    EXPECT_TRUE(reopened.loaded_index_from_sidecar());
    EXPECT_EQ(DenseHits(reopened, {0.0f, -1.0f}), expected);
}

TEST(RetrievalEngine, NonFiniteQueryVectorsAreRejectedByEveryVectorSearch) {
    RetrievalEngine engine(":memory:", 2);
    engine.add_documents({Document("x", "red apple", {1.0f, 0.0f}), Document("y", "green pear", {0.0f, 1.0f})});
    // The five searches share one signature here, so each gets the same bad queries and must
    // report the same message from the dense index.
    const std::vector<std::pair<std::string, std::function<void(const std::vector<float>&)>>> searches = {
        {"dense", [&](const std::vector<float>& q) { engine.search_dense(q, 2); }},
        {"hybrid", [&](const std::vector<float>& q) { engine.search_hybrid("apple", q, 2); }},
        {"explained", [&](const std::vector<float>& q) { engine.search_explained("apple", q, 2); }},
        {"memory", [&](const std::vector<float>& q) { engine.search_memory("apple", q, 2, 0.1f); }},
        {"memory explained", [&](const std::vector<float>& q) { engine.search_memory_explained("apple", q, 2, 0.1f); }},
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const auto& [name, search] : searches) {
        for (const std::vector<float>& query : {std::vector<float>{nan, 0.0f}, std::vector<float>{1.0f, inf},
                                                std::vector<float>{-inf, nan}}) {
            try {
                search(query);
                // Unlike FAIL, this records the failure and goes on, so the remaining queries and
                // searches are still tried.
                ADD_FAILURE() << name << ": no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "DenseIndex::Search: query holds a non-finite value (NaN or infinity)")
                    << name;
            }
        }
        // A valid query straight after the rejected ones shows that the exceptions left the engine
        // usable.
        EXPECT_NO_THROW(search({1.0f, 0.0f})) << name;
    }
}

TEST(RetrievalEngine, NonFiniteEmbeddingsAreNeverStored) {
    testing::TempDir dir;
    RetrievalEngine engine(dir.file("finite.db"), 2);
    engine.add_documents({Document("x", "red apple", {1.0f, 0.0f})});
    EXPECT_THROW(engine.add_documents({Document("y", "green pear", {std::numeric_limits<float>::quiet_NaN(), 1.0f})}),
                 std::invalid_argument);
    // The rejected batch must leave no row behind: a count of 2 would mean the chunk was stored
    // before its vector was checked.
    EXPECT_EQ(engine.chunk_count(), 1u);
    // The stored chunk is still found by its own vector, and the engine still ingests.
    engine.add_documents({Document("z", "blue plum", {0.0f, 1.0f})});
    EXPECT_EQ(Hits(engine.search_dense({1.0f, 0.0f}, 1)), (std::vector<std::pair<std::string, float>>{{"x", 0.0f}}));
}

}  // namespace
}  // namespace retrieval_engine
