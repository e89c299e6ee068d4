// Delete, upsert and get through the engine: atomic batches, nothing deleted ever
// found again (also after a reopen, which adopts the sidecar), chunk ids handed out
// again after a delete, filtered searches and malformed filters.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "retrieval_engine/retrieval_engine.hpp"
#include "store_test_support.hpp"
#include "temp_dir.hpp"

namespace retrieval_engine {
namespace {

using testing::Exec;
using testing::MakeChunk;
using testing::MakeDocument;
using testing::RawConnection;
using testing::RowCount;
using testing::TempDir;

// Drives the engine through its public calls on a real database file, and checks that rows, the
// dense index, sparse search and the sidecar agree after each edit. Small builders turn a seed
// into a repeatable vector and a document, so that a test can aim a search at one particular chunk
// by naming its seed again. Fixtures give each test its own database path; tests that reopen it
// close the first engine in an inner scope before they do. The second half builds filter trees,
// runs them through sparse and dense search, and compares the ids found with a plain predicate
// over the document number.
constexpr std::size_t kDim = 8;
constexpr int kReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// The generator starts afresh from the seed at each call, so equal seeds give equal vectors. That
// lets a test search with the very vector that a chunk was stored with, without keeping it
// anywhere.
std::vector<float> Vec(std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal;
    std::vector<float> v(kDim);
    for (float& x : v) {
        x = normal(random);
    }
    return v;
}

/// Document `id` with `chunks` chunks whose texts hold the word "shared" and a word of their own.
DocumentInput Doc(const std::string& id, std::size_t chunks, std::uint32_t seed, const std::string& metadata = "{}",
                  std::int64_t created_at = 1000) {
    std::vector<DocumentChunkInput> items;
    for (std::size_t i = 0; i < chunks; ++i) {
        items.push_back(MakeChunk("shared " + id + "word" + std::to_string(i), Vec(seed + static_cast<std::uint32_t>(i)),
                                  created_at));
    }
    return MakeDocument(id, std::move(items), metadata);
}

/// Whether the database at `path` holds the index of chunks by document.
bool HasDocumentIndex(const std::string& path) {
    // Opened read-only, so the check itself cannot create the database or alter what it looks for.
    const RawConnection raw(path, SQLITE_OPEN_READONLY);
    return testing::QueryInt(raw.get(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'chunks_document_created';") ==
           1;
}

// Binary mode keeps the bytes as they are on disk, which the byte-for-byte sidecar comparisons
// need. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Every document id that any search mode returns for queries aimed at `ids`' chunks.
std::set<std::string> FoundAnywhere(const RetrievalEngine& engine, const std::vector<std::uint32_t>& seeds) {
    std::set<std::string> found;
    // Generic because the search modes return different result types; each has a document_id.
    auto add = [&](const auto& results) {
        for (const auto& r : results) {
            found.insert(r.document_id);
        }
    };
    for (const std::uint32_t seed : seeds) {
        add(engine.search_dense(Vec(seed), 100));
        add(engine.search_hybrid("shared", Vec(seed), 100));
        add(engine.search_explained("shared", Vec(seed), 100));
        add(engine.search_memory("shared", Vec(seed), 100, 0.5f));
        add(engine.search_memory_explained("shared", Vec(seed), 100, 0.5f));
    }
    add(engine.search_sparse("shared", 200));
    return found;
}

// googletest builds a new fixture for every test, so no database or sidecar carries over from one
// to the next. Engines made in a test body are locals and are destroyed before dir_ is.
class DocumentEdits : public ::testing::Test {
protected:
    std::string path() const { return dir_.file("db.sqlite"); }
    std::string sidecar() const { return path() + ".usearch"; }
    TempDir dir_;
};

TEST_F(DocumentEdits, DeletedDocumentsAreFoundByNoModeBeforeOrAfterAReopenThatAdoptsTheSidecar) {
    std::vector<std::uint32_t> seeds;
    {
        // The inner scope destroys this engine before the next one opens the same files, so the
        // second half sees just what was left on disk.
        RetrievalEngine engine(path(), kDim);
        std::vector<DocumentInput> docs;
        for (std::uint32_t i = 0; i < 12; ++i) {
            docs.push_back(Doc("doc" + std::to_string(i), 3, 100 * i));
            seeds.push_back(100 * i);
        }
        engine.add_documents(docs);
        // The count is of documents really removed: the repeated doc5 counts once and the unknown
        // id not at all, which gives 2. Of 12 * 3 = 36 chunks, 36 - 6 = 30 remain.
        EXPECT_EQ(engine.delete_documents({"doc1", "doc5", "doc5", "absent"}), 2u);
        EXPECT_EQ(engine.delete_documents({"doc1"}), 0u);
        EXPECT_EQ(engine.chunk_count(), 30u);
        const auto found = FoundAnywhere(engine, seeds);
        EXPECT_EQ(found.count("doc1") + found.count("doc5"), 0u);
        EXPECT_EQ(found.size(), 10u);
    }
    RetrievalEngine reopened(path(), kDim);
    // Without this check the test could pass on an index rebuilt from the rows, and would say
    // nothing about deletions kept in the sidecar.
    EXPECT_TRUE(reopened.loaded_index_from_sidecar());
    EXPECT_EQ(reopened.chunk_count(), 30u);
    const auto found = FoundAnywhere(reopened, seeds);
    EXPECT_EQ(found.count("doc1") + found.count("doc5"), 0u);
    // Every remaining chunk is still the nearest neighbour of its own vector.
    for (std::uint32_t i = 0; i < 12; ++i) {
        if (i == 1 || i == 5) {
            continue;
        }
        const auto hits = reopened.search_dense(Vec(100 * i), 1);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].document_id, "doc" + std::to_string(i));
    }
    RawConnection raw(path(), kReadWrite);
    // Read through a separate connection, so the counts come from the tables and not from anything
    // the engine holds in memory: 30 full-text rows and 10 documents.
    EXPECT_EQ(RowCount(raw.get(), "chunks_fts"), 30);
    EXPECT_EQ(RowCount(raw.get(), "documents"), 10);
}

TEST_F(DocumentEdits, DeletingEverythingLeavesAnEmptyIndexThatReopens) {
    {
        RetrievalEngine engine(path(), kDim);
        engine.add_documents({Doc("a", 2, 1), Doc("b", 1, 7)});
        EXPECT_EQ(engine.delete_documents({"a", "b"}), 2u);
        EXPECT_TRUE(engine.search_dense(Vec(1), 5).empty());
        // Adding after the last chunk has gone shows that an emptied index still takes new
        // vectors. The reopened engine then finds one hit for a limit of 5, since c's chunk is the
        // only one left.
        engine.add_documents({Doc("c", 1, 9)});
        EXPECT_EQ(engine.search_dense(Vec(9), 1).at(0).document_id, "c");
    }
    RetrievalEngine reopened(path(), kDim);
    EXPECT_TRUE(reopened.loaded_index_from_sidecar());
    EXPECT_EQ(reopened.search_dense(Vec(9), 5).size(), 1u);
}

TEST_F(DocumentEdits, ChunkIdsHandedOutAgainNeverMeetAStaleVector) {
    RetrievalEngine engine(path(), kDim);
    RetrievalEngine other(path(), kDim);  // a second connection with its own index
    engine.add_documents({Doc("old", 3, 1)});
    // This search makes the second engine serve the old document before the edits. Its later
    // answers are right only if it notices changes written through the other connection.
    EXPECT_EQ(other.search_dense(Vec(1), 1).at(0).document_id, "old");
    // The deleted rows had the highest ids, so SQLite gives the new chunks the same ids.
    engine.delete_documents({"old"});
    engine.add_documents({Doc("new", 3, 500)});
    for (const RetrievalEngine* e : {&engine, &other}) {
        const auto hits = e->search_dense(Vec(500), 3);
        ASSERT_EQ(hits.size(), 3u);
        EXPECT_EQ(hits[0].document_id, "new");
        // A chunk found by its own vector scores about 0, and other vectors score higher. The two
        // bounds, 1e-5 here and 1e-3 below, tell the two situations apart while leaving room for
        // rounding.
        EXPECT_NEAR(hits[0].score, 0.0f, 1e-5f);
        for (const auto& hit : e->search_dense(Vec(1), 3)) {
            EXPECT_EQ(hit.document_id, "new");
            EXPECT_GT(hit.score, 1e-3f);  // the old vector is gone, not found under a reused id
        }
    }
    // Two chunks take the place of three, so the count of 2 below also shows that the surplus
    // third chunk was removed and not just the first two overwritten.
    engine.upsert_documents({Doc("new", 2, 900)});
    EXPECT_EQ(other.search_dense(Vec(900), 1).at(0).document_id, "new");
    EXPECT_NEAR(other.search_dense(Vec(900), 1).at(0).score, 0.0f, 1e-5f);
    EXPECT_EQ(other.chunk_count(), 2u);
}

// The name becomes part of the test's name, so it may hold only letters and digits. The batch is a
// function so that its documents are built when the test runs, not when the cases are registered.
struct FailedUpsert {
    const char* name;
    std::function<std::vector<DocumentInput>()> batch;
};

class DocumentEditsAtomic : public DocumentEdits, public ::testing::WithParamInterface<FailedUpsert> {};

// Each batch begins with a valid replacement for a, with one chunk and metadata {}, and fails on a
// later document. If the edits were applied one at a time, a would already be changed when the
// error came; its two chunks and {"v":1} show that it was not.
TEST_P(DocumentEditsAtomic, AFailedUpsertChangesNoRowNoHitAndNoSidecarByte) {
    RetrievalEngine engine(path(), kDim);
    engine.add_documents({Doc("a", 2, 1, R"({"v":1})"), Doc("b", 2, 11)});
    const std::string sidecar_before = ReadFile(sidecar());
    const auto dense_before = engine.search_dense(Vec(1), 10);
    const auto sparse_before = engine.search_sparse("shared", 10);
    EXPECT_ANY_THROW(engine.upsert_documents(GetParam().batch()));
    EXPECT_EQ(ReadFile(sidecar()), sidecar_before);
    EXPECT_EQ(engine.chunk_count(), 4u);
    // Asking for c as well shows that the batches' new document was not left behind: two documents
    // come back for three ids.
    const auto docs = engine.get_documents({"a", "b", "c"});
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].metadata, R"({"v":1})");
    EXPECT_EQ(docs[0].chunks.size(), 2u);
    const auto dense_after = engine.search_dense(Vec(1), 10);
    ASSERT_EQ(dense_after.size(), dense_before.size());
    for (std::size_t i = 0; i < dense_after.size(); ++i) {
        EXPECT_EQ(dense_after[i].document_id, dense_before[i].document_id);
        EXPECT_EQ(dense_after[i].chunk_index, dense_before[i].chunk_index);
    }
    EXPECT_EQ(engine.search_sparse("shared", 10).size(), sparse_before.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentEditsAtomic,
    ::testing::Values(
        FailedUpsert{"WrongLengthVectorLastInTheBatch",
                     [] {
                         auto bad = Doc("c", 1, 3);
                         // Leaves 7 components where the engine was opened for 8.
                         bad.chunks[0].embedding.pop_back();
                         return std::vector<DocumentInput>{Doc("a", 1, 5), bad};
                     }},
        FailedUpsert{"NaNInTheSecondDocument",
                     [] {
                         auto bad = Doc("b", 2, 3);
                         // The bad component sits in the second chunk of the second document, so a
                         // check of first chunks or first documents alone would not meet it.
                         bad.chunks[1].embedding[2] = std::numeric_limits<float>::quiet_NaN();
                         return std::vector<DocumentInput>{Doc("a", 1, 5), bad};
                     }},
        FailedUpsert{"SameIdTwiceInTheBatch",
                     [] { return std::vector<DocumentInput>{Doc("a", 1, 5), Doc("c", 1, 6), Doc("c", 1, 7)}; }}),
    [](const ::testing::TestParamInfo<FailedUpsert>& info) { return std::string(info.param.name); });

// A trigger makes SQLite itself refuse to delete b, a failure that no check of the arguments could
// foresee. Whatever was already deleted for a must come back: its rows, its vector and its
// full-text entry are each looked up afterwards.
TEST_F(DocumentEdits, ADeleteRefusedPartWayKeepsEveryRowAndTheIndex) {
    RetrievalEngine engine(path(), kDim);
    engine.add_documents({Doc("a", 2, 1), Doc("b", 2, 11)});
    {
        // The trigger is stored in the database, so it still acts on the engine's connection after
        // this one is closed at the end of the scope.
        RawConnection raw(path(), kReadWrite);
        Exec(raw.get(),
             "CREATE TRIGGER refuse BEFORE DELETE ON documents WHEN old.document_id = 'b' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    const std::string sidecar_before = ReadFile(sidecar());
    EXPECT_THROW(engine.delete_documents({"a", "b"}), std::runtime_error);
    EXPECT_EQ(engine.chunk_count(), 4u);
    EXPECT_EQ(engine.get_documents({"a", "b"}).size(), 2u);
    EXPECT_EQ(engine.search_dense(Vec(1), 1).at(0).document_id, "a");
    EXPECT_EQ(engine.search_sparse("aword0", 1).size(), 1u);
    EXPECT_EQ(ReadFile(sidecar()), sidecar_before);
}

TEST_F(DocumentEdits, UpsertReplacesWholeDocumentsAndLeavesOthersAlone) {
    RetrievalEngine engine(path(), kDim);
    engine.add_documents({Doc("a", 3, 1, R"({"v":1})"), Doc("b", 2, 11)});
    engine.upsert_documents({Doc("a", 1, 50, R"({"v":2})"), Doc("new", 1, 60)});
    // Results follow the order asked for, unknown ids are skipped and a repeated id is returned
    // once, so five ids give new, a, b.
    const auto docs = engine.get_documents({"new", "a", "missing", "b", "a"});
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_EQ(docs[0].document_id, "new");
    EXPECT_EQ(docs[1].document_id, "a");
    EXPECT_EQ(docs[1].metadata, R"({"v":2})");
    ASSERT_EQ(docs[1].chunks.size(), 1u);
    EXPECT_EQ(docs[1].chunks[0].text, "shared aword0");
    EXPECT_EQ(docs[2].chunks.size(), 2u);
    // One chunk of a, two of b and one of new.
    EXPECT_EQ(engine.chunk_count(), 4u);
    // The word aword2 was only in a's old third chunk, so a hit here would mean that the full-text
    // entry outlived the row.
    EXPECT_TRUE(engine.search_sparse("aword2", 5).empty());
    EXPECT_GT(engine.search_dense(Vec(2), 1).at(0).score, 1e-3f);  // a's old second chunk is gone
}

// Compares two ways to the same sparse answer, with the unfiltered search against the one FTS5
// does. Scores are compared for exact equality and hits position by position, so term statistics
// left over from deleted chunks, or a different order among ties, would show.
TEST_F(DocumentEdits, SparseScoresAfterEditsEqualFts5s) {
    RetrievalEngine engine(path(), kDim);
    std::vector<DocumentInput> docs;
    for (std::uint32_t i = 0; i < 20; ++i) {
        // Gives one, two or three chunks in turn, 39 in all. The edits remove 3, grow d4 from 2 to
        // 5 and add 2, so 41 remain and the limit of 50 cuts nothing off.
        docs.push_back(Doc("d" + std::to_string(i), 1 + i % 3, 10 * i));
    }
    engine.add_documents(docs);
    engine.delete_documents({"d3", "d19"});  // d19 held the highest chunk ids
    engine.upsert_documents({Doc("d4", 5, 900), Doc("d30", 2, 950)});
    SearchFilter everything;  // a filter sends the search to FTS5 itself
    // The smallest possible start time excludes no row, so both searches are over the same chunks.
    everything.created_at_from = std::numeric_limits<std::int64_t>::min();
    // The words cover a term in every chunk, one that exists only since the upsert (d4word3), and
    // two whose documents were deleted (d3word0 and d19word0).
    for (const char* query : {"shared", "shared d4word3 d7word0", "d30word1 d3word0 d19word0"}) {
        const auto fast = engine.search_sparse(query, 50);
        const auto fts5 = engine.search_sparse(query, 50, everything);
        ASSERT_EQ(fast.size(), fts5.size()) << query;
        for (std::size_t i = 0; i < fast.size(); ++i) {
            EXPECT_EQ(fast[i].document_id, fts5[i].document_id) << query;
            EXPECT_EQ(fast[i].chunk_index, fts5[i].chunk_index) << query;
            EXPECT_EQ(fast[i].score, fts5[i].score) << query;
        }
    }
}

TEST_F(DocumentEdits, GetReturnsChunksInOrderWithSpansAndTimes) {
    RetrievalEngine engine(path(), kDim);
    // Metadata that is not JSON is stored and returned unchanged; it matters only to metadata
    // conditions.
    auto doc = Doc("a", 3, 1, "not json", 0);
    for (std::size_t i = 0; i < 3; ++i) {
        // The spans are 0 to 7, 10 to 17 and 20 to 27, and the times differ too, so swapped fields
        // or chunks out of order cannot compare equal.
        doc.chunks[i].start_token = 10 * i;
        doc.chunks[i].end_token = 10 * i + 7;
        doc.chunks[i].created_at_unix_seconds = 5000 + static_cast<std::int64_t>(i);
    }
    engine.add_documents({doc});
    const auto docs = engine.get_documents({"a"});
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].metadata, "not json");
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(docs[0].chunks[i].chunk_index, i);
        EXPECT_EQ(docs[0].chunks[i].text, doc.chunks[i].text);
        EXPECT_EQ(docs[0].chunks[i].start_token, 10 * i);
        EXPECT_EQ(docs[0].chunks[i].end_token, 10 * i + 7);
        EXPECT_EQ(docs[0].chunks[i].created_at_unix_seconds, 5000 + static_cast<std::int64_t>(i));
    }
    EXPECT_TRUE(engine.get_documents({}).empty());
}

