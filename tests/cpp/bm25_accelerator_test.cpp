// Bm25Accelerator against the FTS5 query it stands in for: over thousands of
// random, Zipfian, real and hostile queries it returns exactly the rows and bm25()
// values FTS5 returns (equal scores by rowid), or declines so that FTS5 answers.
// Also: keeping in step with insertions, deletions and reused ids, the table
// declarations it models, and the chunk store's sparse search end to end.

#include "search/bm25_accelerator.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "search/chunk_store.hpp"
#include "store/distinct_phrase_bm25.hpp"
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
using retrieval_engine::testing::RawConnection;
using retrieval_engine::testing::RawStatement;
using retrieval_engine::testing::TempDir;

constexpr const char* kDefaultTable = "CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(text);";
constexpr const char* kPorterTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(text, tokenize='porter unicode61');";

struct Ranked {
    std::int64_t rowid;
    double bm25;
};

/// The FTS5 query, ranked as the engine ranks it; nullopt when FTS5 rejects it.
std::optional<std::vector<Ranked>> Fts5TopK(sqlite3* db, const std::string& query, std::size_t k) {
    std::vector<Ranked> out;
    const std::string match = BuildSafeFts5MatchQuery(query);
    if (match.empty()) {
        return out;
    }
    RawStatement statement(db,
                           "SELECT rowid, bm25(chunks_fts) FROM chunks_fts WHERE chunks_fts MATCH ?1 "
                           "ORDER BY bm25(chunks_fts), rowid LIMIT ?2;");
    sqlite3_bind_text(statement.get(), 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement.get(), 2, static_cast<std::int64_t>(k));
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        out.push_back(Ranked{sqlite3_column_int64(statement.get(), 0), sqlite3_column_double(statement.get(), 1)});
    }
    if (rc != SQLITE_DONE) {
        return std::nullopt;
    }
    return out;
}

/// Tallies of a differential run.
struct Tally {
    int answered = 0;
    int declined = 0;
};

/// Compares the accelerator with FTS5 for one query; a mismatch fails the test.
void ExpectSame(sqlite3* db, const Bm25Accelerator& accelerator, const std::string& query, std::size_t k,
                Tally& tally) {
    const auto fast = accelerator.TopK(query, k);
    if (!fast) {
        ++tally.declined;
        return;
    }
    ++tally.answered;
    const auto reference = Fts5TopK(db, query, k);
    ASSERT_TRUE(reference.has_value()) << "FTS5 rejects a query the index answered: " << Escape(query);
    ASSERT_EQ(fast->size(), reference->size()) << Escape(query) << " k=" << k;
    for (std::size_t i = 0; i < fast->size(); ++i) {
        ASSERT_EQ(static_cast<std::int64_t>((*fast)[i].chunk_id), (*reference)[i].rowid)
            << Escape(query) << " k=" << k << " rank " << i;
        // Bit for bit: the same double FTS5 computed.
        ASSERT_EQ((*fast)[i].bm25, (*reference)[i].bm25) << Escape(query) << " k=" << k << " rank " << i;
    }
}

/// A short JSON string value of `field` in one JSON Lines record (escapes decoded).
std::optional<std::string> JsonField(const std::string& line, const std::string& field) {
    const std::string key = "\"" + field + "\": \"";
    std::size_t pos = line.find(key);
    if (pos == std::string::npos) {
        return std::nullopt;
    }
    pos += key.size();
    std::string out;
    auto put_utf8 = [&out](std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    while (pos < line.size() && line[pos] != '"') {
        if (line[pos] != '\\') {
            out += line[pos++];
            continue;
        }
        const char escape = line[pos + 1];
        pos += 2;
        switch (escape) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                std::uint32_t cp = static_cast<std::uint32_t>(std::stoul(line.substr(pos, 4), nullptr, 16));
                pos += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && line.compare(pos, 2, "\\u") == 0) {
                    const auto low = static_cast<std::uint32_t>(std::stoul(line.substr(pos + 2, 4), nullptr, 16));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    pos += 6;
                }
                put_utf8(cp);
                break;
            }
            default: out += escape; break;
        }
    }
    return out;
}

