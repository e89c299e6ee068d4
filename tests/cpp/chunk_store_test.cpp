// ChunkStore on real databases: when the dense index sidecar is adopted or rebuilt,
// all-or-nothing ingestion, and the dense, sparse, fused, explained and
// recency-weighted searches.

#include "search/chunk_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/sqlite_connection.hpp"
#include "store_test_support.hpp"
#include "temp_dir.hpp"

namespace retrieval_engine::detail {
namespace {

using retrieval_engine::testing::MakeChunk;
using retrieval_engine::testing::MakeDocument;
using retrieval_engine::testing::QueryInt;
using retrieval_engine::testing::TempDir;

constexpr int kReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
// Corpus vectors have four floats, so a stored embedding takes 4 * 4 = 16 bytes. The sidecar
// offsets in Spoiled() and the zeroblob(16) in the ingestion tests depend on this value.
constexpr std::size_t kDim = 4;
// Seconds in a day. With a decay argument of 1.0, the recency tests expect an age of kDay to scale
// a score by exp(-1).
constexpr std::int64_t kDay = 86400;

// Share of a fused score that one result list gives to a chunk at 1-based `rank`: rank 1 gives
// 1/61, about 0.01639, and rank 3 gives 1/63. The division runs in double and is narrowed once,
// because callers compare scores with EXPECT_EQ and a different rounding would show up as a
// mismatch.
float Contribution(std::size_t rank) {
    return static_cast<float>(1.0 / (60.0 + static_cast<double>(rank)));
}

// Tests delete, read and overwrite the sidecar through this path, so it must be the same one that
// OpenFile() hands to the store.
std::string SidecarFor(const std::string& db_path) {
    return db_path + ".usearch";
}

/// The engine's write connection and a store on it; the store closes first.
struct OpenStore {
    // `store` is built from connection.handle(), so the connection has to be open first. Members
    // are initialised in declaration order, whatever the order of this list.
    OpenStore(const std::string& db_path, std::size_t dim, const std::string& sidecar_path)
        : connection(db_path, kReadWrite), store(connection.handle(), db_path, dim, sidecar_path) {}
    // Keep `connection` declared before `store`: construction needs that order, and reverse
    // destruction lets the store go while its database handle is still open.
    SqliteConnection connection;
    ChunkStore store;
};

// Returned by pointer so that a test can close the store with reset() and open the same path
// again. Assigning a new OpenFile() result without reset() would have both stores open at once,
// since the new one is built before the old one is destroyed.
std::unique_ptr<OpenStore> OpenFile(const std::string& db_path, std::size_t dim = kDim) {
    return std::make_unique<OpenStore>(db_path, dim, SidecarFor(db_path));
}

// Binary mode keeps the bytes as they are on disk, which the byte-for-byte sidecar comparisons
// need. A missing file throws, so it cannot pass for an empty sidecar.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncation matters for the shortened sidecars: without it, the tail of the previous file would
// remain behind the new bytes.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

/// A unit vector in the first plane at angle `theta` from the first axis.
std::vector<float> Angle(double theta) {
    // The cosine distance between Angle(a) and Angle(b) is 1 - cos(a - b), so seen from Angle(0)
    // the distance grows with theta up to pi. For example, Angle(0.9) lies at about 0.378 and
    // Angle(2.1) at about 1.505.
    return {static_cast<float>(std::cos(theta)), static_cast<float>(std::sin(theta)), 0.0f, 0.0f};
}

using Key = std::pair<std::string, std::size_t>;

// Reduces hits to their identity in rank order. It works for both ChunkSearchResult and
// SearchExplanation because it touches just document_id and chunk_index, which lets tests compare
// plain and explained lists directly.
template <typename Hit>
std::vector<Key> Keys(const std::vector<Hit>& hits) {
    std::vector<Key> keys;
    for (const Hit& hit : hits) {
        keys.emplace_back(hit.document_id, hit.chunk_index);
    }
    return keys;
}

// The reference points into `hits`, so the vector must outlive it; do not pass a temporary. A
// missing hit throws, which ends the test with the key in the message.
template <typename Hit>
const Hit& Find(const std::vector<Hit>& hits, const std::string& document_id, std::size_t chunk_index = 0) {
    for (const Hit& hit : hits) {
        if (hit.document_id == document_id && hit.chunk_index == chunk_index) {
            return hit;
        }
    }
    // Reached after the whole list has been scanned without a match, including when `hits` is
    // empty.
    throw std::runtime_error("no hit for " + document_id + "#" + std::to_string(chunk_index));
}

// Scores are compared for exact float equality: the callers expect the same computation to be
// repeated, not an approximation of it.
void ExpectSameResults(const std::vector<ChunkSearchResult>& actual, const std::vector<ChunkSearchResult>& expected,
                       const std::string& label) {
    // Equal key lists also mean equal lengths, which keeps the indexing of `expected` below in
    // range. A failed ASSERT leaves just this helper; the calling test goes on.
    ASSERT_EQ(Keys(actual), Keys(expected)) << label;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].text, expected[i].text) << label << " at " << i;
        EXPECT_EQ(actual[i].score, expected[i].score) << label << " at " << i;
    }
}

// Eight chunks. Seen from Angle(0) the dense order is apple#0, berry#0, apple#1,
// elder#1, berry#1, elder#0, cherry#0, date#0. "fruit" occurs once in three chunks
// of 6, 4 and 2 words, so bm25 ranks cherry#0, berry#0, apple#0.
std::vector<DocumentInput> FruitCorpus() {
    // Distances from Angle(0) are roughly 0, 0.079, 0.378, 0.900, 1.029, 1.196, 1.505 and 1.904 in
    // the dense order given above. The gaps are wide enough for float rounding not to reorder
    // them. Changing a vector or the word count of a "fruit" chunk shifts the ranks that the
    // fusion tests spell out.
    return {
        MakeDocument("apple", {MakeChunk("red fruit grows on tall trees", Angle(0.0)),
                               MakeChunk("orchard harvest in autumn", Angle(0.9))}),
        MakeDocument("berry", {MakeChunk("small fruit in summer", Angle(0.4)),
                               MakeChunk("jam recipe with sugar", Angle(1.6))}),
        MakeDocument("cherry", {MakeChunk("stone fruit", Angle(2.1))}),
        MakeDocument("date", {MakeChunk("palm trees in the desert", Angle(2.7))}),
        MakeDocument("elder", {MakeChunk("flowers make cordial", {-0.2f, 0.0f, 1.0f, 0.0f}),
                               MakeChunk("hedgerow shrub", {0.1f, 0.0f, 0.0f, 1.0f})}),
    };
}

// The static local lets callers hold the returned reference. Three queries lie in the plane of
// Angle(); the last two have parts along the third and fourth axes, where the elder chunks point,
// and are not of unit length.
const std::vector<std::vector<float>>& ProbeQueries() {
    static const std::vector<std::vector<float>> queries = {
        Angle(0.0), Angle(1.2), Angle(2.9), {0.3f, -0.2f, 0.5f, 0.8f}, {0.2f, 0.5f, -0.3f, 0.7f}};
    return queries;
}

/// Every result the store gives for the probe queries, for comparing a store before and after reopening.
std::vector<std::vector<ChunkSearchResult>> ProbeResults(const ChunkStore& store) {
    // Two lists are appended per query, dense then hybrid, giving ten lists. A k of 100 exceeds
    // the corpus size, so each list covers the whole store and a lost or extra chunk becomes
    // visible.
    std::vector<std::vector<ChunkSearchResult>> results;
    for (const auto& query : ProbeQueries()) {
        results.push_back(store.search_dense(query, 100));
        results.push_back(store.search_hybrid("fruit trees", query, 100));
    }
    return results;
}

