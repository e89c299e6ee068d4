#include "store/sqlite_statement.hpp"

#include <string>

#include "store/sqlite_support.hpp"
#include "store/statement_cache.hpp"

namespace retrieval_engine::detail {
namespace {

/// SQL longer than this (a filter of many conditions, say) is cut in messages, which
/// stay one short line.
constexpr std::size_t kMaxQuotedSqlBytes = 240;

std::string QuotedSql(const char* sql) {
    std::string text(sql);
    if (text.size() > kMaxQuotedSqlBytes) {
        text = text.substr(0, kMaxQuotedSqlBytes) + "... (" + std::to_string(text.size()) + " bytes)";
    }
    return text;
}

void Prepare(sqlite3* db, const char* sql, sqlite3_stmt** statement) {
    const int rc = sqlite3_prepare_v2(db, sql, -1, statement, nullptr);
    if (rc != SQLITE_OK) {
        ThrowIfSqliteError(rc, db, "failed to prepare statement: " + QuotedSql(sql));
    }
}

}  // namespace

SqliteStatement::SqliteStatement(sqlite3* db, const char* sql) : db_(db) {
    Prepare(db, sql, &statement_);
}

SqliteStatement::SqliteStatement(sqlite3* db, const char* sql, StatementCache& cache)
    : db_(db), statement_(cache.Take(db, sql)), sql_(sql) {
    if (statement_ == nullptr) {
        Prepare(db, sql, &statement_);
    }
    cache_ = &cache;
}

SqliteStatement::~SqliteStatement() {
    if (cache_ != nullptr) {
        cache_->Give(db_, sql_, statement_);
        return;
    }
    // Harmless on a null handle.
    sqlite3_finalize(statement_);
}

void SqliteStatement::Reset() noexcept {
    // The result repeats the last step's error, which its caller has already handled.
    sqlite3_reset(statement_);
}

void SqliteStatement::BindText(int index, const std::string& value) {
    CheckBind(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
              index);
}

void SqliteStatement::BindInt64(int index, std::int64_t value) {
    CheckBind(sqlite3_bind_int64(statement_, index, value), index);
}

void SqliteStatement::BindDouble(int index, double value) {
    CheckBind(sqlite3_bind_double(statement_, index, value), index);
}

void SqliteStatement::BindNull(int index) {
    CheckBind(sqlite3_bind_null(statement_, index), index);
}

void SqliteStatement::BindBlob(int index, const void* data, std::uint64_t bytes) {
    // A zero-length blob still needs a non-null pointer, or SQLite binds NULL.
    static const unsigned char kEmpty = 0;
    CheckBind(sqlite3_bind_blob64(statement_, index, bytes == 0 ? &kEmpty : data, bytes, SQLITE_TRANSIENT), index);
}

int SqliteStatement::Step() noexcept {
    return sqlite3_step(statement_);
}

void SqliteStatement::CheckBind(int result_code, int index) const {
    if (result_code != SQLITE_OK) {
        ThrowIfSqliteError(result_code, db_,
                           "SqliteStatement: failed to bind parameter " + std::to_string(index) + " of " +
                               QuotedSql(sqlite3_sql(statement_)));
    }
}

}  // namespace retrieval_engine::detail
