/*
 * Answers a bm25 query from an index held in memory, and returns nullopt when the caller must use
 * FTS5 instead. The constructor checks the declaration of chunks_fts; the first query then fills
 * the index, either from an fts5vocab listing or by tokenizing the stored text. A query is split
 * into words, each word becomes a phrase of term ids, and the index ranks or counts those phrases.
 * `state_` decides who may read the index: queries touch it only once it is ready, and a failed
 * build turns it off until `Reset`. Later insertions and deletions are applied in place, or drop
 * the index when they cannot be.
 */
#include "search/bm25_accelerator.hpp"

#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "search/bm25_batch_builder.hpp"
#include "search/fts5_tokenizer_instance.hpp"
#include "store/fts5_api.hpp"
#include "store/fts5_query.hpp"
#include "store/sqlite_statement.hpp"

namespace retrieval_engine::detail {
namespace {

constexpr const char* kDeclarationSql = "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'chunks_fts';";
// Ascending order matters: RowIds checks the range of the ids by looking at the first and the last
// alone.
constexpr const char* kRowIdsSql = "SELECT rowid FROM chunks_fts ORDER BY rowid;";
constexpr const char* kAllRowsSql = "SELECT rowid, text FROM chunks_fts ORDER BY rowid;";
// FTS5's own index, one row per token: term by term, each term's rows in rowid order,
// each row's positions in order.
constexpr const char* kCreateVocabSql =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.quillfen_bm25_vocab USING fts5vocab(main, chunks_fts, instance);";
constexpr const char* kDropVocabSql = "DROP TABLE IF EXISTS temp.quillfen_bm25_vocab;";
constexpr const char* kInstancesSql = "SELECT term, doc, \"offset\" FROM temp.quillfen_bm25_vocab;";
// The row ids and the instances are read in one snapshot.
constexpr const char* kBeginReadSql = "SAVEPOINT quillfen_bm25_build;";
// Releasing an outermost savepoint also ends the read transaction it opened; inside a transaction
// of the caller, that transaction goes on.
constexpr const char* kEndReadSql = "RELEASE quillfen_bm25_build;";

/// Chunk ids above this many per stored row (plus a constant) would make the
/// per-id arrays mostly empty; such a table goes to FTS5.
constexpr std::int64_t kMaxIdsPerRow = 16;
// With 1000 rows the highest id accepted is 16 * 1000 + 1048576 = 1064576, so a small table may
// still have large gaps.
constexpr std::int64_t kIdSlack = 1 << 20;

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

/// Runs `end_sql` on `db` when it goes out of scope, if `begin_sql` succeeded.
class ScopedSql {
public:
    ScopedSql(sqlite3* db, const char* begin_sql, const char* end_sql)
        : db_(db), end_sql_(end_sql), ok_(Exec(db, begin_sql)) {}
    // The result of the end statement is ignored, since a destructor has no way to report it. It
    // also runs on early returns and when an exception passes through.
    ~ScopedSql() {
        if (ok_) {
            Exec(db_, end_sql_);
        }
    }
    // A copy would run the end statement a second time.
    ScopedSql(const ScopedSql&) = delete;
    ScopedSql& operator=(const ScopedSql&) = delete;
    bool ok() const noexcept { return ok_; }

private:
    sqlite3* db_;
    const char* end_sql_;
    bool ok_;
};

/// The row ids of chunks_fts, ascending; nullopt when reading them fails or the ids
/// do not fit the index's per-id arrays.
std::optional<std::vector<std::uint32_t>> RowIds(sqlite3* db) {
    SqliteStatement statement(db, kRowIdsSql);
    std::vector<std::int64_t> ids;
    int rc;
    while ((rc = statement.Step()) == SQLITE_ROW) {
        ids.push_back(sqlite3_column_int64(statement.get(), 0));
    }
    // The loop also stops on an error or a busy table; only SQLITE_DONE proves that all the ids
    // were read.
    if (rc != SQLITE_DONE) {
        return std::nullopt;
    }
    const auto rows = static_cast<std::int64_t>(ids.size());
    if (!ids.empty() && (ids.front() < 0 || ids.back() >= std::numeric_limits<std::uint32_t>::max() ||
                         ids.back() > kMaxIdsPerRow * rows + kIdSlack)) {
        return std::nullopt;
    }
    // The range check above makes this narrowing to 32 bits lossless.
    return std::vector<std::uint32_t>(ids.begin(), ids.end());
}

}  // namespace

// The whole text is compared, so other spacing or one more option makes the table unmodelled, even
// if it would tokenize the same way.
std::optional<std::vector<std::string>> Bm25Accelerator::TokenizerOf(const std::string& declaration) {
    if (declaration == "CREATE VIRTUAL TABLE chunks_fts USING fts5(text)") {
        // FTS5 uses unicode61 when a declaration names no tokenizer.
        return std::vector<std::string>{"unicode61"};
    }
    if (declaration == "CREATE VIRTUAL TABLE chunks_fts USING fts5(text, tokenize='porter unicode61')") {
        return std::vector<std::string>{"porter", "unicode61"};
    }
    return std::nullopt;
}

// `state_` starts as kDisabled and changes only on the last line, so each early return leaves the
// object disabled.
Bm25Accelerator::Bm25Accelerator(sqlite3* db, BuildSource source) : db_(db), source_(source) {
    try {
        SqliteStatement statement(db_, kDeclarationSql);
        // The type check comes before the text is read because a NULL column would give a null
        // pointer, from which no string can be made.
        if (statement.Step() != SQLITE_ROW || sqlite3_column_type(statement.get(), 0) != SQLITE_TEXT) {
            return;
        }
        const auto tokenizer =
            TokenizerOf(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0)));
        if (!tokenizer) {
            return;
        }
        tokenizer_ = *tokenizer;
        api_ = Fts5ApiOf(db_);
    } catch (const std::exception&) {
        api_ = nullptr;
        return;
    }
    state_ = kUnbuilt;
}

