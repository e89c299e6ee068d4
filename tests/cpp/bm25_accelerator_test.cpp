// Bm25Accelerator against the FTS5 query it stands in for: over thousands of
// random, Zipfian, real, compound and hostile queries, with and without a filter,
// it returns exactly the rows and bm25() values FTS5 returns (equal scores by
// rowid), or declines so that FTS5 answers. Also: both ways of building the index
// hold the same thing, keeping in step with insertions, deletions and reused ids,
// the table declarations it models, and the chunk store's sparse search end to end.

#include "search/bm25_accelerator.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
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
#include "store/filter_sql.hpp"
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
// The porter tokenizer stems what unicode61 yields, so "running" and "runs" become the same token.
// Tests that loop over both declarations tell them apart by comparing the pointer with this
// constant.
constexpr const char* kPorterTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(text, tokenize='porter unicode61');";

// One row of a reference ranking. FTS5's bm25() gives better matches lower (more negative) values,
// so ascending order puts the best row first.
struct Ranked {
    std::int64_t rowid;
    double bm25;
};

using Allowed = std::vector<std::uint64_t>;

/// The FTS5 query, ranked as the engine ranks it (every match when `k` is 0), with
/// the rows outside `allowed` left out when given; nullopt when FTS5 rejects it.
/// FTS5 ranks every match, which is then filtered and cut at `k`: what the FTS5 query
/// joined with a filter returns (the chunk store's test checks that SQL itself).
std::optional<std::vector<Ranked>> Fts5TopK(sqlite3* db, const std::string& query, std::size_t k,
                                            const Allowed* allowed = nullptr) {
    std::vector<Ranked> out;
    const std::string match = BuildSafeFts5MatchQuery(query);
    // A query without a searchable word has no match expression. That counts as an answer with no
    // rows, not as a rejection, so the accelerator has to return an empty list for it too.
    if (match.empty()) {
        return out;
    }
    // With a filter the limit cannot go into the SQL, because it would count rows that the filter
    // then drops: if the best 3 rows are all outside the filter, LIMIT 3 would leave nothing. The
    // loop below cuts at k instead.
    const bool limited = k != 0 && allowed == nullptr;
    RawStatement statement(db, std::string("SELECT rowid, bm25(chunks_fts) FROM chunks_fts WHERE chunks_fts MATCH ?1 "
                                           "ORDER BY bm25(chunks_fts), rowid") +
                                   (limited ? " LIMIT ?2;" : ";"));
    sqlite3_bind_text(statement.get(), 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    if (limited) {
        sqlite3_bind_int64(statement.get(), 2, static_cast<std::int64_t>(k));
    }
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const std::int64_t rowid = sqlite3_column_int64(statement.get(), 0);
        // The binary search needs the allowed ids in ascending order, which each caller keeps when
        // it builds its list.
        if (allowed != nullptr &&
            !std::binary_search(allowed->begin(), allowed->end(), static_cast<std::uint64_t>(rowid))) {
            continue;
        }
        // Checked before the push, so the loop ends on the first row beyond k with rc still at
        // SQLITE_ROW. For k = 3 that is the fourth allowed row.
        if (k != 0 && out.size() == k) {
            break;
        }
        out.push_back(Ranked{rowid, sqlite3_column_double(statement.get(), 1)});
    }
    // SQLITE_ROW here means that the loop stopped at k, SQLITE_DONE that the rows ran out.
    // Anything else is an error from FTS5, such as a match expression it cannot parse.
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        return std::nullopt;
    }
    return out;
}

/// Tallies of a differential run.
struct Tally {
    // Declines are counted rather than failed on the spot, because handing a query back to FTS5 is
    // a legal answer. Each test decides afterwards how many it tolerates.
    int answered = 0;
    int declined = 0;
};

/// Fails the test unless `fast` holds exactly the first `k` of `reference`: the same
/// rows in the same order with bit-equal scores.
void ExpectPrefix(const std::vector<Bm25Accelerator::Hit>& fast, const std::vector<Ranked>& reference,
                  std::size_t k, const std::string& query) {
    // The reference may be longer than k, as when a caller passes the ranking of every match, or
    // shorter when few rows match. An ASSERT in a helper leaves only the helper, so the calling
    // test goes on with its next query.
    ASSERT_EQ(fast.size(), std::min(k, reference.size())) << Escape(query) << " k=" << k;
    for (std::size_t i = 0; i < fast.size(); ++i) {
        ASSERT_EQ(static_cast<std::int64_t>(fast[i].chunk_id), reference[i].rowid)
            << Escape(query) << " k=" << k << " rank " << i;
        // Bit for bit: the same double FTS5 computed.
        ASSERT_EQ(fast[i].bm25, reference[i].bm25) << Escape(query) << " k=" << k << " rank " << i;
    }
}

/// Compares the accelerator with FTS5 for one query; a mismatch fails the test.
void ExpectSame(sqlite3* db, const Bm25Accelerator& accelerator, const std::string& query, std::size_t k,
                Tally& tally, const Allowed* allowed = nullptr) {
    // The accelerator is asked first, and a decline ends the comparison before FTS5 runs. A test
    // that forgets to check the declined count would therefore pass without having compared
    // anything.
    const auto fast = accelerator.TopK(query, k, allowed);
    if (!fast) {
        ++tally.declined;
        return;
    }
    ++tally.answered;
    const auto reference = Fts5TopK(db, query, k, allowed);
    ASSERT_TRUE(reference.has_value()) << "FTS5 rejects a query the index answered: " << Escape(query);
    ExpectPrefix(*fast, *reference, k, query);
}