TEST_F(DocumentEdits, HitsCarryMetadataAndCreationTimeInEveryMode) {
    RetrievalEngine engine(path(), kDim);
    engine.add_documents({Doc("a", 1, 1, R"({"who":"ana"})", 1234)});
    // A failed ASSERT leaves only this lambda, which keeps results[0] from being read on an empty
    // list while the other modes are still checked.
    auto check = [](const auto& results) {
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(results[0].metadata, R"({"who":"ana"})");
    };
    check(engine.search_dense(Vec(1), 1));
    check(engine.search_sparse("shared", 1));
    check(engine.search_hybrid("shared", Vec(1), 1));
    check(engine.search_memory("shared", Vec(1), 1, 0.1f));
    check(engine.search_explained("shared", Vec(1), 1));
    EXPECT_EQ(engine.search_dense(Vec(1), 1)[0].created_at_unix_seconds, 1234);
    EXPECT_EQ(engine.search_sparse("shared", 1)[0].created_at_unix_seconds, 1234);
    EXPECT_EQ(engine.search_explained("shared", Vec(1), 1)[0].chunk_created_at_unix_seconds, 1234);
    EXPECT_EQ(engine.search_explained("shared", Vec(1), 1)[0].created_at_unix_seconds, 0);  // memory-only field
    EXPECT_EQ(engine.search_memory_explained("shared", Vec(1), 1, 0.1f)[0].created_at_unix_seconds, 1234);
}

