#include "native_engine_binding.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <vector>

#include "bound_document_input.hpp"
#include "retrieval_engine/retrieval_engine.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace quillfen_ext {
namespace {

using retrieval_engine::DocumentInput;
using retrieval_engine::EngineOptions;
using retrieval_engine::RetrievalEngine;

/// Copies the records out of their Python objects; None is not a document.
std::vector<DocumentInput> CopyDocuments(const std::vector<const BoundDocumentInput*>& documents) {
    std::vector<DocumentInput> records;
    records.reserve(documents.size());
    for (const BoundDocumentInput* document : documents) {
        if (document == nullptr) {
            throw nb::type_error("add_documents(): documents must hold DocumentInput objects, not None");
        }
        records.push_back(document->record);
    }
    return records;
}

}  // namespace

void BindNativeEngine(nb::module_& m) {
    using release_gil = nb::call_guard<nb::gil_scoped_release>;
    nb::class_<RetrievalEngine>(m, "NativeEngine")
        .def(
            "__init__",
            [](RetrievalEngine* self, const std::string& db_path, std::size_t dim, bool read_only, bool stemming,
               std::size_t threads) {
                EngineOptions options;
                options.read_only = read_only;
                options.stemming = stemming;
                options.threads = threads;
                // nanobind's in-place construction: `self` is the object's own storage.
                new (self) RetrievalEngine(db_path, dim, options);
            },
            "db_path"_a, "dim"_a, nb::kw_only(), "read_only"_a = false, "stemming"_a = false, "threads"_a = 1,
            release_gil())
        .def(
            "add_documents",
            [](RetrievalEngine& engine, const std::vector<const BoundDocumentInput*>& documents,
               std::size_t threads) {
                const std::vector<DocumentInput> records = CopyDocuments(documents);
                nb::gil_scoped_release release;
                engine.add_documents(records, threads);
            },
            "documents"_a, nb::kw_only(), "threads"_a = 1)
        .def("chunk_count", &RetrievalEngine::chunk_count, release_gil())
        .def("loaded_index_from_sidecar", &RetrievalEngine::loaded_index_from_sidecar, release_gil())
        .def("stemming", &RetrievalEngine::stemming, release_gil())
        .def("search_dense", &RetrievalEngine::search_dense, "query"_a, "k"_a, release_gil())
        .def("search_sparse", &RetrievalEngine::search_sparse, "query_text"_a, "k"_a, release_gil())
        .def("search_hybrid", &RetrievalEngine::search_hybrid, "query_text"_a, "query_vec"_a, "k"_a, release_gil())
        .def("search_explained", &RetrievalEngine::search_explained, "query_text"_a, "query_vec"_a, "k"_a,
             release_gil())
        .def("search_memory", &RetrievalEngine::search_memory, "query_text"_a, "query_vec"_a, "k"_a,
             "decay_lambda"_a, release_gil())
        .def("search_memory_explained", &RetrievalEngine::search_memory_explained, "query_text"_a, "query_vec"_a,
             "k"_a, "decay_lambda"_a, release_gil())
        .def("load_embedding_model", &RetrievalEngine::load_embedding_model, "model_path"_a, release_gil())
        .def("has_embedding_model", &RetrievalEngine::has_embedding_model, release_gil())
        .def("embedding_dim", &RetrievalEngine::embedding_dim, release_gil())
        .def("embed", &RetrievalEngine::embed, "text"_a, release_gil())
        .def("add_text", &RetrievalEngine::add_text, "documents"_a, release_gil())
        .def("search_text", &RetrievalEngine::search_text, "query_text"_a, "k"_a, "decay_lambda"_a = 0.0f,
             release_gil());
}

}  // namespace quillfen_ext