/// A short JSON string value of `field` in one JSON Lines record (escapes decoded).
std::optional<std::string> JsonField(const std::string& line, const std::string& field) {
    // The key is matched as text, with exactly one space after the colon and a string as the
    // value. A line written as "text":"..." without the space counts as lacking the field.
    const std::string key = "\"" + field + "\": \"";
    std::size_t pos = line.find(key);
    if (pos == std::string::npos) {
        return std::nullopt;
    }
    pos += key.size();
    std::string out;
    // Appends one code point as UTF-8. For U+00E9 the second branch applies: 0xE9 >> 6 is 3,
    // giving 0xC3, and the low six bits are 0x29, giving 0xA9.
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
    // The value ends at the first quote that no backslash precedes. Other bytes are copied as they
    // are, so UTF-8 written directly in the file passes through unchanged.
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
            // Covers the quote, the backslash and the slash, which stand for themselves after a
            // backslash.
            default: out += escape; break;
        }
    }
    return out;
}

/// The shared evaluation data beside the checkout, if present.
std::optional<std::filesystem::path> SharedData() {
    // Tried in this order, the environment variable first. A directory counts only when it holds
    // the Cranfield corpus, so a variable that points elsewhere falls through to the two places
    // relative to the source tree.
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

// Returns up to `limit` values in file order. The limit counts values found, not lines read, and
// lines without the field are passed over. A file that cannot be opened gives an empty list, so
// callers that need data have to check for it.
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
    // Some literals are split, as in "\x9F" "e", because a hex escape takes in every hex digit
    // that follows and would swallow the e. The accented forms of "cafe" occur both as one code
    // point and as a letter with a combining accent, and a few pieces are not valid UTF-8.
    static const std::vector<std::string> pieces = {
        "\"", "\"\"", "*", "^", "AND", "OR", "NOT", "NEAR", "NEAR(", "(", ")", ":", "text:", "-", "+", "'", "a-b",
        "don't", "x*", "\"quoted\"", "caf\xC3\xA9", "CAFE", "Caf\xC3\x89", "cafe\xCC\x81", "stra\xC3\x9F" "e",
        "\xC4\xB0stanbul", "\xE2\x84\xAA" "elvin", "\xEF\xAC\x81le", "\xF0\x9F\x98\x80", "\xFF\xFE", "\xC3", "\x01",
        "\x7F", "12345", "3.14", "1e10", "\xE4\xB8\xAD\xE6\x96\x87", "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0",
        "\xCE\xB1\xCE\xB2", "_", "__init__", "$", "#tag", "@user", "e.g.", "U.S.A", "\\", "%", "naïve", "NAÏVE"};
    return pieces;
}

// Returns 1 to `max_length` bytes of any value, NUL and invalid UTF-8 included, so `max_length`
// must be at least 1. The bytes are drawn as int because the standard does not allow a char type
// for uniform_int_distribution.
std::string RandomBytes(std::mt19937& rng, std::size_t max_length) {
    std::uniform_int_distribution<int> length(1, static_cast<int>(max_length));
    std::uniform_int_distribution<int> byte(0, 255);
    std::string out(static_cast<std::size_t>(length(rng)), '\0');
    for (char& c : out) {
        c = static_cast<char>(byte(rng));
    }
    return out;
}

// Gives each test an empty database in its own directory, plus generators for rows and words. The
// table is left to the test, since the declaration is part of what varies. Tests that cover both
// tokenizers replace connection_ for each one and must then set db_ again, because db_ only
// borrows the handle.
class Bm25AcceleratorDifferentialTest : public ::testing::Test {
protected:
    void SetUp() override {
        connection_ = std::make_unique<RawConnection>(dir_.file("fts.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        db_ = connection_->get();
        // Skips the waits for the disk, which a database that goes away with the test does not
        // need.
        Exec(db_, "PRAGMA synchronous = OFF;");
    }

    void CreateTable(const char* sql) { Exec(db_, sql); }

    // Returns the rowid SQLite chose, which the incremental tests pass on to the accelerator. The
    // text is bound with its length, so a row with a NUL byte inside is not cut at the NUL when
    // bound.
    std::int64_t Insert(const std::string& text) {
        RawStatement statement(db_, "INSERT INTO chunks_fts(text) VALUES (?1);");
        sqlite3_bind_text(statement.get(), 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(statement.get()), SQLITE_DONE);
        return sqlite3_last_insert_rowid(db_);
    }

    /// Zipfian synthetic words, some real text, and hostile texts.
    void FillCorpus(std::mt19937& rng, bool with_shared_data = true) {
        // Writes 1703 rows before any real text: 1500 of Zipfian words, 200 with hostile pieces
        // and 3 special ones. One transaction holds them all, which spares a commit for each row.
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
                // About one piece in three is attached without a space, so that it runs into the
                // text before it and moves the token boundaries.
                text += (rng() % 3 == 0 ? "" : " ") + HostilePieces()[piece(rng)];
            }
            // Every tenth of these rows gets a NUL byte with more words after it. The NUL is built
            // as a one-character string because a literal would end there.
            if (i % 10 == 0) {
                text += std::string(1, '\0') + " after nul " + Word(zipf(rng));
            }
            Insert(text);
        }
        // One word longer than FTS5 keeps of a token, then two rows without any token. Rows
        // without tokens still count in the number of rows and in the average length, and both
        // numbers enter every bm25 value.
        Insert(std::string(40000, 'a'));
        Insert("");
        Insert("   \t ");
        Exec(db_, "COMMIT;");
        if (with_shared_data) {
            FillRealCorpus(1400, 1500);
        }
    }

    /// The first documents of Cranfield and SciFact, when the shared data is there.
    void FillRealCorpus(std::size_t cranfield, std::size_t scifact) {
        const auto data = SharedData();
        // Without the shared data the corpus is only the synthetic rows, and the tests that call
        // this through FillCorpus still run.
        if (!data) {
            return;
        }
        Exec(db_, "BEGIN;");
        for (const std::string& text : ReadField(*data / "cranfield" / "corpus.jsonl", "text", cranfield)) {
            Insert(text);
        }
        for (const std::string& text : ReadField(*data / "scifact" / "corpus.jsonl", "text", scifact)) {
            Insert(text);
        }
        Exec(db_, "COMMIT;");
    }

