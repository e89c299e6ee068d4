/*
 * Computes the statistics blob inside SQLite and turns it back into numbers. Register attaches the
 * guarded callback to the connection's FTS5 module; when a query calls the function, FTS5 runs
 * that callback, which fills one vector of counts and returns its bytes. Decode reverses this on
 * the caller's side, so both must agree on the element size and order.
 */
#include "store/fts5_query_statistics.hpp"

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "store/fts5_api.hpp"

namespace retrieval_engine::detail {
namespace {

// FTS5 calls this once per row matching the phrase; returning SQLITE_OK lets the scan go on to the
// next row.
int CountRow(const Fts5ExtensionApi*, Fts5Context*, void* count) {
    ++*static_cast<sqlite3_int64*>(count);
    return SQLITE_OK;
}

void ReportCounts(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int argc,
                  sqlite3_value**) {
    if (argc != 0) {
        sqlite3_result_error(context, "quillfen_statistics: takes the table alone", -1);
        return;
    }
    const int phrases = api->xPhraseCount(fts);
    // Slot 0 holds rows, slot 1 tokens and slot i + 2 phrase i, so three phrases give 5 counts, or
    // 40 bytes.
    std::vector<sqlite3_int64> counts(static_cast<std::size_t>(phrases) + 2, 0);
    int rc = api->xRowCount(fts, &counts[0]);
    if (rc == SQLITE_OK) {
        // Column -1 asks for the total over all columns.
        rc = api->xColumnTotalSize(fts, -1, &counts[1]);
    }
    for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
        rc = api->xQueryPhrase(fts, i, &counts[static_cast<std::size_t>(i) + 2], CountRow);
    }
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes, since the vector dies on return.
    sqlite3_result_blob(context, counts.data(), static_cast<int>(counts.size() * sizeof(sqlite3_int64)),
                        SQLITE_TRANSIENT);
}

// Turns exceptions into SQL errors, because none may unwind through SQLite's C frames.
void ReportCountsGuarded(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int argc,
                         sqlite3_value** argv) {
    try {
        ReportCounts(api, fts, context, argc, argv);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(context);
    } catch (const std::exception& failure) {
        sqlite3_result_error(context, failure.what(), -1);
    }
}

}  // namespace

void Fts5QueryStatistics::Register(sqlite3* db) {
    fts5_api* api = Fts5ApiOf(db);
    if (api->xCreateFunction(api, kFunctionName, nullptr, ReportCountsGuarded, nullptr) != SQLITE_OK) {
        throw std::runtime_error("Fts5QueryStatistics::Register: FTS5 refused the function '" +
                                 std::string(kFunctionName) + "'");
    }
}

std::vector<std::int64_t> Fts5QueryStatistics::Decode(const void* blob, int bytes) {
    std::vector<std::int64_t> counts;
    // The size test comes first, so a negative length is rejected before the remainder is taken in
    // unsigned arithmetic. 16 bytes pass as two counts; 20 do not.
    if (blob == nullptr || bytes < static_cast<int>(2 * sizeof(std::int64_t)) || bytes % sizeof(std::int64_t) != 0) {
        return counts;
    }
    counts.resize(static_cast<std::size_t>(bytes) / sizeof(std::int64_t));
    // Copying avoids reading the blob through a pointer that may not be aligned for 64-bit
    // integers.
    std::memcpy(counts.data(), blob, static_cast<std::size_t>(bytes));
    return counts;
}

}  // namespace retrieval_engine::detail