// The probe number in a failure label maps back to a query: even numbers are dense and odd ones
// hybrid, with query index i / 2. Probe 5 is thus the hybrid search for the third query.
void ExpectSameProbeResults(const ChunkStore& store, const std::vector<std::vector<ChunkSearchResult>>& expected,
                            const std::string& label) {
    const auto actual = ProbeResults(store);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ExpectSameResults(actual[i], expected[i], label + ", probe " + std::to_string(i));
    }
}

// Reference value computed apart from the store, summed in double. Dividing by both norms is
// needed because some probe queries and the elder vectors are not unit vectors. `b` must be at
// least as long as `a`, and neither may be all zeros, or the division yields NaN.
double CosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += static_cast<double>(a[i]) * b[i];
        na += static_cast<double>(a[i]) * a[i];
        nb += static_cast<double>(b[i]) * b[i];
    }
    return 1.0 - dot / std::sqrt(na * nb);
}

// ---------------------------------------------------------------------------
// Opening a store: adopting or rebuilding the dense index.

TEST(ChunkStoreOpen, InMemoryAndTemporaryDatabasesAlwaysRebuildAndWriteNoSidecar) {
    for (const std::string path : {":memory:", ""}) {
        // Declared outside the inner block so that it outlives the first store. Such a database
        // exists just as long as its connection, so closing it here would leave the second store
        // nothing to index.
        SqliteConnection connection(path, kReadWrite);
        {
            ChunkStore first(connection.handle(), path, kDim, "");
            EXPECT_FALSE(first.loaded_index_from_sidecar()) << "'" << path << "'";
            first.add_documents(FruitCorpus());
        }
        // The rows outlive the store on the same connection; a new store indexes them again.
        ChunkStore second(connection.handle(), path, kDim, "");
        EXPECT_FALSE(second.loaded_index_from_sidecar()) << "'" << path << "'";
        EXPECT_EQ(second.chunk_count(), 8u) << "'" << path << "'";
        // Angle(0.9) is the stored embedding of apple#1, so finding it proves that the second
        // store built its index from the rows and did not merely count them.
        const auto hits = second.search_dense(Angle(0.9), 1);
        ASSERT_EQ(hits.size(), 1u) << "'" << path << "'";
        EXPECT_EQ(Keys(hits)[0], Key("apple", 1)) << "'" << path << "'";
    }
    // These are the names that appending the sidecar suffix to the two paths would give, relative
    // to the working directory.
    EXPECT_FALSE(std::filesystem::exists(":memory:.usearch"));
    EXPECT_FALSE(std::filesystem::exists(".usearch"));
}

TEST(ChunkStoreOpen, FileDatabaseWritesItsSidecarAtOnceAndAdoptsItOnReopen) {
    TempDir dir;
    const std::string db = dir.file("store.db");

    // No sidecar exists yet, so nothing can be adopted; the file must nevertheless be there as
    // soon as the constructor returns, before any ingestion.
    auto open = OpenFile(db);
    EXPECT_FALSE(open->store.loaded_index_from_sidecar());
    EXPECT_TRUE(std::filesystem::exists(SidecarFor(db)));

    // The old store has to be gone before the path is opened again, so that the new one sees just
    // what is on disk.
    open.reset();
    open = OpenFile(db);  // an empty index for an empty table
    EXPECT_TRUE(open->store.loaded_index_from_sidecar());
    open->store.add_documents(FruitCorpus());
    const auto before = ProbeResults(open->store);

    // There is no explicit save between ingestion and this close. Adoption on the next open
    // therefore shows that the sidecar on disk already matches all eight rows.
    open.reset();
    open = OpenFile(db);
    EXPECT_TRUE(open->store.loaded_index_from_sidecar());
    EXPECT_EQ(open->store.chunk_count(), 8u);
    ExpectSameProbeResults(open->store, before, "adopted sidecar");
}

TEST(ChunkStoreOpen, MissingSidecarIsRebuiltFromTheStoredRows) {
    TempDir dir;
    const std::string db = dir.file("store.db");
    auto open = OpenFile(db);
    open->store.add_documents(FruitCorpus());
    const auto before = ProbeResults(open->store);
    open.reset();

    // remove() returns false when there was no file, so this also confirms that the sidecar
    // existed before the rebuild is tested.
    ASSERT_TRUE(std::filesystem::remove(SidecarFor(db)));
    open = OpenFile(db);
    EXPECT_FALSE(open->store.loaded_index_from_sidecar());
    EXPECT_TRUE(std::filesystem::exists(SidecarFor(db)));
    // The rebuilt index must reproduce the earlier results exactly, scores included, although it
    // was filled from stored rows and not from the original batch.
    ExpectSameProbeResults(open->store, before, "rebuilt");

    open.reset();
    open = OpenFile(db);
    EXPECT_TRUE(open->store.loaded_index_from_sidecar());
    ExpectSameProbeResults(open->store, before, "adopted after rebuild");
}

/// A file store holding FruitCorpus, and a sidecar that must not be adopted for it.
class UnusableSidecar : public ::testing::TestWithParam<const char*> {
protected:
    // The corpus goes in as two batches, apple's two chunks and then the other six, so the valid
    // sidecar is one that was extended after its first write. `open` is local, so the database is
    // closed again before the test body replaces the file.
    void SetUp() override {
        auto open = OpenFile(db_);
        const auto corpus = FruitCorpus();
        open->store.add_documents({corpus.front()});
        open->store.add_documents(std::vector<DocumentInput>(corpus.begin() + 1, corpus.end()));
        valid_ = ReadBytes(SidecarFor(db_));
        before_ = ProbeResults(open->store);
    }

    /// The sidecar of another database holding `count` chunks of `dim` floats.
    std::string ForeignSidecar(const std::string& name, std::size_t dim, std::size_t count) {
        const std::string other_db = dir_.file(name);
        // A separate database in the same temporary directory; its sidecar is well formed, it just
        // belongs to other rows. It stays open while the bytes are read, since add_documents() has
        // already written them.
        auto other = OpenFile(other_db, dim);
        std::vector<DocumentChunkInput> chunks;
        for (std::size_t i = 0; i < count; ++i) {
            std::vector<float> embedding(dim, 0.0f);
            // Chunk i points along axis i % dim and leans towards the next axis by i * 0.1, which
            // keeps vectors on the same axis apart. With dim 4, chunk 1 is (0, 1, 0.1, 0) and
            // chunk 5 is (0, 1, 0.5, 0).
            embedding[i % dim] = 1.0f;
            embedding[(i + 1) % dim] = static_cast<float>(i) * 0.1f;
            chunks.push_back(MakeChunk("foreign chunk " + std::to_string(i), embedding));
        }
        other->store.add_documents({MakeDocument("foreign", chunks)});
        return ReadBytes(SidecarFor(other_db));
    }

