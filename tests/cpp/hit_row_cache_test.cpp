// The rows of recent hits kept in memory: resolved in order, read from the tables
// only when missing, held to a byte budget, and never served after the tables change
// (through this engine or through another connection).

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "retrieval_engine/retrieval_engine.hpp"
#include "search/hit_row_cache.hpp"
#include "store_test_support.hpp"
#include "temp_dir.hpp"

namespace retrieval_engine {
namespace {

using detail::HitRowCache;

ChunkSearchResult Row(std::uint64_t chunk_id, std::size_t text_length = 8) {
    ChunkSearchResult row;
    row.document_id = "doc" + std::to_string(chunk_id);
    row.chunk_index = chunk_id % 3;
    row.text = std::string(text_length, static_cast<char>('a' + chunk_id % 26));
    row.metadata = "{\"id\":" + std::to_string(chunk_id) + "}";
    row.created_at_unix_seconds = static_cast<std::int64_t>(chunk_id) * 100;
    row.score = 9.5f;  // whatever the reader leaves there, the cache hands out 0
    return row;
}

/// A reader of the rows above that records the ids each call asked for.
struct RecordingReader {
    std::size_t text_length = 8;
    std::vector<std::vector<std::uint64_t>> calls;

    HitRowCache::ReadRows Reader() {
        return [this](const std::vector<std::uint64_t>& ids) {
            calls.push_back(ids);
            std::vector<ChunkSearchResult> rows;
            for (const std::uint64_t id : ids) {
                rows.push_back(Row(id, text_length));
            }
            return rows;
        };
    }
};

void ExpectRows(const std::vector<ChunkSearchResult>& rows, const std::vector<std::uint64_t>& ids,
                std::size_t text_length = 8) {
    ASSERT_EQ(rows.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const ChunkSearchResult expected = Row(ids[i], text_length);
        EXPECT_EQ(rows[i].document_id, expected.document_id) << i;
        EXPECT_EQ(rows[i].chunk_index, expected.chunk_index) << i;
        EXPECT_EQ(rows[i].text, expected.text) << i;
        EXPECT_EQ(rows[i].metadata, expected.metadata) << i;
        EXPECT_EQ(rows[i].created_at_unix_seconds, expected.created_at_unix_seconds) << i;
        EXPECT_EQ(rows[i].score, 0.0f) << i;
    }
}

TEST(HitRowCache, ResolvesInOrderAndReadsOnlyTheRowsNotCached) {
    HitRowCache cache(1 << 20);
    RecordingReader reader;
    ExpectRows(cache.Resolve({3, 1, 2}, reader.Reader()), {3, 1, 2});
    ExpectRows(cache.Resolve({2, 4, 1, 5}, reader.Reader()), {2, 4, 1, 5});
    ExpectRows(cache.Resolve({5, 3}, reader.Reader()), {5, 3});
    EXPECT_EQ(reader.calls, (std::vector<std::vector<std::uint64_t>>{{3, 1, 2}, {4, 5}}));
    EXPECT_TRUE(cache.Resolve({}, reader.Reader()).empty());
    EXPECT_EQ(reader.calls.size(), 2u);
}

TEST(HitRowCache, KeepsTheMostRecentlyUsedRowsWithinItsBudget) {
    RecordingReader reader;
    reader.text_length = 100;
    const std::size_t row_bytes = HitRowCache::BytesOf(Row(1, 100));
    ASSERT_EQ(HitRowCache::BytesOf(Row(2, 100)), row_bytes);
    HitRowCache cache(2 * row_bytes + row_bytes / 2);  // room for two rows
    cache.Resolve({1, 2}, reader.Reader());
    cache.Resolve({1}, reader.Reader());     // 1 is now the more recently used
    cache.Resolve({3}, reader.Reader());     // so 2 goes
    EXPECT_LE(cache.Bytes(), 2 * row_bytes + row_bytes / 2);
    ExpectRows(cache.Resolve({3, 1}, reader.Reader()), {3, 1}, 100);
    ExpectRows(cache.Resolve({2}, reader.Reader()), {2}, 100);
    EXPECT_EQ(reader.calls, (std::vector<std::vector<std::uint64_t>>{{1, 2}, {3}, {2}}));

    // A row larger than the whole budget is handed out but not kept, and pushes out
    // nothing.
    RecordingReader large;
    large.text_length = 3 * row_bytes;
    HitRowCache small(2 * row_bytes + row_bytes / 2);
    small.Resolve({1}, reader.Reader());
    ExpectRows(small.Resolve({7}, large.Reader()), {7}, 3 * row_bytes);
    ExpectRows(small.Resolve({7}, large.Reader()), {7}, 3 * row_bytes);
    EXPECT_EQ(large.calls.size(), 2u);
    EXPECT_EQ(small.Bytes(), row_bytes);
}

TEST(HitRowCache, ClearAndFailedReadsLeaveNoRowBehind) {
    HitRowCache cache(1 << 20);
    RecordingReader reader;
    cache.Resolve({1, 2}, reader.Reader());
    cache.Clear();
    EXPECT_EQ(cache.Bytes(), 0u);
    cache.Resolve({1, 2}, reader.Reader());
    EXPECT_EQ(reader.calls, (std::vector<std::vector<std::uint64_t>>{{1, 2}, {1, 2}}));

    const auto failing = [](const std::vector<std::uint64_t>&) -> std::vector<ChunkSearchResult> {
        throw std::runtime_error("no chunk row");
    };
    EXPECT_THROW(cache.Resolve({2, 3}, failing), std::runtime_error);
    const auto short_read = [](const std::vector<std::uint64_t>&) { return std::vector<ChunkSearchResult>{Row(3)}; };
    EXPECT_THROW(cache.Resolve({3, 4}, short_read), std::logic_error);
    // Rows cached before the failures stay; none of the failed reads' rows was kept.
    ExpectRows(cache.Resolve({1, 3, 4}, reader.Reader()), {1, 3, 4});
    EXPECT_EQ(reader.calls.back(), (std::vector<std::uint64_t>{3, 4}));
}

// ---------------------------------------------------------------------------
// Through the engine: every search that resolves hits serves rows cached before a
// change; none of them may show the old row afterwards.

constexpr std::size_t kDim = 2;

DocumentInput Doc(const std::string& id, const std::string& text, std::vector<float> vector,
                  const std::string& metadata = "{}") {
    return testing::MakeDocument(id, {testing::MakeChunk(text, std::move(vector), 1000)}, metadata);
}

struct Seen {
    std::string document_id;
    std::string text;
    std::string metadata;
    bool operator==(const Seen& other) const {
        return document_id == other.document_id && text == other.text && metadata == other.metadata;
    }
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << seen.document_id << " '" << seen.text << "' " << seen.metadata;
}

/// The best hit of each search mode that resolves hits through the cache, for a query
/// aimed at the chunk with vector (0, 1) and the word "second".
std::vector<Seen> BestHits(const RetrievalEngine& engine) {
    const std::vector<float> query{0.0f, 1.0f};
    std::vector<Seen> best;
    for (const auto& results :
         {engine.search_dense(query, 1), engine.search_sparse("second", 1), engine.search_hybrid("second", query, 1),
          engine.search_memory("second", query, 1, 0.0f)}) {
        if (results.empty()) {
            best.push_back({"(none)", "", ""});
        } else {
            best.push_back({results[0].document_id, results[0].text, results[0].metadata});
        }
    }
    return best;
}

struct Change {
    const char* name;
    std::function<void(RetrievalEngine&, const std::string& path)> apply;
    Seen expected;
};

TEST(HitRowCacheThroughTheEngine, NoSearchShowsARowAfterItChanged) {
    const std::vector<Change> changes = {
        {"upsert with new text and metadata",
         [](RetrievalEngine& engine, const std::string&) {
             engine.upsert_documents({Doc("b", "second edited", {0.0f, 1.0f}, "{\"v\":2}")});
         },
         {"b", "second edited", "{\"v\":2}"}},
        // "b" holds the highest chunk id, which the next insert is given again.
        {"delete, then add another document under the same chunk id",
         [](RetrievalEngine& engine, const std::string&) {
             ASSERT_EQ(engine.delete_documents({"b"}), 1u);
             engine.add_documents({Doc("c", "second third", {0.0f, 1.0f}, "{\"v\":3}")});
         },
         {"c", "second third", "{\"v\":3}"}},
        {"delete_where, then add under the same chunk id",
         [](RetrievalEngine& engine, const std::string&) {
             SearchFilter filter;
             filter.document_ids = std::vector<std::string>{"b"};
             ASSERT_EQ(engine.delete_where(filter), 1u);
             engine.add_documents({Doc("d", "second fourth", {0.0f, 1.0f})});
         },
         {"d", "second fourth", "{}"}},
        {"another connection changes the metadata",
         [](RetrievalEngine&, const std::string& path) {
             testing::RawConnection other(path, SQLITE_OPEN_READWRITE);
             testing::Exec(other.get(), "UPDATE documents SET metadata = '{\"v\":5}' WHERE document_id = 'b';");
         },
         {"b", "second", "{\"v\":5}"}},
        {"another connection replaces the chunk under the same id",
         [](RetrievalEngine&, const std::string& path) {
             testing::RawConnection other(path, SQLITE_OPEN_READWRITE);
             testing::Exec(other.get(),
                           "BEGIN IMMEDIATE; DELETE FROM chunks_fts WHERE rowid = 2; DELETE FROM chunks WHERE "
                           "chunk_id = 2; DELETE FROM documents WHERE document_id = 'b'; INSERT INTO documents "
                           "VALUES ('e', '{\"v\":6}'); INSERT INTO chunks (chunk_id, document_id, chunk_index, text, "
                           "start_token, end_token, embedding, created_at, last_accessed_at) VALUES (2, 'e', 0, "
                           "'second sixth', 0, 2, X'000000000000803f', 1000, 1000); INSERT INTO chunks_fts (rowid, "
                           "text) VALUES (2, 'second sixth'); COMMIT;");
         },
         {"e", "second sixth", "{\"v\":6}"}},
    };
    // With checkpoints, the engine keeps a change log and drops only the rows it names.
    EngineOptions checkpoints;
    checkpoints.checkpoints = true;
    for (const EngineOptions& options : {EngineOptions{}, checkpoints}) {
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(change.name) + (options.checkpoints ? ", with the change log" : ""));
            testing::TempDir dir;
            const std::string path = dir.file("cache.db");
            RetrievalEngine engine(path, kDim, options);
            engine.add_documents({Doc("a", "first", {1.0f, 0.0f}), Doc("b", "second", {0.0f, 1.0f}, "{\"v\":1}")});
            const Seen before{"b", "second", "{\"v\":1}"};
            ASSERT_EQ(BestHits(engine), std::vector<Seen>(4, before));
            ASSERT_EQ(BestHits(engine), std::vector<Seen>(4, before));  // now served from memory
            change.apply(engine, path);
            EXPECT_EQ(BestHits(engine), std::vector<Seen>(4, change.expected));
            // A fresh engine reads the tables afresh: the same rows.
            const RetrievalEngine reopened(path, kDim);
            EXPECT_EQ(BestHits(reopened), std::vector<Seen>(4, change.expected));
        }
    }
}

}  // namespace
}  // namespace retrieval_engine
