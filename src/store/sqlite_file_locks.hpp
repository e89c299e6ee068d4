#pragma once

namespace retrieval_engine::detail {

/// Keeps the file locks of the SQLite compiled into this library apart from those of
/// any other SQLite in the same process (Python's sqlite3 module, say).
///
/// SQLite locks database and shared-memory files with POSIX record locks, which belong
/// to the whole process: two SQLite libraries in one process never block each other,
/// and closing any descriptor of a file drops every such lock the process holds on
/// it. One library's close could then let the other checkpoint, reset or delete a
/// write-ahead log still in use. SQLite keeps its own connections apart with a table
/// of the files it has open, which a second copy of the library does not share.
///
/// Install() routes the compiled-in SQLite's "open", "close" and "fcntl" calls (the
/// unix VFS's public xSetSystemCall hook) so that its locks become open file
/// description locks, all taken through one descriptor per file that is opened here
/// on the first lock and closed with the library's last descriptor of that file.
/// Those locks conflict with POSIX locks of the same process as they would with
/// another process's, and no other close drops them; the library's own connections
/// share them exactly as SQLite expects. A kernel without such locks (before Linux
/// 3.15) gets the calls unchanged.
///
/// Process-wide by nature, like the VFS it changes: SQLite's initialisation calls
/// Install() (SQLITE_EXTRA_INIT_MUTEXED), before any file is opened; later calls do
/// nothing. Thread-safe. Not used in a build with the system's SQLite, which the rest
/// of the process shares and which keeps its connections apart itself.
class SqliteFileLocks {
public:
    /// Routes the calls of SQLite's default unix VFS; returns an SQLite result code.
    static int Install() noexcept;

    /// Whether the locks go through open file descriptions (false before Install(),
    /// on kernels without them, and with the system's SQLite).
    static bool Active() noexcept;
};

}  // namespace retrieval_engine::detail
