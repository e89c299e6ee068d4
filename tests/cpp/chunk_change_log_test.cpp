// The change log of chunk ids: what its triggers record, how it is read and pruned.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/chunk_change_log.hpp"
#include "store/chunk_repository.hpp"
#include "store_test_support.hpp"
#include "temp_dir.hpp"

namespace retrieval_engine {
namespace {

using detail::ChunkChangeLog;
using detail::ChunkRepository;
using testing::Exec;
using testing::QueryInt;
using testing::RawConnection;

/// A chunks row for document `document` (its rowid the next SQLite gives).
std::string InsertChunk(const std::string& document, int index) {
    return "INSERT INTO chunks (document_id, chunk_index, text, start_token, end_token, embedding, created_at, "
           "last_accessed_at) VALUES ('" + document + "', " + std::to_string(index) + ", 'text', 0, 1, X'0000803f', 1, 1);";
}

class ChunkChangeLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ChunkRepository schema(db(), 1);
        Exec(db(), "INSERT INTO documents VALUES ('a', '{}'), ('b', '{}');");
        Exec(db(), InsertChunk("a", 0));  // chunk 1, stored before the log exists
    }
    sqlite3* db() const { return connection_.get(); }

    testing::TempDir dir_;
    RawConnection connection_{dir_.file("log.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE};
};

TEST_F(ChunkChangeLogTest, AbsentUntilCreatedThenRecordsEveryChangeOfAChunkRow) {
    EXPECT_FALSE(ChunkChangeLog::Read(db()).exists);
    ChunkChangeLog::Create(db());
    ChunkChangeLog::Create(db());  // twice: nothing changes
    ChunkChangeLog::State state = ChunkChangeLog::Read(db());
    EXPECT_TRUE(state.exists);
    EXPECT_EQ(state.last_seq, 0);
    EXPECT_EQ(state.pruned_through, 0);
    EXPECT_FALSE(state.sidecar_seq.has_value());

    Exec(db(), InsertChunk("a", 1) + InsertChunk("b", 0));                  // chunks 2 and 3: seq 1, 2
    Exec(db(), "DELETE FROM chunks WHERE chunk_id = 1;");                   // seq 3
    Exec(db(), "UPDATE chunks SET embedding = X'00000040' WHERE chunk_id = 2;");  // seq 4, 5
    Exec(db(), "UPDATE chunks SET last_accessed_at = 9 WHERE chunk_id = 3;");     // not a change of the row's content
    Exec(db(), "UPDATE documents SET metadata = '{\"v\":1}' WHERE document_id = 'b';");  // chunk 3: seq 6
    EXPECT_EQ(ChunkChangeLog::LastSeq(db()), 6);
    EXPECT_EQ(ChunkChangeLog::ChangedSince(db(), 0), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(ChunkChangeLog::ChangedSince(db(), 3), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(ChunkChangeLog::ChangedSince(db(), 6), (std::vector<std::uint64_t>{}));

    // A rolled-back write leaves no entry behind, and the numbering goes on.
    Exec(db(), "BEGIN; " + InsertChunk("b", 1) + " ROLLBACK;");
    EXPECT_EQ(ChunkChangeLog::LastSeq(db()), 6);
    Exec(db(), InsertChunk("b", 1));
    EXPECT_EQ(ChunkChangeLog::LastSeq(db()), 7);
}

TEST_F(ChunkChangeLogTest, PruningKeepsTheNewestEntrySoNumbersOnlyGrow) {
    ChunkChangeLog::Create(db());
    for (int i = 1; i <= 4; ++i) {
        Exec(db(), InsertChunk("a", i));
    }
    Exec(db(), "BEGIN IMMEDIATE;");
    ChunkChangeLog::RecordSidecar(db(), /*sidecar_seq=*/3, /*prune_through=*/2);
    Exec(db(), "COMMIT;");
    ChunkChangeLog::State state = ChunkChangeLog::Read(db());
    EXPECT_EQ(state.sidecar_seq, 3);
    EXPECT_EQ(state.pruned_through, 2);
    EXPECT_EQ(QueryInt(db(), "SELECT min(seq) FROM chunk_changes;"), 3);

    // Pruning through every entry keeps the newest one.
    Exec(db(), "BEGIN IMMEDIATE;");
    ChunkChangeLog::RecordSidecar(db(), 4, 9);  // pruning stops at the sidecar's entry
    Exec(db(), "COMMIT;");
    state = ChunkChangeLog::Read(db());
    EXPECT_EQ(state.sidecar_seq, 4);
    EXPECT_EQ(state.pruned_through, 4);
    EXPECT_EQ(QueryInt(db(), "SELECT COUNT(*) FROM chunk_changes;"), 1);
    Exec(db(), "DELETE FROM chunks WHERE chunk_id = 2;");
    EXPECT_EQ(state.last_seq, 4);
    EXPECT_EQ(ChunkChangeLog::LastSeq(db()), 5);
    EXPECT_EQ(ChunkChangeLog::ChangedSince(db(), 4), (std::vector<std::uint64_t>{2}));
}

}  // namespace
}  // namespace retrieval_engine