// Although const, this adds new terms to the mutable `index_` when `intern` is set. Such calls
// therefore belong to the build, under its mutex, or to `Add`, which has the object to itself.
bool Bm25Accelerator::Analyze(const Fts5TokenizerInstance& tokenizer, std::string_view text,
                              std::vector<std::uint32_t>& tokens, bool intern) const {
    tokens.clear();
    bool modelled = true;
    auto sink = [&](std::string_view token, int flags) {
        if ((flags & FTS5_TOKEN_COLOCATED) != 0) {
            modelled = false;  // synonyms: not produced by the tokenizers modelled here
            return false;
        }
        // A token of 40000 bytes is indexed under its first 32768, the part FTS5 keeps.
        if (token.size() > kMaxTokenBytes) {
            token = token.substr(0, kMaxTokenBytes);
        }
        if (intern) {
            tokens.push_back(index_.InternTerm(token));
        } else if (const auto id = index_.FindTerm(token)) {
            tokens.push_back(*id);
        }
        return true;
    };
    // Both results count: the tokenizer may finish normally after the sink has met a token it does
    // not model.
    return tokenizer.Tokenize(text, FTS5_TOKENIZE_DOCUMENT, sink) && modelled;
}

// A table whose declaration was refused has no `api_` and stays disabled. One disabled by a failed
// build becomes unbuilt again, so the next query tries once more.
void Bm25Accelerator::Reset() {
    if (api_ == nullptr) {
        return;
    }
    index_ = Bm25Index();
    state_ = kUnbuilt;
}

bool Bm25Accelerator::EnsureBuilt(sqlite3* rows) const {
    if (state_.load(std::memory_order_acquire) == kUnbuilt) {
        // One thread builds; any other search meanwhile goes to FTS5 instead of waiting.
        std::unique_lock<std::mutex> lock(build_mutex_, std::try_to_lock);
        // The state is read again under the lock, because another thread may have finished the
        // build between the first check and the lock.
        if (lock.owns_lock() && state_.load(std::memory_order_acquire) == kUnbuilt) {
            const bool built = Build(rows);
            // The release store pairs with the acquire load in `ready()`: a thread that sees
            // kReady also sees the filled index. A failure is stored too, so later queries do not
            // repeat a build that cannot succeed.
            state_.store(built ? kReady : kDisabled, std::memory_order_release);
        }
    }
    return ready();
}

