/*
 * Exposes the search engine to Python as one class whose methods either bind engine methods
 * directly or go through small lambdas. Searches that take a filter or statistics receive None as
 * a null pointer, and two helpers turn that into a choice of C++ overload. Calls that add or
 * replace bound documents first copy the records out of their Python objects and only then hand
 * them to the engine. Engine work runs with the GIL released, while arguments and results are
 * converted with it held.
 */
#include "native_engine_binding.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <utility>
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
using retrieval_engine::SearchFilter;
using retrieval_engine::SparseStatistics;

/// The filtered overload when a filter is given, else the plain one.
template <typename Plain, typename Filtered>
auto WithFilter(const SearchFilter* filter, Plain&& plain, Filtered&& filtered) {
    // The arguments are C++ objects by now and the callables use no Python API, so the GIL can go.
    // It is taken back after the result is built and before nanobind converts it to Python
    // objects.
    nb::gil_scoped_release release;
    // Both callables must return the same type. A filter left at its defaults still takes the
    // filtered overload; only None takes the plain one.
    return filter == nullptr ? plain() : filtered(*filter);
}

/// The overload taking statistics when they are given (with the filter, or one that
/// allows every chunk), else as WithFilter.
template <typename Plain, typename Filtered, typename Scored>
auto WithStatistics(const SearchFilter* filter, const SparseStatistics* statistics, Plain&& plain,
                    Filtered&& filtered, Scored&& scored) {
    // This branch comes before the GIL is released below, because WithFilter releases it itself
    // and a thread cannot give it up twice. Both return statements must deduce the same type, so
    // the overloads of a search have to agree on their result.
    if (statistics == nullptr) {
        return WithFilter(filter, std::forward<Plain>(plain), std::forward<Filtered>(filtered));
    }
    // The overloads called with statistics also take a filter, so a default one stands in for
    // None. It is a named local so that the reference passed on stays valid for the whole call.
    const SearchFilter everything;
    nb::gil_scoped_release release;
    // Both arms are const lvalues of one type, so this binds a reference and copies no filter.
    return scored(filter == nullptr ? everything : *filter, *statistics);
}

/// Copies the records out of their Python objects; None is not a document.
std::vector<DocumentInput> CopyDocuments(const std::vector<const BoundDocumentInput*>& documents,
                                         const char* operation) {
    // Needs the GIL, because the records sit inside Python objects that other Python threads can
    // change. The engine gets the copies, so a later change to a document in Python does not reach
    // a running insert.
    std::vector<DocumentInput> records;
    records.reserve(documents.size());
    for (const BoundDocumentInput* document : documents) {
        // nanobind passes a None in the list as a null pointer. One such entry fails the call
        // before the engine is reached, so [doc, None] stores nothing, not even doc.
        if (document == nullptr) {
            throw nb::type_error((std::string(operation) + "(): documents must hold DocumentInput objects, not None").c_str());
        }
        // Takes only the record; the retired chunk vectors serve Python references and stay with
        // the bound object.
        records.push_back(document->record);
    }
    return records;
}

}  // namespace

