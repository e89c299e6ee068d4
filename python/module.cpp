// The _quillfen_ext extension module: the public records, chunk_text, NativeEngine and
// sqlite_version.

#include <sqlite3.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "filter_bindings.hpp"
#include "fusion_bindings.hpp"
#include "error_bindings.hpp"
#include "native_engine_binding.hpp"
#include "record_bindings.hpp"

// Fills the module object once, when Python first imports the extension. Each Bind call adds its
// types or functions to m and leaves nothing else for the next one to pick up. Running them all
// here means the record types are registered before a script can call a method that takes or
// returns them.
NB_MODULE(_quillfen_ext, m) {
    m.doc() = "Internal nanobind extension for quillfen -- import quillfen instead.";
    quillfen_ext::BindChunk(m);
    quillfen_ext::BindChunkText(m);
    quillfen_ext::BindDocumentChunkInput(m);
    quillfen_ext::BindDocumentInput(m);
    quillfen_ext::BindTextDocumentInput(m);
    quillfen_ext::BindChunkSearchResult(m);
    quillfen_ext::BindSearchExplanation(m);
    quillfen_ext::BindDocumentRecord(m);
    quillfen_ext::BindSparseStatistics(m);
    quillfen_ext::BindSearchFilter(m);
    quillfen_ext::BindIndexNotSavedError(m);
    quillfen_ext::BindNativeEngine(m);
    quillfen_ext::BindResultFusion(m);
    // Asks the library at run time instead of using the header's version macro, which could differ
    // from a system library.
    m.def(
        "sqlite_version", [] { return std::string(sqlite3_libversion()); },
        "The version of the SQLite library the engine runs on: the one compiled into this extension, "
        "or the system's in a build configured with QUILLFEN_SQLITE=system.");
}
