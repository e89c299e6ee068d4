#pragma once

// Small helpers shared by the store tests: raw SQLite access that bypasses the
// classes under test, and builders for ingest input.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "retrieval_engine/document_input.hpp"

namespace retrieval_engine::testing {

/// A plain sqlite3 connection opened without any of the engine's pragmas.
class RawConnection {
public:
    RawConnection(const std::string& path, int flags) {
        const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
        if (rc != SQLITE_OK) {
            const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw std::runtime_error("RawConnection: cannot open '" + path + "': " + reason);
        }
    }
    ~RawConnection() { sqlite3_close(db_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    sqlite3* get() const noexcept { return db_; }

private:
    sqlite3* db_ = nullptr;
};

/// How many file descriptors this process has open.
inline std::size_t OpenFileDescriptorCount() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

/// Runs `sql`, throwing with SQLite's message on failure.
inline void Exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const std::string reason = error != nullptr ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw std::runtime_error("Exec(" + sql + "): " + reason);
    }
}

/// Prepared statement owned for the span of one helper call.
class RawStatement {
public:
    RawStatement(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
            throw std::runtime_error("RawStatement(" + sql + "): " + sqlite3_errmsg(db));
        }
    }
    ~RawStatement() { sqlite3_finalize(statement_); }
    RawStatement(const RawStatement&) = delete;
    RawStatement& operator=(const RawStatement&) = delete;

    sqlite3_stmt* get() const noexcept { return statement_; }

    /// Steps once and requires a row.
    void StepRow() {
        const int rc = sqlite3_step(statement_);
        if (rc != SQLITE_ROW) {
            throw std::runtime_error(std::string("RawStatement: expected a row from ") + sqlite3_sql(statement_) +
                                     ", got " + sqlite3_errstr(rc));
        }
    }

private:
    sqlite3_stmt* statement_ = nullptr;
};

/// First column of the first row of `sql` as an integer.
inline std::int64_t QueryInt(sqlite3* db, const std::string& sql) {
    RawStatement statement(db, sql);
    statement.StepRow();
    return sqlite3_column_int64(statement.get(), 0);
}

/// First column of the first row of `sql` as text, all of its bytes.
inline std::string QueryText(sqlite3* db, const std::string& sql) {
    RawStatement statement(db, sql);
    statement.StepRow();
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    const int bytes = sqlite3_column_bytes(statement.get(), 0);
    return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(bytes));
}

/// Rows in `table`.
inline std::int64_t RowCount(sqlite3* db, const std::string& table) {
    return QueryInt(db, "SELECT COUNT(*) FROM " + table + ";");
}

/// `bytes` with every byte outside printable ASCII (and the backslash) shown as \xHH,
/// so a failing input can be read and pasted back into a test.
inline std::string Escape(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        }
    }
    return out;
}

inline DocumentChunkInput MakeChunk(std::string text, std::vector<float> embedding,
                                    std::int64_t created_at_unix_seconds = 0) {
    DocumentChunkInput chunk;
    chunk.text = std::move(text);
    chunk.embedding = std::move(embedding);
    chunk.created_at_unix_seconds = created_at_unix_seconds;
    return chunk;
}

inline DocumentInput MakeDocument(std::string document_id, std::vector<DocumentChunkInput> chunks,
                                  std::string metadata = "{}") {
    DocumentInput document;
    document.document_id = std::move(document_id);
    document.metadata = std::move(metadata);
    document.chunks = std::move(chunks);
    return document;
}

}  // namespace retrieval_engine::testing
