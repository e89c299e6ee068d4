#pragma once

#include <sqlite3.h>

namespace retrieval_engine::detail {

/// The FTS5 API of `db` (from "SELECT fts5(?1)"), through which tokenizers and ranking
/// functions are found and registered; valid while `db` is open. Throws
/// std::runtime_error when the connection has no FTS5 module.
fts5_api* Fts5ApiOf(sqlite3* db);

}  // namespace retrieval_engine::detail
