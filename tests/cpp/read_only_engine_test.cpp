// A RetrievalEngine opened read-only: it writes nothing, answers every search and
// refuses every write, also where the caller cannot write at all.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "retrieval_engine/retrieval_engine.hpp"
#include "store_test_support.hpp"
#include "temp_dir.hpp"

namespace retrieval_engine {
namespace {

namespace fs = std::filesystem;

// Fills a three-document store through a writing engine, keeps that engine's answers as text, and
// holds read-only engines on the same path to them. SetUp closes the writer before a test starts,
// so each test finds a finished database with its sidecar beside it. Tests that look for stray
// writes compare the bytes of both files before and after. The last test repeats this in a child
// process that has lost write access to the directory.
constexpr EngineOptions kReadOnly{true};

DocumentInput Document(const std::string& id, const std::string& text, std::vector<float> embedding) {
    return testing::MakeDocument(id, {testing::MakeChunk(text, std::move(embedding))});
}

/// The file's bytes, or nothing when there is no regular file at `path`.
std::optional<std::string> Bytes(const std::string& path) {
    // Missing files and directories both give nullopt, which differs from the empty string of an
    // empty file.
    if (!fs::is_regular_file(path)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Every search an engine answers, flattened to comparable text.
std::vector<std::string> Answers(const RetrievalEngine& engine) {
    std::vector<std::string> answers;
    const std::vector<float> query = {0.9f, 0.1f};
    auto add = [&](const std::string& kind, const std::string& id, float score) {
        // std::to_string prints six decimals, so scores that differ only beyond the sixth compare
        // as equal.
        answers.push_back(kind + " " + id + " " + std::to_string(score));
    };
    // The limit of 5 exceeds the three stored documents, so it cuts off none of them.
    for (const auto& r : engine.search_dense(query, 5)) add("dense", r.document_id, r.score);
    for (const auto& r : engine.search_sparse("apple", 5)) add("sparse", r.document_id, r.score);
    for (const auto& r : engine.search_hybrid("apple", query, 5)) add("hybrid", r.document_id, r.score);
    for (const auto& r : engine.search_explained("apple", query, 5)) add("explained", r.document_id, r.fused_score);
    for (const auto& r : engine.search_memory("apple", query, 5, 0.0f)) add("memory", r.document_id, r.score);
    for (const auto& r : engine.search_memory_explained("apple", query, 5, 0.0f)) {
        add("memory explained", r.document_id, r.decayed_score);
    }
    answers.push_back("count " + std::to_string(engine.chunk_count()));
    return answers;
}

class ReadOnlyEngine : public ::testing::Test {
protected:
    void SetUp() override {
        RetrievalEngine writer(db_, 2);
        writer.add_documents({Document("a", "red apple", {1.0f, 0.0f}), Document("b", "green apple", {0.0f, 1.0f}),
                              Document("c", "yellow pear", {0.7f, 0.7f})});
        expected_ = Answers(writer);
    }

    // Declaration order matters: the path is built from the directory, and the sidecar path from
    // the database path.
    testing::TempDir dir_;
    std::string db_ = dir_.file("store.db");
    std::string sidecar_ = db_ + ".usearch";
    std::vector<std::string> expected_;
};

TEST_F(ReadOnlyEngine, AnswersEverySearchAndWritesNothingWhateverTheSidecar) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture and get the sidecar path
        // as an argument.
        void (*prepare)(const std::string& sidecar);
        bool adopted;
    };
    const Case cases[] = {
        {"usable sidecar", [](const std::string&) {}, true},
        {"no sidecar", [](const std::string& sidecar) { fs::remove(sidecar); }, false},
        {"truncated sidecar", [](const std::string& sidecar) { fs::resize_file(sidecar, 100); }, false},
        {"sidecar path is a directory",
         [](const std::string& sidecar) {
             // The file has to go first, because a directory cannot be created over it.
             fs::remove(sidecar);
             fs::create_directory(sidecar);
         },
         false},
    };
    for (const Case& c : cases) {
        c.prepare(sidecar_);
        // Taken after prepare, so the damaged state is the reference: an engine that repaired or
        // replaced the sidecar would fail the comparison.
        const auto database_before = Bytes(db_);
        const auto sidecar_before = Bytes(sidecar_);
        // Bytes gives nullopt for a missing sidecar as well as for a directory, so this flag tells
        // the two apart.
        const bool sidecar_was_directory = fs::is_directory(sidecar_);
        {
            // The engine lives in an inner block, so anything it wrote while closing would also
            // show in the checks after it.
            RetrievalEngine engine(db_, 2, kReadOnly);
            EXPECT_EQ(engine.loaded_index_from_sidecar(), c.adopted) << c.name;
            EXPECT_EQ(Answers(engine), expected_) << c.name;
        }
        EXPECT_EQ(Bytes(db_), database_before) << c.name;
        EXPECT_EQ(Bytes(sidecar_), sidecar_before) << c.name;
        EXPECT_EQ(fs::is_directory(sidecar_), sidecar_was_directory) << c.name;
        EXPECT_FALSE(fs::exists(sidecar_ + ".tmp")) << c.name;
        // Put a good sidecar back for the next case.
        fs::remove_all(sidecar_);
        // The temporary engine is destroyed at the semicolon, so no writer is open when the next
        // case begins.
        RetrievalEngine{db_, 2};
    }
}

TEST_F(ReadOnlyEngine, EveryWriteFailsAndChangesNothing) {
    const std::string model = dir_.file("mock.model");
    std::ofstream(model) << "RETRIEVAL_ENGINE_MOCK_EMBEDDING_MODEL v1\ndim=2\n";
    RetrievalEngine engine(db_, 2, kReadOnly);
    // With a model loaded, the lack of one cannot be the reason add_text fails.
    engine.load_embedding_model(model);
    TextDocumentInput text;
    text.document_id = "t";
    text.text = "some text";
    // Each write is paired with the exact message it must give. The empty batch is included
    // because it has to be refused too, not accepted as having nothing to do.
    const std::pair<const char*, std::function<void()>> writes[] = {
        {"ChunkStore::add_documents: this database was opened read-only",
         [&] { engine.add_documents({Document("d", "new", {1.0f, 1.0f})}); }},
        {"ChunkStore::add_documents: this database was opened read-only", [&] { engine.add_documents({}); }},
        {"RetrievalEngine::add_text: this database was opened read-only", [&] { engine.add_text({text}); }},
    };
    for (const auto& [message, write] : writes) {
        try {
            write();
            ADD_FAILURE() << message << ": no exception";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    EXPECT_EQ(Answers(engine), expected_);
}

TEST_F(ReadOnlyEngine, SeesWhatAWriterCommitsLater) {
    // Opened before the writer commits, so the new document cannot come from what the reader
    // loaded at the start.
    RetrievalEngine reader(db_, 2, kReadOnly);
    RetrievalEngine writer(db_, 2);
    writer.add_documents({Document("d", "blue plum", {-1.0f, 0.0f})});
    // None of the three initial documents points in this direction, while "d" matches it exactly,
    // so it must be the top hit.
    const auto hits = reader.search_dense({-1.0f, 0.0f}, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].document_id, "d");
}

TEST(ReadOnlyEngineOpen, NeedsAnExistingDatabaseFile) {
    for (const std::string path : {":memory:", ""}) {
        try {
            RetrievalEngine engine(path, 2, kReadOnly);
            ADD_FAILURE() << "'" << path << "': no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "RetrievalEngine: a read-only engine needs a database file, not '" + path + "'");
        }
    }
    testing::TempDir dir;
    const std::string missing = dir.file("missing.db");
    // A named file that does not exist gives a different exception type from the paths above, and
    // the failed open must not leave a new file behind.
    EXPECT_THROW(RetrievalEngine(missing, 2, kReadOnly), std::runtime_error);
    EXPECT_FALSE(fs::exists(missing));
}

// A directory the engine's user cannot write: as root the check runs as "nobody",
// in a child process, since root may write anywhere.
TEST_F(ReadOnlyEngine, WorksInADirectoryItCannotWrite) {
    const auto database_before = Bytes(db_);
    const auto sidecar_before = Bytes(sidecar_);
    // Read and execute bits for everyone keep the files reachable, while without a write bit no
    // entry can be created, renamed or removed.
    fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // The child works on its own copy of the fixture, and giving up root there leaves the parent's
    // rights alone.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The group is changed first, because a process that has given up root may no longer
        // change it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            // _exit skips destructors and exit handlers, so the child cannot clean up the fixture
            // the parent still uses or go on running tests.
            _exit(2);
        }
        if (access(dir_.path().c_str(), W_OK) == 0) {
            _exit(3);  // the directory is still writable: the check would prove nothing
        }
        try {
            RetrievalEngine engine(db_, 2, kReadOnly);
            // The conditional applies to the whole conjunction: 0 needs both an adopted sidecar
            // and matching answers.
            _exit(engine.loaded_index_from_sidecar() && Answers(engine) == expected_ ? 0 : 4);
        } catch (...) {
            _exit(5);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so this must hold before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: cannot drop root, 3: directory writable, 4: wrong answers, 5: threw";
    EXPECT_EQ(Bytes(db_), database_before);
    EXPECT_EQ(Bytes(sidecar_), sidecar_before);
    // SQLite normally keeps this shared-memory file beside a database in WAL mode; here none may
    // be left.
    EXPECT_FALSE(fs::exists(db_ + "-shm"));
}

}  // namespace
}  // namespace retrieval_engine