    // Builds the sidecar content for a named case. `valid_` is never modified, so the test can
    // still compare against it. The first cases replace or cut the file; the later ones keep its
    // length and change a few bytes.
    std::string Spoiled(const std::string& name) {
        if (name == "GarbageBytes") {
            std::string garbage;
            for (int i = 0; i < 4096; ++i) {
                // Deterministic filler: i = 0 gives 11, and i = 7 gives 270 & 0xFF = 14. Because
                // 37 is odd, the sequence runs through all 256 byte values before it repeats.
                garbage.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
            }
            return garbage;
        }
        if (name == "EmptyFile") return "";
        if (name == "CutTo10Bytes") return valid_.substr(0, 10);
        if (name == "CutTo64Bytes") return valid_.substr(0, 64);
        if (name == "CutInHalf") return valid_.substr(0, valid_.size() / 2);
        // Every remaining byte is as the store wrote it, so nothing but the length shows that the
        // file is incomplete.
        if (name == "LastByteMissing") return valid_.substr(0, valid_.size() - 1);
        // Same count as the rows, so only the dimensionality gives it away.
        if (name == "AnotherDimensionality") return ForeignSidecar("dim8.db", 8, 8);
        // Right dimensionality, but nine vectors against eight rows, so the count alone has to
        // rule it out.
        if (name == "MoreVectorsThanRows") return ForeignSidecar("more.db", kDim, 9);
        // Same size, dimensionality and chunk ids, other vectors: only the identity check tells.
        if (name == "AnotherDatabaseOfTheSameSize") return ForeignSidecar("same.db", kDim, 8);
        // Offsets into a sidecar of eight vectors: the rows start at byte 8 and take 16 bytes
        // each, so header_at is 8 + 8 * 16 = 136. They hold just for this corpus size and kDim,
        // and for the layout in which the store writes its sidecar.
        const std::size_t rows_at = 8;
        const std::size_t row_bytes = kDim * sizeof(float);
        const std::size_t header_at = rows_at + 8 * row_bytes;
        std::string bytes = valid_;
        if (name == "LowestBitOfOneVectorFlipped") {
            // Byte 8 + 3 * 16 = 56, the first byte of the fourth vector. XOR guarantees a change
            // whatever the old value, and the smallest one possible for a byte.
            bytes[rows_at + 3 * row_bytes] ^= 1;
        } else if (name == "TwoVectorsSwapped") {
            // Exchanges bytes 8 to 23 with bytes 24 to 39. The file still holds the same set of
            // vectors, so a check that ignores their order would accept it.
            std::swap_ranges(bytes.begin() + rows_at, bytes.begin() + rows_at + row_bytes,
                             bytes.begin() + rows_at + row_bytes);
        } else if (name == "MetricIsInnerProduct") {
            // Byte 149. The vectors and the graph stay intact, but distances taken with another
            // metric would not be the cosine distances the searches promise.
            bytes[header_at + 13] = 'i';
        } else if (name == "ScalarsAreHalfFloats") {
            bytes[header_at + 14] = 12;
        } else if (name == "ANaNVector") {
            const float nan = std::numeric_limits<float>::quiet_NaN();
            // Written with memcpy because the target is a char buffer, not a float object. The NaN
            // lands at byte 8 + 5 * 16 = 88, the first component of the sixth vector.
            std::memcpy(&bytes[rows_at + 5 * row_bytes], &nan, sizeof(nan));
        } else if (name == "GraphOverwrittenWithOnes") {
            // The run of 64 bytes ends at nine tenths of the file, so the vectors and header at
            // the front are left alone. In a file of 2000 bytes it would cover bytes 1736 to 1799.
            std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * 9 / 10 - 64), 64, '\xff');
        } else {
            // A name in the parameter list without a branch here fails loudly instead of testing
            // an unchanged sidecar.
            throw std::invalid_argument("unknown case " + name);
        }
        return bytes;
    }

    // Must stay ahead of `db_`, whose initialiser calls dir_.file(). Members are destroyed in
    // reverse, so the directory object goes last.
    TempDir dir_;
    std::string db_ = dir_.file("store.db");
    std::string valid_;
    std::vector<std::vector<ChunkSearchResult>> before_;
};

TEST_P(UnusableSidecar, IsReplacedSilentlyByARebuildThatIsAdoptedNextTime) {
    const std::string name = GetParam();
    const std::string bytes = Spoiled(name);
    // If the spoiled bytes equalled the valid ones, adoption would be correct and the rest of the
    // test meaningless. Wrapping the comparison in ASSERT_TRUE also keeps binary content out of
    // the failure message.
    ASSERT_TRUE(bytes != valid_);
    WriteBytes(SidecarFor(db_), bytes);

    std::unique_ptr<OpenStore> open;
    // An unusable sidecar is not an error for the caller: the rows in the database are the source
    // of truth and the index can be derived from them again.
    ASSERT_NO_THROW(open = OpenFile(db_));
    EXPECT_FALSE(open->store.loaded_index_from_sidecar());
    EXPECT_EQ(open->store.chunk_count(), 8u);
    EXPECT_TRUE(ReadBytes(SidecarFor(db_)) != bytes) << "sidecar was not rewritten";
    ExpectSameProbeResults(open->store, before_, "rebuilt");

    // Different bytes alone do not prove a good sidecar. Opening once more shows that the
    // replacement itself passes the adoption checks.
    open.reset();
    open = OpenFile(db_);
    EXPECT_TRUE(open->store.loaded_index_from_sidecar());
    ExpectSameProbeResults(open->store, before_, "adopted after rebuild");
}