bool Bm25Accelerator::Build(sqlite3* rows) const {
    built_from_fts5_index_ = false;
    try {
        if (source_ == BuildSource::kFts5Index && BuildFromFts5Index(rows)) {
            built_from_fts5_index_ = true;
            return true;
        }
        return BuildFromStoredText(rows);
    } catch (const std::exception&) {
        // An exception can leave the index half filled; it is replaced so that its memory is not
        // kept while disabled.
        index_ = Bm25Index();
        return false;
    }
}

bool Bm25Accelerator::BuildFromFts5Index(sqlite3* rows) const {
    index_ = Bm25Index();
    ScopedSql vocab(rows, kCreateVocabSql, kDropVocabSql);
    if (!vocab.ok()) {
        return false;
    }
    ScopedSql snapshot(rows, kBeginReadSql, kEndReadSql);
    if (!snapshot.ok()) {
        return false;
    }
    const auto row_ids = RowIds(rows);
    if (!row_ids) {
        return false;
    }
    // Rows are loaded from their own list because a row without tokens has no instance, and the
    // row count would miss it.
    for (const std::uint32_t chunk_id : *row_ids) {
        index_.LoadRow(chunk_id);
    }
    // Declared after both guards and so destroyed before them: the savepoint is released next, and
    // the vocab table is dropped last, when nothing reads it.
    SqliteStatement statement(rows, kInstancesSql);
    std::string term;
    std::uint32_t term_id = 0;
    // -1 means that no posting has begun. It sends the first instance into the new-term branch
    // even if its term is empty.
    std::int64_t chunk = -1;
    std::vector<std::uint32_t> positions;
    // Hands over the posting collected so far; with no positions yet there is nothing to load,
    // which counts as success.
    const auto flush = [&] {
        return positions.empty() || index_.LoadPosting(term_id, static_cast<std::uint32_t>(chunk), positions);
    };
    int rc;
    // A posting ends when the term or the row changes. The instances (cat, 3, 0), (cat, 3, 4),
    // (cat, 7, 1), (dog, 3, 2) become cat in 3 at [0, 4], cat in 7 at [1] and dog in 3 at [2].
    while ((rc = statement.Step()) == SQLITE_ROW) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement.get(), 0));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0));
        const std::int64_t doc = sqlite3_column_int64(statement.get(), 1);
        const std::int64_t offset = sqlite3_column_int64(statement.get(), 2);
        if (size != term.size() || (size != 0 && std::memcmp(bytes, term.data(), size) != 0) || chunk < 0) {
            if (!flush()) {
                return false;
            }
            positions.clear();
            term.assign(bytes == nullptr ? "" : bytes, size);
            const std::size_t known = index_.term_count();
            term_id = index_.InternTerm(term);
            // A new term gets the old term count as its id; a smaller id means the term was
            // already known.
            if (term_id != known) {
                return false;  // a term listed twice: not the order this build reads
            }
            chunk = doc;
        } else if (doc != chunk) {
            if (!flush()) {
                return false;
            }
            positions.clear();
            chunk = doc;
        }
        // Positions must rise strictly within a posting. `chunk` may already hold a doc that is
        // out of range, but returning here keeps it from the narrowing cast in `flush`.
        if (doc < 0 || doc >= std::numeric_limits<std::uint32_t>::max() || offset < 0 ||
            offset >= std::numeric_limits<std::uint32_t>::max() ||
            (!positions.empty() && static_cast<std::uint32_t>(offset) <= positions.back())) {
            return false;
        }
        positions.push_back(static_cast<std::uint32_t>(offset));
    }
    // The last posting has no following instance to trigger its flush, so it is loaded here.
    if (rc != SQLITE_DONE || !flush()) {
        return false;
    }
    index_.FinishLoad();
    return true;
}

