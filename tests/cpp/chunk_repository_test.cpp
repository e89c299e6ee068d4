// ChunkRepository: batch ingest and its rollback, stored values (timestamps,
// embedding bits, texts with NUL bytes), row lookups and the full-text search.

#include "store/chunk_repository.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/fts5_query.hpp"
#include "store/sqlite_connection.hpp"
#include "store_test_support.hpp"
#include "temp_dir.hpp"

namespace retrieval_engine::detail {
namespace {

using retrieval_engine::testing::Escape;
using retrieval_engine::testing::Exec;
using retrieval_engine::testing::MakeChunk;
using retrieval_engine::testing::MakeDocument;
using retrieval_engine::testing::QueryInt;
using retrieval_engine::testing::QueryText;
using retrieval_engine::testing::RawConnection;
using retrieval_engine::testing::RawStatement;
using retrieval_engine::testing::RowCount;
using retrieval_engine::testing::TempDir;

// Connections that may have to make their database open with CREATE. The lock tests open a second
// connection with READWRITE alone, which requires the file to exist already.
constexpr int kReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
constexpr std::size_t kDim = 4;

// Four values, which must match kDim. Embedding(1) is {1, 2, 3, 4}; small whole numbers are exact
// in float, so tests may compare embeddings with ==.
std::vector<float> Embedding(float base) { return {base, base + 1.0f, base + 2.0f, base + 3.0f}; }

// Runs the action and returns the text of its std::runtime_error, so a test can compare whole
// messages. Any other exception type passes through and fails the test by itself.
template <typename Action>
std::string MessageOf(Action&& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    // A marker no expected message equals, so an action that unexpectedly succeeds fails the
    // caller's comparison instead of passing.
    return "<no exception>";
}

/// Row counts of documents, chunks and chunks_fts.
std::array<std::int64_t, 3> TableCounts(sqlite3* db) {
    return {RowCount(db, "documents"), RowCount(db, "chunks"), RowCount(db, "chunks_fts")};
}

// Keeps the order of the batch, and copies the ids out so the result stays usable after the batch
// that `stored` points into is gone.
std::vector<std::uint64_t> Ids(const std::vector<ChunkRepository::StoredChunk>& stored) {
    std::vector<std::uint64_t> ids;
    for (const auto& chunk : stored) {
        ids.push_back(chunk.chunk_id);
    }
    return ids;
}

/// An in-memory database with the schema of a `kDim` repository.
class ChunkRepositoryTest : public ::testing::Test {
protected:
    // Members are built in declaration order and destroyed in reverse: the connection must come
    // first, because db_ is only a borrowed handle and the repository creates its schema through
    // it.
    SqliteConnection connection_{":memory:", kReadWrite};
    sqlite3* db_ = connection_.handle();
    ChunkRepository repository_{db_, kDim};
};

TEST_F(ChunkRepositoryTest, StoresABatchAndReturnsItsChunksInInsertionOrder) {
    std::vector<DocumentInput> documents;
    documents.push_back(MakeDocument(
        "doc-a", {MakeChunk("first of a", Embedding(1)), MakeChunk("second of a", Embedding(2))}, "{\"k\":1}"));
    documents.push_back(MakeDocument("doc-b", {MakeChunk("only of b", Embedding(3))}, "meta-b"));
    // Only the second chunk gets its own token span, so the check near the end of the test cannot
    // pass on another chunk's values.
    documents[0].chunks[1].start_token = 5;
    documents[0].chunks[1].end_token = 9;

    const auto stored = repository_.add_documents(db_, documents);

    ASSERT_EQ(stored.size(), 3u);
    // Ids must rise in batch order, across the document boundary as well as inside one document.
    EXPECT_LT(stored[0].chunk_id, stored[1].chunk_id);
    EXPECT_LT(stored[1].chunk_id, stored[2].chunk_id);
    // A stored chunk points at the caller's own embedding instead of holding a copy, so the batch
    // must outlive the result and must not be modified while the pointers are used.
    EXPECT_EQ(stored[0].embedding, &documents[0].chunks[0].embedding);
    EXPECT_EQ(stored[1].embedding, &documents[0].chunks[1].embedding);
    EXPECT_EQ(stored[2].embedding, &documents[1].chunks[0].embedding);
    EXPECT_EQ(repository_.chunk_count(db_), 3u);

    struct Expected {
        const char* document_id;
        std::size_t chunk_index;
        const char* text;
    };
    // chunk_index restarts at 0 for each document, while chunk ids run on: the third chunk of the
    // batch is index 0 of doc-b.
    const Expected expected[] = {{"doc-a", 0, "first of a"}, {"doc-a", 1, "second of a"}, {"doc-b", 0, "only of b"}};
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const ChunkSearchResult row = repository_.Resolve(db_, stored[i].chunk_id);
        EXPECT_EQ(row.document_id, expected[i].document_id) << i;
        EXPECT_EQ(row.chunk_index, expected[i].chunk_index) << i;
        EXPECT_EQ(row.text, expected[i].text) << i;
        // Resolve looks a row up by id and ranks nothing, so the score stays at 0.
        EXPECT_EQ(row.score, 0.0f) << i;
        // The full-text row carries the chunk's id as its rowid.
        RawStatement fts(db_, "SELECT text FROM chunks_fts WHERE rowid = " + std::to_string(stored[i].chunk_id));
        fts.StepRow();
        EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(fts.get(), 0)), std::string(expected[i].text));
    }

    // The span is read from the table directly, because the row returned by Resolve is checked
    // here only for its id, index, text and score.
    RawStatement tokens(db_, "SELECT start_token, end_token FROM chunks WHERE chunk_id = " +
                                 std::to_string(stored[1].chunk_id));
    tokens.StepRow();
    EXPECT_EQ(sqlite3_column_int64(tokens.get(), 0), 5);
    EXPECT_EQ(sqlite3_column_int64(tokens.get(), 1), 9);
    EXPECT_EQ(QueryText(db_, "SELECT metadata FROM documents WHERE document_id = 'doc-a'"),
              "{\"k\":1}");
}