TEST_F(DocumentEdits, ReadOnlyEnginesRefuseEveryEdit) {
    { RetrievalEngine engine(path(), kDim); engine.add_documents({Doc("a", 1, 1)}); }
    // The database was made by a writable engine that is already closed, so this one has a
    // document to protect.
    RetrievalEngine engine(path(), kDim, EngineOptions{true});
    EXPECT_THROW(engine.delete_documents({"a"}), std::logic_error);
    // An empty filter selects every document. Had the call gone through, the lookup at the end of
    // the test would find nothing.
    EXPECT_THROW(engine.delete_where(SearchFilter{}), std::logic_error);
    EXPECT_THROW(engine.upsert_documents({Doc("a", 1, 2)}), std::logic_error);
    EXPECT_EQ(engine.get_documents({"a"}).size(), 1u);
}

// ---- filters -----------------------------------------------------------------------

FilterValue Int(std::int64_t v) {
    FilterValue value;
    value.kind = FilterValue::Kind::kInteger;
    value.integer = v;
    return value;
}

FilterValue Text(std::string v) {
    FilterValue value;
    value.kind = FilterValue::Kind::kText;
    value.text = std::move(v);
    return value;
}

FilterValue Real(double v) {
    FilterValue value;
    value.kind = FilterValue::Kind::kReal;
    value.real = v;
    return value;
}