bool Bm25Accelerator::BuildFromStoredText(sqlite3* rows) const {
    // Also clears what a refused read of FTS5's index may have left behind.
    index_ = Bm25Index();
    SqliteStatement statement(rows, kAllRowsSql);
    // One instance for the whole build; it must not be shared with another thread.
    const Fts5TokenizerInstance tokenizer(api_, tokenizer_);
    Bm25BatchBuilder builder(index_);
    std::vector<std::uint32_t> tokens;
    int rc;
    while ((rc = statement.Step()) == SQLITE_ROW) {
        const std::int64_t id = sqlite3_column_int64(statement.get(), 0);
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 1));
        // The byte count is asked for after the text, so that it measures the UTF-8 form just
        // returned.
        const int bytes = sqlite3_column_bytes(statement.get(), 1);
        // Ids far above the rows read so far would make the per-id arrays mostly
        // empty: such a table goes to FTS5.
        if (id < 0 || id > kMaxIdsPerRow * (index_.row_count() + 1) + kIdSlack ||
            !index_.CanAdd(static_cast<std::uint32_t>(id)) ||
            !Analyze(tokenizer, std::string_view(text == nullptr ? "" : text, static_cast<std::size_t>(bytes)),
                     tokens, /*intern=*/true)) {
            index_ = Bm25Index();
            return false;
        }
        builder.AddRow(static_cast<std::uint32_t>(id), tokens);
    }
    if (rc != SQLITE_DONE) {
        index_ = Bm25Index();
        return false;
    }
    // Loads the rows still waiting in the last batch; without it they would have no postings.
    builder.Finish();
    return true;
}

void Bm25Accelerator::Add(std::uint64_t chunk_id, std::string_view text) {
    if (!ready()) {
        return;  // the build reads the table as it is then
    }
    std::vector<std::uint32_t> tokens;
    // The range test comes first so that the casts after it lose nothing. A chunk that cannot be
    // added drops the whole index, since keeping it would leave the chunk out of the results.
    if (chunk_id >= std::numeric_limits<std::uint32_t>::max() ||
        !index_.CanAdd(static_cast<std::uint32_t>(chunk_id)) ||
        !Analyze(Fts5TokenizerInstance(api_, tokenizer_), text, tokens, /*intern=*/true)) {
        Reset();
        return;
    }
    index_.Add(static_cast<std::uint32_t>(chunk_id), tokens);
}

void Bm25Accelerator::Remove(std::uint64_t chunk_id, std::string_view text) {
    if (!ready()) {
        return;
    }
    // Looked up without interning, so that a deletion never adds terms.
    std::vector<std::uint32_t> term_ids;
    if (chunk_id >= std::numeric_limits<std::uint32_t>::max() ||
        !Analyze(Fts5TokenizerInstance(api_, tokenizer_), text, term_ids, /*intern=*/false) ||
        !index_.Remove(static_cast<std::uint32_t>(chunk_id), term_ids)) {
        Reset();
    }
}

void Bm25Accelerator::Forget(const std::vector<std::uint64_t>& chunk_ids) {
    if (!ready()) {
        return;
    }
    std::vector<std::uint32_t> ids;
    ids.reserve(chunk_ids.size());
    for (const std::uint64_t chunk_id : chunk_ids) {
        // An id this large was never added: the build refuses such a table.
        if (chunk_id < std::numeric_limits<std::uint32_t>::max()) {
            ids.push_back(static_cast<std::uint32_t>(chunk_id));
        }
    }
    index_.RemoveUnlisted(std::move(ids));
}

std::optional<std::vector<Bm25Index::Phrase>> Bm25Accelerator::PhrasesOf(
    const std::vector<std::string_view>& words) const {
    // Each word is one quoted phrase of the FTS5 query; FTS5 splits it with the
    // table's tokenizer in query mode into the tokens that must occur one after another.
    std::vector<Bm25Index::Phrase> phrases(words.size());
    std::unordered_map<std::string_view, std::size_t> first_use;  // word -> its first phrase
    Fts5TokenizerInstance tokenizer(api_, tokenizer_);
    for (std::size_t w = 0; w < words.size(); ++w) {
        Bm25Index::Phrase& phrase = phrases[w];
        const auto [first, added] = first_use.try_emplace(words[w], w);
        if (!added) {
            // For the words `red blue red`, phrase 2 is copied from phrase 0. The vector has its
            // full size from the start, so references into it stay valid.
            phrase = phrases[first->second];
            continue;
        }
        bool modelled = true;
        bool known = true;
        auto sink = [&](std::string_view token, int flags) {
            // Stricter than Analyze: a token of exactly kMaxTokenBytes is refused as well, not
            // only a longer one.
            if ((flags & FTS5_TOKEN_COLOCATED) != 0 || token.size() >= kMaxTokenBytes) {
                modelled = false;
                return false;
            }
            if (const auto term = index_.FindTerm(token)) {
                phrase.push_back(*term);
            } else {
                known = false;  // no chunk holds the phrase; its other tokens are still checked
            }
            return true;
        };
        if (!tokenizer.Tokenize(words[w], FTS5_TOKENIZE_QUERY, sink) || !modelled) {
            return std::nullopt;
        }
        if (!known) {
            // If `COVID-19` has a known `covid` but an unknown `19`, keeping the partial phrase
            // would match every chunk with `covid`.
            phrase.clear();
        }
    }
    return phrases;
}