TEST_F(ChunkRepositoryTest, EmptyBatchAndChunklessDocument) {
    EXPECT_TRUE(repository_.add_documents(db_, {}).empty());
    EXPECT_EQ(TableCounts(db_), (std::array<std::int64_t, 3>{0, 0, 0}));
    // Autocommit is 1 only when no transaction is open, so this shows that the empty batch did not
    // leave one behind.
    EXPECT_EQ(sqlite3_get_autocommit(db_), 1);

    // A document without chunks still gets its documents row, giving counts {1, 0, 0}, although
    // the returned list of chunks is empty.
    EXPECT_TRUE(repository_.add_documents(db_, {MakeDocument("bare", {})}).empty());
    EXPECT_EQ(TableCounts(db_), (std::array<std::int64_t, 3>{1, 0, 0}));
    EXPECT_EQ(repository_.chunk_count(db_), 0u);
}

TEST_F(ChunkRepositoryTest, MissingRowsThrow) {
    repository_.add_documents(db_, {MakeDocument("doc", {MakeChunk("text", Embedding(0))})});
    // The table holds a single chunk, so 999 is an id that was not handed out.
    EXPECT_EQ(MessageOf([&] { repository_.Resolve(db_, 999); }),
              "ChunkRepository::Resolve: no chunk row for this chunk_id (index and store have desynced)");
    // The two lookups each break one half of the key: first a known document with an index past
    // its only chunk, then an unknown document with an index that exists elsewhere.
    EXPECT_EQ(MessageOf([&] { repository_.GetCreatedAt(db_, "doc", 1); }),
              "ChunkRepository::GetCreatedAt: no chunk row for this (document_id, chunk_index)");
    EXPECT_EQ(MessageOf([&] { repository_.GetCreatedAt(db_, "other", 0); }),
              "ChunkRepository::GetCreatedAt: no chunk row for this (document_id, chunk_index)");
}

TEST_F(ChunkRepositoryTest, BeginFailureIsReported) {
    // add_documents opens its own transaction and SQLite does not nest BEGIN, so a caller cannot
    // wrap a batch in an outer transaction. The error must name the step that failed and carry
    // SQLite's reason.
    Exec(db_, "BEGIN;");
    EXPECT_EQ(MessageOf([&] { repository_.add_documents(db_, {MakeDocument("doc", {})}); }),
              "ChunkRepository::add_documents: failed to begin transaction: cannot start a transaction within a "
              "transaction");
    // The refused call must leave the caller's transaction alone: a ROLLBACK with no open
    // transaction is itself an SQLite error.
    Exec(db_, "ROLLBACK;");
}

TEST_F(ChunkRepositoryTest, TimestampZeroMeansNowOtherValuesAreKept) {
    // Only 0 asks for the current time. Negative values and both ends of the 64-bit range are
    // legitimate timestamps and must be stored unchanged, so a check such as `value <= 0` would
    // break this test.
    const std::int64_t kept[] = {-1, -86400, std::numeric_limits<std::int64_t>::min(), 1, 1'700'000'000,
                                 std::numeric_limits<std::int64_t>::max()};
    std::vector<DocumentChunkInput> chunks;
    // The zero timestamps sit at both ends of the batch, with the kept values between them, so a
    // substituted time that leaked into later chunks would be noticed.
    chunks.push_back(MakeChunk("now-1", Embedding(0), 0));
    for (const std::int64_t value : kept) {
        chunks.push_back(MakeChunk("kept", Embedding(0), value));
    }
    chunks.push_back(MakeChunk("now-2", Embedding(0), 0));

    // The clock is read on both sides of the call, so a substituted time has to fall within
    // [before, after] even when the second changes during the insert.
    const std::int64_t before = std::time(nullptr);
    const auto stored = repository_.add_documents(db_, {MakeDocument("ts", chunks)});
    const std::int64_t after = std::time(nullptr);
    ASSERT_EQ(stored.size(), chunks.size());

    for (std::size_t i = 0; i < stored.size(); ++i) {
        RawStatement row(db_, "SELECT created_at, last_accessed_at FROM chunks WHERE chunk_id = " +
                                  std::to_string(stored[i].chunk_id));
        row.StepRow();
        const std::int64_t created = sqlite3_column_int64(row.get(), 0);
        const std::int64_t accessed = sqlite3_column_int64(row.get(), 1);
        // A new chunk counts as last accessed at its creation time, and this holds for supplied
        // timestamps as well as substituted ones.
        EXPECT_EQ(accessed, created) << "chunk " << i;
        // The batch has one document, so the position i in the batch is also the chunk_index that
        // GetCreatedAt expects.
        EXPECT_EQ(repository_.GetCreatedAt(db_, "ts", i), created) << "chunk " << i;
        const std::int64_t input = chunks[i].created_at_unix_seconds;
        if (input == 0) {
            EXPECT_GE(created, before) << "chunk " << i;
            EXPECT_LE(created, after) << "chunk " << i;
        } else {
            EXPECT_EQ(created, input) << "chunk " << i;
        }
    }
}

