// A write whose batch was committed but whose sidecar could not be saved reports
// IndexNotSavedError with the save's own message; the batch is stored and the
// next open rebuilds the index from it.

#include "retrieval_engine/index_not_saved_error.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "retrieval_engine/retrieval_engine.hpp"
#include "store_test_support.hpp"
#include "temp_dir.hpp"

namespace retrieval_engine {
namespace {

namespace fs = std::filesystem;

DocumentInput Document(const std::string& id, const std::string& text, std::vector<float> embedding) {
    return testing::MakeDocument(id, {testing::MakeChunk(text, std::move(embedding))});
}

struct Blocker {
    const char* name;
    const char* entry_suffix;  // appended to the database path
    const char* message_start;
    bool sidecar_survives;  // the sidecar of the first batch is still there at the next open
};

struct Write {
    const char* name;
    std::function<void(RetrievalEngine&, const std::string& id)> run;
};

class IndexNotSavedErrorTest : public ::testing::TestWithParam<std::tuple<Blocker, Write>> {};

TEST_P(IndexNotSavedErrorTest, CommittedBatchIsReportedAndTakenInAtTheNextOpen) {
    const auto& [blocker, write] = GetParam();
    testing::TempDir dir;
    const std::string path = dir.file("notes.db");
    const std::string model = dir.file("mock.model");
    std::ofstream(model) << "RETRIEVAL_ENGINE_MOCK_EMBEDDING_MODEL v1\ndim=2\n";
    {
        RetrievalEngine engine(path, 2);
        engine.load_embedding_model(model);
        engine.add_documents({Document("first", "red apple", {1.0f, 0.0f})});
        // A non-empty directory can be neither replaced by a rename nor removed.
        const fs::path entry = path + blocker.entry_suffix;
        fs::remove(entry);
        fs::create_directories(entry / "occupied");

        try {
            write.run(engine, "second");
            FAIL() << "expected IndexNotSavedError";
        } catch (const IndexNotSavedError& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind(blocker.message_start, 0), 0u) << message;
        }
        // Stored and searchable here; a retry is refused as a duplicate, which is
        // a rolled-back failure, not a committed one.
        EXPECT_EQ(engine.chunk_count(), 2u);
        EXPECT_EQ(engine.search_sparse("second", 1).at(0).document_id, "second");
        EXPECT_EQ(engine.search_dense({0.0f, 1.0f}, 2).size(), 2u);
        try {
            write.run(engine, "second");
            FAIL() << "expected a duplicate-id failure";
        } catch (const IndexNotSavedError& error) {
            FAIL() << "a rolled-back batch was reported as committed: " << error.what();
        } catch (const std::runtime_error&) {
        }
        fs::remove_all(entry);
    }
    // The older sidecar, where one survives, is adopted and the batch it lacks added.
    RetrievalEngine reopened(path, 2);
    EXPECT_EQ(reopened.loaded_index_from_sidecar(), blocker.sidecar_survives);
    EXPECT_EQ(reopened.search_dense({0.0f, 1.0f}, 2).size(), 2u);
    EXPECT_EQ(reopened.search_dense({0.0f, 1.0f}, 1).at(0).document_id, "second");
    reopened.add_documents({Document("third", "blue plum", {0.5f, 0.5f})});
    EXPECT_TRUE(RetrievalEngine(path, 2).loaded_index_from_sidecar());
}

const Blocker kBlockers[] = {
    {"SidecarIsADirectory", ".usearch", "DenseIndex::Save: could not move sidecar into place: ", false},
    {"TemporaryFileIsADirectory", ".usearch.tmp", "DenseIndex::Save: usearch serialisation failed: ", true},
};

const Write kWrites[] = {
    {"AddDocuments",
     [](RetrievalEngine& engine, const std::string& id) {
         engine.add_documents({Document(id, id + " pear", {0.0f, 1.0f})});
     }},
    {"AddText",
     [](RetrievalEngine& engine, const std::string& id) {
         TextDocumentInput input;
         input.document_id = id;
         input.text = id + " pear";
         engine.add_text({input});
     }},
};

INSTANTIATE_TEST_SUITE_P(Failures, IndexNotSavedErrorTest,
                         ::testing::Combine(::testing::ValuesIn(kBlockers), ::testing::ValuesIn(kWrites)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace retrieval_engine
