#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace retrieval_engine::detail {

/// Unsigned 64-bit values travel through SQLite as the same bits read as signed.
inline std::int64_t AsSqliteInteger(std::uint64_t value) noexcept {
    std::int64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline std::uint64_t FromSqliteInteger(std::int64_t value) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

/// The connection's last error text, empty when SQLite has none.
inline std::string ErrorMessage(sqlite3* db) {
    const char* reason = sqlite3_errmsg(db);
    return reason == nullptr ? std::string() : std::string(reason);
}

}  // namespace retrieval_engine::detail