TEST(ChunkRepositoryEmbedding, FloatBitsSurviveTheRoundTrip) {
    constexpr std::size_t kBitsDim = 8;
    // The test works on bit patterns because float comparison would hide errors: a NaN is unequal
    // even to itself, and -0.0 equals +0.0.
    const std::uint32_t patterns[2][kBitsDim] = {
        // quiet NaN with payload, negative quiet NaN, signalling NaN, -0.0,
        // smallest denormal, largest negative denormal, +inf, -inf
        {0x7FC12345u, 0xFFC00001u, 0x7F800001u, 0x80000000u, 0x00000001u, 0x807FFFFFu, 0x7F800000u, 0xFF800000u},
        // +0.0, FLT_MAX, -FLT_MIN, 1.0, NaN with all payload bits, -1.5, tiny denormal, pi
        {0x00000000u, 0x7F7FFFFFu, 0x80800000u, 0x3F800000u, 0x7FFFFFFFu, 0xBFC00000u, 0x00000010u, 0x40490FDBu},
    };
    SqliteConnection connection(":memory:", kReadWrite);
    sqlite3* db = connection.handle();
    ChunkRepository repository(db, kBitsDim);

    std::vector<DocumentChunkInput> chunks;
    for (const auto& bits : patterns) {
        std::vector<float> embedding(kBitsDim);
        // `bits` is a reference to the whole array, so sizeof gives 8 * 4 = 32 bytes. Copying the
        // bytes avoids float conversions that could alter a signalling NaN.
        std::memcpy(embedding.data(), bits, sizeof bits);
        chunks.push_back(MakeChunk("bits", std::move(embedding)));
    }
    const auto stored = repository.add_documents(db, {MakeDocument("bits", chunks)});
    ASSERT_EQ(stored.size(), 2u);

    for (std::size_t i = 0; i < 2; ++i) {
        RawStatement blob(db, "SELECT embedding FROM chunks WHERE chunk_id = " + std::to_string(stored[i].chunk_id));
        blob.StepRow();
        // The blob is the raw float bytes with no header or padding: 8 dimensions take 32 bytes.
        // The size is asserted first so that memcmp below cannot read past the blob.
        ASSERT_EQ(sqlite3_column_bytes(blob.get(), 0), static_cast<int>(kBitsDim * 4));
        EXPECT_EQ(std::memcmp(sqlite3_column_blob(blob.get(), 0), patterns[i], sizeof patterns[i]), 0) << i;
    }

    std::vector<std::pair<std::uint64_t, std::vector<float>>> visited;
    // The embedding is copied because the visitor only receives a reference, and the checks run
    // after the iteration has finished.
    repository.ForEachChunk(db, [&](std::uint64_t id, const std::vector<float>& embedding) {
        visited.emplace_back(id, embedding);
    });
    ASSERT_EQ(visited.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // The visits are compared by position, so this also requires ForEachChunk to deliver the
        // chunks in ascending id order.
        EXPECT_EQ(visited[i].first, stored[i].chunk_id);
        ASSERT_EQ(visited[i].second.size(), kBitsDim);
        EXPECT_EQ(std::memcmp(visited[i].second.data(), patterns[i], sizeof patterns[i]), 0) << i;
    }
}

TEST(ChunkRepositoryEmbedding, ZeroDimensionStoresAnEmptyBlob) {
    SqliteConnection connection(":memory:", kReadWrite);
    sqlite3* db = connection.handle();
    // With dimension 0 an empty embedding is the correct size, so neither the insert nor the later
    // size check may refuse it.
    ChunkRepository repository(db, 0);
    const auto stored = repository.add_documents(db, {MakeDocument("d", {MakeChunk("t", {})})});
    ASSERT_EQ(stored.size(), 1u);
    // An empty vector may return a null data pointer, and sqlite3_bind_blob stores NULL for a null
    // pointer. The column type tells an empty blob from that NULL.
    EXPECT_EQ(QueryText(db, "SELECT typeof(embedding) FROM chunks"), "blob");
    int visits = 0;
    // The row still counts as a chunk: it is visited once, with an empty vector, and not skipped
    // for lack of data.
    repository.ForEachChunk(db, [&](std::uint64_t id, const std::vector<float>& embedding) {
        ++visits;
        EXPECT_EQ(id, stored[0].chunk_id);
        EXPECT_TRUE(embedding.empty());
    });
    EXPECT_EQ(visits, 1);
}

// Shared by the two tests below, since a wrong dimension and a damaged row are reported in the
// same way.
constexpr const char* kWrongSizeMessage =
    "ChunkRepository::ForEachChunk: a stored chunk embedding's size does not match this repository's "
    "dimensionality (this database may have been created with a different `dim`)";

TEST_F(ChunkRepositoryTest, ForEachChunkRejectsADatabaseOfAnotherDimension) {
    repository_.add_documents(db_, {MakeDocument("d", {MakeChunk("a", Embedding(0)), MakeChunk("b", Embedding(1))})});
    // The stored blobs are 4 * 4 = 16 bytes, while these dimensions expect 12, 20 and 32. The list
    // covers one size below, one above and an exact multiple, so a check for mere divisibility
    // would not be enough.
    for (const std::size_t other_dim : {std::size_t{3}, std::size_t{5}, std::size_t{8}}) {
        // Building a repository with another dimension over existing tables succeeds; the mismatch
        // only comes to light when the embeddings are read.
        const ChunkRepository other(db_, other_dim);
        int visits = 0;
        const auto count_visit = [&](std::uint64_t, const std::vector<float>&) { ++visits; };
        EXPECT_EQ(MessageOf([&] { other.ForEachChunk(db_, count_visit); }), kWrongSizeMessage)
            << "dim " << other_dim;
        // The size is checked before the visitor runs, so the caller never receives an embedding
        // of the wrong length.
        EXPECT_EQ(visits, 0) << "dim " << other_dim;
    }
}

TEST_F(ChunkRepositoryTest, ForEachChunkStopsAtTheFirstBlobOfTheWrongSize) {
    const auto stored = repository_.add_documents(
        db_, {MakeDocument("d", {MakeChunk("a", Embedding(0)), MakeChunk("b", Embedding(1)),
                                 MakeChunk("c", Embedding(2))})});
    // The correct size is 16 bytes. 0, 4 and 32 are whole numbers of floats but the wrong count;
    // 15 and 17 miss by one byte and are not whole floats at all.
    for (const int bytes : {0, 4, 15, 17, 32}) {
        // Only the middle chunk is damaged, and each pass overwrites it again. The good rows on
        // either side show where the iteration stops.
        Exec(db_, "UPDATE chunks SET embedding = zeroblob(" + std::to_string(bytes) +
                      ") WHERE chunk_id = " + std::to_string(stored[1].chunk_id));
        std::vector<std::uint64_t> visited;
        EXPECT_EQ(MessageOf([&] {
                      repository_.ForEachChunk(db_, [&](std::uint64_t id, const std::vector<float>& embedding) {
                          visited.push_back(id);
                          EXPECT_EQ(embedding, Embedding(0));
                      });
                  }),
                  kWrongSizeMessage)
            << bytes << " bytes";
        // The first chunk has already been delivered when the second one throws, and the third is
        // not reached. A caller that collects chunks must therefore discard its partial result on
        // an exception.
        EXPECT_EQ(visited, std::vector<std::uint64_t>{stored[0].chunk_id}) << bytes << " bytes";
    }
}