// Makes an inner node of a condition tree: it has children, and its path and values stay empty.
// Leaf below makes the opposite kind.
MetadataCondition Combined(MetadataCondition::Op op, std::vector<MetadataCondition> children) {
    MetadataCondition condition;
    condition.op = op;
    condition.children = std::move(children);
    return condition;
}

// The path is a list of field names, so a name that itself holds a dot stays one element and is
// not split. Exists and missing take no values, and equality takes exactly one.
MetadataCondition Leaf(MetadataCondition::Op op, std::vector<std::string> path, std::vector<FilterValue> values) {
    MetadataCondition condition;
    condition.op = op;
    condition.path = std::move(path);
    condition.values = std::move(values);
    return condition;
}

SearchFilter Where(MetadataCondition condition) {
    SearchFilter filter;
    filter.metadata = std::move(condition);
    return filter;
}

/// `levels` nested and/or conditions, each of `width` conditions that hold for every
/// document with n, one of them the next level.
MetadataCondition WideAndDeep(std::size_t levels, std::size_t width) {
    MetadataCondition condition = Leaf(MetadataCondition::Op::kGt, {"n"}, {Int(-1)});
    for (std::size_t i = 0; i < levels; ++i) {
        std::vector<MetadataCondition> children(width - 1, Leaf(MetadataCondition::Op::kGt, {"n"}, {Int(-1)}));
        children.push_back(std::move(condition));
        const auto op = i % 2 == 0 ? MetadataCondition::Op::kAnd : MetadataCondition::Op::kOr;
        condition = Combined(op, std::move(children));
    }
    return condition;
}

/// `levels` ands, each within the last, around one leaf.
MetadataCondition SameOpChain(std::size_t levels) {
    MetadataCondition condition = Leaf(MetadataCondition::Op::kMissing, {"nothing"}, {});
    for (std::size_t i = 0; i < levels; ++i) {
        condition = Combined(MetadataCondition::Op::kAnd, {std::move(condition)});
    }
    return condition;
}

/// `levels` nested and/or conditions around one leaf that holds for every n.
MetadataCondition Deep(std::size_t levels) {
    MetadataCondition condition = Leaf(MetadataCondition::Op::kMissing, {"nothing"}, {});
    for (std::size_t i = 0; i < levels; ++i) {
        condition = Combined(i % 2 == 0 ? MetadataCondition::Op::kAnd : MetadataCondition::Op::kOr,
                             {std::move(condition), Leaf(MetadataCondition::Op::kMissing, {"nothing"}, {})});
    }
    return condition;
}