// Each string serves as the case selector in Spoiled() and as the test name suffix. Test names may
// hold just letters, digits and underscores, so the cases are written without spaces.
INSTANTIATE_TEST_SUITE_P(Cases, UnusableSidecar,
                         ::testing::Values("GarbageBytes", "EmptyFile", "CutTo10Bytes", "CutTo64Bytes", "CutInHalf",
                                           "LastByteMissing", "AnotherDimensionality", "MoreVectorsThanRows",
                                           "AnotherDatabaseOfTheSameSize",
                                           "LowestBitOfOneVectorFlipped", "TwoVectorsSwapped", "MetricIsInnerProduct",
                                           "ScalarsAreHalfFloats", "ANaNVector", "GraphOverwrittenWithOnes"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---------------------------------------------------------------------------
// Ingestion.

/// A file store holding FruitCorpus, for checking that failed batches change nothing.
class ChunkStoreIngest : public ::testing::Test {
protected:
    // Runs for each test on its own directory, so the tests start from the same eight chunks and
    // do not see each other's batches.
    void SetUp() override {
        open_ = OpenFile(db_);
        open_->store.add_documents(FruitCorpus());
    }

    // What a failed batch could disturb: table rows, the full-text table, the sidecar on disk and
    // the search results from the live index. Checking one alone would miss a rollback that covers
    // the database but not the index.
    struct Snapshot {
        std::size_t chunk_count;
        std::int64_t document_rows;
        std::int64_t fts_rows;
        std::string sidecar;
        std::vector<std::vector<ChunkSearchResult>> probes;
    };

    // The sidecar is read from disk while the store is open, so a failed batch that rewrote it
    // with different content is noticed even though the process still answers correctly.
    Snapshot Take() const {
        sqlite3* db = open_->connection.handle();
        return Snapshot{open_->store.chunk_count(), QueryInt(db, "SELECT COUNT(*) FROM documents;"),
                        QueryInt(db, "SELECT COUNT(*) FROM chunks_fts;"), ReadBytes(SidecarFor(db_)),
                        ProbeResults(open_->store)};
    }

    void ExpectUnchanged(const Snapshot& before, const std::string& label) const {
        const Snapshot after = Take();
        EXPECT_EQ(after.chunk_count, before.chunk_count) << label;
        EXPECT_EQ(after.document_rows, before.document_rows) << label;
        EXPECT_EQ(after.fts_rows, before.fts_rows) << label;
        EXPECT_TRUE(after.sidecar == before.sidecar) << label << ": sidecar bytes changed";
        // Guards the indexing of before.probes in the loop below.
        ASSERT_EQ(after.probes.size(), before.probes.size());
        for (std::size_t i = 0; i < after.probes.size(); ++i) {
            ExpectSameResults(after.probes[i], before.probes[i], label + ", probe " + std::to_string(i));
        }
    }

    /// A later good batch must still index cleanly (no stale index entries under reused chunk ids).
    void ExpectStillIngests(const std::string& label) {
        // Every corpus vector has a second component of zero or more, so each lies at distance 1
        // or further from this one. The new chunk is the only one near 0 and must come first. Call
        // this once per store and after the snapshots: a second call would insert the id "fresh"
        // again.
        const std::vector<float> fresh = {0.0f, -1.0f, 0.0f, 0.0f};
        ASSERT_NO_THROW(open_->store.add_documents({MakeDocument("fresh", {MakeChunk("fresh words", fresh)})}))
            << label;
        const auto hits = open_->store.search_dense(fresh, 1);
        ASSERT_EQ(hits.size(), 1u) << label;
        EXPECT_EQ(hits[0].document_id, "fresh") << label;
        EXPECT_EQ(hits[0].text, "fresh words") << label;
    }

    TempDir dir_;
    std::string db_ = dir_.file("store.db");
    std::unique_ptr<OpenStore> open_;
};

TEST_F(ChunkStoreIngest, BadEmbeddingAnywhereRejectsTheWholeBatch) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::string size_message =
        "ChunkStore::add_documents: chunk embedding size does not match index dimensionality";
    auto finite_message = [](const std::string& id) {
        return "ChunkStore::add_documents: chunk embedding of document '" + id +
               "' holds a non-finite value (NaN or infinity)";
    };
    // `document` and `chunk` select which one of the nine embeddings in the 3 x 3 batch is
    // replaced by `embedding`.
    struct Case {
        std::string name;
        std::size_t document;
        std::size_t chunk;
        std::vector<float> embedding;
        std::string message;
    };
    // The bad embedding sits at the start, in the middle or at the very end. In the last position
    // eight valid chunks come before it, so a store that wrote as it validated would leave traces.
    const std::vector<Case> cases = {
        {"first chunk, one short", 0, 0, std::vector<float>(kDim - 1, 0.5f), size_message},
        {"middle chunk, one long", 1, 1, std::vector<float>(kDim + 1, 0.5f), size_message},
        {"last chunk of the last document, empty", 2, 2, {}, size_message},
        {"last chunk of the last document, much longer", 2, 2, std::vector<float>(3 * kDim, 0.5f), size_message},
        {"NaN in the first chunk", 0, 0, {nan, 0.0f, 0.0f, 1.0f}, finite_message("new-0")},
        {"infinity in a middle chunk", 1, 1, {0.0f, inf, 0.0f, 1.0f}, finite_message("new-1")},
        {"minus infinity in the last component of the last chunk", 2, 2, {0.0f, 0.0f, 1.0f, -inf},
         finite_message("new-2")},
    };
    for (const Case& c : cases) {
        std::vector<DocumentInput> batch;
        for (std::size_t d = 0; d < 3; ++d) {
            std::vector<DocumentChunkInput> chunks;
            for (std::size_t i = 0; i < 3; ++i) {
                // Valid embeddings at angles 0.0 to 0.8: document 1, chunk 2 gets 0.1 * (1 * 3 +
                // 2) = 0.5. Just the one overwritten below makes the batch invalid.
                chunks.push_back(MakeChunk("new text " + std::to_string(d) + " " + std::to_string(i),
                                           Angle(0.1 * static_cast<double>(d * 3 + i))));
            }
            batch.push_back(MakeDocument("new-" + std::to_string(d), chunks));
        }
        batch[c.document].chunks[c.chunk].embedding = c.embedding;

        const Snapshot before = Take();
        try {
            open_->store.add_documents(batch);
            // ADD_FAILURE does not leave the test, so the comparison with the snapshot still runs
            // and shows what an accepted batch changed.
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::invalid_argument& error) {
            // One side is a std::string, so this compares the text and not the pointers. The
            // non-finite message names the document, which ties the error to the right part of the
            // batch.
            EXPECT_EQ(error.what(), c.message) << c.name;
        }
        ExpectUnchanged(before, c.name);
    }
    ExpectStillIngests("after rejected batches");
}

TEST_F(ChunkStoreIngest, DuplicateDocumentIdRollsBackTheBatchAndLeavesTheIndexAlone) {
    struct Case {
        std::string name;
        std::vector<DocumentInput> batch;
        std::string duplicate;
    };
    // In both cases the first document can be inserted and the clash appears at the second, so the
    // insert has to be undone and not merely refused. The first case has two chunks ahead of the
    // clash, the second has one.
    const std::vector<Case> cases = {
        {"clashes with a stored document",
         {MakeDocument("new-a", {MakeChunk("new a zero", {0.0f, 0.0f, -1.0f, 0.0f}),
                                 MakeChunk("new a one", {0.0f, -1.0f, -1.0f, 0.0f})}),
          MakeDocument("berry", {MakeChunk("berry again", {0.0f, 0.0f, 0.0f, -1.0f})})},
         "berry"},
        {"repeated within the batch",
         {MakeDocument("twin", {MakeChunk("twin one", {0.0f, 0.0f, -1.0f, 0.0f})}),
          MakeDocument("twin", {MakeChunk("twin two", {0.0f, -1.0f, -1.0f, 0.0f})})},
         "twin"},
    };
    for (const Case& c : cases) {
        const Snapshot before = Take();
        try {
            open_->store.add_documents(c.batch);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::invalid_argument& error) {
            // invalid_argument is a logic_error and not a runtime_error, so the handler below
            // would not catch it. This branch separates input validation from the failure reported
            // by the insert.
            ADD_FAILURE() << c.name << ": unexpected invalid_argument " << error.what();
        } catch (const std::runtime_error& error) {
            const std::string prefix = "ChunkRepository::add_documents: failed to insert document '" + c.duplicate + "'";
            // Just the start of the message is fixed; whatever follows the document id may vary.
            EXPECT_EQ(std::string(error.what()).substr(0, prefix.size()), prefix) << c.name << ": " << error.what();
        }
        ExpectUnchanged(before, c.name);
        // Nothing of the batch is findable, not even the chunks stored before the clash.
        for (const auto& hit : open_->store.search_dense({0.0f, 0.0f, -1.0f, 0.0f}, 100)) {
            // The query is the vector of a rejected chunk and k exceeds the store size, so a
            // leftover index entry would be listed. substr from position 0 is fine for texts
            // shorter than the prefix.
            EXPECT_NE(hit.text.substr(0, 4), "new ") << c.name;
            EXPECT_NE(hit.text.substr(0, 5), "twin ") << c.name;
        }
    }
    ExpectStillIngests("after rolled-back batches");
}

TEST_F(ChunkStoreIngest, EmptyBatchRewritesTheSidecar) {
    // With the file gone, its return can be credited to the empty add_documents() call and not to
    // the earlier ingestion.
    ASSERT_TRUE(std::filesystem::remove(SidecarFor(db_)));
    open_->store.add_documents({});
    ASSERT_TRUE(std::filesystem::exists(SidecarFor(db_)));
    EXPECT_EQ(open_->store.chunk_count(), 8u);

    open_.reset();
    open_ = OpenFile(db_);
    EXPECT_TRUE(open_->store.loaded_index_from_sidecar());
}

TEST_F(ChunkStoreIngest, ChunkCountCountsTableRowsNotIndexEntries) {
    sqlite3* db = open_->connection.handle();
    EXPECT_EQ(open_->store.chunk_count(), 8u);
    // A document without chunks is accepted and adds nothing to the count: 8 + 0 + 1 = 9.
    open_->store.add_documents({MakeDocument("empty-doc", {}),
                                MakeDocument("one-more", {MakeChunk("one more", Angle(0.2))})});
    EXPECT_EQ(open_->store.chunk_count(), 9u);

    // A row written behind the store's back is counted although the index never saw it.
    retrieval_engine::testing::Exec(
        db,
        "INSERT INTO chunks (document_id, chunk_index, text, start_token, end_token, embedding, created_at, "
        "last_accessed_at) VALUES ('one-more', 1, 'sneaked in', 0, 0, zeroblob(16), 1, 1);");
    // The extra row brings 9 to 10. Its blob has the 16 bytes of a four-float embedding, and chunk
    // index 1 was still free under "one-more".
    EXPECT_EQ(open_->store.chunk_count(), 10u);
    EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM chunks;"), 10);
}

// ---------------------------------------------------------------------------
// Dense and sparse searches.

class ChunkStoreSearch : public ::testing::Test {
protected:
    void SetUp() override { open_->store.add_documents(FruitCorpus()); }

    // Hands out a const reference, so these tests can search but not change the corpus loaded in
    // SetUp().
    const ChunkStore& store() const { return open_->store; }

    // Declared before `open_`, whose initialiser needs the directory; on teardown the store is
    // closed before the directory object is destroyed.
    TempDir dir_;
    std::unique_ptr<OpenStore> open_ = OpenFile(dir_.file("store.db"));
};

TEST_F(ChunkStoreSearch, DenseScoresAreCosineDistancesNearestFirst) {
    for (const auto& query : ProbeQueries()) {
        // Brute-force reference over the corpus.
        std::vector<std::pair<double, Key>> expected;
        for (const DocumentInput& document : FruitCorpus()) {
            for (std::size_t i = 0; i < document.chunks.size(); ++i) {
                // The distance comes first in the pair, so std::sort orders by it and falls back
                // to document id and chunk index on equal distances.
                expected.push_back({CosineDistance(query, document.chunks[i].embedding), Key(document.document_id, i)});
            }
        }
        std::sort(expected.begin(), expected.end());

        const auto hits = store().search_dense(query, 100);
        ASSERT_EQ(hits.size(), expected.size());
        for (std::size_t i = 0; i < hits.size(); ++i) {
            EXPECT_EQ(Keys(hits)[i], expected[i].second) << "rank " << i + 1;
            // The reference is computed in double and the store returns float, so the values agree
            // within a tolerance while the order above must match exactly.
            EXPECT_NEAR(hits[i].score, expected[i].first, 1e-5) << "rank " << i + 1;
        }
        const auto top3 = store().search_dense(query, 3);
        ASSERT_EQ(top3.size(), 3u);
        // A smaller k must give an exact prefix of the full list, with the same scores, not
        // another approximation of it.
        ExpectSameResults(top3, std::vector<ChunkSearchResult>(hits.begin(), hits.begin() + 3), "k = 3");
    }

    // A stored vector finds itself first, at distance ~0, with its text.
    const auto self = store().search_dense(Angle(0.9), 2);
    ASSERT_EQ(self.size(), 2u);
    EXPECT_EQ(Keys(self)[0], Key("apple", 1));
    EXPECT_EQ(self[0].text, "orchard harvest in autumn");
    EXPECT_NEAR(self[0].score, 0.0f, 1e-6);
    EXPECT_LT(self[0].score, self[1].score);
}

TEST_F(ChunkStoreSearch, SparseScoresAreBm25ValuesBestFirst) {
    const auto hits = store().search_sparse("fruit", 10);
    // SQLite's bm25() returns negative numbers, where a lower value is a better match. With one
    // occurrence each, the shorter text wins: 2 words, then 4, then 6.
    ASSERT_EQ(Keys(hits), (std::vector<Key>{{"cherry", 0}, {"berry", 0}, {"apple", 0}}));
    EXPECT_EQ(hits[0].text, "stone fruit");
    for (std::size_t i = 0; i < hits.size(); ++i) {
        EXPECT_LT(hits[i].score, 0.0f) << i;
        if (i > 0) {
            EXPECT_LT(hits[i - 1].score, hits[i].score) << i;
        }
    }
    ExpectSameResults(store().search_sparse("fruit", 2),
                      std::vector<ChunkSearchResult>(hits.begin(), hits.begin() + 2), "k = 2");

    // Any word may match; a chunk holding both words ranks first.
    const auto either = store().search_sparse("trees fruit", 10);
    // "fruit" matches cherry#0, berry#0 and apple#0, and "trees" matches apple#0 and date#0. That
    // makes four distinct chunks, with apple#0 listed once.
    EXPECT_EQ(either.size(), 4u);
    ASSERT_FALSE(either.empty());
    EXPECT_EQ(Keys(either)[0], Key("apple", 0));

    EXPECT_TRUE(store().search_sparse("zebra", 10).empty());
    // Text without any word has to give an empty list instead of a query syntax error from the
    // full-text engine.
    EXPECT_TRUE(store().search_sparse(" \t\n\r\f\v ", 10).empty());
    EXPECT_TRUE(store().search_sparse("", 10).empty());
}

TEST(ChunkStoreEmpty, KZeroAndEmptyStoresGiveEmptyLists) {
    TempDir dir;
    auto empty = OpenFile(dir.file("empty.db"));
    auto filled = OpenFile(dir.file("filled.db"));
    filled->store.add_documents(FruitCorpus());

    struct Case {
        std::string name;
        const ChunkStore* store;
        std::size_t k;
    };
    // k = 0 is tried on a store that does have matches, so the empty answer there comes from k and
    // not from a lack of data.
    const std::vector<Case> cases = {
        {"k = 0", &filled->store, 0},
        {"empty store", &empty->store, 10},
        {"empty store, k = 0", &empty->store, 0},
    };
    const std::vector<float> query = Angle(0.0);
    for (const Case& c : cases) {
        const ChunkStore& store = *c.store;
        EXPECT_TRUE(store.search_dense(query, c.k).empty()) << c.name;
        EXPECT_TRUE(store.search_sparse("fruit", c.k).empty()) << c.name;
        EXPECT_TRUE(store.search_hybrid("fruit", query, c.k).empty()) << c.name;
        EXPECT_TRUE(store.search_explained("fruit", query, c.k).empty()) << c.name;
        EXPECT_TRUE(store.search_memory("fruit", query, c.k, 1.0f).empty()) << c.name;
        EXPECT_TRUE(store.search_memory_explained("fruit", query, c.k, 1.0f).empty()) << c.name;
    }
    EXPECT_EQ(empty->store.chunk_count(), 0u);
}

// ---------------------------------------------------------------------------
// Fused searches.

TEST_F(ChunkStoreSearch, HybridFusesDenseAndSparseRanks) {
    const auto hits = store().search_hybrid("fruit", Angle(0.0), 10);
    // apple#0 leads berry#0 narrowly: 1/61 + 1/63 is about 0.032266 against 2/62, about 0.032258.
    // cherry#0 is seventh on the dense side but first in the text, and 1/67 + 1/61, about 0.0313,
    // still lifts it above the chunks without a text match.
    ASSERT_EQ(Keys(hits), (std::vector<Key>{{"apple", 0},
                                            {"berry", 0},
                                            {"cherry", 0},
                                            {"apple", 1},
                                            {"elder", 1},
                                            {"berry", 1},
                                            {"elder", 0},
                                            {"date", 0}}));
    // Entries follow the key order above, with the dense share first and the sparse share second
    // where there is one. The sums are made in float, because the scores are compared exactly.
    const std::vector<float> expected_scores = {
        Contribution(1) + Contribution(3), Contribution(2) + Contribution(2), Contribution(7) + Contribution(1),
        Contribution(3), Contribution(4), Contribution(5), Contribution(6), Contribution(8)};
    for (std::size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].score, expected_scores[i]) << Keys(hits)[i].first << "#" << Keys(hits)[i].second;
    }
    EXPECT_EQ(hits[2].text, "stone fruit");
}

