#include "store/distinct_phrase_bm25.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/fts5_api.hpp"

// The score arithmetic below must round exactly as FTS5's bm25() does: this file is
// built with floating-point contraction off and without reassociation.

namespace retrieval_engine::detail {
namespace {

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
/// Rows whose sums are kept at most (a query's rows alike share one).
constexpr std::size_t kMaxKeptSums = 1 << 16;

/// What a query's ranking needs once: the phrase map and each distinct phrase's IDF.
struct QueryShares {
    std::vector<std::uint32_t> phrase_of;
    std::vector<double> idf;
    double average_length = 0.0;
    /// Per row: each distinct phrase's frequency and share of the score.
    std::vector<double> frequency;
    std::vector<double> share;
    /// The score by the bytes of the row's shares.
    std::unordered_map<std::string, double> sums;
};

void DeleteShares(void* shares) {
    delete static_cast<QueryShares*>(shares);
}

int CountRow(const Fts5ExtensionApi*, Fts5Context*, void* count) {
    ++*static_cast<sqlite3_int64*>(count);
    return SQLITE_OK;
}

/// The counts a `StatisticsBlob` holds, or an empty vector when `value` is not one
/// for `phrases` phrases.
std::vector<sqlite3_int64> OutsideCounts(sqlite3_value* value, int phrases) {
    std::vector<sqlite3_int64> counts;
    const int bytes = sqlite3_value_bytes(value);
    const void* blob = sqlite3_value_blob(value);
    if (blob == nullptr || bytes < 0 ||
        static_cast<std::size_t>(bytes) != (static_cast<std::size_t>(phrases) + 2) * sizeof(sqlite3_int64)) {
        return counts;
    }
    counts.resize(static_cast<std::size_t>(phrases) + 2);
    std::memcpy(counts.data(), blob, static_cast<std::size_t>(bytes));
    return counts;
}

/// The query's shares, computed on the first row and kept by FTS5 for the others;
/// null after setting an error on `context`. With `outside`, its counts stand for
/// the table's.
QueryShares* SharesOf(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, sqlite3_value* map,
                      sqlite3_value* outside) {
    if (auto* kept = static_cast<QueryShares*>(api->xGetAuxdata(fts, 0))) {
        return kept;
    }
    auto shares = std::make_unique<QueryShares>();
    const int phrases = api->xPhraseCount(fts);
    const int bytes = sqlite3_value_bytes(map);
    const void* blob = sqlite3_value_blob(map);
    if (bytes <= 0 || bytes % 4 != 0 || blob == nullptr) {
        sqlite3_result_error(context, "quillfen_bm25: the phrase map is not a list of phrase indices", -1);
        return nullptr;
    }
    shares->phrase_of.resize(static_cast<std::size_t>(bytes) / 4);
    std::memcpy(shares->phrase_of.data(), blob, static_cast<std::size_t>(bytes));
    for (const std::uint32_t phrase : shares->phrase_of) {
        if (phrase >= static_cast<std::uint32_t>(phrases)) {
            sqlite3_result_error(context, "quillfen_bm25: the phrase map names a phrase the query lacks", -1);
            return nullptr;
        }
    }
    std::vector<sqlite3_int64> counts;
    if (outside != nullptr) {
        counts = OutsideCounts(outside, phrases);
        if (counts.empty()) {
            sqlite3_result_error(context, "quillfen_bm25: the statistics are not counts for this query's phrases", -1);
            return nullptr;
        }
    }
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    int rc = SQLITE_OK;
    if (outside != nullptr) {
        rows = counts[0];
        tokens = counts[1];
        if (rows <= 0) {
            // A row matched: statistics that count none are not of a collection holding it.
            sqlite3_result_error(context, "quillfen_bm25: the statistics count no rows, yet a row matches", -1);
            return nullptr;
        }
    } else {
        rc = api->xRowCount(fts, &rows);
        if (rc == SQLITE_OK) {
            rc = api->xColumnTotalSize(fts, -1, &tokens);
        }
    }
    shares->average_length = static_cast<double>(tokens) / static_cast<double>(rows);
    shares->idf.resize(static_cast<std::size_t>(phrases));
    for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
        sqlite3_int64 hits = 0;
        if (outside != nullptr) {
            hits = counts[static_cast<std::size_t>(i) + 2];
        } else {
            rc = api->xQueryPhrase(fts, i, &hits, CountRow);
        }
        // bm25()'s IDF, with its floor for phrases in more than half the rows.
        double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
        if (idf <= 0.0) {
            idf = 1e-6;
        }
        shares->idf[static_cast<std::size_t>(i)] = idf;
    }
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return nullptr;
    }
    shares->frequency.resize(static_cast<std::size_t>(phrases));
    shares->share.resize(static_cast<std::size_t>(phrases));
    QueryShares* kept = shares.release();
    rc = api->xSetAuxdata(fts, kept, DeleteShares);  // FTS5 deletes it on failure too
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return nullptr;
    }
    return kept;
}