TEST_F(ChunkRepositoryTest, NulBytesInIdsMetadataAndTextSurvive) {
    // The explicit lengths matter: without them std::string would stop at the NUL, both ids would
    // become "doc", and the batch would fail on the unique document id.
    const std::string id_one("doc\0one", 7);
    const std::string id_two("doc\0two", 7);  // equal to id_one up to the NUL
    const std::string metadata("meta\0data", 9);
    const std::string text_one("alpha\0first", 11);
    const std::string text_two("alpha beta\0second", 17);
    const auto stored = repository_.add_documents(
        db_, {MakeDocument(id_one, {MakeChunk(text_one, Embedding(0))}, metadata),
              MakeDocument(id_two, {MakeChunk(text_two, Embedding(1))}, metadata)});
    ASSERT_EQ(stored.size(), 2u);

    const ChunkSearchResult first = repository_.Resolve(db_, stored[0].chunk_id);
    EXPECT_EQ(first.document_id, id_one);
    EXPECT_EQ(first.text, text_one);
    const ChunkSearchResult second = repository_.Resolve(db_, stored[1].chunk_id);
    EXPECT_EQ(second.document_id, id_two);
    EXPECT_EQ(second.text, text_two);

    // Text before the NUL must stay searchable, and the hits must carry the full text including
    // the bytes after it.
    const auto hits = repository_.SearchSparse(db_, "alpha", 10);
    ASSERT_EQ(hits.size(), 2u);
    for (const ChunkSearchResult& hit : hits) {
        // The order of the two hits is not under test, so each one is paired with its expected
        // text through its document id.
        const bool is_one = hit.document_id == id_one;
        EXPECT_TRUE(is_one || hit.document_id == id_two) << Escape(hit.document_id);
        EXPECT_EQ(hit.text, is_one ? text_one : text_two);
    }

    RawStatement rows(db_, "SELECT document_id, metadata FROM documents ORDER BY rowid");
    for (const std::string& id : {id_one, id_two}) {
        rows.StepRow();
        // Pointer and byte count are read together, because treating the column as a C string
        // would cut it at the NUL and make the two ids look alike.
        EXPECT_EQ(std::string(static_cast<const char*>(sqlite3_column_blob(rows.get(), 0)),
                              static_cast<std::size_t>(sqlite3_column_bytes(rows.get(), 0))),
                  id);
        EXPECT_EQ(std::string(static_cast<const char*>(sqlite3_column_blob(rows.get(), 1)),
                              static_cast<std::size_t>(sqlite3_column_bytes(rows.get(), 1))),
                  metadata);
    }

    EXPECT_NO_THROW(repository_.GetCreatedAt(db_, id_two, 0));
    // "doc" is what both ids would shrink to if the lookup bound its key as a NUL-terminated
    // string, so finding a row here would expose that truncation.
    EXPECT_THROW(repository_.GetCreatedAt(db_, "doc", 0), std::runtime_error);
}

TEST(ChunkRepositoryReopen, SchemaCreationKeepsExistingRows) {
    TempDir dir;
    const std::string path = dir.file("reopen.db");
    std::vector<std::uint64_t> first_ids;
    {
        // The inner scope closes the first connection, so the second one has to find the rows in
        // the file and not in shared connection state.
        SqliteConnection connection(path, kReadWrite);
        const ChunkRepository repository(connection.handle(), kDim);
        // The returned chunks point into a batch that is a temporary. Ids runs within the same
        // full expression and keeps only the numbers, so no dangling pointer remains.
        first_ids = Ids(repository.add_documents(connection.handle(),
                                                 {MakeDocument("d", {MakeChunk("kept text", Embedding(0))})}));
    }
    SqliteConnection connection(path, kReadWrite);
    // The constructor runs schema creation again over a populated database, so that step must
    // tolerate existing tables and keep their rows, the full-text ones included.
    const ChunkRepository repository(connection.handle(), kDim);
    EXPECT_EQ(repository.chunk_count(connection.handle()), 1u);
    EXPECT_EQ(repository.Resolve(connection.handle(), first_ids.at(0)).text, "kept text");
    EXPECT_EQ(repository.SearchSparse(connection.handle(), "kept", 5).size(), 1u);
    const auto next =
        repository.add_documents(connection.handle(), {MakeDocument("e", {MakeChunk("x", Embedding(1))})});
    // Numbering continues from what is in the file; restarting it would collide with the chunk
    // that is already stored.
    EXPECT_GT(next.at(0).chunk_id, first_ids.at(0));
}

// ---- Failed batches -------------------------------------------------------

struct FailedBatchCase {
    // Also becomes part of the generated test name, so it must be unique and use only characters
    // that GoogleTest accepts there.
    const char* name;
    const char* sabotage_sql;  // run after the seed batch; may be empty
    std::vector<DocumentInput> (*batch)();
    // The complete expected message: the repository's own prefix naming the failed step, followed
    // by SQLite's text.
    const char* message;
};

// The colliding document comes second, so the first one and its two chunks are already in the
// transaction when the insert fails and have to be undone.
std::vector<DocumentInput> DuplicateOfStoredDocument() {
    return {MakeDocument("fresh", {MakeChunk("fresh one", Embedding(5)), MakeChunk("fresh two", Embedding(6))}),
            MakeDocument("existing", {MakeChunk("again", Embedding(7))})};
}

// Neither copy is in the database beforehand. The collision arises only between rows of the same
// uncommitted batch, and it must take the first copy down too.
std::vector<DocumentInput> DuplicateInsideTheBatch() {
    return {MakeDocument("twice", {MakeChunk("twice one", Embedding(5)), MakeChunk("twice two", Embedding(6))}),
            MakeDocument("twice", {MakeChunk("twice three", Embedding(7))})};
}

// The refused chunk comes last, after a complete document and a sibling chunk, so the failure
// leaves as much staged work as possible. The sabotage triggers react to exactly this text.
std::vector<DocumentInput> BatchWithRefusedText() {
    return {MakeDocument("fine", {MakeChunk("fine one", Embedding(5))}),
            MakeDocument("broken", {MakeChunk("fine two", Embedding(6)), MakeChunk("refused", Embedding(7))})};
}

// GoogleTest finds this function by argument-dependent lookup and prints the case name in failures
// instead of the raw bytes of the struct.
void PrintTo(const FailedBatchCase& c, std::ostream* out) { *out << c.name; }

class ChunkRepositoryFailedBatch : public ::testing::TestWithParam<FailedBatchCase> {};