TEST_F(ChunkStoreSearch, HybridAsksBothSidesForKCandidatesOnly) {
    // Dense top 2: apple#0, berry#0. Sparse top 2: cherry#0, berry#0. berry#0 is the only
    // chunk in both; apple#0 and cherry#0 tie at 1/61 and the cut keeps "apple".
    const auto hits = store().search_hybrid("fruit", Angle(0.0), 2);
    // berry#0 has 2/62, about 0.0323, roughly twice the 1/61 of the two chunks that appear in one
    // list. With equal scores the smaller document id goes first, so cherry#0 is the one cut off.
    ASSERT_EQ(Keys(hits), (std::vector<Key>{{"berry", 0}, {"apple", 0}}));
    EXPECT_EQ(hits[0].score, Contribution(2) + Contribution(2));
    EXPECT_EQ(hits[1].score, Contribution(1));
}

TEST_F(ChunkStoreSearch, HybridWithUnmatchedTextIsTheDenseListWithRankScores) {
    for (const std::string text : {"zebra", "", "   "}) {
        for (const auto& query : ProbeQueries()) {
            const auto dense = store().search_dense(query, 5);
            const auto hits = store().search_hybrid(text, query, 5);
            ASSERT_EQ(Keys(hits), Keys(dense)) << "'" << text << "'";
            for (std::size_t i = 0; i < hits.size(); ++i) {
                // With no sparse hits, the fused score is the dense share alone, running from 1/61
                // for the first hit to 1/65 for the fifth. The cosine distance does not enter it.
                EXPECT_EQ(hits[i].score, static_cast<float>(1.0 / (60 + static_cast<double>(i + 1))));
                EXPECT_EQ(hits[i].text, dense[i].text);
            }
        }
    }
}

