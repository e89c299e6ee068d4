// The read side of ChunkRepository that serves searches: resolving dense hits,
// the chunks a filter allows and the BM25 search.

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "store/chunk_repository.hpp"
#include "store/distinct_phrase_bm25.hpp"
#include "store/filter_sql.hpp"
#include "store/fts5_query.hpp"
#include "store/fts5_query_statistics.hpp"
#include "store/sqlite_integers.hpp"
#include "store/sqlite_statement.hpp"
#include "store/sqlite_support.hpp"

namespace retrieval_engine::detail {
namespace {

constexpr const char* kResolveHitsSql =
    "SELECT c.chunk_id, c.document_id, c.chunk_index, c.text, d.metadata, c.created_at FROM chunks c LEFT JOIN "
    "documents d ON d.document_id = c.document_id WHERE c.chunk_id IN (SELECT value FROM json_each(?));";

/// How a match is ranked.
enum class Rank {
    /// FTS5's bm25().
    kBm25,
    /// The same value computed on the query with each word once (see
    /// DistinctPhraseBm25), its phrase map bound as ?3: for a query whose words repeat.
    kDistinctPhrases,
    /// That, reading the statistics bound as ?4 instead of the table's.
    kOutsideStatistics,
};

std::string RankSql(Rank rank) {
    switch (rank) {
        case Rank::kDistinctPhrases:
            return std::string(DistinctPhraseBm25::kFunctionName) + "(chunks_fts, ?3)";
        case Rank::kOutsideStatistics:
            return std::string(DistinctPhraseBm25::kFunctionName) + "(chunks_fts, ?3, ?4)";
        case Rank::kBm25:
            break;
    }
    return "bm25(chunks_fts)";
}

constexpr const char* kQueryStatisticsSql =
    "SELECT quillfen_statistics(chunks_fts) FROM chunks_fts WHERE chunks_fts MATCH ?1 LIMIT 1;";
// Without MATCH the function sees no phrase; any one row reports the table's counts.
constexpr const char* kTableStatisticsSql = "SELECT quillfen_statistics(chunks_fts) FROM chunks_fts LIMIT 1;";

// FTS5 scores and ranks its matches on its own and only the k survivors are joined to
// their chunks rows: joining first would read every match's row (embedding included)
// before the sort. A LIMIT subquery of a join is never flattened, so the join cannot
// move inside. Equal scores are ordered by chunk id, smallest first.
std::string SparseSql(Rank rank) {
    return "SELECT c.document_id, c.chunk_index, c.text, ranked.score, d.metadata, c.created_at FROM (SELECT rowid "
           "AS chunk_id, " +
           RankSql(rank) +
           " AS score FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY score ASC, chunk_id ASC LIMIT ?2) AS ranked "
           "JOIN chunks c ON c.chunk_id = ranked.chunk_id LEFT JOIN documents d ON d.document_id = c.document_id "
           "ORDER BY ranked.score ASC, ranked.chunk_id ASC;";
}

/// A filter needs each match's row, so the filtered search joins before it ranks;
/// the k best allowed matches come back, in the same order as above.
std::string FilteredSparseSql(const FilterSql& filter, Rank rank) {
    return "SELECT c.document_id, c.chunk_index, c.text, " + RankSql(rank) +
           " AS score, d.metadata, c.created_at FROM chunks_fts JOIN chunks c ON c.chunk_id = chunks_fts.rowid LEFT "
           "JOIN documents d ON d.document_id = c.document_id WHERE chunks_fts MATCH ?1 AND " +
           filter.DocumentCondition() + " AND " + filter.ChunkCondition() +
           " ORDER BY score ASC, c.chunk_id ASC LIMIT ?2;";
}

/// A hit from a row whose columns `first` to `first` + 2 are document_id, chunk_index
/// and text, and whose last two are the document's metadata and the chunk's creation time.
ChunkSearchResult ReadHit(sqlite3_stmt* row, int first) {
    const int columns = sqlite3_column_count(row);
    ChunkSearchResult hit;
    hit.document_id = ColumnText(row, first);
    hit.chunk_index = FromSqliteInteger(sqlite3_column_int64(row, first + 1));
    hit.text = ColumnText(row, first + 2);
    hit.metadata = ColumnText(row, columns - 2);
    hit.created_at_unix_seconds = sqlite3_column_int64(row, columns - 1);
    return hit;
}

std::string JsonIntegers(const std::vector<std::uint64_t>& values) {
    std::string json = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            json += ',';
        }
        json += std::to_string(AsSqliteInteger(values[i]));
    }
    return json + "]";
}

