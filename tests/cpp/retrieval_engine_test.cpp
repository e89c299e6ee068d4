#include "retrieval_engine/retrieval_engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>

#include "temp_dir.hpp"

namespace retrieval_engine {
namespace {

DocumentInput Document(const std::string& id, const std::string& text, std::vector<float> embedding) {
    DocumentInput document;
    document.document_id = id;
    DocumentChunkInput chunk;
    chunk.text = text;
    chunk.embedding = std::move(embedding);
    document.chunks.push_back(std::move(chunk));
    return document;
}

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
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "RetrievalEngine: dim must be greater than zero");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(RetrievalEngine, MovedEnginesAnswerAsTheOriginal) {
    testing::TempDir dir;
    RetrievalEngine original(dir.file("a.db"), 2);
    original.add_documents({Document("x", "red apple", {1.0f, 0.0f}), Document("y", "green pear", {0.0f, 1.0f})});
    const auto expected = Hits(original.search_hybrid("apple", {1.0f, 0.2f}, 2));

    RetrievalEngine moved(std::move(original));
    EXPECT_EQ(Hits(moved.search_hybrid("apple", {1.0f, 0.2f}, 2)), expected);
    EXPECT_EQ(moved.chunk_count(), 2u);

    RetrievalEngine other(":memory:", 2);
    other = std::move(moved);
    EXPECT_EQ(Hits(other.search_hybrid("apple", {1.0f, 0.2f}, 2)), expected);
    RetrievalEngine& alias = other;
    other = std::move(alias);
    EXPECT_EQ(other.chunk_count(), 2u);
    // `original` and `moved` are empty now; destroying them is harmless.
}

TEST(RetrievalEngine, ASecondEngineOnTheSameFileSeesNewRowsInFullTextOnly) {
    testing::TempDir dir;
    const std::string path = dir.file("shared.db");
    RetrievalEngine first(path, 2);
    RetrievalEngine second(path, 2);
    first.add_documents({Document("x", "shared words", {1.0f, 0.0f})});
    EXPECT_EQ(second.chunk_count(), 1u);
    EXPECT_EQ(second.search_sparse("words", 5).size(), 1u);
    EXPECT_TRUE(second.search_dense({1.0f, 0.0f}, 5).empty());
}


TEST(RetrievalEngine, NonFiniteQueryVectorsAreRejectedByEveryVectorSearch) {
    RetrievalEngine engine(":memory:", 2);
    engine.add_documents({Document("x", "red apple", {1.0f, 0.0f}), Document("y", "green pear", {0.0f, 1.0f})});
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
                ADD_FAILURE() << name << ": no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "DenseIndex::Search: query holds a non-finite value (NaN or infinity)")
                    << name;
            }
        }
        EXPECT_NO_THROW(search({1.0f, 0.0f})) << name;
    }
}

TEST(RetrievalEngine, NonFiniteEmbeddingsAreNeverStored) {
    testing::TempDir dir;
    RetrievalEngine engine(dir.file("finite.db"), 2);
    engine.add_documents({Document("x", "red apple", {1.0f, 0.0f})});
    EXPECT_THROW(engine.add_documents({Document("y", "green pear", {std::numeric_limits<float>::quiet_NaN(), 1.0f})}),
                 std::invalid_argument);
    EXPECT_EQ(engine.chunk_count(), 1u);
    // The stored chunk is still found by its own vector, and the engine still ingests.
    engine.add_documents({Document("z", "blue plum", {0.0f, 1.0f})});
    EXPECT_EQ(Hits(engine.search_dense({1.0f, 0.0f}, 1)), (std::vector<std::pair<std::string, float>>{{"x", 0.0f}}));
}

}  // namespace
}  // namespace retrieval_engine