// Checks the all-or-nothing rule: after a failure at any of these steps, the tables are as before,
// no transaction is open, and the same connection can store the next batch.
TEST_P(ChunkRepositoryFailedBatch, LeavesNoRowAndTheNextBatchReusesItsIds) {
    const FailedBatchCase& c = GetParam();
    SqliteConnection connection(":memory:", kReadWrite);
    sqlite3* db = connection.handle();
    const ChunkRepository repository(db, kDim);
    const auto seed = repository.add_documents(
        db, {MakeDocument("existing", {MakeChunk("seed one", Embedding(1)), MakeChunk("seed two", Embedding(2))})});
    ASSERT_EQ(seed.size(), 2u);
    Exec(db, c.sabotage_sql);
    // Taken after the sabotage, because the full-text case replaces chunks_fts with an empty
    // table: the counts are then {1, 2, 0} and not {1, 2, 2}.
    const auto counts_before = TableCounts(db);

    const std::vector<DocumentInput> failing = c.batch();
    EXPECT_EQ(MessageOf([&] { repository.add_documents(db, failing); }), c.message);

    // A constraint failure or RAISE(ABORT) undoes only the failing statement and leaves the
    // transaction open, so the repository has to roll back explicitly.
    EXPECT_EQ(sqlite3_get_autocommit(db), 1) << "the failed batch left its transaction open";
    EXPECT_EQ(TableCounts(db), counts_before);
    EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM documents WHERE document_id <> 'existing'"), 0);
    EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM chunks WHERE document_id <> 'existing'"), 0);
    // Full-text rows carry no document id, so leftovers are looked for by rowid beyond the last
    // seeded chunk.
    EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM chunks_fts WHERE rowid > " + std::to_string(seed[1].chunk_id)), 0);

    const std::vector<DocumentInput> next = {
        MakeDocument("next", {MakeChunk("next one", Embedding(8)), MakeChunk("next two", Embedding(9))})};
    const auto stored = repository.add_documents(db, next);
    // The rolled-back rows must not use up ids. With seed ids 1 and 2, the next batch gets 3 and
    // 4, whatever the failed batch had staged.
    EXPECT_EQ(Ids(stored), (std::vector<std::uint64_t>{seed[1].chunk_id + 1, seed[1].chunk_id + 2}));
    EXPECT_EQ(repository.Resolve(db, stored[1].chunk_id).text, "next two");
}

// Two cases run into the unique document id, the other two use triggers to refuse a row at a later
// step. The last lambda turns each case name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkRepositoryFailedBatch,
    ::testing::Values(
        FailedBatchCase{"DuplicateOfStoredDocument", "", DuplicateOfStoredDocument,
                        "ChunkRepository::add_documents: failed to insert document 'existing': UNIQUE constraint "
                        "failed: documents.document_id"},
        FailedBatchCase{"DuplicateInsideTheBatch", "", DuplicateInsideTheBatch,
                        "ChunkRepository::add_documents: failed to insert document 'twice': UNIQUE constraint "
                        "failed: documents.document_id"},
        FailedBatchCase{"ChunkRowRefused",
                        "CREATE TRIGGER refuse_chunk BEFORE INSERT ON chunks WHEN NEW.text = 'refused' "
                        "BEGIN SELECT RAISE(ABORT, 'chunk refused'); END;",
                        BatchWithRefusedText, "ChunkRepository::add_documents: failed to insert chunk: chunk refused"},
        FailedBatchCase{"FullTextRowRefused",
                        // A plain table stands in for the full-text table so a trigger can refuse a row.
                        "DROP TABLE chunks_fts; CREATE TABLE chunks_fts(text TEXT);"
                        "CREATE TRIGGER refuse_fts BEFORE INSERT ON chunks_fts WHEN NEW.text = 'refused' "
                        "BEGIN SELECT RAISE(ABORT, 'fts refused'); END;",
                        BatchWithRefusedText,
                        "ChunkRepository::add_documents: failed to insert into chunks_fts: fts refused"}),
    [](const ::testing::TestParamInfo<FailedBatchCase>& info) { return std::string(info.param.name); });

// ---- Lock conflicts ------------------------------------------------------

/// A file database in rollback-journal mode, so that another connection's lock
/// can make this connection's COMMIT or read fail with SQLITE_BUSY. The writer
/// gives up at once instead of waiting.
class ChunkRepositoryLockConflict : public ::testing::Test {
protected:
    void SetUp() override {
        // The mode matters: in WAL mode a reader does not block a commit, so the conflicts these
        // tests depend on would not occur.
        Exec(db_, "PRAGMA journal_mode = DELETE; PRAGMA busy_timeout = 0;");
        // SQLite may keep the old mode without raising an error, so the mode in force is read back
        // before the tests rely on it.
        ASSERT_EQ(QueryText(db_, "PRAGMA journal_mode;"), "delete");
        seed_ = repository_.add_documents(
            db_, {MakeDocument("seed", {MakeChunk("apple pie", Embedding(1)), MakeChunk("apple tart", Embedding(2))})});
        ASSERT_EQ(seed_.size(), 2u);
    }

    // The order of the members is essential: the directory must exist before the file and outlive
    // both connections, and other_ comes last because it opens without CREATE and needs the file
    // to be there.
    TempDir dir_;
    const std::string path_ = dir_.file("locks.db");
    SqliteConnection connection_{path_, kReadWrite};
    sqlite3* db_ = connection_.handle();
    ChunkRepository repository_{db_, kDim};
    std::vector<ChunkRepository::StoredChunk> seed_;
    RawConnection other_{path_, SQLITE_OPEN_READWRITE};
};