/// The counts Fts5QueryStatistics reports on the first row of `sql` (with `match`
/// bound as ?1 when given); empty when there is no row.
std::vector<std::int64_t> StatisticsCounts(sqlite3* db, const char* sql, const std::string* match) {
    SqliteStatement statement(db, sql);
    if (match != nullptr) {
        statement.BindText(1, *match);
    }
    const int rc = statement.Step();
    if (rc == SQLITE_DONE) {
        return {};
    }
    std::vector<std::int64_t> counts;
    if (rc == SQLITE_ROW) {
        counts = Fts5QueryStatistics::Decode(sqlite3_column_blob(statement.get(), 0),
                                             sqlite3_column_bytes(statement.get(), 0));
    }
    if (counts.empty()) {
        throw std::runtime_error("ChunkRepository::QueryStatistics: FTS5 did not report the statistics: " +
                                 ErrorMessage(db));
    }
    return counts;
}

}  // namespace

void ChunkRepository::EnsureRankFunction(sqlite3* db) const {
    std::lock_guard<std::mutex> lock(ranked_connections_mutex_);
    if (ranked_connections_.count(db) == 0) {
        DistinctPhraseBm25::Register(db);
        Fts5QueryStatistics::Register(db);
        ranked_connections_.insert(db);
    }
}

std::vector<ChunkSearchResult> ChunkRepository::ResolveHits(sqlite3* db,
                                                            const std::vector<std::uint64_t>& chunk_ids) const {
    std::vector<ChunkSearchResult> results;
    if (chunk_ids.empty()) {
        return results;
    }
    std::unordered_map<std::uint64_t, ChunkSearchResult> rows;
    rows.reserve(chunk_ids.size());
    SqliteStatement statement(db, kResolveHitsSql, statements_);
    statement.BindText(1, JsonIntegers(chunk_ids));
    int rc;
    while ((rc = statement.Step()) == SQLITE_ROW) {
        rows.emplace(FromSqliteInteger(sqlite3_column_int64(statement.get(), 0)), ReadHit(statement.get(), 1));
    }
    if (rc != SQLITE_DONE) {
        throw std::runtime_error("ChunkRepository::ResolveHits: failed to read the chunk rows: " + ErrorMessage(db));
    }
    results.reserve(chunk_ids.size());
    for (const std::uint64_t chunk_id : chunk_ids) {
        const auto row = rows.find(chunk_id);
        if (row == rows.end()) {
            throw std::runtime_error(
                "ChunkRepository::Resolve: no chunk row for this chunk_id (index and store have desynced)");
        }
        results.push_back(row->second);
    }
    return results;
}

std::vector<std::uint64_t> ChunkRepository::AllowedChunkIds(sqlite3* db, const FilterSql& filter) const {
    // With the index of chunks by document, neither the documents' conditions nor the
    // chunks' creation times need the wide chunk rows: the documents that match are
    // selected first, and their chunks found (with their times) in the index.
    const bool indexed = HasDocumentIndex(db);
    const FilterSql on_documents = filter.WithDocumentIdColumn("d.document_id");
    const FilterSql& bound = indexed ? on_documents : filter;
    std::string sql;
    if (indexed) {
        sql = "SELECT c.chunk_id FROM chunks c INDEXED BY chunks_document_created WHERE ";
        if (on_documents.DocumentCondition() != "1") {
            sql += "c.document_id IN (SELECT d.document_id FROM documents d WHERE " + on_documents.DocumentCondition() +
                   ") AND ";
        }
        sql += filter.ChunkCondition() + " ORDER BY c.chunk_id;";
    } else {
        sql = "SELECT c.chunk_id FROM chunks c LEFT JOIN documents d ON d.document_id = c.document_id WHERE " +
              filter.DocumentCondition() + " AND " + filter.ChunkCondition() + " ORDER BY c.chunk_id;";
    }
    SqliteStatement statement(db, sql.c_str());
    bound.Bind(statement);
    std::vector<std::uint64_t> ids;
    int rc;
    while ((rc = statement.Step()) == SQLITE_ROW) {
        ids.push_back(FromSqliteInteger(sqlite3_column_int64(statement.get(), 0)));
    }
    if (rc != SQLITE_DONE) {
        throw std::runtime_error("ChunkRepository::AllowedChunkIds: failed to select the allowed chunks: " +
                                 ErrorMessage(db));
    }
    return ids;
}