/// The shared evaluation data beside the checkout, if present.
std::optional<std::filesystem::path> SharedData() {
    std::vector<std::filesystem::path> candidates;
    if (const char* env = std::getenv("QUILLFEN_SHARED_DATA")) {
        candidates.emplace_back(env);
    }
    const std::filesystem::path source = QUILLFEN_SOURCE_DIR;
    candidates.push_back(source / ".." / "shared" / "data");
    candidates.push_back(source / ".." / ".." / "shared" / "data");
    for (const auto& candidate : candidates) {
        if (std::filesystem::exists(candidate / "cranfield" / "corpus.jsonl")) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::vector<std::string> ReadField(const std::filesystem::path& file, const std::string& field, std::size_t limit) {
    std::vector<std::string> values;
    std::ifstream in(file);
    std::string line;
    while (values.size() < limit && std::getline(in, line)) {
        if (auto value = JsonField(line, field)) {
            values.push_back(std::move(*value));
        }
    }
    return values;
}

/// Pieces that stress the tokenizer and the query syntax.
const std::vector<std::string>& HostilePieces() {
    static const std::vector<std::string> pieces = {
        "\"", "\"\"", "*", "^", "AND", "OR", "NOT", "NEAR", "NEAR(", "(", ")", ":", "text:", "-", "+", "'", "a-b",
        "don't", "x*", "\"quoted\"", "caf\xC3\xA9", "CAFE", "Caf\xC3\x89", "cafe\xCC\x81", "stra\xC3\x9F" "e",
        "\xC4\xB0stanbul", "\xE2\x84\xAA" "elvin", "\xEF\xAC\x81le", "\xF0\x9F\x98\x80", "\xFF\xFE", "\xC3", "\x01",
        "\x7F", "12345", "3.14", "1e10", "\xE4\xB8\xAD\xE6\x96\x87", "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0",
        "\xCE\xB1\xCE\xB2", "_", "__init__", "$", "#tag", "@user", "e.g.", "U.S.A", "\\", "%", "naïve", "NAÏVE"};
    return pieces;
}

std::string RandomBytes(std::mt19937& rng, std::size_t max_length) {
    std::uniform_int_distribution<int> length(1, static_cast<int>(max_length));
    std::uniform_int_distribution<int> byte(0, 255);
    std::string out(static_cast<std::size_t>(length(rng)), '\0');
    for (char& c : out) {
        c = static_cast<char>(byte(rng));
    }
    return out;
}

class Bm25AcceleratorDifferentialTest : public ::testing::Test {
protected:
    void SetUp() override {
        connection_ = std::make_unique<RawConnection>(dir_.file("fts.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        db_ = connection_->get();
        Exec(db_, "PRAGMA synchronous = OFF;");
    }

    void CreateTable(const char* sql) { Exec(db_, sql); }

    std::int64_t Insert(const std::string& text) {
        RawStatement statement(db_, "INSERT INTO chunks_fts(text) VALUES (?1);");
        sqlite3_bind_text(statement.get(), 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(statement.get()), SQLITE_DONE);
        return sqlite3_last_insert_rowid(db_);
    }

    /// Zipfian synthetic words, some real text, and hostile texts.
    void FillCorpus(std::mt19937& rng) {
        std::discrete_distribution<int> zipf = ZipfDistribution();
        std::uniform_int_distribution<int> length(3, 60);
        Exec(db_, "BEGIN;");
        for (int i = 0; i < 1500; ++i) {
            std::string text;
            const int n = length(rng);
            for (int j = 0; j < n; ++j) {
                text += (j ? " " : "") + Word(zipf(rng));
            }
            Insert(text);
        }
        std::uniform_int_distribution<std::size_t> piece(0, HostilePieces().size() - 1);
        for (int i = 0; i < 200; ++i) {
            std::string text = Word(zipf(rng));
            for (int j = 0; j < 6; ++j) {
                text += (rng() % 3 == 0 ? "" : " ") + HostilePieces()[piece(rng)];
            }
            if (i % 10 == 0) {
                text += std::string(1, '\0') + " after nul " + Word(zipf(rng));
            }
            Insert(text);
        }
        Insert(std::string(40000, 'a'));
        Insert("");
        Insert("   \t ");
        if (const auto data = SharedData()) {
            for (const std::string& text : ReadField(*data / "cranfield" / "corpus.jsonl", "text", 1400)) {
                Insert(text);
            }
            for (const std::string& text : ReadField(*data / "scifact" / "corpus.jsonl", "text", 1500)) {
                Insert(text);
            }
        }
        Exec(db_, "COMMIT;");
    }

    static std::discrete_distribution<int> ZipfDistribution() {
        std::vector<double> weights(kVocabulary);
        for (int i = 0; i < kVocabulary; ++i) {
            weights[static_cast<std::size_t>(i)] = 1.0 / std::pow(i + 1.0, 1.07);
        }
        return std::discrete_distribution<int>(weights.begin(), weights.end());
    }

    static std::string Word(int rank) {
        // Varied spellings: some upper case, some with a diacritic, which FTS5 folds.
        std::string word = "w" + std::to_string(rank);
        if (rank % 7 == 3) {
            word[0] = 'W';
        }
        if (rank % 11 == 5) {
            word += "\xC3\xA9";
        }
        return word;
    }

    static constexpr int kVocabulary = 400;
    TempDir dir_;
    std::unique_ptr<RawConnection> connection_;
    sqlite3* db_ = nullptr;
};

TEST_F(Bm25AcceleratorDifferentialTest, ThousandsOfQueriesMatchTheFts5QueryOrDecline) {
    CreateTable(kDefaultTable);
    std::mt19937 rng(20261217);
    FillCorpus(rng);
    Bm25Accelerator accelerator(db_);
    ASSERT_TRUE(accelerator.EnsureBuilt());

    const std::vector<std::size_t> ks = {1, 3, 10, 50};
    std::discrete_distribution<int> zipf = ZipfDistribution();
    std::uniform_int_distribution<int> uniform(0, kVocabulary + 50);  // some words no row holds
    std::uniform_int_distribution<int> words(1, 6);

    Tally zipfian;
    for (int q = 0; q < 1500; ++q) {
        std::string query;
        const int n = words(rng);
        for (int j = 0; j < n; ++j) {
            query += (j ? " " : "") + Word(zipf(rng));  // repeats happen: repeated phrases count twice
        }
        ExpectSame(db_, accelerator, query, ks[static_cast<std::size_t>(q) % ks.size()], zipfian);
    }
    Tally random;
    for (int q = 0; q < 1000; ++q) {
        std::string query;
        const int n = words(rng);
        for (int j = 0; j < n; ++j) {
            query += (j ? "\t " : "") + Word(uniform(rng));
        }
        ExpectSame(db_, accelerator, query, ks[static_cast<std::size_t>(q) % ks.size()], random);
    }
    Tally hostile;
    std::uniform_int_distribution<std::size_t> piece(0, HostilePieces().size() - 1);
    for (int q = 0; q < 1500; ++q) {
        std::string query;
        if (q % 3 == 0) {
            query = RandomBytes(rng, 24);
        } else {
            const int n = words(rng);
            for (int j = 0; j < n; ++j) {
                query += (j && rng() % 2 ? " " : "") + (rng() % 2 ? HostilePieces()[piece(rng)] : Word(zipf(rng)));
            }
        }
        ExpectSame(db_, accelerator, query, ks[static_cast<std::size_t>(q) % ks.size()], hostile);
    }
    for (const std::string& query : {std::string(40000, 'a'), std::string(32767, 'a'), std::string(100, ' '),
                                     std::string("w1 ") + std::string(1, '\0') + " w2", std::string()}) {
        ExpectSame(db_, accelerator, query, 10, hostile);
    }
    // Almost every plain query is answered by the index itself.
    EXPECT_EQ(zipfian.declined, 0);
    EXPECT_EQ(random.declined, 0);
    EXPECT_GT(hostile.answered, 500);
    EXPECT_GT(hostile.declined, 50);  // words FTS5 splits into several tokens
}

TEST_F(Bm25AcceleratorDifferentialTest, RealQueriesMatchTheFts5Query) {
    const auto data = SharedData();
    if (!data) {
        GTEST_SKIP() << "no shared evaluation data beside the checkout";
    }
    for (const char* declaration : {kDefaultTable, kPorterTable}) {
        SCOPED_TRACE(declaration);
        connection_ = std::make_unique<RawConnection>(dir_.file(declaration == kPorterTable ? "p.db" : "d.db"),
                                                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        db_ = connection_->get();
        CreateTable(declaration);
        std::mt19937 rng(7);
        FillCorpus(rng);
        Bm25Accelerator accelerator(db_);
        ASSERT_TRUE(accelerator.EnsureBuilt());
        Tally tally;
        for (const char* set : {"cranfield", "scifact"}) {
            std::size_t k = 10;
            for (const std::string& query : ReadField(*data / set / "queries.jsonl", "text", 1000)) {
                k = k == 10 ? 100 : 10;
                ExpectSame(db_, accelerator, query, k, tally);
            }
        }
        EXPECT_GT(tally.answered, tally.declined);
    }
}

TEST_F(Bm25AcceleratorDifferentialTest, StaysInStepWithInsertionsAndDeletions) {
    CreateTable(kDefaultTable);
    Bm25Accelerator accelerator(db_);
    ASSERT_TRUE(accelerator.EnsureBuilt());  // built empty: every row below is added incrementally
    std::mt19937 rng(99);
    std::discrete_distribution<int> zipf = ZipfDistribution();
    std::vector<std::pair<std::int64_t, std::string>> rows;
    const auto check = [&] {
        Tally tally;
        for (int q = 0; q < 60; ++q) {
            ExpectSame(db_, accelerator, Word(zipf(rng)) + " " + Word(zipf(rng)), q % 2 ? 5 : 40, tally);
        }
        EXPECT_EQ(tally.declined, 0);
    };
    for (int batch = 0; batch < 6; ++batch) {
        Exec(db_, "BEGIN;");
        for (int i = 0; i < 80; ++i) {
            std::string text;
            for (int j = 0; j < 12; ++j) {
                text += Word(zipf(rng)) + " ";
            }
            const std::int64_t id = Insert(text);
            accelerator.Add(static_cast<std::uint64_t>(id), text);
            rows.emplace_back(id, text);
        }
        Exec(db_, "COMMIT;");
        check();
        // Delete every third row of the batch, as a delete operation would, then tell the index.
        for (std::size_t i = rows.size() - 80; i < rows.size(); i += 3) {
            Exec(db_, "DELETE FROM chunks_fts WHERE rowid = " + std::to_string(rows[i].first) + ";");
            accelerator.Remove(static_cast<std::uint64_t>(rows[i].first), rows[i].second);
        }
        check();
        ASSERT_TRUE(accelerator.ready());
    }
    // A reused id (the largest row deleted, then a new row) cannot be appended: the
    // index is dropped, and the next query rebuilds it from the table.
    const auto last = rows.back();
    Exec(db_, "DELETE FROM chunks_fts WHERE rowid = " + std::to_string(last.first) + ";");
    accelerator.Remove(static_cast<std::uint64_t>(last.first), last.second);
    const std::int64_t reused = Insert("w1 w2 w3");
    ASSERT_LE(reused, last.first);
    accelerator.Add(static_cast<std::uint64_t>(reused), "w1 w2 w3");
    EXPECT_FALSE(accelerator.ready());
    check();
    EXPECT_TRUE(accelerator.ready());
}

TEST_F(Bm25AcceleratorDifferentialTest, ChunkIdsOutOfRangeLeaveEveryQueryToFts5) {
    CreateTable(kDefaultTable);
    Exec(db_, "INSERT INTO chunks_fts(rowid, text) VALUES (1, 'w1 w2'), (4294967296, 'w1');");
    Bm25Accelerator accelerator(db_);
    EXPECT_FALSE(accelerator.EnsureBuilt());
    EXPECT_FALSE(accelerator.TopK("w1", 10).has_value());
}

/// The ranked rows of the query with each word once, scored by DistinctPhraseBm25.
std::vector<Ranked> DistinctTopK(sqlite3* db, const std::string& query, std::size_t k) {
    const DistinctFts5Query distinct = BuildDistinctFts5MatchQuery(query);
    const std::string map = DistinctPhraseBm25::PhraseMap(distinct.phrase_of);
    RawStatement statement(db,
                           "SELECT rowid, quillfen_bm25(chunks_fts, ?3) AS score FROM chunks_fts WHERE chunks_fts "
                           "MATCH ?1 ORDER BY score, rowid LIMIT ?2;");
    sqlite3_bind_text(statement.get(), 1, distinct.match.data(), static_cast<int>(distinct.match.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement.get(), 2, static_cast<std::int64_t>(k));
    sqlite3_bind_blob(statement.get(), 3, map.data(), static_cast<int>(map.size()), SQLITE_TRANSIENT);
    std::vector<Ranked> out;
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        out.push_back(Ranked{sqlite3_column_int64(statement.get(), 0), sqlite3_column_double(statement.get(), 1)});
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
    return out;
}

TEST_F(Bm25AcceleratorDifferentialTest, RepeatedWordsScoreAsTheWholeQueryOnEveryPath) {
    CreateTable(kDefaultTable);
    std::mt19937 rng(11);
    FillCorpus(rng);
    DistinctPhraseBm25::Register(db_);
    const Bm25Accelerator accelerator(db_);
    ASSERT_TRUE(accelerator.EnsureBuilt());
    std::string many;
    for (int i = 0; i < 100; ++i) {
        many += i % 7 == 0 ? "w2 " : "w1 ";
    }
    const std::vector<std::string> queries = {
        "w1 w1", "w1 w2 w1 w1", "w3 W3 w3", many, "a-b a-b w4", "\"quoted\" \"quoted\"", "nothing nothing w5",
        "w6 w7 w8 w9 w6 w7 w8 w9 w6",
    };
    Tally tally;
    for (const std::string& query : queries) {
        for (const std::size_t k : {1, 50}) {
            const auto reference = Fts5TopK(db_, query, k);
            ASSERT_TRUE(reference.has_value()) << Escape(query);
            const auto distinct = DistinctTopK(db_, query, k);
            ASSERT_EQ(distinct.size(), reference->size()) << Escape(query);
            for (std::size_t i = 0; i < distinct.size(); ++i) {
                EXPECT_EQ(distinct[i].rowid, (*reference)[i].rowid) << Escape(query) << " rank " << i;
                EXPECT_EQ(distinct[i].bm25, (*reference)[i].bm25) << Escape(query) << " rank " << i;
            }
            ExpectSame(db_, accelerator, query, k, tally);
        }
    }
    EXPECT_GT(tally.answered, 0);
    EXPECT_GT(tally.declined, 0);  // a-b is two tokens: FTS5 answers
}

TEST_F(Bm25AcceleratorDifferentialTest, SearchesDuringTheFirstBuildGetTheSameAnswers) {
    CreateTable(kDefaultTable);
    std::mt19937 rng(5);
    FillCorpus(rng);
    const std::vector<std::string> queries = {"w1 w2", "w3", "w10 w20 w30", "w5 w5", "w7 w100"};
    std::vector<std::optional<std::vector<Ranked>>> expected;
    for (const std::string& query : queries) {
        expected.push_back(Fts5TopK(db_, query, 10));
    }
    // Every thread races for the build; those that lose it are declined (FTS5 answers).
    const Bm25Accelerator accelerator(db_);
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (std::size_t q = 0; q < queries.size(); ++q) {
                    const auto hits = accelerator.TopK(queries[q], 10);
                    if (!hits) {
                        continue;
                    }
                    bool same = hits->size() == expected[q]->size();
                    for (std::size_t i = 0; same && i < hits->size(); ++i) {
                        same = static_cast<std::int64_t>((*hits)[i].chunk_id) == (*expected[q])[i].rowid &&
                               (*hits)[i].bm25 == (*expected[q])[i].bm25;
                    }
                    wrong[t] += same ? 0 : 1;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
    EXPECT_TRUE(accelerator.ready());
}

TEST(Bm25AcceleratorDeclarationTest, ModelsOnlyTheDeclarationsItKnows) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"CREATE VIRTUAL TABLE chunks_fts USING fts5(text)", true},
        {"CREATE VIRTUAL TABLE chunks_fts USING fts5(text, tokenize='porter unicode61')", true},
        {"CREATE VIRTUAL TABLE chunks_fts USING fts5(text, tokenize='ascii')", false},
        {"CREATE VIRTUAL TABLE chunks_fts USING fts5(text, tokenize='unicode61 remove_diacritics 0')", false},
        {"CREATE VIRTUAL TABLE chunks_fts USING fts5(text, prefix=2)", false},
        {"CREATE VIRTUAL TABLE chunks_fts USING fts5(text, detail=none)", false},
        {"CREATE VIRTUAL TABLE chunks_fts USING fts5(text, other)", false},
    };
    for (const auto& [declaration, modelled] : cases) {
        EXPECT_EQ(Bm25Accelerator::TokenizerOf(declaration).has_value(), modelled) << declaration;
        TempDir dir;
        RawConnection connection(dir.file("t.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        Exec(connection.get(), declaration + ";");
        Bm25Accelerator accelerator(connection.get());
        EXPECT_EQ(accelerator.enabled(), modelled) << declaration;
        EXPECT_EQ(accelerator.EnsureBuilt(), modelled) << declaration;
    }
    TempDir dir;
    RawConnection connection(dir.file("none.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_FALSE(Bm25Accelerator(connection.get()).enabled());  // no table at all
}

TEST(Bm25AcceleratorChunkStoreTest, SparseSearchEqualsTheFts5PathAndCatchesUpWithOtherWriters) {
    TempDir dir;
    const std::string path = dir.file("store.db");
    SqliteConnection connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ChunkStore store(connection.handle(), path, 2, path + ".usearch");
    std::vector<DocumentInput> documents;
    for (int d = 0; d < 40; ++d) {
        std::vector<DocumentChunkInput> chunks;
        for (int c = 0; c < 3; ++c) {
            chunks.push_back(MakeChunk("alpha beta " + std::string(d % 3 ? "gamma " : "delta ") +
                                           std::to_string(d * c) + (c == 1 ? " alpha" : ""),
                                       {1.0f, static_cast<float>(c)}));
        }
        documents.push_back(MakeDocument("doc" + std::to_string(d), std::move(chunks)));
    }
    store.add_documents(documents);
    ASSERT_TRUE(store.sparse_accelerator().enabled());
    EXPECT_FALSE(store.sparse_accelerator().ready());  // built by the first search

    ChunkRepository repository(connection.handle(), 2, /*create_schema=*/false);
    const auto expect_same = [&](const std::string& query, std::size_t k) {
        const auto fast = store.search_sparse(query, k);
        const auto reference = repository.SearchSparse(connection.handle(), query, k);
        ASSERT_EQ(fast.size(), reference.size()) << query;
        for (std::size_t i = 0; i < fast.size(); ++i) {
            EXPECT_EQ(fast[i].document_id, reference[i].document_id) << query << " rank " << i;
            EXPECT_EQ(fast[i].chunk_index, reference[i].chunk_index) << query << " rank " << i;
            EXPECT_EQ(fast[i].text, reference[i].text) << query << " rank " << i;
            EXPECT_EQ(fast[i].score, reference[i].score) << query << " rank " << i;
        }
    };
    for (const std::string query : {"alpha", "gamma delta", "alpha alpha beta", "zeta", "0 1 2", "al-pha"}) {
        expect_same(query, 7);
        expect_same(query, 1000);
    }
    ASSERT_TRUE(store.sparse_accelerator().ready());
    // Ingestion extends the built index.
    store.add_documents({MakeDocument("late", {MakeChunk("omega alpha", {0.0f, 1.0f})})});
    ASSERT_TRUE(store.sparse_accelerator().ready());
    expect_same("omega alpha", 5);
    // Deletion and replacement keep it in step: the index answers, with FTS5's results.
    store.delete_documents({"doc3", "doc7", "late"});
    store.upsert_documents({MakeDocument("doc5", {MakeChunk("omega omega gamma", {1.0f, 1.0f})}),
                            MakeDocument("new", {MakeChunk("alpha omega", {1.0f, 0.5f})})});
    for (const std::string query : {"alpha", "omega gamma", "delta", "beta alpha omega"}) {
        expect_same(query, 7);
        expect_same(query, 1000);
    }
    EXPECT_TRUE(store.sparse_accelerator().ready());
    // Another connection adds rows: the next search sees them, through the index again.
    {
        RawConnection other(path, SQLITE_OPEN_READWRITE);
        Exec(other.get(), "INSERT INTO chunks_fts(rowid, text) VALUES (100000, 'zeta zeta alpha');");
    }
    ASSERT_TRUE(store.ChangedElsewhere());
    store.CatchUp();
    ASSERT_TRUE(store.sparse_accelerator().TopK("zeta", 5).has_value());
    EXPECT_EQ(store.sparse_accelerator().TopK("zeta", 5)->at(0).chunk_id, 100000u);
}

}  // namespace
}  // namespace retrieval_engine::detail
