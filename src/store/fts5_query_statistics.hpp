#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <vector>

namespace retrieval_engine::detail {

/// An FTS5 auxiliary function that reports what bm25() reads of the table for the
/// query being run: the table's row count, its total token count, and for each phrase
/// of the query the number of rows holding it, counted as bm25() counts them.
///
/// In SQL: quillfen_statistics(<fts5 table>), a blob of 64-bit counts in that order
/// (the layout of DistinctPhraseBm25::StatisticsBlob). In a query without MATCH it
/// reports the row and token counts and no phrase.
class Fts5QueryStatistics {
public:
    static constexpr const char* kFunctionName = "quillfen_statistics";

    /// Registers the function with the FTS5 module of `db`, for as long as `db` is
    /// open. Throws std::runtime_error when FTS5 refuses it.
    static void Register(sqlite3* db);

    /// The counts of a value the function returned (`bytes` at `blob`), or an empty
    /// vector when it is not such a value.
    static std::vector<std::int64_t> Decode(const void* blob, int bytes);
};

}  // namespace retrieval_engine::detail
