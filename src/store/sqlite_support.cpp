#include "store/sqlite_support.hpp"

#include <sstream>
#include <stdexcept>

namespace retrieval_engine::detail {

void ThrowIfSqliteError(int result_code, sqlite3* db, const std::string& context) {
    if (result_code == SQLITE_OK) {
        return;
    }
    std::ostringstream message;
    message << context << ": ";
    if (db == nullptr) {
        message << "unknown SQLite error";
    } else if (const char* reason = sqlite3_errmsg(db)) {
        message << reason;
    }
    throw std::runtime_error(message.str());
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (text == nullptr) {
        return std::string();
    }
    // sqlite3_column_bytes after sqlite3_column_text gives the length of that UTF-8 text.
    const int length = sqlite3_column_bytes(statement, column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

}  // namespace retrieval_engine::detail