/// Ids found by the sparse and dense searches of "shared" under `filter`; they must agree.
std::set<std::string> FoundByBothLegs(const RetrievalEngine& engine, const SearchFilter& filter) {
    std::set<std::string> sparse;
    for (const auto& hit : engine.search_sparse("shared", 100, filter)) {
        sparse.insert(hit.document_id);
    }
    std::set<std::string> dense;
    for (const auto& hit : engine.search_dense(Vec(3), 100, filter)) {
        dense.insert(hit.document_id);
    }
    // An EXPECT and not an ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(sparse, dense);
    return sparse;
}

/// 40 documents: n = 0..39, group = n % 4 as text, every fifth without n, a few with
/// metadata that is not JSON; created_at = 1000 + n.
class Filtered : public DocumentEdits {
protected:
    // Document 1 gets {"group":"g1","n":1} and document 5 only {"group":"g1"}. Of the multiples of
    // 13, document 0 gets empty metadata and 13, 26 and 39 get "{broken".
    void SetUp() override {
        engine_ = std::make_unique<RetrievalEngine>(path(), kDim);
        std::vector<DocumentInput> docs;
        for (int n = 0; n < 40; ++n) {
            std::string metadata = "{\"group\":\"g" + std::to_string(n % 4) + "\"" +
                                   (n % 5 == 0 ? std::string() : ",\"n\":" + std::to_string(n)) + "}";
            if (n % 13 == 0) {
                metadata = n == 0 ? "" : "{broken";
            }
            docs.push_back(Doc("d" + std::to_string(n), 1, 7 * n, metadata, 1000 + n));
        }
        engine_->add_documents(docs);
    }
    /// Ids found by the sparse and dense searches under `filter`; they must agree.
    std::set<std::string> Found(const SearchFilter& filter) const { return FoundByBothLegs(*engine_, filter); }
    static std::set<std::string> Expected(const std::function<bool(int)>& keep) {
        std::set<std::string> ids;
        for (int n = 0; n < 40; ++n) {
            if (keep(n)) {
                ids.insert("d" + std::to_string(n));
            }
        }
        return ids;
    }
    // A member of the derived fixture, so it is destroyed before the base's dir_ and the engine
    // closes its files while the directory object still exists.
    std::unique_ptr<RetrievalEngine> engine_;
};

// Metadata conditions, even "not equal" and "missing", select no document whose metadata is not
// JSON, so most expectations start from this predicate. It leaves 36 of the 40 documents; HasN
// leaves 29.
bool Json(int n) { return n % 13 != 0; }
bool HasN(int n) { return Json(n) && n % 5 != 0; }

TEST_F(Filtered, BothLegsReturnExactlyTheAllowedChunks) {
    using Op = MetadataCondition::Op;
    struct Case {
        const char* name;
        SearchFilter filter;
        std::function<bool(int)> keep;
    };
    SearchFilter ids;
    // The last two ids match nothing. The one that looks like SQL must be taken as plain text. d39
    // has broken metadata and is still found, because selecting by id does not look at metadata.
    ids.document_ids = std::vector<std::string>{"d3", "d4", "d39", "nope", "'; DROP TABLE chunks; --"};
    SearchFilter range;
    range.created_at_from = 1010;
    // The range includes its start and excludes its end, so it selects n = 10 to 19, with document
    // 13 among them in spite of its metadata.
    range.created_at_before = 1020;
    MetadataCondition any;
    any.op = Op::kOr;
    any.children = {Leaf(Op::kLt, {"n"}, {Int(3)}), Leaf(Op::kEq, {"group"}, {Text("g3")})};
    MetadataCondition both;
    both.op = Op::kAnd;
    both.children = {Leaf(Op::kGte, {"n"}, {Int(20)}), Leaf(Op::kNin, {"group"}, {Text("g0"), Text("g1")})};
    // Each predicate restates its filter over n. In the "in" case only 1 and 2 match: document 5
    // has no n, and the text "7" is not the number 7.
    const std::vector<Case> cases = {
        {"no filter", SearchFilter{}, [](int) { return true; }},
        {"ids", ids, [](int n) { return n == 3 || n == 4 || n == 39; }},
        {"time range", range, [](int n) { return n >= 10 && n < 20; }},
        {"eq text", Where(Leaf(Op::kEq, {"group"}, {Text("g2")})), [](int n) { return Json(n) && n % 4 == 2; }},
        {"ne text (missing counts)", Where(Leaf(Op::kNe, {"group"}, {Text("g2")})),
         [](int n) { return Json(n) && n % 4 != 2; }},
        {"gt number", Where(Leaf(Op::kGt, {"n"}, {Int(30)})), [](int n) { return HasN(n) && n > 30; }},
        {"text never equals a number", Where(Leaf(Op::kEq, {"group"}, {Int(2)})), [](int) { return false; }},
        {"in", Where(Leaf(Op::kIn, {"n"}, {Int(1), Int(2), Int(5), Text("7")})),
         [](int n) { return n == 1 || n == 2; }},
        {"exists", Where(Leaf(Op::kExists, {"n"}, {})), HasN},
        {"missing", Where(Leaf(Op::kMissing, {"n"}, {})), [](int n) { return Json(n) && n % 5 == 0; }},
        {"or", Where(any), [](int n) { return (HasN(n) && n < 3) || (Json(n) && n % 4 == 3); }},
        {"and", Where(both), [](int n) { return HasN(n) && n >= 20 && n % 4 >= 2; }},
        {"hostile value", Where(Leaf(Op::kEq, {"group"}, {Text("g1' OR 1=1 --")})), [](int) { return false; }},
        {"dotted-looking key", Where(Leaf(Op::kExists, {"a.b", "$c[0]"}, {})), [](int) { return false; }},
    };
    // A read-only engine cannot make the index of chunks by document and finds the
    // allowed chunks in the table; the writable one makes the index at its first
    // filter and finds them through it. Both must allow exactly the same chunks.
    EngineOptions read_only;
    read_only.read_only = true;
    {
        // The read-only engine has to go first. Once the writable one has run a filter the index
        // exists, and the search without it would no longer be tried.
        const RetrievalEngine reader(path(), kDim, read_only);
        for (const Case& c : cases) {
            EXPECT_EQ(FoundByBothLegs(reader, c.filter), Expected(c.keep)) << c.name << ", read-only";
        }
        EXPECT_FALSE(HasDocumentIndex(path())) << "a read-only engine wrote to the database";
    }
    for (const Case& c : cases) {
        EXPECT_EQ(Found(c.filter), Expected(c.keep)) << c.name;
    }
    EXPECT_TRUE(HasDocumentIndex(path()));
}