std::optional<std::vector<Bm25Index::Phrase>> Bm25Accelerator::QueryPhrases(sqlite3* rows,
                                                                           const std::vector<std::string_view>& words,
                                                                           Decline* why) const {
    const auto decline = [why](Decline reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return std::nullopt;
    };
    if (!EnsureBuilt(rows)) {
        // A build failure or an unsuitable declaration makes `enabled()` false. Otherwise another
        // thread held the build mutex, even if it has finished by now.
        return decline(enabled() ? Decline::kBuilding : Decline::kUnmodelledTable);
    }
    // Checked before tokenizing, so an overlong query costs only the split into words.
    if (words.size() > kMaxQueryWords) {
        return decline(Decline::kTooManyWords);
    }
    std::optional<std::vector<Bm25Index::Phrase>> phrases;
    try {
        phrases = PhrasesOf(words);
    } catch (const std::exception&) {
        // An exception while tokenizing is treated like an unmodelled word: the query goes to FTS5
        // and does not fail.
        phrases.reset();
    }
    if (!phrases) {
        return decline(Decline::kUnmodelledWord);
    }
    // Written on success too, so that a caller reusing the variable does not read an old reason.
    if (why != nullptr) {
        *why = Decline::kNone;
    }
    return phrases;
}

std::optional<std::vector<Bm25Accelerator::Hit>> Bm25Accelerator::TopK(sqlite3* rows, std::string_view query_text,
                                                                      std::size_t k,
                                                                      const std::vector<std::uint64_t>* allowed,
                                                                      Decline* why,
                                                                      const SparseStatistics* statistics) const {
    const std::vector<std::string_view> words = SplitFts5QueryWords(query_text);
    const auto phrases = QueryPhrases(rows, words, why);
    if (!phrases) {
        return std::nullopt;
    }
    if (statistics == nullptr) {
        return index_.TopK(*phrases, k, allowed);
    }
    // Each word reads the count of its phrase, the statistics' phrases being the
    // query's distinct words in the order of first use.
    Bm25Index::OutsideStatistics outside{{statistics->row_count, statistics->token_count}, {}};
    outside.phrase_rows.reserve(words.size());
    std::unordered_map<std::string_view, std::size_t> phrase_of_word;
    for (const std::string_view word : words) {
        // The size is taken before the insertion, so each new word gets the next number: `a b a`
        // gives 0, 1, 0.
        const auto found = phrase_of_word.try_emplace(word, phrase_of_word.size()).first;
        if (found->second >= statistics->phrases.size()) {
            // Statistics with too few phrases are a caller's error and throw; nullopt would
            // wrongly send the query to FTS5.
            throw std::invalid_argument("Bm25Accelerator::TopK: the statistics name fewer phrases than the query has");
        }
        outside.phrase_rows.push_back(statistics->phrases[found->second].row_count);
    }
    return index_.TopK(*phrases, k, allowed, &outside);
}

std::optional<SparseStatistics> Bm25Accelerator::Statistics(sqlite3* rows, std::string_view query_text) const {
    const std::vector<std::string_view> words = SplitFts5QueryWords(query_text);
    const auto phrases = QueryPhrases(rows, words, nullptr);
    if (!phrases) {
        return std::nullopt;
    }
    SparseStatistics statistics;
    statistics.row_count = index_.row_count();
    statistics.token_count = index_.token_count();
    std::unordered_map<std::string_view, std::size_t> seen;
    for (std::size_t w = 0; w < words.size(); ++w) {
        // Only the first use of a word adds an entry, which gives the order that TopK relies on
        // when it numbers the words: `a b a` yields entries for `a` and `b`.
        if (seen.try_emplace(words[w], w).second) {
            statistics.phrases.push_back({std::string(words[w]), index_.PhraseRowCount((*phrases)[w])});
        }
    }
    return statistics;
}

}  // namespace retrieval_engine::detail
