#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "retrieval_engine/sparse_statistics.hpp"

namespace retrieval_engine::detail {

/// FTS5's bm25() of a query whose words repeat, computed on the query that names each
/// word once (see BuildDistinctFts5MatchQuery).
///
/// bm25() adds one share per phrase of the query, a repeated word once per use, and
/// FTS5 gathers the matches of every repeated phrase again for each row, so a query
/// that repeats a word n times costs about n squared. This ranking function runs on
/// the distinct query and is told, for every word of the whole query in order, the
/// index of its phrase: it adds the same shares in the same order, so its value
/// equals bit for bit what bm25() gives for the whole query (k1 1.2, b 0.75, no
/// column weights), while each row's matches are gathered once and the sum, which
/// only depends on the row's share per distinct phrase, is kept for rows alike.
///
/// In SQL: quillfen_bm25(<fts5 table>, <phrase map>), the map as `PhraseMap` writes it.
///
/// With a third argument, the statistics of a collection this table holds part of
/// (as `StatisticsBlob` writes them), it reads the row count, the token count and
/// each distinct phrase's count of rows from them instead of from the table: rows
/// then score as they would in that collection.
class DistinctPhraseBm25 {
public:
    static constexpr const char* kFunctionName = "quillfen_bm25";

    /// Registers the function with the FTS5 module of `db`, for as long as `db` is
    /// open. Throws std::runtime_error when FTS5 refuses it.
    static void Register(sqlite3* db);

    /// `phrase_of` as the function's second argument (a blob of 32-bit indices).
    static std::string PhraseMap(const std::vector<std::uint32_t>& phrase_of);

    /// `statistics` as the function's third argument (64-bit counts: the rows, the
    /// tokens, then each phrase's rows, in the distinct query's phrase order).
    static std::string StatisticsBlob(const SparseStatistics& statistics);
};

}  // namespace retrieval_engine::detail