// Each operation starts from a new database. Adding and unfiltered searches are done first and
// must not make the index; then a fresh engine runs the one operation, after which the index must
// exist. Deleting an id that does not exist is enough.
TEST_F(DocumentEdits, OnlyDeletesUpsertsAndFiltersMakeTheIndexOfChunksByDocument) {
    SearchFilter some;
    some.document_ids = std::vector<std::string>{"a"};
    const std::vector<std::pair<const char*, std::function<void(RetrievalEngine&)>>> operations = {
        {"delete", [](RetrievalEngine& engine) { engine.delete_documents({"nope"}); }},
        {"upsert", [](RetrievalEngine& engine) { engine.upsert_documents({Doc("a", 1, 9)}); }},
        {"filtered dense search", [&](RetrievalEngine& engine) { engine.search_dense(Vec(1), 3, some); }},
    };
    for (const auto& [name, operation] : operations) {
        std::filesystem::remove(path());
        std::filesystem::remove(path() + ".usearch");
        {
            RetrievalEngine engine(path(), kDim);
            engine.add_documents({Doc("a", 2, 1), Doc("b", 1, 5)});
            engine.search_dense(Vec(1), 3);
            engine.search_hybrid("shared", Vec(1), 3);
        }
        EXPECT_FALSE(HasDocumentIndex(path())) << "before " << name;
        {
            RetrievalEngine engine(path(), kDim);
            operation(engine);
            // The upsert replaces a's two chunks by one, while the delete of an unknown id and the
            // search leave both. Wrapping the literal in a std::string compares characters, not
            // pointers.
            EXPECT_EQ(engine.get_documents({"a"}).at(0).chunks.size(), name == std::string("upsert") ? 1u : 2u);
        }
        EXPECT_TRUE(HasDocumentIndex(path())) << name;
    }
}

TEST_F(Filtered, FusedSearchesFuseTheFilteredLists) {
    const SearchFilter filter = Where(Leaf(MetadataCondition::Op::kEq, {"group"}, {Text("g1")}));
    for (const auto& hit : engine_->search_hybrid("shared", Vec(3), 100, filter)) {
        EXPECT_NE(hit.metadata.find("\"g1\""), std::string::npos) << hit.document_id;
    }
    for (const auto& hit : engine_->search_memory_explained("shared", Vec(3), 100, 0.1f, filter)) {
        EXPECT_NE(hit.metadata.find("\"g1\""), std::string::npos) << hit.document_id;
    }
    // The loops above would also pass on empty lists, so this count shows that nothing allowed is
    // missing. It is 9: ten numbers below 40 leave 1 when divided by 4, and document 13 among them
    // has broken metadata.
    EXPECT_EQ(engine_->search_memory("shared", Vec(3), 100, 0.1f, filter).size(), Expected([](int n) {
                                                                                      return Json(n) && n % 4 == 1;
                                                                                  }).size());
}

// The same filter is asked three times with writes in between. An answer kept from the first time
// would still hold d1 and lack the new document.
TEST_F(Filtered, ARepeatedFilterSeesEveryWriteInBetween) {
    const SearchFilter g1 = Where(Leaf(MetadataCondition::Op::kEq, {"group"}, {Text("g1")}));
    const auto expected = Expected([](int n) { return Json(n) && n % 4 == 1; });
    EXPECT_EQ(Found(g1), expected);
    engine_->delete_documents({"d1"});
    engine_->add_documents({Doc("new", 1, 5000, R"({"group":"g1"})")});
    auto now = expected;
    now.erase("d1");
    now.insert("new");
    EXPECT_EQ(Found(g1), now);
    RetrievalEngine other(path(), kDim);  // a write through another connection
    // d5 was in g1 before (5 % 4 = 1), so the expected set stays the same. What is checked is that
    // its replacement chunk, written through another connection, is allowed in place of the old
    // one.
    other.upsert_documents({Doc("d5", 1, 6000, R"({"group":"g1"})")});
    now.insert("d5");
    EXPECT_EQ(Found(g1), now);
}