TEST_F(ChunkStoreSearch, ExplainedListsMatchHybridAndDescribeBothSides) {
    const std::vector<float> query = Angle(0.0);
    const auto hybrid = store().search_hybrid("fruit", query, 10);
    const auto explained = store().search_explained("fruit", query, 10);
    const auto dense = store().search_dense(query, 10);
    const auto sparse = store().search_sparse("fruit", 10);
    ASSERT_EQ(Keys(explained), Keys(hybrid));

    for (std::size_t i = 0; i < explained.size(); ++i) {
        const SearchExplanation& e = explained[i];
        const std::string label = e.document_id + "#" + std::to_string(e.chunk_index);
        EXPECT_EQ(e.final_rank, i + 1) << label;
        EXPECT_EQ(e.fused_score, hybrid[i].score) << label;
        EXPECT_EQ(e.text, hybrid[i].text) << label;
        // An explained search without recency leaves these fields neutral: no time, no age and a
        // factor of 1. decayed_score stays 0 and does not repeat fused_score, so callers must not
        // sort such results by it.
        EXPECT_EQ(e.created_at_unix_seconds, 0) << label;
        EXPECT_EQ(e.age_seconds, 0.0) << label;
        EXPECT_EQ(e.recency_factor, 1.0) << label;
        EXPECT_EQ(e.decayed_score, 0.0f) << label;

        const auto dense_at = std::find_if(dense.begin(), dense.end(), [&](const ChunkSearchResult& hit) {
            return hit.document_id == e.document_id && hit.chunk_index == e.chunk_index;
        });
        ASSERT_NE(dense_at, dense.end()) << label;  // all eight chunks are dense candidates
        EXPECT_TRUE(e.dense_present) << label;
        // The iterator difference is 0-based while ranks start at 1. That leaves rank 0 free to
        // mean that a side did not return the chunk.
        EXPECT_EQ(e.dense_rank, static_cast<std::size_t>(dense_at - dense.begin()) + 1) << label;
        EXPECT_EQ(e.dense_distance, dense_at->score) << label;

        const auto sparse_at = std::find_if(sparse.begin(), sparse.end(), [&](const ChunkSearchResult& hit) {
            return hit.document_id == e.document_id && hit.chunk_index == e.chunk_index;
        });
        if (sparse_at == sparse.end()) {
            EXPECT_FALSE(e.sparse_present) << label;
            EXPECT_EQ(e.sparse_rank, 0u) << label;
            EXPECT_EQ(e.sparse_bm25_score, 0.0f) << label;
        } else {
            EXPECT_TRUE(e.sparse_present) << label;
            EXPECT_EQ(e.sparse_rank, static_cast<std::size_t>(sparse_at - sparse.begin()) + 1) << label;
            EXPECT_EQ(e.sparse_bm25_score, sparse_at->score) << label;
        }
    }
    EXPECT_EQ(Find(explained, "cherry").sparse_rank, 1u);
    EXPECT_FALSE(Find(explained, "date").sparse_present);

    // A chunk found only by text has an absent dense side: cherry#0 is not among the
    // three nearest chunks to Angle(0).
    const auto stone = store().search_explained("stone", Angle(0.0), 3);
    // The dense top three are apple#0, berry#0 and apple#1, and the text adds cherry#0 as a fourth
    // candidate. Its 1/61 beats 1/62 and 1/63, so it survives the cut to three while apple#1 drops
    // out.
    const SearchExplanation& cherry = Find(stone, "cherry");
    EXPECT_FALSE(cherry.dense_present);
    EXPECT_EQ(cherry.dense_rank, 0u);
    EXPECT_EQ(cherry.dense_distance, 0.0f);
    EXPECT_TRUE(cherry.sparse_present);
    EXPECT_EQ(cherry.sparse_rank, 1u);
    EXPECT_LT(cherry.sparse_bm25_score, 0.0f);
    EXPECT_EQ(cherry.fused_score, Contribution(1));
}

TEST(ChunkStoreFusion, SparseCandidatesAreCappedAt200) {
    TempDir dir;
    auto open = OpenFile(dir.file("bulk.db"));
    std::vector<DocumentChunkInput> chunks;
    for (std::size_t i = 0; i < 250; ++i) {
        const double t = static_cast<double>(i);
        // Each text has the shared word plus one of its own, so all 250 chunks match "common" and
        // the cap, not the matching, limits the sparse side.
        chunks.push_back(MakeChunk("common token" + std::to_string(i),
                                   {static_cast<float>(std::cos(t)), static_cast<float>(std::sin(t)),
                                    static_cast<float>(std::cos(0.37 * t)), static_cast<float>(i % 7) * 0.1f}));
    }
    open->store.add_documents({MakeDocument("bulk", chunks)});

    // k exceeds the chunk count, so the dense side returns all 250 chunks. Fifty of them must then
    // lack a sparse side, since that list stops at 200.
    const auto explained = open->store.search_explained("common", {1.0f, 0.0f, 0.0f, 0.0f}, 300);
    ASSERT_EQ(explained.size(), 250u);
    std::size_t max_dense = 0, max_sparse = 0, sparse_count = 0;
    // Collects ranks without repeats. A count of 200, 200 distinct values and a maximum of 200
    // together mean that the sparse ranks are exactly 1 to 200.
    std::set<std::size_t> sparse_ranks;
    for (const SearchExplanation& e : explained) {
        EXPECT_TRUE(e.dense_present);
        max_dense = std::max(max_dense, e.dense_rank);
        if (e.sparse_present) {
            ++sparse_count;
            sparse_ranks.insert(e.sparse_rank);
            max_sparse = std::max(max_sparse, e.sparse_rank);
        }
    }
    EXPECT_EQ(max_dense, 250u);
    EXPECT_EQ(sparse_count, 200u);
    EXPECT_EQ(sparse_ranks.size(), 200u);
    EXPECT_EQ(max_sparse, 200u);

    // The plain sparse search is not capped.
    EXPECT_EQ(open->store.search_sparse("common", 300).size(), 250u);
}

