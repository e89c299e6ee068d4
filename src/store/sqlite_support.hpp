#pragma once

#include <sqlite3.h>

#include <string>

namespace retrieval_engine::detail {

/// Returns when `result_code` is SQLITE_OK; otherwise throws std::runtime_error
/// "<context>: <sqlite3_errmsg(db)>", or "<context>: unknown SQLite error" when
/// `db` is null. Any other code, SQLITE_ROW and SQLITE_DONE included, is a failure.
void ThrowIfSqliteError(int result_code, sqlite3* db, const std::string& context);

/// The text of column `column` of the current row, all of its bytes (embedded NUL
/// bytes included); empty for SQL NULL.
std::string ColumnText(sqlite3_stmt* statement, int column);

}  // namespace retrieval_engine::detail