    // Rank i gets the weight 1 / (i + 1)^1.07: 1 for rank 0, about 0.48 for rank 1 and about 0.085
    // for rank 9. Frequent and rare words thus occur side by side, which gives the terms very
    // different row counts.
    static std::discrete_distribution<int> ZipfDistribution() {
        std::vector<double> weights(kVocabulary);
        for (int i = 0; i < kVocabulary; ++i) {
            weights[static_cast<std::size_t>(i)] = 1.0 / std::pow(i + 1.0, 1.07);
        }
        return std::discrete_distribution<int>(weights.begin(), weights.end());
    }

    // The spelling depends on the rank alone, so rows and queries drawn separately meet in the
    // same words. Rank 3 gives "W3", rank 5 "w5" with an accented e appended, and rank 38 has both
    // changes.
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

    // Ranks run from 0 to 399. A test that draws beyond them gets words that no synthetic row
    // holds.
    static constexpr int kVocabulary = 400;
    // Declared before the connection so that it is destroyed after it: the database is closed
    // before its directory goes away.
    TempDir dir_;
    std::unique_ptr<RawConnection> connection_;
    sqlite3* db_ = nullptr;
};

TEST_F(Bm25AcceleratorDifferentialTest, ThousandsOfQueriesMatchTheFts5QueryOrDecline) {
    CreateTable(kDefaultTable);
    // A fixed seed makes a failing query come up again on the next run.
    std::mt19937 rng(20261217);
    FillCorpus(rng);
    Bm25Accelerator accelerator(db_);
    // Built up front and asserted, so that a failed build shows here and not as a long series of
    // declined queries.
    ASSERT_TRUE(accelerator.EnsureBuilt());

    // The loops below step through these with q % 4, so query 5 runs with k = 3. Small values test
    // the cut among equal scores, and 50 tests longer rankings.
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
        // One query in three is raw bytes. The others mix hostile pieces with real words, so that
        // they also match rows, and about half of the joints have no space between them.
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
    // Edge cases that still have to be answered: a word of 32767 bytes, which FTS5 keeps whole,
    // only spaces, a NUL between two words, and the empty query.
    for (const std::string& query : {std::string(32767, 'a'), std::string(100, ' '),
                                     std::string("w1 ") + std::string(1, '\0') + " w2", std::string()}) {
        ExpectSame(db_, accelerator, query, 10, hostile);
    }
    // Long queries: every word a phrase, repeats included.
    Tally long_queries;
    for (int q = 0; q < 6; ++q) {
        std::string query;
        // The six queries have 65, 125, 185, 245, 305 and 365 words, with a hostile piece in every
        // fifth place.
        for (int j = 0; j < 65 + 60 * q; ++j) {
            query += (j ? " " : "") + (j % 5 == 4 ? HostilePieces()[piece(rng)] : Word(zipf(rng)));
        }
        ExpectSame(db_, accelerator, query, ks[static_cast<std::size_t>(q) % ks.size()], long_queries);
    }
    // Every query is answered by the index itself, words FTS5 splits into several
    // tokens included, but one whose token FTS5 would cut short.
    EXPECT_EQ(zipfian.declined, 0);
    EXPECT_EQ(random.declined, 0);
    EXPECT_EQ(hostile.declined, 0);
    EXPECT_EQ(long_queries.declined, 0);
    // `why` is carried from call to call on purpose. After the first decline has set it, the
    // answered query has to put it back to kNone, which shows that a success does not leave an old
    // reason standing.
    Bm25Accelerator::Decline why = Bm25Accelerator::Decline::kNone;
    EXPECT_FALSE(accelerator.TopK("w1 " + std::string(40000, 'a'), 10, nullptr, &why).has_value());
    EXPECT_EQ(why, Bm25Accelerator::Decline::kUnmodelledWord);
    EXPECT_TRUE(accelerator.TopK("w1 w-2 w.3", 10, nullptr, &why).has_value());
    EXPECT_EQ(why, Bm25Accelerator::Decline::kNone);
    std::string too_long;
    // The loop includes the limit itself, so the query has kMaxQueryWords + 1 words, the smallest
    // count that must be declined.
    for (std::size_t i = 0; i <= Bm25Accelerator::kMaxQueryWords; ++i) {
        too_long += "w1 ";
    }
    EXPECT_FALSE(accelerator.TopK(too_long, 10, nullptr, &why).has_value());
    EXPECT_EQ(why, Bm25Accelerator::Decline::kTooManyWords);
}

TEST_F(Bm25AcceleratorDifferentialTest, FilteredQueriesMatchTheFts5QueryWithTheFilter) {
    CreateTable(kDefaultTable);
    std::mt19937 rng(31);
    FillCorpus(rng, /*with_shared_data=*/false);
    Bm25Accelerator accelerator(db_);
    ASSERT_TRUE(accelerator.EnsureBuilt());
    std::vector<std::uint64_t> rowids;
    {
        // The block ends the statement before the queries begin. The order by rowid is what makes
        // the sets copied from this list ascending.
        RawStatement statement(db_, "SELECT rowid FROM chunks_fts ORDER BY rowid;");
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            rowids.push_back(static_cast<std::uint64_t>(sqlite3_column_int64(statement.get(), 0)));
        }
    }
    // Allowed sets from none to all, with ids no row has and ids beyond 32 bits.
    std::vector<Allowed> sets(6);
    // sets[0] stays empty and must let no row through, unlike a null pointer, which means no
    // filter. This set allows a single row from the middle of the table.
    sets[1] = {rowids[rowids.size() / 2]};
    for (const std::uint64_t id : rowids) {
        // sets[2] keeps about one row in a hundred and sets[3] every even id.
        if (rng() % 100 == 0) {
            sets[2].push_back(id);
        }
        if (id % 2 == 0) {
            sets[3].push_back(id);
        }
    }
    // Both extra ids are larger than every stored one, so the set stays ascending. The second,
    // 2^40, would turn into 0 if it were cut to 32 bits.
    sets[3].push_back(rowids.back() + 5);
    sets[3].push_back(std::uint64_t{1} << 40);
    sets[4] = rowids;
    // Starts with an id that no row has. With rowids from 1 up, the other two are the second row
    // and the last.
    sets[5] = {0, rowids.front() + 1, rowids.back()};
    std::discrete_distribution<int> zipf = ZipfDistribution();
    std::uniform_int_distribution<std::size_t> piece(0, HostilePieces().size() - 1);
    Tally tally;
    for (int q = 0; q < 300; ++q) {
        std::string query = Word(zipf(rng)) + " " + Word(zipf(rng));
        if (q % 3 == 0) {
            query += " " + HostilePieces()[piece(rng)];
        }
        // Six sets and two values of k share the counter, so even-numbered sets are run with k =
        // 40 and odd-numbered ones with k = 3. Adding or removing one set changes that pairing.
        const std::size_t k = q % 2 ? 3 : 40;
        ExpectSame(db_, accelerator, query, k, tally, &sets[static_cast<std::size_t>(q) % sets.size()]);
    }
    EXPECT_EQ(tally.declined, 0);
}