std::vector<ChunkSearchResult> ChunkRepository::SearchSparse(sqlite3* db, const std::string& query, std::size_t k,
                                                             const FilterSql* filter,
                                                             const SparseStatistics* statistics) const {
    std::vector<ChunkSearchResult> results;
    // Without repeated words, `match` is the query BuildSafeFts5MatchQuery writes.
    const DistinctFts5Query distinct = BuildDistinctFts5MatchQuery(query);
    if (distinct.phrases == 0) {
        return results;
    }
    const bool repeats = distinct.phrases < distinct.phrase_of.size();
    const Rank rank = statistics != nullptr ? Rank::kOutsideStatistics
                      : repeats             ? Rank::kDistinctPhrases
                                            : Rank::kBm25;
    if (rank != Rank::kBm25) {
        EnsureRankFunction(db);
    }
    const bool filtered = filter != nullptr && !filter->AllowsEverything();
    const std::string sql = filtered ? FilteredSparseSql(*filter, rank) : SparseSql(rank);
    SqliteStatement statement(db, sql.c_str());
    statement.BindText(1, distinct.match);
    statement.BindInt64(2, AsSqliteInteger(k));
    if (rank != Rank::kBm25) {
        const std::string map = DistinctPhraseBm25::PhraseMap(distinct.phrase_of);
        statement.BindBlob(3, map.data(), map.size());
    }
    if (rank == Rank::kOutsideStatistics) {
        const std::string counts = DistinctPhraseBm25::StatisticsBlob(*statistics);
        statement.BindBlob(4, counts.data(), counts.size());
    }
    if (filtered) {
        filter->Bind(statement);
    }
    int rc;
    while ((rc = statement.Step()) == SQLITE_ROW) {
        ChunkSearchResult hit = ReadHit(statement.get(), 0);
        hit.bm25 = sqlite3_column_double(statement.get(), 3);
        hit.score = static_cast<float>(hit.bm25);
        results.push_back(std::move(hit));
    }
    if (rc != SQLITE_DONE) {
        throw std::runtime_error("ChunkRepository::SearchSparse: FTS5 query failed: " + ErrorMessage(db));
    }
    return results;
}

SparseStatistics ChunkRepository::QueryStatistics(sqlite3* db, const std::string& query) const {
    EnsureRankFunction(db);
    SparseStatistics statistics;
    for (const std::string_view word : DistinctFts5QueryWords(query)) {
        statistics.phrases.push_back({std::string(word), 0});
    }
    // A row that matches the query reports every count. When none does, no row holds
    // any of its phrases, and any row reports the table's counts (an empty table, none).
    const std::string match = BuildDistinctFts5MatchQuery(query).match;
    std::vector<std::int64_t> counts;
    if (!match.empty()) {
        counts = StatisticsCounts(db, kQueryStatisticsSql, &match);
    }
    std::size_t phrases = statistics.phrases.size();
    if (counts.empty()) {
        counts = StatisticsCounts(db, kTableStatisticsSql, nullptr);
        phrases = 0;
    }
    if (counts.empty()) {
        return statistics;
    }
    if (counts.size() != phrases + 2) {
        throw std::runtime_error("ChunkRepository::QueryStatistics: FTS5 reported " + std::to_string(counts.size()) +
                                 " counts for " + std::to_string(phrases) + " phrases");
    }
    statistics.row_count = counts[0];
    statistics.token_count = counts[1];
    for (std::size_t i = 0; i < phrases; ++i) {
        statistics.phrases[i].row_count = counts[i + 2];
    }
    return statistics;
}

}  // namespace retrieval_engine::detail
