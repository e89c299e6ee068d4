// Saving the index sidecar at checkpoints, adopting a sidecar saved some changes ago,
// and catching up with another connection's commits through the change log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "retrieval_engine/retrieval_engine.hpp"
#include "search/chunk_store.hpp"
#include "store/sqlite_connection.hpp"
#include "store_test_support.hpp"
#include "temp_dir.hpp"

namespace retrieval_engine {
namespace {

using detail::ChunkStore;
using detail::SqliteConnection;
using testing::MakeChunk;
using testing::MakeDocument;
using testing::QueryInt;
using testing::RawConnection;

constexpr std::size_t kDim = 8;

std::vector<float> VectorOf(const std::string& id, int version) {
    std::seed_seq seed(id.begin(), id.end());
    std::mt19937 rng(seed);
    rng.discard(static_cast<unsigned long long>(version) * 97);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(kDim);
    for (float& x : v) {
        x = normal(rng);
    }
    return v;
}

/// Document `id` at `version`: one chunk whose text names both, so that a sparse
/// search for "<id>v<version>" finds exactly it.
DocumentInput Doc(const std::string& id, int version = 0) {
    const std::string tag = id + "v" + std::to_string(version);
    return MakeDocument(id, {MakeChunk(tag + " shared words", VectorOf(id, version))});
}

EngineOptions Checkpoints(double share = 100.0) {
    EngineOptions options;
    options.checkpoints = true;
    options.checkpoint_share = share;
    return options;
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool TableExists(const std::string& db_path, const std::string& table) {
    RawConnection db(db_path, SQLITE_OPEN_READONLY);
    return QueryInt(db.get(), "SELECT COUNT(*) FROM sqlite_master WHERE name = '" + table + "';") == 1;
}

/// The engine answers for exactly `expected` (document id -> version): each document
/// is the dense, sparse and hybrid top hit for its own vector and tag, and a dense
/// search for everything returns those documents and no other.
void ExpectHoldsExactly(const RetrievalEngine& engine, const std::map<std::string, int>& expected,
                        const std::string& label) {
    ASSERT_EQ(engine.chunk_count(), expected.size()) << label;
    const auto all = engine.search_dense(std::vector<float>(kDim, 1.0f), expected.size() + 10);
    std::map<std::string, int> found;
    for (const auto& hit : all) {
        found[hit.document_id] += 1;
    }
    ASSERT_EQ(found.size(), expected.size()) << label;
    for (const auto& [id, version] : expected) {
        ASSERT_EQ(found.count(id), 1u) << label << ": " << id << " missing from the dense index";
        const std::string tag = id + "v" + std::to_string(version);
        const auto dense = engine.search_dense(VectorOf(id, version), 1);
        ASSERT_EQ(dense.size(), 1u) << label;
        EXPECT_EQ(dense[0].document_id, id) << label;
        EXPECT_NEAR(dense[0].score, 0.0f, 1e-5f) << label << ": " << id;
        const auto sparse = engine.search_sparse(tag, 1);
        ASSERT_EQ(sparse.size(), 1u) << label << ": " << tag;
        EXPECT_EQ(sparse[0].document_id, id) << label;
        const auto hybrid = engine.search_hybrid(tag, VectorOf(id, version), 1);
        ASSERT_EQ(hybrid.size(), 1u) << label;
        EXPECT_EQ(hybrid[0].document_id, id) << label;
    }
}

// ---------------------------------------------------------------------------
// When the sidecar is saved.

TEST(Checkpoints, TheDefaultSavesEveryWriteAndKeepsNoChangeLog) {
    testing::TempDir dir;
    const std::string path = dir.file("plain.db");
    RetrievalEngine engine(path, kDim);
    std::string before = ReadBytes(path + ".usearch");
    for (int i = 0; i < 3; ++i) {
        engine.add_documents({Doc("d" + std::to_string(i))});
        EXPECT_EQ(engine.unsaved_changes(), 0u);
        const std::string after = ReadBytes(path + ".usearch");
        EXPECT_NE(after, before) << "write " << i << " did not save the sidecar";
        before = after;
    }
    EXPECT_FALSE(TableExists(path, "chunk_changes"));
    EXPECT_FALSE(TableExists(path, "chunk_changes_state"));
}

TEST(Checkpoints, WritesCountChangesUntilACheckpointSavesThem) {
    testing::TempDir dir;
    const std::string path = dir.file("memory.db");
    std::map<std::string, int> expected;
    {
        RetrievalEngine engine(path, kDim, Checkpoints(/*share=*/0.5));
        EXPECT_TRUE(TableExists(path, "chunk_changes"));
        for (int i = 0; i < 10; ++i) {
            engine.add_documents({Doc("d" + std::to_string(i))});
            expected["d" + std::to_string(i)] = 0;
        }
        engine.checkpoint();
        const std::string saved = ReadBytes(path + ".usearch");
        EXPECT_EQ(engine.unsaved_changes(), 0u);
        engine.checkpoint();  // nothing unsaved: the file is left alone
        EXPECT_EQ(ReadBytes(path + ".usearch"), saved);

        // An add, an upsert (a removal and an addition) and a delete: 4 changes, below
        // half of the 10 vectors, so nothing is saved.
        engine.add_documents({Doc("d10")});
        engine.upsert_documents({Doc("d3", 1)});
        EXPECT_EQ(engine.delete_documents({"d5"}), 1u);
        expected["d10"] = 0;
        expected["d3"] = 1;
        expected.erase("d5");
        EXPECT_EQ(engine.unsaved_changes(), 4u);
        EXPECT_EQ(ReadBytes(path + ".usearch"), saved);
        ExpectHoldsExactly(engine, expected, "before the share is reached");

        // One more upsert makes 6 changes, more than half of the 10 vectors: that write saves.
        engine.upsert_documents({Doc("d1", 1)});
        expected["d1"] = 1;
        EXPECT_EQ(engine.unsaved_changes(), 0u);
        EXPECT_NE(ReadBytes(path + ".usearch"), saved);

        engine.add_documents({Doc("d11")});
        expected["d11"] = 0;
        EXPECT_EQ(engine.unsaved_changes(), 1u);
    }
    // Destruction saved the last change: the next open finds nothing to take in.
    RetrievalEngine reopened(path, kDim, Checkpoints());
    EXPECT_TRUE(reopened.loaded_index_from_sidecar());
    EXPECT_EQ(reopened.unsaved_changes(), 0u);
    ExpectHoldsExactly(reopened, expected, "reopened");
}

TEST(Checkpoints, AnAgeOfZeroSavesEveryWrite) {
    testing::TempDir dir;
    const std::string path = dir.file("age.db");
    EngineOptions options = Checkpoints();
    options.checkpoint_seconds = 0.0;
    RetrievalEngine engine(path, kDim, options);
    engine.add_documents({Doc("a")});
    EXPECT_EQ(engine.unsaved_changes(), 0u);
}

TEST(Checkpoints, SettingsMustBeFiniteAndNotNegative) {
    testing::TempDir dir;
    const double bad[] = {-0.5, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    for (const double value : bad) {
        EngineOptions share = Checkpoints();
        share.checkpoint_share = value;
        EXPECT_THROW(RetrievalEngine(dir.file("s.db"), kDim, share), std::invalid_argument) << value;
        EngineOptions seconds = Checkpoints();
        seconds.checkpoint_seconds = value;
        EXPECT_THROW(RetrievalEngine(dir.file("s.db"), kDim, seconds), std::invalid_argument) << value;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("s.db")));
}

// ---------------------------------------------------------------------------
// Adopting a sidecar saved some changes ago.

/// One write: upserts of (id, version) documents (an add when `add`), or deletes of ids.
struct Write {
    enum class Kind { kAdd, kUpsert, kDelete };
    Kind kind;
    std::vector<std::pair<std::string, int>> documents;
};

void Apply(RetrievalEngine& engine, const Write& write) {
    std::vector<DocumentInput> documents;
    std::vector<std::string> ids;
    for (const auto& [id, version] : write.documents) {
        documents.push_back(Doc(id, version));
        ids.push_back(id);
    }
    switch (write.kind) {
        case Write::Kind::kAdd: engine.add_documents(documents); break;
        case Write::Kind::kUpsert: engine.upsert_documents(documents); break;
        case Write::Kind::kDelete: engine.delete_documents(ids); break;
    }
}

void Apply(std::map<std::string, int>& expected, const Write& write) {
    for (const auto& [id, version] : write.documents) {
        if (write.kind == Write::Kind::kDelete) {
            expected.erase(id);
        } else {
            expected[id] = version;
        }
    }
}

struct AdoptionCase {
    const char* name;
    bool checkpoints;
    /// Writes made after the sidecar was saved, in a process that then ends without
    /// saving, as a crash would.
    std::vector<Write> later;
    /// Replaces the saved sidecar before the next open (none: keep it).
    std::function<void(const testing::TempDir&, const std::string& path)> spoil;
    bool adopted;
};

class SidecarAdoption : public ::testing::TestWithParam<AdoptionCase> {};

TEST_P(SidecarAdoption, AnEarlierStateIsBroughtLevelAnythingElseRebuilt) {
    const AdoptionCase& c = GetParam();
    testing::TempDir dir;
    const std::string path = dir.file("store.db");
    const EngineOptions options = c.checkpoints ? Checkpoints() : EngineOptions{};
    std::map<std::string, int> expected;
    {
        RetrievalEngine engine(path, kDim, options);
        for (int i = 0; i < 12; ++i) {
            engine.add_documents({Doc("d" + std::to_string(i))});
            expected["d" + std::to_string(i)] = 0;
        }
        engine.checkpoint();
    }
    const std::string saved = ReadBytes(path + ".usearch");
    // The later writes run in a child that ends without running any destructor.
    const int status = testing::RunInChild([&] {
        RetrievalEngine engine(path, kDim, options);
        for (const Write& write : c.later) {
            Apply(engine, write);
        }
        std::fflush(nullptr);
        ::_exit(0);
        return 0;
    });
    ASSERT_TRUE(testing::ExitedCleanly(status)) << testing::DescribeStatus(status);
    for (const Write& write : c.later) {
        Apply(expected, write);
    }
    // As a crash between the commits and their save leaves it (writes that save each
    // time saved it; put the older file back).
    WriteBytes(path + ".usearch", saved);
    if (c.spoil) {
        c.spoil(dir, path);
    }
    RetrievalEngine reopened(path, kDim, options);
    EXPECT_EQ(reopened.loaded_index_from_sidecar(), c.adopted);
    ExpectHoldsExactly(reopened, expected, c.name);
}

/// Another database's sidecar of the same shape and chunk ids: only the vectors differ.
void ForeignSidecar(const testing::TempDir& dir, const std::string& path) {
    const std::string other = dir.file("other.db");
    {
        RetrievalEngine engine(other, kDim);
        for (int i = 0; i < 12; ++i) {
            engine.add_documents({Doc("other" + std::to_string(i))});
        }
    }
    WriteBytes(path + ".usearch", ReadBytes(other + ".usearch"));
}

using Kind = Write::Kind;

const AdoptionCase kAdoptionCases[] = {
    {"RowsAddedWithoutALog", false, {{Kind::kAdd, {{"n1", 0}, {"n2", 0}}}}, nullptr, true},
    {"RowsDeletedWithoutALog", false, {{Kind::kDelete, {{"d4", 0}}}}, nullptr, false},
    {"AddsUpsertsAndDeletesWithTheLog",
     true,
     {{Kind::kAdd, {{"n1", 0}}},
      // Replacing the newest document gives its new row the freed chunk id.
      {Kind::kUpsert, {{"n1", 1}}},
      {Kind::kUpsert, {{"d2", 1}}},
      {Kind::kDelete, {{"d7", 0}, {"d11", 0}}},
      {Kind::kAdd, {{"n2", 0}}}},
     nullptr,
     true},
    {"AnotherDatabasesSidecarWithTheLog", true, {{Kind::kAdd, {{"n1", 0}}}}, ForeignSidecar, false},
    {"AnotherDatabasesSidecarWithoutALog", false, {}, ForeignSidecar, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, SidecarAdoption, ::testing::ValuesIn(kAdoptionCases),
                         [](const ::testing::TestParamInfo<AdoptionCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Catching up with another connection through the change log.

struct OpenStore {
    OpenStore(const std::string& path, const EngineOptions& options)
        : connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
          store(connection.handle(), path, kDim, path + ".usearch", options) {}
    SqliteConnection connection;
    ChunkStore store;
};

TEST(ChangeLogCatchUp, ReadsOnlyWhatChangedAndKeepsTheBm25Index) {
    for (const bool log : {true, false}) {
        SCOPED_TRACE(log ? "with the change log" : "without it");
        testing::TempDir dir;
        const std::string path = dir.file("shared.db");
        const EngineOptions options = log ? Checkpoints() : EngineOptions{};
        OpenStore reader(path, options);
        OpenStore writer(path, options);
        std::vector<DocumentInput> corpus;
        for (int i = 0; i < 40; ++i) {
            corpus.push_back(Doc("d" + std::to_string(i)));
        }
        writer.store.add_documents(corpus);
        reader.store.CatchUp();
        ASSERT_EQ(reader.store.search_sparse("shared", 5).size(), 5u);
        ASSERT_TRUE(reader.store.sparse_accelerator().ready());

        const std::vector<std::pair<const char*, std::function<void()>>> steps = {
            {"add", [&] { writer.store.add_documents({Doc("n1")}); }},
            {"upsert of the newest, reusing its chunk id", [&] { writer.store.upsert_documents({Doc("n1", 1)}); }},
            {"delete of an old one", [&] { writer.store.delete_documents({"d3"}); }},
            {"upsert of an old one", [&] { writer.store.upsert_documents({Doc("d9", 2)}); }},
            // Its chunk is now the newest: the id is given again, while the deletes
            // above are still being looked up term by term.
            {"upsert of the newest after deletes", [&] { writer.store.upsert_documents({Doc("d9", 3)}); }},
        };
        for (const auto& [name, step] : steps) {
            step();
            reader.store.CatchUp();
            // With the log the BM25 index takes the change in place; without it the
            // index is dropped and the next text search rebuilds it.
            EXPECT_EQ(reader.store.sparse_accelerator().ready(), log) << name;
            OpenStore fresh(path, EngineOptions{});
            for (const char* query : {"shared", "n1v1 d9v2", "d3v0", "n1v0", "d9v3 d9v2 shared"}) {
                const auto expected = fresh.store.search_sparse(query, 50);
                const auto actual = reader.store.search_sparse(query, 50);
                ASSERT_EQ(actual.size(), expected.size()) << name << ": " << query;
                for (std::size_t i = 0; i < actual.size(); ++i) {
                    EXPECT_EQ(actual[i].document_id, expected[i].document_id) << name << ": " << query;
                    EXPECT_EQ(actual[i].score, expected[i].score) << name << ": " << query;
                }
            }
            for (const char* id : {"n1", "d9", "d3", "d20"}) {
                const std::vector<float> query = VectorOf(id, 0);
                const auto expected = fresh.store.search_dense(query, 45);
                const auto actual = reader.store.search_dense(query, 45);
                ASSERT_EQ(actual.size(), expected.size()) << name;
                for (std::size_t i = 0; i < actual.size(); ++i) {
                    EXPECT_EQ(actual[i].document_id, expected[i].document_id) << name << " at " << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace retrieval_engine
