#include "retrieval_engine/retrieval_engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
}  // namespace retrieval_engine