void RankRow(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int argc,
             sqlite3_value** argv) {
    if (argc != 1 && argc != 2) {
        sqlite3_result_error(context, "quillfen_bm25: takes the table, a phrase map and optionally statistics", -1);
        return;
    }
    QueryShares* shares = SharesOf(api, fts, context, argv[0], argc == 2 ? argv[1] : nullptr);
    if (shares == nullptr) {
        return;
    }
    std::fill(shares->frequency.begin(), shares->frequency.end(), 0.0);
    int instances = 0;
    int rc = api->xInstCount(fts, &instances);
    for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
        int phrase = 0;
        int column = 0;
        int offset = 0;
        rc = api->xInst(fts, i, &phrase, &column, &offset);
        if (rc == SQLITE_OK) {
            shares->frequency[static_cast<std::size_t>(phrase)] += 1.0;
        }
    }
    int row_tokens = 0;
    if (rc == SQLITE_OK) {
        rc = api->xColumnSize(fts, -1, &row_tokens);
    }
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    const double length = static_cast<double>(row_tokens);
    for (std::size_t i = 0; i < shares->share.size(); ++i) {
        const double frequency = shares->frequency[i];
        shares->share[i] = shares->idf[i] * ((frequency * (kK1 + 1.0)) /
                                             (frequency + kK1 * (1 - kB + kB * length / shares->average_length)));
    }
    std::string key(reinterpret_cast<const char*>(shares->share.data()), shares->share.size() * sizeof(double));
    const auto kept = shares->sums.find(key);
    double score = 0.0;
    if (kept != shares->sums.end()) {
        score = kept->second;
    } else {
        // bm25()'s sum: one share per phrase of the whole query, in its order.
        for (const std::uint32_t phrase : shares->phrase_of) {
            score += shares->share[phrase];
        }
        if (shares->sums.size() >= kMaxKeptSums) {
            shares->sums.clear();
        }
        shares->sums.emplace(std::move(key), score);
    }
    sqlite3_result_double(context, -1.0 * score);
}

void RankRowGuarded(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int argc,
                    sqlite3_value** argv) {
    try {
        RankRow(api, fts, context, argc, argv);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(context);
    } catch (const std::exception& failure) {
        sqlite3_result_error(context, failure.what(), -1);
    }
}

}  // namespace

void DistinctPhraseBm25::Register(sqlite3* db) {
    fts5_api* api = Fts5ApiOf(db);
    if (api->xCreateFunction(api, kFunctionName, nullptr, RankRowGuarded, nullptr) != SQLITE_OK) {
        throw std::runtime_error("DistinctPhraseBm25::Register: FTS5 refused the ranking function '" +
                                 std::string(kFunctionName) + "'");
    }
}

std::string DistinctPhraseBm25::PhraseMap(const std::vector<std::uint32_t>& phrase_of) {
    return std::string(reinterpret_cast<const char*>(phrase_of.data()), phrase_of.size() * sizeof(std::uint32_t));
}

std::string DistinctPhraseBm25::StatisticsBlob(const SparseStatistics& statistics) {
    std::vector<sqlite3_int64> counts;
    counts.reserve(statistics.phrases.size() + 2);
    counts.push_back(statistics.row_count);
    counts.push_back(statistics.token_count);
    for (const SparseStatistics::Phrase& phrase : statistics.phrases) {
        counts.push_back(phrase.row_count);
    }
    return std::string(reinterpret_cast<const char*>(counts.data()), counts.size() * sizeof(sqlite3_int64));
}

}  // namespace retrieval_engine::detail