// ---------------------------------------------------------------------------
// Recency-weighted searches.

TEST_F(ChunkStoreSearch, MemorySearchWithoutDecayIsTheHybridSearch) {
    // The texts cover several matches, a few matches and none at all; the k values lie below, at
    // and above the eight stored chunks. A decay of 0 must leave order and scores identical in
    // each combination.
    for (const std::string text : {"fruit", "trees", "zebra"}) {
        for (const auto& query : ProbeQueries()) {
            for (const std::size_t k : {1, 3, 8, 20}) {
                ExpectSameResults(store().search_memory(text, query, k, 0.0f), store().search_hybrid(text, query, k),
                                  text + " k " + std::to_string(k));
            }
        }
    }
}

/// One chunk per document, all close to Angle(0), created at chosen times relative to now.
class ChunkStoreMemory : public ::testing::Test {
protected:
    // Each call is a batch of its own with a single chunk, so its chunk index is 0, the default
    // that Find() looks for. A `created_at` of 0 is replaced by the time of the insert.
    void Add(const std::string& document_id, const std::string& text, std::vector<float> embedding,
             std::int64_t created_at) {
        open_->store.add_documents({MakeDocument(document_id, {MakeChunk(text, std::move(embedding), created_at)})});
    }

    const ChunkStore& store() const { return open_->store; }

    TempDir dir_;
    std::unique_ptr<OpenStore> open_ = OpenFile(dir_.file("memory.db"));
    // Taken before any test inserts a chunk, so it is a lower bound for insertion times and for
    // the clock a later search uses.
    std::int64_t now_ = static_cast<std::int64_t>(std::time(nullptr));
};

TEST_F(ChunkStoreMemory, RecencyFieldsFollowEachChunksAge) {
    // The four ages cover the shape of the factor at decay 1.0: about 1 for no age, exp(-1) or
    // about 0.368 after one day, the floor of 0.01 after 1000 days, and 1 for a time still ahead.
    Add("fresh", "fresh note", Angle(0.0), now_);
    Add("day", "day old note", Angle(0.1), now_ - kDay);
    Add("ancient", "ancient note", Angle(0.2), now_ - 1000 * kDay);
    Add("future", "future note", Angle(0.3), now_ + 3600);

    const auto explained = store().search_memory_explained("note", Angle(0.0), 10, 1.0f);
    const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
    // The search reads the clock somewhere between `now_` and `after`, so ages may exceed their
    // nominal value by that span. The extra second allows for rounding.
    const double slack = static_cast<double>(after - now_) + 1.0;
    ASSERT_EQ(explained.size(), 4u);

    const SearchExplanation& fresh = Find(explained, "fresh");
    EXPECT_EQ(fresh.created_at_unix_seconds, now_);
    EXPECT_GE(fresh.age_seconds, 0.0);
    EXPECT_LE(fresh.age_seconds, slack);
    // The tolerance leaves room for a slow run: eight seconds of age lower the factor by about
    // 0.00009.
    EXPECT_NEAR(fresh.recency_factor, 1.0, 1e-4);
    EXPECT_LE(fresh.recency_factor, 1.0);

    const SearchExplanation& day = Find(explained, "day");
    EXPECT_EQ(day.created_at_unix_seconds, now_ - kDay);
    EXPECT_GE(day.age_seconds, 86400.0);
    EXPECT_LE(day.age_seconds, 86400.0 + slack);
    EXPECT_NEAR(day.recency_factor, std::exp(-1.0), 1e-4);

    const SearchExplanation& ancient = Find(explained, "ancient");
    EXPECT_EQ(ancient.recency_factor, 0.01);
    // The factor is narrowed to float before the multiplication. The expectation repeats that
    // order, because multiplying in double first could round differently and fail the exact
    // comparison.
    EXPECT_EQ(ancient.decayed_score, static_cast<float>(0.01) * ancient.fused_score);

    const SearchExplanation& future = Find(explained, "future");
    // An hour ahead would give exp(3600 / 86400), about 1.043, without a cap. The factor stops at
    // 1, so a future date never raises a score above its fused value, while age_seconds still
    // reports the negative age.
    EXPECT_EQ(future.recency_factor, 1.0);
    EXPECT_LT(future.age_seconds, 0.0);
    EXPECT_GE(future.age_seconds, -3600.0);
    EXPECT_EQ(future.decayed_score, future.fused_score);

    for (std::size_t i = 0; i < explained.size(); ++i) {
        const SearchExplanation& e = explained[i];
        EXPECT_EQ(e.final_rank, i + 1);
        EXPECT_EQ(e.decayed_score, static_cast<float>(e.recency_factor) * e.fused_score) << e.document_id;
        if (i > 0) {
            EXPECT_GE(explained[i - 1].decayed_score, e.decayed_score) << e.document_id;
        }
    }
}

TEST_F(ChunkStoreMemory, CreationTimeZeroMeansTheTimeOfTheInsert) {
    Add("now", "note", Angle(0.0), 0);
    // Read before the search, so the upper bound shows that the time was fixed at the insert and
    // not filled in when the chunk was looked up.
    const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
    const auto explained = store().search_memory_explained("note", Angle(0.0), 10, 1.0f);
    ASSERT_EQ(explained.size(), 1u);
    EXPECT_GE(explained[0].created_at_unix_seconds, now_);
    EXPECT_LE(explained[0].created_at_unix_seconds, after);
}

TEST_F(ChunkStoreMemory, ARecentChunkOvertakesAnOldOneWithABetterFusedScore) {
    // "old" is first on both sides; "recent" only second on the dense side.
    Add("old", "fruit salad", Angle(0.0), now_ - 30 * kDay);
    // Dated a day ahead so that its factor is exactly 1 however long the test runs; "old" at 30
    // days is well past the point where the floor of 0.01 applies. Both decayed scores can thus be
    // compared exactly.
    Add("recent", "vegetable soup", Angle(0.5), now_ + kDay);

    const auto hybrid = store().search_hybrid("fruit", Angle(0.0), 10);
    ASSERT_EQ(Keys(hybrid), (std::vector<Key>{{"old", 0}, {"recent", 0}}));

    const auto explained = store().search_memory_explained("fruit", Angle(0.0), 10, 1.0f);
    // "old" falls from 2/61, about 0.0328, to about 0.00033, while "recent" keeps 1/62, about
    // 0.0161. final_rank follows the order after decay, not the fused order.
    ASSERT_EQ(Keys(explained), (std::vector<Key>{{"recent", 0}, {"old", 0}}));
    EXPECT_EQ(explained[0].final_rank, 1u);
    EXPECT_EQ(explained[0].fused_score, Contribution(2));
    EXPECT_EQ(explained[0].decayed_score, Contribution(2));
    EXPECT_EQ(explained[1].final_rank, 2u);
    EXPECT_EQ(explained[1].fused_score, Contribution(1) + Contribution(1));
    EXPECT_EQ(explained[1].decayed_score, static_cast<float>(0.01) * (Contribution(1) + Contribution(1)));

    // The plain memory search carries the decayed scores in the same order.
    const auto memory = store().search_memory("fruit", Angle(0.0), 10, 1.0f);
    ASSERT_EQ(Keys(memory), Keys(explained));
    for (std::size_t i = 0; i < memory.size(); ++i) {
        EXPECT_EQ(memory[i].score, explained[i].decayed_score);
        EXPECT_EQ(memory[i].text, explained[i].text);
    }
}