TEST_F(ChunkRepositoryLockConflict, FailedCommitRollsBackAndTheNextBatchWorks) {
    // The other connection keeps a read transaction (a SHARED lock) open, so the
    // writer can stage its rows but cannot take the EXCLUSIVE lock COMMIT needs.
    Exec(other_.get(), "BEGIN; SELECT COUNT(*) FROM chunks;");
    const auto counts_before = TableCounts(db_);

    const std::vector<DocumentInput> batch = {
        MakeDocument("blocked", {MakeChunk("blocked one", Embedding(3)), MakeChunk("blocked two", Embedding(4))})};
    // The inserts succeed and only COMMIT fails. With a busy timeout of 0 that happens at once, so
    // the test does not stall.
    const std::string message = MessageOf([&] { repository_.add_documents(db_, batch); });
    EXPECT_EQ(message, "ChunkRepository::add_documents: failed to commit transaction: database is locked");
    // SQLite keeps a transaction open when COMMIT reports busy, so that it can be retried. The
    // repository gives up instead, and must roll back or the next BEGIN would fail.
    EXPECT_EQ(sqlite3_get_autocommit(db_), 1) << "the failed COMMIT left its transaction open";

    // Ends the read transaction and with it the SHARED lock, so the retry below can commit.
    Exec(other_.get(), "COMMIT;");
    EXPECT_EQ(TableCounts(db_), counts_before);
    // Asked through the other connection, which sees committed data only, so the answer does not
    // depend on the state of the writer.
    EXPECT_EQ(QueryInt(other_.get(), "SELECT COUNT(*) FROM documents WHERE document_id = 'blocked'"), 0);
    EXPECT_EQ(QueryInt(other_.get(), "SELECT COUNT(*) FROM chunks WHERE document_id = 'blocked'"), 0);

    // Retrying the very same batch works only if nothing of the first attempt survived; a leftover
    // document row would violate the unique id. The ids also follow directly on the seed.
    const auto stored = repository_.add_documents(db_, batch);
    EXPECT_EQ(Ids(stored), (std::vector<std::uint64_t>{seed_[1].chunk_id + 1, seed_[1].chunk_id + 2}));
    EXPECT_EQ(QueryInt(other_.get(), "SELECT COUNT(*) FROM chunks WHERE document_id = 'blocked'"), 2);
}

TEST_F(ChunkRepositoryLockConflict, ReadsReportTheLockError) {
    // In rollback-journal mode an EXCLUSIVE lock keeps out readers too, so even plain SELECTs on
    // the first connection fail.
    Exec(other_.get(), "BEGIN EXCLUSIVE;");
    // A lock error must surface as an exception: returning an empty result would look to the
    // caller like a query without matches.
    EXPECT_EQ(MessageOf([&] { repository_.SearchSparse(db_, "apple", 5); }),
              "ChunkRepository::SearchSparse: FTS5 query failed: database is locked");
    EXPECT_EQ(MessageOf([&] { repository_.ForEachChunk(db_, [](std::uint64_t, const std::vector<float>&) {}); }),
              "ChunkRepository::ForEachChunk: failed while reading the chunks table: database is locked");
    Exec(other_.get(), "ROLLBACK;");
    // The failed reads must not leave the connection or its statements in a bad state: once the
    // lock is gone, the same query finds both seed chunks.
    EXPECT_EQ(repository_.SearchSparse(db_, "apple", 5).size(), 2u);
}

TEST(ChunkRepositoryWriteLock, FirstBatchOnAFreshConnectionWaitsOutAnotherWriter) {
    TempDir dir;
    const std::string path = dir.file("writers.db");
    {
        // Creates the schema and one document in a scope of its own, so that this connection is
        // closed before the two competing ones start.
        SqliteConnection creator(path, kReadWrite);
        ChunkRepository(creator.handle(), kDim)
            .add_documents(creator.handle(), {MakeDocument("seed", {MakeChunk("seed", Embedding(0))})});
    }
    // A fresh connection has not read the full-text table's configuration yet; the
    // batch must not start reading before it holds the write lock, or it cannot wait.
    SqliteConnection fresh(path, kReadWrite);
    // Built before the other connection takes the write lock, so that add_documents is the only
    // call that has to wait.
    ChunkRepository repository(fresh.handle(), kDim);
    RawConnection other(path, SQLITE_OPEN_READWRITE);
    // IMMEDIATE takes the write lock at once, and the uncommitted row keeps the transaction
    // pending until the thread commits it.
    Exec(other.get(), "BEGIN IMMEDIATE; INSERT INTO documents (document_id, metadata) VALUES ('other', '');");
    // Releases the lock after 300 ms, while add_documents should be waiting. The test therefore
    // relies on the connection's busy wait lasting longer than that. Until the join, only this
    // thread uses `other`.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Exec(other.get(), "COMMIT;");
    });
    std::string failure;
    // The exception is held back until the thread has been joined, since destroying a joinable
    // std::thread terminates the whole process.
    try {
        repository.add_documents(fresh.handle(), {MakeDocument("waited", {MakeChunk("waited", Embedding(1))})});
    } catch (const std::exception& error) {
        failure = error.what();
    }
    releaser.join();
    EXPECT_EQ(failure, "");
    // Three documents: seed, other and waited. The other writer added no chunk, so the full-text
    // table holds only two rows.
    EXPECT_EQ(QueryInt(fresh.handle(), "SELECT COUNT(*) FROM documents;"), 3);
    EXPECT_EQ(QueryInt(fresh.handle(), "SELECT COUNT(*) FROM chunks_fts;"), 2);
}

// ---- Sparse search -------------------------------------------------------

/// Chunks with different bm25 values for the query words "apple" and "banana".
class SparseSearchTest : public ChunkRepositoryTest {
protected:
    void SetUp() override {
        // Of the five chunks, three contain "apple" and two "banana", with one containing both, so
        // four match either word. Text lengths and word counts differ to keep the scores apart.
        repository_.add_documents(
            db_, {MakeDocument("d1", {MakeChunk("apple banana cherry", Embedding(0)),
                                      MakeChunk("apple apple apple", Embedding(1))}),
                  MakeDocument("d2", {MakeChunk("nothing relevant here at all", Embedding(2)),
                                      MakeChunk("a banana split served with some extra words that make it long",
                                                Embedding(3))}),
                  MakeDocument("d3", {MakeChunk("apple", Embedding(4))})});
    }

    /// Every row matching `match`, best first, read straight from the tables.
    std::vector<ChunkSearchResult> Direct(const std::string& match) {
        // The reference result that SearchSparse is compared with. `match` is spliced into a
        // quoted SQL string, so it must not contain a single quote; the callers pass double-quoted
        // FTS5 phrases.
        std::vector<ChunkSearchResult> rows;
        RawStatement statement(
            db_,
            "SELECT c.document_id, c.chunk_index, c.text, bm25(chunks_fts) FROM chunks_fts, chunks c "
            "WHERE chunks_fts MATCH '" + match + "' AND c.chunk_id = chunks_fts.rowid ORDER BY bm25(chunks_fts)");
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            ChunkSearchResult row;
            row.document_id = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
            row.chunk_index = static_cast<std::size_t>(sqlite3_column_int64(statement.get(), 1));
            row.text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 2));
            // Narrowed to float because a search result stores its score that way; ExpectSameHits
            // then compares the two values exactly.
            row.score = static_cast<float>(sqlite3_column_double(statement.get(), 3));
            rows.push_back(row);
        }
        return rows;
    }
};