// Each filter must be refused by sparse search, dense search and delete_where alike, with a
// message naming what is wrong. The final count matters because a filter wrongly read as empty
// would delete all 40 documents.
TEST_F(Filtered, MalformedFiltersAreRefusedWithTheirPart) {
    using Op = MetadataCondition::Op;
    FilterValue yes;
    yes.kind = FilterValue::Kind::kBool;
    yes.boolean = true;
    // Strings with a NUL are built with an explicit length, since a plain literal would end at it.
    // WideAndDeep(10, 1000) is well within the depth limit but has 9,991 leaves. The 40,000
    // orderings are flat, and unlike equalities they are refused in such numbers.
    const std::vector<std::pair<MetadataCondition, std::string>> cases = {
        {Leaf(Op::kEq, {}, {Int(1)}), "needs a field name"},
        {Leaf(Op::kEq, {"a", ""}, {Int(1)}), "empty field name"},
        {Leaf(Op::kEq, {"a\"b"}, {Int(1)}), "double quote"},
        {Leaf(Op::kEq, {"n"}, {Int(1), Int(2)}), "exactly one value"},
        {Leaf(Op::kGt, {"n"}, {yes}), "numbers or texts"},
        {Leaf(Op::kExists, {"n"}, {Int(1)}), "takes no value"},
        {Leaf(Op::kEq, {"group"}, {Text(std::string("g1\0x", 4))}), "NUL character"},
        {Leaf(Op::kIn, {"group"}, {Text("g1"), Text(std::string("\0", 1))}), "NUL character"},
        {Leaf(Op::kEq, {std::string(5000, 'k') + "\""}, {Int(1)}), "double quote"},
        {Deep(kMaxFilterDepth + 1), "nest more than 48 levels"},
        {SameOpChain(kMaxFilterDepth + 1), "nest more than 48 levels"},
        {WideAndDeep(10, 1000), "nest too deeply for SQLite"},
        {Combined(Op::kAnd, std::vector<MetadataCondition>(40000, Leaf(Op::kGt, {"n"}, {Int(1)}))),
         "values to compare one by one"},
    };
    for (const auto& [condition, part] : cases) {
        // Written out instead of using EXPECT_THROW so that the message can be examined. It must
        // stay under 1,024 characters, which the 5,000-character field name would break if it were
        // quoted whole.
        try {
            engine_->search_sparse("shared", 5, Where(condition));
            ADD_FAILURE() << "accepted: " << part;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(part), std::string::npos) << error.what();
            EXPECT_LT(std::string(error.what()).size(), 1024u) << part;
        }
        EXPECT_THROW(engine_->search_dense(Vec(1), 5, Where(condition)), std::invalid_argument);
        EXPECT_THROW(engine_->delete_where(Where(condition)), std::invalid_argument);
    }
    EXPECT_EQ(engine_->chunk_count(), 40u);
}

// The accepting side of the limits above: lists of 100,000 values, the greatest allowed depth, and
// 2,998 leaves over three levels. Each still has to select exactly the right documents, not merely
// run.
TEST_F(Filtered, LongListsAndDeepNestingWithinTheLimitWork) {
    using Op = MetadataCondition::Op;
    std::vector<FilterValue> many;
    std::vector<MetadataCondition> equalities;
    for (int v = 0; v < 100000; ++v) {
        // Odd v give v / 1000, so each of 0 to 99 comes up 50 times and the list is full of
        // duplicates. Even v give 1000 or more.
        const int n = v % 2 == 0 ? 1000 + v : v / 1000;  // 0..99 among numbers that match nothing
        many.push_back(Int(n));
        equalities.push_back(Leaf(Op::kEq, {"n"}, {Int(n)}));
    }
    // One equality on another field, so the "or" cannot be reduced to a single list of values for
    // n.
    equalities.push_back(Leaf(Op::kEq, {"group"}, {Text("g3")}));
    std::vector<MetadataCondition> orderings;  // nothing to gather: 2,000 conditions of their own
    for (int v = 0; v < 2000; ++v) {
        // The strictest of these is n > 0, for v = 0. Every document that has n meets it, because
        // document 0 has none, so the whole "and" selects exactly the documents with n.
        orderings.push_back(Leaf(Op::kGt, {"n"}, {Int(-v)}));
    }
    EXPECT_EQ(Found(Where(Leaf(Op::kIn, {"n"}, many))), Expected([](int n) { return HasN(n) && n < 100; }));
    EXPECT_EQ(Found(Where(Leaf(Op::kNin, {"n"}, many))), Expected([](int n) { return Json(n) && !HasN(n); }));
    EXPECT_EQ(Found(Where(Combined(Op::kOr, equalities))),
              Expected([](int n) { return HasN(n) || (Json(n) && n % 4 == 3); }));
    EXPECT_EQ(Found(Where(Combined(Op::kAnd, orderings))), Expected(HasN));
    EXPECT_EQ(Found(Where(Deep(kMaxFilterDepth))), Expected(Json));
    EXPECT_EQ(Found(Where(WideAndDeep(3, 1000))), Expected(HasN));
    EXPECT_EQ(Found(Where(SameOpChain(kMaxFilterDepth))), Expected(Json));
}

TEST_F(DocumentEdits, RealsThatDifferPastTheSixthDigitAreDifferentFilters) {
    RetrievalEngine engine(path(), kDim);
    engine.add_documents({Doc("one", 1, 1, R"({"x":1e-7})"), Doc("three", 1, 2, R"({"x":3e-7})"),
                          Doc("five", 1, 3, R"({"x":5e-7})"), Doc("near", 1, 4, R"({"x":1.0000001})")});
    using Op = MetadataCondition::Op;
    // With six decimals, 1e-7, 3e-7 and 5e-7 would all be written 0.000000, and 1.0000001 and
    // 1.0000002 both 1.000000. The filters run one after another on one engine, so an answer kept
    // under such a shortened text would come back for the wrong filter.
    const std::vector<std::pair<SearchFilter, std::set<std::string>>> in_turn = {
        {Where(Leaf(Op::kGte, {"x"}, {Real(0.5e-7)})), {"one", "three", "five", "near"}},
        {Where(Leaf(Op::kGte, {"x"}, {Real(4e-7)})), {"five", "near"}},
        {Where(Leaf(Op::kEq, {"x"}, {Real(3e-7)})), {"three"}},
        {Where(Leaf(Op::kEq, {"x"}, {Real(1e-7)})), {"one"}},
        {Where(Leaf(Op::kLt, {"x"}, {Real(1.0000002)})), {"one", "three", "five", "near"}},
        {Where(Leaf(Op::kLt, {"x"}, {Real(1.0000001)})), {"one", "three", "five"}},
        {Where(Leaf(Op::kIn, {"x"}, {Real(1e-7), Real(5e-7)})), {"one", "five"}},
        {Where(Leaf(Op::kIn, {"x"}, {Real(2e-7), Real(5.000001e-7)})), {}},
    };
    for (const auto& [filter, expected] : in_turn) {
        EXPECT_EQ(FoundByBothLegs(engine, filter), expected);
        std::set<std::string> fused;
        for (const auto& hit : engine.search_hybrid("shared", Vec(1), 10, filter)) {
            fused.insert(hit.document_id);
        }
        EXPECT_EQ(fused, expected);
    }
}