TEST_F(ChunkStoreMemory, OnlyTheKBestFusedHitsAreReweighted) {
    Add("old-a", "fruit", Angle(0.0), now_ - 30 * kDay);
    Add("old-b", "fruit", Angle(0.3), now_ - 30 * kDay);
    Add("fresh", "other", Angle(0.6), now_ + kDay);

    // With room for all three, "fresh" leads once decay applies...
    const auto all = store().search_memory("fruit", Angle(0.0), 3, 1.0f);
    // "fresh" has just its third dense rank, 1/63 or about 0.0159. The old chunks have at most
    // 2/61 * 0.01, about 0.0003, after decay.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].document_id, "fresh");

    // ...but it is not among the two best fused hits, so it never shows up with k = 2.
    const auto hybrid = store().search_hybrid("fruit", Angle(0.0), 2);
    ASSERT_EQ(Keys(hybrid), (std::vector<Key>{{"old-a", 0}, {"old-b", 0}}));
    // The cut to k comes before the decay. A recent chunk outside the k best fused hits cannot be
    // pulled in, even where its decayed score would have been the highest.
    EXPECT_EQ(Keys(store().search_memory("fruit", Angle(0.0), 2, 1.0f)), Keys(hybrid));
    EXPECT_EQ(Keys(store().search_memory_explained("fruit", Angle(0.0), 2, 1.0f)), Keys(hybrid));
}

TEST_F(ChunkStoreMemory, ExtremeCreationTimesAgeWithoutOverflow) {
    // Subtracting the smallest int64 from the current time does not fit in an int64. The age is
    // therefore expected as a double near 2^63, about 9.22e18, with the right sign for both
    // extremes.
    Add("far-past", "note from the far past", Angle(0.0), std::numeric_limits<std::int64_t>::min());
    Add("far-future", "note from the far future", Angle(0.2), std::numeric_limits<std::int64_t>::max());

    const auto explained = store().search_memory_explained("note", Angle(0.0), 10, 1.0f);
    ASSERT_EQ(explained.size(), 2u);

    const SearchExplanation& past = Find(explained, "far-past");
    EXPECT_EQ(past.created_at_unix_seconds, std::numeric_limits<std::int64_t>::min());
    EXPECT_GT(past.age_seconds, 9.2e18);
    EXPECT_TRUE(std::isfinite(past.age_seconds));
    EXPECT_EQ(past.recency_factor, 0.01);

    const SearchExplanation& future = Find(explained, "far-future");
    EXPECT_EQ(future.created_at_unix_seconds, std::numeric_limits<std::int64_t>::max());
    EXPECT_LT(future.age_seconds, -9.2e18);
    // Without the cap, the exponential of such a large negative age would be infinite.
    EXPECT_EQ(future.recency_factor, 1.0);

    // The future chunk keeps its full fused score and overtakes the dense favourite.
    EXPECT_EQ(explained[0].document_id, "far-future");
    EXPECT_EQ(explained[0].decayed_score, explained[0].fused_score);
}

// ---------------------------------------------------------------------------
// Concurrent readers.

TEST(ChunkStoreConcurrency, ParallelFusedSearchesAgreeWithASequentialRun) {
    TempDir dir;
    auto open = OpenFile(dir.file("shared.db"));
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::vector<DocumentInput> documents;
    const std::vector<std::string> words = {"amber", "birch", "cedar", "delta", "ember"};
    for (std::size_t d = 0; d < 12; ++d) {
        std::vector<DocumentChunkInput> chunks;
        for (std::size_t i = 0; i < 4; ++i) {
            // Runs from 0 to 47 without repeats, so each chunk gets its own direction and its own
            // item word.
            const double t = static_cast<double>(d * 4 + i);
            // Factors pinned at the floor or at 1 so a clock tick cannot change any score.
            const std::int64_t created = (d + i) % 2 == 0 ? now - 400 * kDay : now + 400 * kDay;
            // For d = 7 and i = 2 the words are words[2] and words[9 % 5], giving "cedar ember"
            // plus the item number. With i = 0 the same word appears twice, which varies the text
            // scores.
            chunks.push_back(MakeChunk(words[d % 5] + " " + words[(d + i) % 5] + " item" + std::to_string(t),
                                       {static_cast<float>(std::cos(t)), static_cast<float>(std::sin(t)),
                                        static_cast<float>(std::cos(0.5 * t)), 0.3f},
                                       created));
        }
        documents.push_back(MakeDocument("doc-" + std::to_string(d), chunks));
    }
    open->store.add_documents(documents);
    // The threads below reach the store through this const reference, so they can run searches but
    // no ingestion.
    const ChunkStore& store = open->store;

    struct Query {
        std::string text;
        std::vector<float> vec;
    };
    const std::vector<Query> queries = {{"amber", Angle(0.0)},          {"birch cedar", Angle(1.0)},
                                        {"delta", {0.1f, 0.2f, 0.9f, 0.3f}}, {"ember amber", Angle(2.5)},
                                        {"nothing", Angle(3.0)}};
    using Run = std::vector<std::vector<ChunkSearchResult>>;
    // Captures by reference and changes nothing outside its own `run`, so several threads can call
    // it at once. One run makes ten searches: hybrid and memory for each of the five queries.
    const auto run_all = [&]() {
        Run run;
        for (const Query& q : queries) {
            run.push_back(store.search_hybrid(q.text, q.vec, 10));
            run.push_back(store.search_memory(q.text, q.vec, 10, 1.0f));
        }
        return run;
    };
    const Run expected = run_all();
    // An empty baseline would make the later comparison trivial. Even "nothing", which matches no
    // text, must return dense hits.
    for (const auto& results : expected) {
        ASSERT_FALSE(results.empty());
    }

    // Returns a plain bool and makes no test assertions, so worker threads can call it and leave
    // the reporting to the main thread. Text and scores must match exactly, not just the order.
    const auto same = [](const Run& a, const Run& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].size() != b[i].size()) return false;
            for (std::size_t j = 0; j < a[i].size(); ++j) {
                if (a[i][j].document_id != b[i][j].document_id || a[i][j].chunk_index != b[i][j].chunk_index ||
                    a[i][j].text != b[i][j].text || a[i][j].score != b[i][j].score) {
                    return false;
                }
            }
        }
        return true;
    };

    constexpr std::size_t kThreads = 8;
    constexpr int kRounds = 15;
    // Sized up front with one slot per thread, so no two threads write the same string and the
    // vector never reallocates while they run.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop variable changes while the thread runs. The rest is
        // captured by reference, which holds because the threads are joined before those locals go
        // out of scope.
        threads.emplace_back([&, t] {
            // An exception that escapes a thread function ends the whole process through
            // std::terminate, so it is turned into a message for this thread's slot.
            try {
                for (int round = 0; round < kRounds; ++round) {
                    if (!same(run_all(), expected)) {
                        failures[t] = "results differ in round " + std::to_string(round);
                        return;
                    }
                }
            } catch (const std::exception& error) {
                failures[t] = error.what();
            }
        });
    }
    // Joining first makes the workers' writes to `failures` visible here and ends their use of the
    // store before it is destroyed.
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], "") << "thread " << t;
    }
}

}  // namespace
}  // namespace retrieval_engine::detail
