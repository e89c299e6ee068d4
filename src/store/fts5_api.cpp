/*
 * Gets the FTS5 API by running a SELECT whose bound pointer tells FTS5 where to write it.
 */
#include "store/fts5_api.hpp"

#include <stdexcept>
#include <string>

#include "store/sqlite_statement.hpp"

namespace retrieval_engine::detail {

fts5_api* Fts5ApiOf(sqlite3* db) {
    fts5_api* api = nullptr;
    SqliteStatement statement(db, "SELECT fts5(?1);");
    // The result arrives in `api` during the step, so `api` must outlive it.
    const int bound = sqlite3_bind_pointer(statement.get(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    if (bound != SQLITE_OK || statement.Step() != SQLITE_ROW || api == nullptr) {
        throw std::runtime_error("Fts5ApiOf: the connection offers no FTS5 API: " + std::string(sqlite3_errmsg(db)));
    }
    return api;
}

}  // namespace retrieval_engine::detail