// Read as a C string, "b\0nope" ends at the NUL and becomes "b". The test takes such ids through
// delete, get, upsert and filters, each of which would then touch the wrong document.
TEST_F(DocumentEdits, IdsThatShareAPrefixUpToANulAreDifferentDocuments) {
    const std::string b_nope("b\0nope", 6);
    const std::string c_x("c\0x", 3);
    RetrievalEngine engine(path(), kDim);
    engine.add_documents({Doc("a", 1, 1), Doc("b", 2, 2), Doc("c", 1, 4)});
    EXPECT_EQ(engine.delete_documents({b_nope}), 0u);
    ASSERT_EQ(engine.get_documents({"b"}).size(), 1u);
    EXPECT_EQ(engine.get_documents({"b"}).at(0).chunks.size(), 2u);
    EXPECT_TRUE(engine.get_documents({std::string("a\0zzz", 5)}).empty());

    // Must add a second document beside c and not replace it; the lookup that follows returns
    // both, each under its full id.
    engine.upsert_documents({Doc(c_x, 1, 7)});
    EXPECT_EQ(engine.get_documents({"c"}).at(0).chunks.size(), 1u);
    const auto both = engine.get_documents({c_x, "c"});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].document_id, c_x);
    EXPECT_EQ(both[1].document_id, "c");

    SearchFilter only;
    only.document_ids = std::vector<std::string>{std::string("a\0zzz", 5), c_x};
    EXPECT_EQ(FoundByBothLegs(engine, only), std::set<std::string>{c_x});
    EXPECT_EQ(engine.delete_where(only), 1u);
    // The extra parentheses are needed because the preprocessor would otherwise take the commas
    // inside the braces as separating macro arguments.
    EXPECT_EQ(FoundByBothLegs(engine, SearchFilter{}), (std::set<std::string>{"a", "b", "c"}));
    // The repeated id counts once, and b's two chunks go with it. That leaves one chunk each for a
    // and c.
    EXPECT_EQ(engine.delete_documents({"b", "b"}), 1u);
    EXPECT_EQ(engine.chunk_count(), 2u);
}

TEST_F(DocumentEdits, MetadataTextsHoldingNulCompareAsTheWholeText) {
    RetrievalEngine engine(path(), kDim);
    // "x\u0000y" is the text x, NUL, y; "x\\u0000" is x, a backslash and "u0000".
    engine.add_documents({Doc("nul", 1, 1, R"({"k":"x\u0000y"})"), Doc("x", 1, 2, R"({"k":"x"})"),
                          Doc("slash", 1, 3, R"({"k":"x\\u0000"})"),
                          Doc("raw", 1, 4, std::string(R"({"k":"x"})") + std::string("\0!", 2))});
    using Op = MetadataCondition::Op;
    // In byte order the texts are "x", then x NUL y, then "x\x01", then x with a backslash, which
    // explains the ordering cases. The document "raw" appears in no expected set: a real NUL and
    // "!" follow its JSON, and it must not be read as just the part before them.
    const std::vector<std::pair<MetadataCondition, std::set<std::string>>> cases = {
        {Leaf(Op::kEq, {"k"}, {Text("x")}), {"x"}},
        {Leaf(Op::kNe, {"k"}, {Text("x")}), {"nul", "slash"}},
        {Leaf(Op::kIn, {"k"}, {Text("x"), Text("z")}), {"x"}},
        {Leaf(Op::kGt, {"k"}, {Text("x")}), {"nul", "slash"}},
        {Leaf(Op::kGte, {"k"}, {Text("x")}), {"nul", "x", "slash"}},
        {Leaf(Op::kLt, {"k"}, {Text("x\x01")}), {"nul", "x"}},
        {Leaf(Op::kLte, {"k"}, {Text("x")}), {"x"}},
        {Leaf(Op::kEq, {"k"}, {Text("x\\u0000")}), {"slash"}},
    };
    for (const auto& [condition, expected] : cases) {
        EXPECT_EQ(FoundByBothLegs(engine, Where(condition)), expected);
    }
}

TEST_F(Filtered, DeleteWhereRemovesTheSelectedDocuments) {
    SearchFilter old;
    old.created_at_before = 1005;
    // Times are 1000 + n, so this removes n = 0 to 4, with no regard to whether the metadata is
    // JSON.
    EXPECT_EQ(engine_->delete_where(old), 5u);
    // The counts depend on the order of the calls. Of the nine JSON documents in g1, d1 is already
    // gone, which leaves 8; then 40 - 5 - 8 = 27 are left for the empty filter, which selects
    // everything.
    EXPECT_EQ(engine_->delete_where(Where(Leaf(MetadataCondition::Op::kEq, {"group"}, {Text("g1")}))), 8u);
    EXPECT_EQ(Found(SearchFilter{}), Expected([](int n) { return n >= 5 && !(Json(n) && n % 4 == 1); }));
    EXPECT_EQ(engine_->delete_where(SearchFilter{}), 27u);
    EXPECT_EQ(engine_->chunk_count(), 0u);
}

}  // namespace
}  // namespace retrieval_engine