// Compares the hits by position, so order counts as much as content. The size check is an ASSERT,
// which returns from this helper before the loop could index past the shorter list.
void ExpectSameHits(const std::vector<ChunkSearchResult>& actual, const std::vector<ChunkSearchResult>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].document_id, expected[i].document_id) << "hit " << i;
        EXPECT_EQ(actual[i].chunk_index, expected[i].chunk_index) << "hit " << i;
        EXPECT_EQ(actual[i].text, expected[i].text) << "hit " << i;
        EXPECT_EQ(actual[i].score, expected[i].score) << "hit " << i;
    }
}

TEST_F(SparseSearchTest, HitsAreTheMatchingRowsBestBm25First) {
    const auto expected = Direct("\"apple\" OR \"banana\"");
    ASSERT_EQ(expected.size(), 4u);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // FTS5's bm25 gives better matches smaller values, and these are below zero, so ascending
        // order means best first.
        EXPECT_LT(expected[i].score, 0.0f);
        if (i > 0) {
            // Equal scores would leave the order open and make the cuts below ambiguous; with
            // strictly rising scores each k has exactly one correct result.
            ASSERT_LT(expected[i - 1].score, expected[i].score) << "the fixture needs distinct scores";
        }
    }

    struct KCase {
        std::size_t k;
        std::size_t hits;
    };
    // k is an upper bound: 100 still gives the four matches, 2 gives the best two, and 0 gives
    // none and must not be taken as "no limit".
    for (const KCase c : {KCase{100, 4}, KCase{4, 4}, KCase{2, 2}, KCase{1, 1}, KCase{0, 0}}) {
        SCOPED_TRACE("k = " + std::to_string(c.k));
        ExpectSameHits(repository_.SearchSparse(db_, "apple banana", c.k),
                       std::vector<ChunkSearchResult>(expected.begin(), expected.begin() + c.hits));
    }
}

TEST_F(SparseSearchTest, QueryWordsAreMatchedLiterally) {
    struct QueryCase {
        std::string query;
        std::string direct_match;
    };
    // Each word becomes a quoted phrase and the phrases are joined by OR, so operator words are
    // ordinary search terms. A NUL byte separates words just as a blank does.
    const QueryCase cases[] = {
        {"nothing", "\"nothing\""},
        {"  split\t", "\"split\""},
        {"cherry NOT apple", "\"cherry\" OR \"NOT\" OR \"apple\""},
        {"served AND", "\"served\" OR \"AND\""},
        {std::string("cherry\0split", 12), "\"cherry\" OR \"split\""},
        {"unknownword", "\"unknownword\""},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE("query: " + Escape(c.query));
        ExpectSameHits(repository_.SearchSparse(db_, c.query, 10), Direct(c.direct_match));
    }
    // As plain words this matches the three chunks that contain "apple". Read as an operator, NOT
    // would leave none, since the only chunk with "cherry" also contains "apple".
    EXPECT_EQ(repository_.SearchSparse(db_, "cherry NOT apple", 10).size(), 3u);
}

TEST_F(SparseSearchTest, BlankQueryReturnsNothingWithoutTouchingTheDatabase) {
    // A connection without the schema: any statement run for the query would fail.
    SqliteConnection empty(":memory:", kReadWrite);
    // Confirms the premise first: a real query on this connection throws, so an empty result below
    // shows that no statement was run.
    ASSERT_THROW(repository_.SearchSparse(empty.handle(), "apple", 5), std::runtime_error);
    // Covers the empty string, each kind of ASCII white space, and a string of NUL bytes with a
    // blank between them. All of them contain no search word.
    for (const std::string& query : {std::string(), std::string(" "), std::string("\t\n\v\f\r  "),
                                     std::string("\0 \0", 3)}) {
        EXPECT_TRUE(repository_.SearchSparse(empty.handle(), query, 5).empty()) << Escape(query);
        EXPECT_TRUE(repository_.SearchSparse(db_, query, 5).empty()) << Escape(query);
    }
}

