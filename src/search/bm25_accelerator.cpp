#include "search/bm25_accelerator.hpp"

#include <exception>
#include <limits>
#include <unordered_map>

#include "search/fts5_tokenizer_instance.hpp"
#include "store/fts5_api.hpp"
#include "store/fts5_query.hpp"
#include "store/sqlite_statement.hpp"

namespace retrieval_engine::detail {
namespace {

constexpr const char* kDeclarationSql = "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'chunks_fts';";
constexpr const char* kAllRowsSql = "SELECT rowid, text FROM chunks_fts ORDER BY rowid;";
constexpr const char* kRowBoundsSql = "SELECT count(*), max(rowid), min(rowid) FROM chunks_fts;";

/// Chunk ids above this many per stored row (plus a constant) would make the
/// per-id arrays mostly empty; such a table goes to FTS5.
constexpr std::int64_t kMaxIdsPerRow = 16;
constexpr std::int64_t kIdSlack = 1 << 20;

}  // namespace

std::optional<std::vector<std::string>> Bm25Accelerator::TokenizerOf(const std::string& declaration) {
    if (declaration == "CREATE VIRTUAL TABLE chunks_fts USING fts5(text)") {
        return std::vector<std::string>{"unicode61"};
    }
    if (declaration == "CREATE VIRTUAL TABLE chunks_fts USING fts5(text, tokenize='porter unicode61')") {
        return std::vector<std::string>{"porter", "unicode61"};
    }
    return std::nullopt;
}

Bm25Accelerator::Bm25Accelerator(sqlite3* db) : db_(db) {
    try {
        SqliteStatement statement(db_, kDeclarationSql);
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

bool Bm25Accelerator::Analyze(std::string_view text, std::uint32_t& length, std::vector<std::uint32_t>& term_ids,
                              bool intern) const {
    // Created per call: an instance is not safe to share, and creation is cheap.
    Fts5TokenizerInstance tokenizer(api_, tokenizer_);
    length = 0;
    term_ids.clear();
    bool modelled = true;
    auto sink = [&](std::string_view token, int flags) {
        if ((flags & FTS5_TOKEN_COLOCATED) != 0) {
            modelled = false;  // synonyms: not produced by the tokenizers modelled here
            return false;
        }
        ++length;
        if (token.size() > kMaxTokenBytes) {
            token = token.substr(0, kMaxTokenBytes);
        }
        if (intern) {
            term_ids.push_back(index_.InternTerm(token));
        } else if (const auto id = index_.FindTerm(token)) {
            term_ids.push_back(*id);
        }
        return true;
    };
    return tokenizer.Tokenize(text, FTS5_TOKENIZE_DOCUMENT, sink) && modelled;
}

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
        if (lock.owns_lock() && state_.load(std::memory_order_acquire) == kUnbuilt) {
            const bool built = Build(rows);
            state_.store(built ? kReady : kDisabled, std::memory_order_release);
        }
    }
    return ready();
}

bool Bm25Accelerator::Build(sqlite3* rows) const {
    index_ = Bm25Index();
    try {
        {
            SqliteStatement bounds(rows, kRowBoundsSql);
            if (bounds.Step() != SQLITE_ROW) {
                return false;
            }
            const std::int64_t count = sqlite3_column_int64(bounds.get(), 0);
            const std::int64_t max_id = sqlite3_column_int64(bounds.get(), 1);
            const std::int64_t min_id = sqlite3_column_int64(bounds.get(), 2);
            if (count > 0 && (min_id < 0 || max_id >= std::numeric_limits<std::uint32_t>::max() ||
                              max_id > kMaxIdsPerRow * count + kIdSlack)) {
                return false;
            }
        }
        SqliteStatement statement(rows, kAllRowsSql);
        std::vector<std::uint32_t> term_ids;
        int rc;
        while ((rc = statement.Step()) == SQLITE_ROW) {
            const auto chunk_id = static_cast<std::uint32_t>(sqlite3_column_int64(statement.get(), 0));
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 1));
            const int bytes = sqlite3_column_bytes(statement.get(), 1);
            std::uint32_t length = 0;
            if (!index_.CanAdd(chunk_id) ||
                !Analyze(std::string_view(text == nullptr ? "" : text, static_cast<std::size_t>(bytes)), length,
                         term_ids, /*intern=*/true)) {
                index_ = Bm25Index();
                return false;
            }
            index_.Add(chunk_id, length, term_ids);
        }
        if (rc != SQLITE_DONE) {
            index_ = Bm25Index();
            return false;
        }
    } catch (const std::exception&) {
        index_ = Bm25Index();
        return false;
    }
    index_.ShrinkToFit();
    return true;
}

void Bm25Accelerator::Add(std::uint64_t chunk_id, std::string_view text) {
    if (!ready()) {
        return;  // the build reads the table as it is then
    }
    std::vector<std::uint32_t> term_ids;
    std::uint32_t length = 0;
    if (chunk_id >= std::numeric_limits<std::uint32_t>::max() ||
        !index_.CanAdd(static_cast<std::uint32_t>(chunk_id)) ||
        !Analyze(text, length, term_ids, /*intern=*/true)) {
        Reset();
        return;
    }
    index_.Add(static_cast<std::uint32_t>(chunk_id), length, term_ids);
}

void Bm25Accelerator::Remove(std::uint64_t chunk_id, std::string_view text) {
    if (!ready()) {
        return;
    }
    std::vector<std::uint32_t> term_ids;
    std::uint32_t length = 0;
    if (chunk_id >= std::numeric_limits<std::uint32_t>::max() ||
        !Analyze(text, length, term_ids, /*intern=*/false) ||
        !index_.Remove(static_cast<std::uint32_t>(chunk_id), term_ids)) {
        Reset();
    }
}

std::optional<std::vector<Bm25Accelerator::Hit>> Bm25Accelerator::TopK(sqlite3* rows, std::string_view query_text,
                                                                      std::size_t k) const {
    if (!EnsureBuilt(rows)) {
        return std::nullopt;
    }
    const auto words = SplitFts5QueryWords(query_text);
    if (words.size() > kMaxQueryWords) {
        return std::nullopt;
    }
    // Each word is one quoted phrase of the FTS5 query; FTS5 splits it with the
    // table's tokenizer in query mode. Only phrases of at most one token are modelled.
    // A repeated word is tokenized once.
    std::vector<std::optional<std::uint32_t>> phrases;
    phrases.reserve(words.size());
    std::unordered_map<std::string_view, std::optional<std::uint32_t>> term_of_word;
    try {
        Fts5TokenizerInstance tokenizer(api_, tokenizer_);
        for (const std::string_view word : words) {
            auto known = term_of_word.find(word);
            if (known == term_of_word.end()) {
                int tokens = 0;
                std::optional<std::uint32_t> term;
                bool modelled = true;
                auto sink = [&](std::string_view token, int flags) {
                    if (++tokens > 1 || (flags & FTS5_TOKEN_COLOCATED) != 0 || token.size() >= kMaxTokenBytes) {
                        modelled = false;
                        return false;
                    }
                    term = index_.FindTerm(token);
                    return true;
                };
                if (!tokenizer.Tokenize(word, FTS5_TOKENIZE_QUERY, sink) || !modelled) {
                    return std::nullopt;
                }
                known = term_of_word.emplace(word, term).first;
            }
            phrases.push_back(known->second);
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return index_.TopK(phrases, k);
}

}  // namespace retrieval_engine::detail
