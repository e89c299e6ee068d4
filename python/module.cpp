// The _quillfen_ext extension module: the public records, chunk_text and NativeEngine.

#include <nanobind/nanobind.h>

#include "filter_bindings.hpp"
#include "error_bindings.hpp"
#include "native_engine_binding.hpp"
#include "record_bindings.hpp"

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
    quillfen_ext::BindSearchFilter(m);
    quillfen_ext::BindIndexNotSavedError(m);
    quillfen_ext::BindNativeEngine(m);
}
