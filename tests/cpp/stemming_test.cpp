// The stemming option: chosen when the full-text table is created, read back from its
// declaration afterwards, and without it the table is declared exactly as before.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "retrieval_engine/engine_options.hpp"
#include "retrieval_engine/retrieval_engine.hpp"
#include "store_test_support.hpp"
#include "temp_dir.hpp"

namespace retrieval_engine {
namespace {

using testing::MakeChunk;
using testing::MakeDocument;
using testing::QueryText;
using testing::RawConnection;
using testing::TempDir;

EngineOptions Stemming(bool on) {
    EngineOptions options;
    options.stemming = on;
    return options;
}

// Keeps the order in which the engine returns its hits, so callers can assert ranking as well as
// membership. An id appears once per matching chunk.
std::vector<std::string> SparseIds(const RetrievalEngine& engine, const std::string& query) {
    std::vector<std::string> ids;
    for (const ChunkSearchResult& hit : engine.search_sparse(query, 10)) {
        ids.push_back(hit.document_id);
    }
    return ids;
}

// Reads the CREATE statement that SQLite keeps in its schema table, through a separate read-only
// connection, so the result does not depend on what the engine reports. QueryText throws if
// chunks_fts does not exist.
std::string Declaration(const std::string& path) {
    RawConnection raw(path, SQLITE_OPEN_READONLY);
    return QueryText(raw.get(), "SELECT sql FROM sqlite_master WHERE name = 'chunks_fts';");
}

TEST(StemmingTest, ChosenAtCreationAndKeptByTheTable) {
    struct Case {
        bool created_with;
        bool reopened_with;
        const char* declaration;
    };
    // The second and fourth rows reopen with the opposite option, and their expected declaration
    // still follows created_with.
    const std::vector<Case> cases = {
        {false, false, "CREATE VIRTUAL TABLE chunks_fts USING fts5(text)"},
        {false, true, "CREATE VIRTUAL TABLE chunks_fts USING fts5(text)"},
        {true, true, "CREATE VIRTUAL TABLE chunks_fts USING fts5(text, tokenize='porter unicode61')"},
        {true, false, "CREATE VIRTUAL TABLE chunks_fts USING fts5(text, tokenize='porter unicode61')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("created with ") + (c.created_with ? "stemming" : "no stemming") + ", reopened with " +
                     (c.reopened_with ? "stemming" : "none"));
        TempDir dir;
        const std::string path = dir.file("s.db");
        {
            // The inner scope destroys this engine before the file is inspected and reopened, so
            // the later checks rest on what was stored, not on this object's state.
            RetrievalEngine engine(path, 2, Stemming(c.created_with));
            engine.add_documents({MakeDocument("joined", {MakeChunk("the wires were connected", {1.0f, 0.0f})}),
                                  MakeDocument("other", {MakeChunk("a quiet connection", {0.0f, 1.0f})})});
            EXPECT_EQ(engine.stemming(), c.created_with);
        }
        EXPECT_EQ(Declaration(path), c.declaration);
        RetrievalEngine engine(path, 2, Stemming(c.reopened_with));
        // The existing table outranks the option passed on reopening: created with true and
        // reopened with false must still report true.
        EXPECT_EQ(engine.stemming(), c.created_with);
        // Neither text contains "connections" itself, only "connected" and "connection", so a hit
        // is possible only when stemming reduces query and text to a common form.
        const auto hits = SparseIds(engine, "connections");
        if (c.created_with) {
            EXPECT_EQ(hits, (std::vector<std::string>{"other", "joined"}));  // both stem to connect; shorter first
        } else {
            EXPECT_TRUE(hits.empty());
        }
    }
}

}  // namespace
}  // namespace retrieval_engine