TEST_F(Bm25AcceleratorDifferentialTest, RealQueriesMatchTheFts5QueryWithAndWithoutAFilter) {
    const auto data = SharedData();
    if (!data) {
        GTEST_SKIP() << "no shared evaluation data beside the checkout";
    }
    for (const char* declaration : {kDefaultTable, kPorterTable}) {
        SCOPED_TRACE(declaration);
        // Each declaration gets its own database file, because CREATE ... IF NOT EXISTS would keep
        // the first table if both used the same one. The accelerator of the previous round is
        // already gone when this closes the connection it used.
        connection_ = std::make_unique<RawConnection>(dir_.file(declaration == kPorterTable ? "p.db" : "d.db"),
                                                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        db_ = connection_->get();
        CreateTable(declaration);
        // Enough of each collection for most queries to match many rows, phrases
        // included; the benchmark checks the whole collections.
        FillRealCorpus(700, 800);
        Bm25Accelerator accelerator(db_);
        ASSERT_TRUE(accelerator.EnsureBuilt());
        Allowed allowed;  // two rows in three: those whose id is not a multiple of 3
        // The table was filled by insertions alone, so its rowids are 1 to row_count() without
        // gaps and the ids can be counted instead of read.
        for (std::uint64_t id = 1; id <= static_cast<std::uint64_t>(accelerator.index().row_count()); ++id) {
            if (id % 3 != 0) {
                allowed.push_back(id);
            }
        }
        // Every query at k 100 and at k 10, with and without the filter, against one
        // FTS5 ranking of every match. Every one is answered: phrases and long queries
        // included.
        int queries = 0;
        for (const char* set : {"cranfield", "scifact"}) {
            for (const std::string& query : ReadField(*data / set / "queries.jsonl", "text", 1000)) {
                ++queries;
                // With k = 0 FTS5 ranks every match once, and the four comparisons below all use
                // prefixes of that one ranking.
                const auto ranking = Fts5TopK(db_, query, 0);
                ASSERT_TRUE(ranking.has_value()) << Escape(query);
                std::vector<Ranked> allowed_ranking;
                for (const Ranked& hit : *ranking) {
                    // Has to be the same condition that built `allowed`. Dropping rows keeps the
                    // order and the scores, since bm25 is computed over the whole table and not
                    // over the filtered rows.
                    if (hit.rowid % 3 != 0) {
                        allowed_ranking.push_back(hit);
                    }
                }
                for (const std::size_t k : {std::size_t{100}, std::size_t{10}}) {
                    const auto fast = accelerator.TopK(query, k);
                    ASSERT_TRUE(fast.has_value()) << Escape(query);
                    ExpectPrefix(*fast, *ranking, k, query);
                    const auto filtered = accelerator.TopK(query, k, &allowed);
                    ASSERT_TRUE(filtered.has_value()) << Escape(query);
                    ExpectPrefix(*filtered, allowed_ranking, k, query);
                }
            }
        }
        // Keeps the test from passing on missing or unreadable query files, for which the loop
        // above would do nothing.
        EXPECT_GT(queries, 500);
    }
}

TEST_F(Bm25AcceleratorDifferentialTest, CompoundWordsMatchTheFts5QueryWithBothTokenizers) {
    // Words FTS5 splits into several tokens (hyphenated, dotted, numeric, repeated
    // parts), over text where the same parts occur adjacent, apart, overlapping and
    // in the other order.
    const std::vector<std::string> parts = {
        "covid", "19", "COVID", "il", "IL", "6", "e", "mail", "u", "s", "a", "x", "ray", "3", "14", "v1", "2",
        "running", "runs", "shoes", "state", "of", "the", "art", "caf\xC3\xA9", "CAFE", "0", "10", "1e", "b"};
    // Entries listed twice are drawn twice as often: the space here, and the hyphen and the dot
    // among the joiners.
    const std::vector<std::string> separators = {" ", " ", "-", ".", ", ", "/", " - ", "'", "(", ") ", "_", ":"};
    const std::vector<std::string> joiners = {"-", ".", "/", "'", "_", ":", "-", ".", ",", "+"};
    for (const char* declaration : {kDefaultTable, kPorterTable}) {
        SCOPED_TRACE(declaration);
        connection_ = std::make_unique<RawConnection>(dir_.file(declaration == kPorterTable ? "cp.db" : "cd.db"),
                                                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        db_ = connection_->get();
        CreateTable(declaration);
        // Seeded anew for each declaration, so both tokenizers get the same rows and the same
        // queries.
        std::mt19937 rng(2024);
        std::uniform_int_distribution<std::size_t> part(0, parts.size() - 1);
        std::uniform_int_distribution<std::size_t> separator(0, separators.size() - 1);
        std::uniform_int_distribution<std::size_t> joiner(0, joiners.size() - 1);
        std::uniform_int_distribution<int> length(1, 40);
        Exec(db_, "BEGIN;");
        // Rows made for phrase counting: in "a a a a a" the phrase a-a starts at four overlapping
        // places, and the second row holds covid-19 twice and the reversed order once. The empty
        // row has no token at all.
        for (const std::string text : {"a a a a a", "covid-19 covid-19 19-covid", "e.g. e-mail e mail email", "", "x"}) {
            Insert(text);
        }
        for (int i = 0; i < 800; ++i) {
            std::string text;
            const int n = length(rng);
            for (int j = 0; j < n; ++j) {
                text += (j ? separators[separator(rng)] : "") + parts[part(rng)];
            }
            Insert(text);
        }
        Exec(db_, "COMMIT;");
        Bm25Accelerator accelerator(db_);
        ASSERT_TRUE(accelerator.EnsureBuilt());
        const std::vector<std::size_t> ks = {1, 5, 10, 100};
        Tally tally;
        for (int q = 0; q < 800; ++q) {
            std::string query;
            const int words = 1 + static_cast<int>(rng() % 4);
            for (int w = 0; w < words; ++w) {
                std::string word = parts[part(rng)];
                const int more = static_cast<int>(rng() % 4);  // up to four parts
                for (int j = 0; j < more; ++j) {
                    // One time in four the added part is the first letter of the word itself, so
                    // "a" can grow into "a-a" and "covid" into "covid-c". Phrases that repeat a
                    // token are where overlapping matches occur.
                    word += joiners[joiner(rng)] + (rng() % 4 == 0 ? word.substr(0, 1) : parts[part(rng)]);
                }
                query += (w ? " " : "") + word;
            }
            if (q % 10 == 0) {
                // The right side is a complete copy before it is appended, so "x y" becomes "x y x
                // y".
                query += " " + query;  // every phrase twice
            }
            ExpectSame(db_, accelerator, query, ks[static_cast<std::size_t>(q) % ks.size()], tally);
        }
        // Fixed shapes that random draws might miss: a phrase of six a's, one more than the row of
        // five holds, a lone hyphen that yields no token, and a word whose two halves fold to the
        // same token.
        for (const std::string query : {"a-a", "a-a-a", "a.a.a.a.a", "a-a-a-a-a-a", "covid-19", "19-covid",
                                        "COVID-19 covid-19", "e-mail", "e.g.", "running-shoes", "state-of-the-art",
                                        "-", "-covid-", "v1.2.3", "3.14", "caf\xC3\xA9-CAFE"}) {
            ExpectSame(db_, accelerator, query, 20, tally);
        }
        EXPECT_EQ(tally.declined, 0);
    }
}

TEST_F(Bm25AcceleratorDifferentialTest, BuildsFromFts5sIndexAndFromTheTextHoldTheSameIndex) {
    for (const char* declaration : {kDefaultTable, kPorterTable}) {
        SCOPED_TRACE(declaration);
        connection_ = std::make_unique<RawConnection>(dir_.file(declaration == kPorterTable ? "bp.db" : "bd.db"),
                                                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        db_ = connection_->get();
        CreateTable(declaration);
        std::mt19937 rng(77);
        FillCorpus(rng, /*with_shared_data=*/false);
        // Deletions and later insertions leave FTS5's index in several segments with
        // delete markers, which its vocabulary table reads merged.
        Exec(db_, "DELETE FROM chunks_fts WHERE rowid % 7 = 3;");
        // Comes after the deletion, so that the index built from FTS5's own must combine old and
        // new segments. These rows are also the only ones with the phrase late-comer.
        Insert("w1 w2 late-comer w1");
        Insert("");
        Bm25Accelerator from_index(db_, Bm25Accelerator::BuildSource::kFts5Index);
        Bm25Accelerator from_text(db_);
        ASSERT_TRUE(from_index.EnsureBuilt());
        ASSERT_TRUE(from_text.EnsureBuilt());
        // Shows that the two builds really took different routes. If both had read the text, the
        // comparison below would compare one method with itself.
        EXPECT_TRUE(from_index.built_from_fts5_index());
        EXPECT_FALSE(from_text.built_from_fts5_index());
        const Bm25Index& a = from_index.index();
        const Bm25Index& b = from_text.index();
        EXPECT_EQ(a.row_count(), b.row_count());
        EXPECT_EQ(a.token_count(), b.token_count());
        // Equal term counts matter for the loop: it looks up only the terms of `b`, and with the
        // counts equal, finding them all means that `a` has no further ones.
        ASSERT_EQ(a.term_count(), b.term_count());
        for (std::uint32_t term = 0; term < b.term_count(); ++term) {
            // Terms are looked up by their text because the two builds may number them
            // differently.
            const auto same = a.FindTerm(b.term(term));
            ASSERT_TRUE(same.has_value()) << Escape(std::string(b.term(term)));
            ASSERT_EQ(a.document_frequency(*same), b.document_frequency(term)) << Escape(std::string(b.term(term)));
        }
        // The build leaves nothing behind in the connection's schema.
        RawStatement leftovers(db_, "SELECT count(*) FROM temp.sqlite_master;");
        // The count is taken while both accelerators are still alive, so it shows that the build
        // itself cleans up and not a destructor.
        ASSERT_EQ(sqlite3_step(leftovers.get()), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int64(leftovers.get(), 0), 0);
        Tally tally;
        for (const std::string query : {"w1", "w2 w3 late-comer", "w1 w1 w7", "naïve-w3"}) {
            // Agreement between the two indexes could still mean a shared error, so each one is
            // also compared with FTS5.
            ExpectSame(db_, from_index, query, 30, tally);
            ExpectSame(db_, from_text, query, 30, tally);
        }
        EXPECT_EQ(tally.declined, 0);
    }
    // A read-only connection builds from FTS5's index too.
    connection_ = std::make_unique<RawConnection>(dir_.file("bd.db"), SQLITE_OPEN_READONLY);
    // This is the database with the default tokenizer from the first round of the loop, with its
    // deletions and late rows.
    db_ = connection_->get();
    Bm25Accelerator read_only(db_, Bm25Accelerator::BuildSource::kFts5Index);
    ASSERT_TRUE(read_only.EnsureBuilt());
    EXPECT_TRUE(read_only.built_from_fts5_index());
    Tally tally;
    ExpectSame(db_, read_only, "w1 w2 late-comer", 30, tally);
    // One answer counted means that the query was compared with FTS5 and not declined.
    EXPECT_EQ(tally.answered, 1);
}

TEST_F(Bm25AcceleratorDifferentialTest, StaysInStepWithInsertionsAndDeletions) {
    CreateTable(kDefaultTable);
    Bm25Accelerator accelerator(db_);
    ASSERT_TRUE(accelerator.EnsureBuilt());  // built empty: every row below is added incrementally
    std::mt19937 rng(99);
    std::discrete_distribution<int> zipf = ZipfDistribution();
    std::vector<std::pair<std::int64_t, std::string>> rows;
    // Runs 60 two-word queries, alternating between k = 40 and k = 5, and accepts no decline. A
    // query rebuilds an index that was dropped, as the end of this test shows, so only a ready()
    // check made before this call proves that the index was kept up in place.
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
            // The accelerator is told of each row right after its insertion, with the id SQLite
            // gave it and the same text.
            accelerator.Add(static_cast<std::uint64_t>(id), text);
            // `rows` mirrors the live rows of the table in ascending id order. The later steps
            // need the texts for Remove and the order to find the newest and the oldest row.
            rows.emplace_back(id, text);
        }
        Exec(db_, "COMMIT;");
        check();
        // Delete every third row of the batch, as a delete operation would, then tell the index.
        std::vector<std::pair<std::int64_t, std::string>> kept(rows.begin(), rows.end() - 80);
        for (std::size_t i = rows.size() - 80; i < rows.size(); ++i) {
            // Deletes the offsets 0, 3, ... 78 of the batch, 27 of its 80 rows. Offset 79, the
            // newest row, stays, so the next batch gets higher ids and can be appended.
            if ((i - (rows.size() - 80)) % 3 != 0) {
                kept.push_back(rows[i]);
                continue;
            }
            Exec(db_, "DELETE FROM chunks_fts WHERE rowid = " + std::to_string(rows[i].first) + ";");
            accelerator.Remove(static_cast<std::uint64_t>(rows[i].first), rows[i].second);
        }
        rows = std::move(kept);
        check();
        ASSERT_TRUE(accelerator.ready());
    }
    // Reused ids: the newest rows deleted, then new rows, which SQLite gives the same
    // ids. The index takes them in place; the words the old rows held no longer find them.
    for (int reuse = 0; reuse < 3; ++reuse) {
        // The two newest rows. The row just below them stays live, which is why the next id SQLite
        // hands out is the lower of the two freed ones.
        const auto first = rows.size() - 2;
        for (std::size_t i = first; i < rows.size(); ++i) {
            Exec(db_, "DELETE FROM chunks_fts WHERE rowid = " + std::to_string(rows[i].first) + ";");
            accelerator.Remove(static_cast<std::uint64_t>(rows[i].first), rows[i].second);
        }
        const std::int64_t freed = rows[first].first;
        std::vector<std::string> gone_texts;
        for (std::size_t i = first; i < rows.size(); ++i) {
            // The texts are kept from before the resize and serve as queries later: they must now
            // find only the live rows that share their words.
            gone_texts.push_back(rows[i].second);
        }
        rows.resize(first);
        for (int i = 0; i < 3; ++i) {
            const std::string text = "w1 w2 w" + std::to_string(3 + reuse + i);
            const std::int64_t id = Insert(text);
            if (i == 0) {
                // Guards the premise of this step. If SQLite gave out a fresh id here, the test
                // would only repeat the plain append.
                ASSERT_EQ(id, freed);
            }
            accelerator.Add(static_cast<std::uint64_t>(id), text);
            rows.emplace_back(id, text);
        }
        // Stands before check(), whose first query would otherwise rebuild a dropped index and
        // hide that the reused id was not taken in place.
        ASSERT_TRUE(accelerator.ready());
        check();
        Tally tally;
        for (const std::string& text : gone_texts) {
            ExpectSame(db_, accelerator, text, 40, tally);
        }
        ASSERT_TRUE(accelerator.ready());
    }
    // Rows deleted by someone else, their texts unknown: forgotten by id alone, the
    // newest and older ones at once; a few (their row counts per term looked up by
    // each query), then many (settled).
    for (const std::size_t count : {std::size_t{8}, Bm25Index::kMostUnsettled + 8}) {
        std::vector<std::uint64_t> ids;
        std::vector<std::string> gone_texts;
        // Spreads the picks evenly and leaves one place for the newest row: with 321 rows and a
        // count of 8 the stride is 40, giving rows 0, 40, ... 240. There must be at least `count`
        // rows, since a stride of 0 would pick the first row again and again.
        for (std::size_t i = 0; ids.size() + 1 < count; i += rows.size() / count) {
            ids.push_back(static_cast<std::uint64_t>(rows[i].first));
        }
        ids.push_back(static_cast<std::uint64_t>(rows.back().first));
        ids.push_back(9999999);  // never stored: ignored
        for (const std::uint64_t id : ids) {
            // For the id that was never stored this deletes nothing, so table and index get the
            // same list.
            Exec(db_, "DELETE FROM chunks_fts WHERE rowid = " + std::to_string(id) + ";");
        }
        // Brings the mirror in line with the table and collects the texts of the rows that went.
        // erase returns the next row, so the iterator moves on only in the other branch.
        for (auto it = rows.begin(); it != rows.end();) {
            if (std::find(ids.begin(), ids.end(), static_cast<std::uint64_t>(it->first)) != ids.end()) {
                gone_texts.push_back(it->second);
                it = rows.erase(it);
            } else {
                ++it;
            }
        }
        accelerator.Forget(ids);
        ASSERT_TRUE(accelerator.ready());
        check();
        Tally tally;
        // The old texts hold exactly the words whose row counts have changed, so a count left too
        // high would show in the scores here.
        for (const std::string& text : gone_texts) {
            ExpectSame(db_, accelerator, text, 40, tally);
        }
        EXPECT_EQ(tally.declined, 0);
        // `rows` lost only the rows that existed, so the unknown id must not have lowered the
        // count.
        EXPECT_EQ(accelerator.index().row_count(), static_cast<std::int64_t>(rows.size()));
        // Every term's row count as an index built from the table has it.
        Bm25Accelerator fresh(db_);
        ASSERT_TRUE(fresh.EnsureBuilt());
        // Goes through the terms of the fresh index. A term that only the maintained index still
        // knows is not looked at.
        for (std::uint32_t term = 0; term < fresh.index().term_count(); ++term) {
            const auto same = accelerator.index().FindTerm(fresh.index().term(term));
            ASSERT_TRUE(same.has_value());
            ASSERT_EQ(accelerator.index().document_frequency(*same), fresh.index().document_frequency(term))
                << count << " forgotten: " << fresh.index().term(term);
        }
    }
    // A row whose id lies below a live row's cannot be appended: the index is dropped,
    // and the next query rebuilds it from the table.
    Exec(db_, "DELETE FROM chunks_fts WHERE rowid = " + std::to_string(rows.front().first) + ";");
    // The oldest row is taken out cleanly first, so that what drops the index is the addition of a
    // low id and not a missing removal.
    accelerator.Remove(static_cast<std::uint64_t>(rows.front().first), rows.front().second);
    Exec(db_, "INSERT INTO chunks_fts(rowid, text) VALUES (" + std::to_string(rows.front().first) + ", 'w1 w9');");
    accelerator.Add(static_cast<std::uint64_t>(rows.front().first), "w1 w9");
    EXPECT_FALSE(accelerator.ready());
    // No decline is accepted here either, so the query that finds no index has to rebuild it and
    // answer from it, not hand itself to FTS5.
    check();
    EXPECT_TRUE(accelerator.ready());
}

TEST_F(Bm25AcceleratorDifferentialTest, ChunkIdsOutOfRangeLeaveEveryQueryToFts5) {
    CreateTable(kDefaultTable);
    // The second id is 2^32, one more than 32 bits can hold. The first row would fit, but one id
    // out of range makes the whole build fail, since an index without that row would give wrong
    // scores.
    Exec(db_, "INSERT INTO chunks_fts(rowid, text) VALUES (1, 'w1 w2'), (4294967296, 'w1');");
    Bm25Accelerator accelerator(db_);
    EXPECT_FALSE(accelerator.EnsureBuilt());
    EXPECT_FALSE(accelerator.TopK("w1", 10).has_value());
}

/// The ranked rows of the query with each word once, scored by DistinctPhraseBm25.
std::vector<Ranked> DistinctTopK(sqlite3* db, const std::string& query, std::size_t k) {
    // The match expression and the phrase map come from the same call and have to be bound
    // together: ?1 selects the rows, and ?3 carries the map to the scoring function as a blob.
    // DistinctPhraseBm25::Register must have run on this connection first, or the SQL names an
    // unknown function.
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
    // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot stand in a
    // function that returns one.
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
    return out;
}

TEST_F(Bm25AcceleratorDifferentialTest, RepeatedWordsScoreAsTheWholeQueryOnEveryPath) {
    CreateTable(kDefaultTable);
    std::mt19937 rng(11);
    FillCorpus(rng);
    // Adds the scoring function to this connection, as DistinctTopK needs it.
    DistinctPhraseBm25::Register(db_);
    const Bm25Accelerator accelerator(db_);
    ASSERT_TRUE(accelerator.EnsureBuilt());
    std::string many;
    for (int i = 0; i < 100; ++i) {
        // Gives 100 words of only two kinds: w2 at 0, 7, ... 98, which is 15 times, and w1 the
        // other 85 times. An error in weighing repeats grows with their number.
        many += i % 7 == 0 ? "w2 " : "w1 ";
    }
    const std::vector<std::string> queries = {
        "w1 w1", "w1 w2 w1 w1", "w3 W3 w3", many, "a-b a-b w4", "\"quoted\" \"quoted\"", "nothing nothing w5",
        "w6 w7 w8 w9 w6 w7 w8 w9 w6",
    };
    Tally tally;
    for (const std::string& query : queries) {
        for (const std::size_t k : {1, 50}) {
            // The reference runs the query with its repeats. Both the deduplicated query and the
            // accelerator then have to reach the same doubles, where adding up in another order
            // could already change the last bit.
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
    EXPECT_EQ(tally.declined, 0);  // a-b, two tokens, is a phrase the index answers too
}

TEST_F(Bm25AcceleratorDifferentialTest, SearchesDuringTheFirstBuildGetTheSameAnswers) {
    CreateTable(kDefaultTable);
    std::mt19937 rng(5);
    FillCorpus(rng);
    const std::vector<std::string> queries = {"w1 w2", "w3", "w10 w20 w30", "w5 w5", "w7 w100"};
    std::vector<std::optional<std::vector<Ranked>>> expected;
    // The references are computed before any thread starts, so the threads themselves only call
    // the accelerator and read shared data.
    for (const std::string& query : queries) {
        expected.push_back(Fts5TopK(db_, query, 10));
    }
    // Every thread races for the build; those that lose it are declined (FTS5 answers).
    const Bm25Accelerator accelerator(db_);
    // One counter for each thread, so no lock is needed. The totals are checked after the joins,
    // on the main thread.
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        // `t` is captured by value because the loop changes it while the threads run. The rest is
        // shared by reference and outlives them, since they are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (std::size_t q = 0; q < queries.size(); ++q) {
                    // No EnsureBuilt came before, so the first of these calls sets off the build.
                    // With 4 threads, 20 rounds and 5 queries there are 400 calls, some during the
                    // build and some after it.
                    const auto hits = accelerator.TopK(queries[q], 10);
                    if (!hits) {
                        continue;
                    }
                    // The size is compared first, which keeps the index within both lists in the
                    // loop that follows.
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
    // At least one thread must have finished the build. Without this check the test would also
    // pass if every call had been declined.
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
        // Each declaration is tested twice: as text through TokenizerOf, and as a real table,
        // where the accelerator has to reach the same verdict by itself. An empty table still
        // counts as built when its declaration is modelled.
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
    // Constructing the accelerator without a chunks_fts table is allowed and leaves it disabled.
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
            // Each text mixes words of different frequency: delta in documents whose number is a
            // multiple of 3, gamma in the others, and a number that is 0 for every first chunk.
            // The middle chunk repeats alpha and adds a word of two tokens. Document 4 has "alpha
            // beta gamma 4 alpha al-pha" there.
            chunks.push_back(MakeChunk("alpha beta " + std::string(d % 3 ? "gamma " : "delta ") +
                                           std::to_string(d * c) + (c == 1 ? " alpha al-pha" : ""),
                                       {1.0f, static_cast<float>(c)}, c == 2 ? 150 : 50));
        }
        documents.push_back(
            MakeDocument("doc" + std::to_string(d), std::move(chunks), "{\"group\": " + std::to_string(d % 4) + "}"));
    }
    store.add_documents(documents);
    ASSERT_TRUE(store.sparse_accelerator().enabled());
    EXPECT_FALSE(store.sparse_accelerator().ready());  // built by the first search

    // The reference side: it reads the same tables over the same connection but knows nothing of
    // the store's accelerator. The schema exists already, so it is not created again.
    ChunkRepository repository(connection.handle(), 2, /*create_schema=*/false);
    const auto expect_same = [&](const std::string& query, std::size_t k) {
        const auto fast = store.search_sparse(query, k);
        const auto reference = repository.SearchSparse(connection.handle(), query, k);
        ASSERT_EQ(fast.size(), reference.size()) << query;
        for (std::size_t i = 0; i < fast.size(); ++i) {
            EXPECT_EQ(fast[i].document_id, reference[i].document_id) << query << " rank " << i;
            EXPECT_EQ(fast[i].chunk_index, reference[i].chunk_index) << query << " rank " << i;
            EXPECT_EQ(fast[i].text, reference[i].text) << query << " rank " << i;
            // Scores are compared without a tolerance, as in the tests above.
            EXPECT_EQ(fast[i].score, reference[i].score) << query << " rank " << i;
        }
    };
    for (const std::string query : {"alpha", "gamma delta", "alpha alpha beta", "zeta", "0 1 2", "al-pha"}) {
        expect_same(query, 7);
        // 1000 is more than the 120 chunks stored, so every match is compared, while 7 cuts
        // through runs of equal scores. "zeta" is in no chunk yet, and both sides must return
        // nothing.
        expect_same(query, 1000);
    }
    ASSERT_TRUE(store.sparse_accelerator().ready());
    // Ingestion extends the built index.
    store.add_documents({MakeDocument("late", {MakeChunk("omega alpha", {0.0f, 1.0f})})});
    // Checked before the next search, so it shows that the insertion itself extended the index.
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
    // Filtered searches: the index restricted to the chunks the filter allows, with
    // the rows, order and scores of the FTS5 query that joins the filter.
    std::vector<SearchFilter> filters(4);
    // Includes a replaced document, a new one and a name that no document has, which must simply
    // match nothing. The last filter has only that name, so its searches must come back empty.
    filters[0].document_ids = std::vector<std::string>{"doc1", "doc2", "doc5", "new", "nobody"};
    filters[1].metadata.op = MetadataCondition::Op::kEq;
    filters[1].metadata.path = {"group"};
    filters[1].metadata.values = {FilterValue{FilterValue::Kind::kInteger, false, 1, 0.0, ""}};
    filters[2].created_at_from = 100;
    filters[3].document_ids = std::vector<std::string>{"nobody"};
    for (const SearchFilter& filter : filters) {
        // The reference gets the filter as SQL joined into the FTS5 query, while the store gets
        // the filter itself. Both come from the same object.
        const FilterSql sql(filter, "c.document_id");
        for (const std::string query : {"alpha", "omega gamma", "al-pha beta", "0 1 2"}) {
            for (const std::size_t k : {std::size_t{3}, std::size_t{1000}}) {
                const auto fast = store.search_sparse(query, k, filter);
                const auto reference = repository.SearchSparse(connection.handle(), query, k, &sql);
                ASSERT_EQ(fast.size(), reference.size()) << query;
                for (std::size_t i = 0; i < fast.size(); ++i) {
                    EXPECT_EQ(fast[i].document_id, reference[i].document_id) << query << " rank " << i;
                    EXPECT_EQ(fast[i].chunk_index, reference[i].chunk_index) << query << " rank " << i;
                    EXPECT_EQ(fast[i].score, reference[i].score) << query << " rank " << i;
                }
            }
        }
    }
    // Another connection adds rows: the next search sees them, through the index again.
    {
        // Writes the row to chunks_fts alone, behind the store's back and with an id far above the
        // others. The checks below ask the accelerator directly, whose hits carry the bare chunk
        // id.
        RawConnection other(path, SQLITE_OPEN_READWRITE);
        Exec(other.get(), "INSERT INTO chunks_fts(rowid, text) VALUES (100000, 'zeta zeta alpha');");
    }
    // Asked before CatchUp: the store must notice the foreign write first, and CatchUp then brings
    // the index up to date.
    ASSERT_TRUE(store.ChangedElsewhere());
    store.CatchUp();
    ASSERT_TRUE(store.sparse_accelerator().TopK("zeta", 5).has_value());
    // "zeta" matched nothing at the start of this test, so the first hit can only be the row the
    // other connection wrote.
    EXPECT_EQ(store.sparse_accelerator().TopK("zeta", 5)->at(0).chunk_id, 100000u);
}

}  // namespace
}  // namespace retrieval_engine::detail