// Methods release the GIL in two ways. Where the converted arguments go straight to the engine,
// the call guard does it around the C++ call alone. Lambdas that copy documents or choose an
// overload release it inside, since a guard around them would have dropped it too early. Without
// the GIL, nothing in these bindings puts calls on one engine object in sequence.
void BindNativeEngine(nb::module_& m) {
    using release_gil = nb::call_guard<nb::gil_scoped_release>;
    nb::class_<RetrievalEngine>(m, "NativeEngine")
        .def(
            "__init__",
            [](RetrievalEngine* self, const std::string& db_path, std::size_t dim, bool read_only, bool stemming,
               std::size_t threads, bool checkpoints, double checkpoint_share, double checkpoint_seconds) {
                // Fields are set by name, so their order in EngineOptions does not matter. The
                // Python defaults of checkpoint_share and checkpoint_seconds are read from a
                // default EngineOptions and follow a change there; the other defaults are written
                // out and do not.
                EngineOptions options;
                options.read_only = read_only;
                options.stemming = stemming;
                options.threads = threads;
                options.checkpoints = checkpoints;
                options.checkpoint_share = checkpoint_share;
                options.checkpoint_seconds = checkpoint_seconds;
                // nanobind's in-place construction: `self` is the object's own storage.
                new (self) RetrievalEngine(db_path, dim, options);
            },
            "db_path"_a, "dim"_a, nb::kw_only(), "read_only"_a = false, "stemming"_a = false, "threads"_a = 1,
            "checkpoints"_a = false, "checkpoint_share"_a = EngineOptions{}.checkpoint_share,
            "checkpoint_seconds"_a = EngineOptions{}.checkpoint_seconds, release_gil())
        .def(
            "add_documents",
            [](RetrievalEngine& engine, const std::vector<const BoundDocumentInput*>& documents,
               std::size_t threads) {
                // The copy comes first because it reads Python objects under the GIL, which the
                // next line gives up.
                const std::vector<DocumentInput> records = CopyDocuments(documents, "add_documents");
                nb::gil_scoped_release release;
                engine.add_documents(records, threads);
            },
            "documents"_a, nb::kw_only(), "threads"_a = 1)
        .def("checkpoint", &RetrievalEngine::checkpoint, release_gil())
        .def("unsaved_changes", &RetrievalEngine::unsaved_changes, release_gil())
        .def("chunk_count", &RetrievalEngine::chunk_count, release_gil())
        .def("loaded_index_from_sidecar", &RetrievalEngine::loaded_index_from_sidecar, release_gil())
        .def("stemming", &RetrievalEngine::stemming, release_gil())
        .def(
            "search_dense",
            [](const RetrievalEngine& e, const std::vector<float>& query, std::size_t k, const SearchFilter* filter) {
                // Dense search has no use for BM25 statistics, so the two-way choice is enough.
                // The lambdas may capture by reference because they run before this call returns.
                return WithFilter(
                    filter, [&] { return e.search_dense(query, k); },
                    [&](const SearchFilter& f) { return e.search_dense(query, k, f); });
            },
            "query"_a, "k"_a, nb::kw_only(), "filter"_a.none() = nb::none())
        .def(
            "search_sparse",
            [](const RetrievalEngine& e, const std::string& query_text, std::size_t k, const SearchFilter* filter,
               const SparseStatistics* statistics) {
                // Exactly one lambda runs: the first with neither filter nor statistics, the
                // second with a filter alone, the third whenever statistics are given. With
                // filter=None and statistics set, f is a filter that allows every chunk.
                return WithStatistics(
                    filter, statistics, [&] { return e.search_sparse(query_text, k); },
                    [&](const SearchFilter& f) { return e.search_sparse(query_text, k, f); },
                    [&](const SearchFilter& f, const SparseStatistics& s) { return e.search_sparse(query_text, k, f, s); });
            },
            "query_text"_a, "k"_a, nb::kw_only(), "filter"_a.none() = nb::none(), "statistics"_a.none() = nb::none())
        .def(
            "search_hybrid",
            [](const RetrievalEngine& e, const std::string& query_text, const std::vector<float>& query_vec,
               std::size_t k, const SearchFilter* filter, const SparseStatistics* statistics) {
                return WithStatistics(
                    filter, statistics, [&] { return e.search_hybrid(query_text, query_vec, k); },
                    [&](const SearchFilter& f) { return e.search_hybrid(query_text, query_vec, k, f); },
                    [&](const SearchFilter& f, const SparseStatistics& s) {
                        return e.search_hybrid(query_text, query_vec, k, f, s);
                    });
            },
            "query_text"_a, "query_vec"_a, "k"_a, nb::kw_only(), "filter"_a.none() = nb::none(),
            "statistics"_a.none() = nb::none())
        .def(
            "search_explained",
            [](const RetrievalEngine& e, const std::string& query_text, const std::vector<float>& query_vec,
               std::size_t k, const SearchFilter* filter, const SparseStatistics* statistics) {
                return WithStatistics(
                    filter, statistics, [&] { return e.search_explained(query_text, query_vec, k); },
                    [&](const SearchFilter& f) { return e.search_explained(query_text, query_vec, k, f); },
                    [&](const SearchFilter& f, const SparseStatistics& s) {
                        return e.search_explained(query_text, query_vec, k, f, s);
                    });
            },
            "query_text"_a, "query_vec"_a, "k"_a, nb::kw_only(), "filter"_a.none() = nb::none(),
            "statistics"_a.none() = nb::none())
        .def(
            "search_memory",
            [](const RetrievalEngine& e, const std::string& query_text, const std::vector<float>& query_vec,
               std::size_t k, float decay_lambda, const SearchFilter* filter, const SparseStatistics* statistics) {
                // decay_lambda has no default here, so the caller must choose a decay; each
                // overload gets it right after k.
                return WithStatistics(
                    filter, statistics, [&] { return e.search_memory(query_text, query_vec, k, decay_lambda); },
                    [&](const SearchFilter& f) { return e.search_memory(query_text, query_vec, k, decay_lambda, f); },
                    [&](const SearchFilter& f, const SparseStatistics& s) {
                        return e.search_memory(query_text, query_vec, k, decay_lambda, f, s);
                    });
            },
            "query_text"_a, "query_vec"_a, "k"_a, "decay_lambda"_a, nb::kw_only(), "filter"_a.none() = nb::none(),
            "statistics"_a.none() = nb::none())
        .def(
            "search_memory_explained",
            [](const RetrievalEngine& e, const std::string& query_text, const std::vector<float>& query_vec,
               std::size_t k, float decay_lambda, const SearchFilter* filter, const SparseStatistics* statistics) {
                return WithStatistics(
                    filter, statistics, [&] { return e.search_memory_explained(query_text, query_vec, k, decay_lambda); },
                    [&](const SearchFilter& f) {
                        return e.search_memory_explained(query_text, query_vec, k, decay_lambda, f);
                    },
                    [&](const SearchFilter& f, const SparseStatistics& s) {
                        return e.search_memory_explained(query_text, query_vec, k, decay_lambda, f, s);
                    });
            },
            "query_text"_a, "query_vec"_a, "k"_a, "decay_lambda"_a, nb::kw_only(), "filter"_a.none() = nb::none(),
            "statistics"_a.none() = nb::none())
        .def("sparse_statistics", &RetrievalEngine::sparse_statistics, "query_text"_a, release_gil())
        .def("delete_documents", &RetrievalEngine::delete_documents, "document_ids"_a, release_gil())
        .def("delete_where", &RetrievalEngine::delete_where, "filter"_a, release_gil())
        .def(
            "upsert_documents",
            [](RetrievalEngine& engine, const std::vector<const BoundDocumentInput*>& documents) {
                // The name passed makes the TypeError for a None entry point to this method.
                // Unlike add_documents, this path offers no thread count.
                const std::vector<DocumentInput> records = CopyDocuments(documents, "upsert_documents");
                nb::gil_scoped_release release;
                engine.upsert_documents(records);
            },
            "documents"_a)
        .def("get_documents", &RetrievalEngine::get_documents, "document_ids"_a, release_gil())
        .def("get_documents_where", &RetrievalEngine::get_documents_where, "filter"_a, release_gil())
        .def("load_embedding_model", &RetrievalEngine::load_embedding_model, "model_path"_a, release_gil())
        .def("has_embedding_model", &RetrievalEngine::has_embedding_model, release_gil())
        .def("embedding_dim", &RetrievalEngine::embedding_dim, release_gil())
        .def("embed", &RetrievalEngine::embed, "text"_a, release_gil())
        .def("add_text", &RetrievalEngine::add_text, "documents"_a, release_gil())
        .def("search_text", &RetrievalEngine::search_text, "query_text"_a, "k"_a, "decay_lambda"_a = 0.0f,
             release_gil());
}

}  // namespace quillfen_ext