/// The search ranks inside FTS5 and joins only the survivors. Over a corpus full of
/// equal scores it must return what joining every match first, then sorting by score
/// and chunk id, then cutting at k returns: the same rows, scores and order.
TEST(SparseSearchTies, RankingBeforeTheJoinMatchesTheFullJoin) {
    SqliteConnection connection(":memory:", kReadWrite);
    sqlite3* db = connection.handle();
    ChunkRepository repository(db, kDim);
    // Short texts over six words, so many chunks share a word count and term counts
    // and hence their bm25 values; some repeat a text outright.
    const std::vector<std::string> words = {"red", "green", "blue", "cyan", "gold", "gray"};
    // A fixed seed gives the same corpus on every run of a build, so a failure can be repeated.
    std::mt19937 random(7u);
    std::uniform_int_distribution<std::size_t> word(0, words.size() - 1);
    std::uniform_int_distribution<int> length(1, 4);
    std::vector<DocumentInput> documents;
    std::vector<std::string> texts;
    for (int i = 0; i < 400; ++i) {
        std::string text;
        // Every seventh text, starting with i = 3, repeats an earlier one: at i = 3 there are
        // three texts, and index 3 / 2 = 1 is copied. Identical texts have identical scores.
        if (i % 7 == 3 && !texts.empty()) {
            text = texts[texts.size() / 2];
        } else {
            for (int w = length(random); w > 0; --w) {
                text += (text.empty() ? "" : " ") + words[word(random)];
            }
        }
        texts.push_back(text);
        // One chunk per document, so each hit can be told apart by its document id even where the
        // texts are the same.
        documents.push_back(MakeDocument("doc-" + std::to_string(i), {MakeChunk(text, Embedding(0))}));
    }
    const auto stored = repository.add_documents(db, documents);

    // Keeps the score as a double next to the float in the hit. Two different doubles can round to
    // the same float, so sorting by the float could invent ties.
    struct Match {
        std::uint64_t chunk_id;
        double score;
        ChunkSearchResult hit;
    };
    // Every match through the join, then the documented order, by hand.
    const auto all_matches = [&](const std::string& query) {
        RawStatement statement(db,
                               "SELECT c.document_id, c.chunk_index, c.text, bm25(chunks_fts), c.chunk_id FROM "
                               "chunks_fts JOIN chunks c ON c.chunk_id = chunks_fts.rowid WHERE chunks_fts MATCH ? "
                               "ORDER BY bm25(chunks_fts) ASC;");
        // The match expression comes from the project's own builder, so this test is about ranking
        // and cutting, not about how the query text is interpreted.
        const std::string match = BuildSafeFts5MatchQuery(query);
        sqlite3_bind_text(statement.get(), 1, match.c_str(), -1, SQLITE_TRANSIENT);
        std::vector<Match> matches;
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            Match m;
            m.hit.document_id = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
            m.hit.chunk_index = static_cast<std::size_t>(sqlite3_column_int64(statement.get(), 1));
            m.hit.text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 2));
            m.score = sqlite3_column_double(statement.get(), 3);
            m.hit.score = static_cast<float>(m.score);
            m.chunk_id = static_cast<std::uint64_t>(sqlite3_column_int64(statement.get(), 4));
            matches.push_back(m);
        }
        // SQL leaves the order of equal scores open and std::sort is not stable, so the unique
        // chunk id is needed to make the expected order fully determined.
        std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
            return a.score != b.score ? a.score < b.score : a.chunk_id < b.chunk_id;
        });
        return matches;
    };

    std::size_t cuts_inside_a_tie = 0;
    // The queries include a repeated word and one that no text contains, besides single words and
    // combinations up to the whole vocabulary.
    for (const std::string query : {"red", "green blue", "cyan gold gray", "red red", "blue nothing", "gray red cyan",
                                    "red green blue cyan gold gray"}) {
        const auto matches = all_matches(query);
        ASSERT_FALSE(matches.empty()) << query;
        // The small values cut the result, while matches.size() and five more must return every
        // match without inventing any.
        for (const std::size_t k : {std::size_t{1}, std::size_t{3}, std::size_t{10}, std::size_t{50},
                                    matches.size(), matches.size() + 5}) {
            SCOPED_TRACE("query '" + query + "', k " + std::to_string(k));
            const std::size_t n = std::min(k, matches.size());
            std::vector<ChunkSearchResult> expected;
            for (std::size_t i = 0; i < n; ++i) {
                expected.push_back(matches[i].hit);
            }
            ExpectSameHits(repository.SearchSparse(db, query, k), expected);
            // Counts the cuts with equal scores on both sides: for k = 3, when the third and
            // fourth matches tie. Only there does the chunk id decide which row is kept.
            if (n > 0 && n < matches.size() && matches[n - 1].score == matches[n].score) {
                ++cuts_inside_a_tie;
            }
        }
    }
    // The comparison means something only where the cut at k splits a run of equal scores.
    EXPECT_GE(cuts_inside_a_tie, 10u);
    EXPECT_EQ(stored.size(), 400u);
}

/// Random byte strings built from pieces of FTS5 query syntax, quotes, control
/// bytes and (in)valid UTF-8. None may make the search fail.
TEST_F(SparseSearchTest, ArbitraryInputNeverBreaksTheQuery) {
    // The single NUL byte is built with an explicit count, because a "\0" literal would turn into
    // an empty std::string.
    const std::vector<std::string> pieces = {
        "\"", "\"\"", "'", std::string(1, '\0'), "\x01", "\x1B", "\x1F", "\x7F", " ", "\t", "\n", "\r", "\f", "\v",
        "AND", "OR", "NOT", "NEAR", "NEAR(", "and", "text:", "chunks_fts:", "rank:", "{text}", "-text:", "*", "^",
        "+", "-", "(", ")", "{", "}", ":", ",", ".", "\\", "apple", "banana", "cherry", "\xC3\xA9", "\xE6\x97\xA5",
        "\xF0\x9F\x98\x80", "\xC2\xA0", "\xFF", "\xFE", "\x80", "\xC3", "\xE6\x97", "\xED\xA0\x80", "\xF4\x90\x80\x80",
        "\xC0\xAF"};
    std::mt19937 random(20240611u);
    std::uniform_int_distribution<std::size_t> piece_count(0, 12);
    std::uniform_int_distribution<std::size_t> piece_index(0, pieces.size() - 1);
    std::uniform_int_distribution<int> raw_byte(0, 255);
    // Ten equally likely outcomes, of which one leads to a raw byte: about a tenth of the pieces
    // are random bytes and the rest come from the list.
    std::uniform_int_distribution<int> coin(0, 9);
    std::uniform_int_distribution<std::size_t> k_choice(0, 6);

    // Stops after five exceptions, so that one systematic fault does not flood the log with
    // thousands of reports.
    int failures = 0;
    for (int iteration = 0; iteration < 3000 && failures < 5; ++iteration) {
        std::string query;
        const std::size_t count = piece_count(random);
        for (std::size_t i = 0; i < count; ++i) {
            query += coin(random) == 0 ? std::string(1, static_cast<char>(raw_byte(random)))
                                       : pieces[piece_index(random)];
        }
        // Ranges from 0 to 6, which takes in the empty result as well as a limit above the five
        // chunks of the fixture.
        const std::size_t k = k_choice(random);
        try {
            const auto hits = repository_.SearchSparse(db_, query, k);
            EXPECT_LE(hits.size(), k) << "query: " << Escape(query);
            for (std::size_t i = 1; i < hits.size(); ++i) {
                // Neighbours may tie, since random queries can give equal scores, but a later hit
                // must not score better than an earlier one.
                EXPECT_LE(hits[i - 1].score, hits[i].score) << "query: " << Escape(query);
            }
        } catch (const std::exception& error) {
            ++failures;
            // The query is printed escaped because it may hold control bytes and invalid UTF-8;
            // together with the iteration number this allows the case to be reproduced.
            ADD_FAILURE() << "iteration " << iteration << ", query: " << Escape(query) << "\n" << error.what();
        }
    }
}

}  // namespace
}  // namespace retrieval_engine::detail
