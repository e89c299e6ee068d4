/*
 * Exposes the plain records that go into and come out of the engine, together with the chunking
 * function. Inputs can be built and changed from Python, while hits, explanations and stored
 * documents are read-only. Hits and sparse statistics can also be pickled, as tuples of plain
 * values. The delicate part is a document's chunks: Python can hold references to single chunks
 * inside the C++ vector, so replacing the list goes through a setter that keeps the old storage
 * while such references exist.
 */
#include "record_bindings.hpp"

#include <nanobind/operators.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bound_document_input.hpp"
#include "retrieval_engine/chunking.hpp"
#include "retrieval_engine/records.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace quillfen_ext {
namespace {

using retrieval_engine::DocumentChunkInput;

/// True when some Python object still refers to an element of `chunks`.
bool HasPythonReferences(const std::vector<DocumentChunkInput>& chunks) {
    // nb::find looks up an existing Python object for this address and creates none. One live
    // element is enough, because a vector's buffer can only be freed as a whole; an empty vector
    // gives false.
    return std::any_of(chunks.begin(), chunks.end(),
                       [](const DocumentChunkInput& chunk) { return nb::find(chunk).is_valid(); });
}

void ReplaceChunks(BoundDocumentInput& doc, std::vector<DocumentChunkInput> chunks) {
    auto& retired = doc.retired_chunks;
    // Retired vectors are dropped only here, at the next assignment, or with the document itself.
    // Closing the gaps moves the survivors: with [A, B] and only B referenced, B moves to the
    // front and its chunks stay where Python points.
    retired.erase(std::remove_if(retired.begin(), retired.end(),
                                 [](const auto& old) { return !HasPythonReferences(old); }),
                  retired.end());
    // Must run before the assignment below, which frees the old buffer unless it has been moved
    // out. When the retired list grows, it moves its vectors and copies no chunk.
    if (HasPythonReferences(doc.record.chunks)) {
        retired.push_back(std::move(doc.record.chunks));
    }
    doc.record.chunks = std::move(chunks);
}

}  // namespace

void BindChunk(nb::module_& m) {
    using retrieval_engine::Chunk;
    nb::class_<Chunk>(m, "Chunk")
        .def_ro("text", &Chunk::text)
        .def_ro("start_token", &Chunk::start_token)
        .def_ro("end_token", &Chunk::end_token);
}

void BindChunkText(nb::module_& m) {
    // The guard covers only the C++ call: the text is a std::string before the GIL is released,
    // and the windows become Python objects after it is back.
    m.def("chunk_text", &retrieval_engine::chunk_text, "text"_a, "window_tokens"_a, "overlap_tokens"_a,
          nb::call_guard<nb::gil_scoped_release>(),
          "Split `text` into overlapping token windows. See chunking for the exact contract.");
}

void BindDocumentChunkInput(nb::module_& m) {
    // The embedding is converted on each access: reading gives a new list, so changing an item of
    // it does not reach the chunk, and assigning narrows Python floats to 32 bits.
    nb::class_<DocumentChunkInput>(m, "DocumentChunkInput")
        .def(nb::init<>())
        .def_rw("text", &DocumentChunkInput::text)
        .def_rw("embedding", &DocumentChunkInput::embedding)
        .def_rw("start_token", &DocumentChunkInput::start_token)
        .def_rw("end_token", &DocumentChunkInput::end_token)
        .def_rw("created_at_unix_seconds", &DocumentChunkInput::created_at_unix_seconds);
}

void BindDocumentInput(nb::module_& m) {
    // Properties are used because the fields sit in record, one level below the bound type.
    // Reading chunks builds a new list whose items refer into the vector and keep the document
    // alive, so changing an item's text changes the document, but appending changes only that
    // list.
    nb::class_<BoundDocumentInput>(m, "DocumentInput")
        .def(nb::init<>())
        .def_prop_rw(
            "document_id", [](const BoundDocumentInput& doc) { return doc.record.document_id; },
            [](BoundDocumentInput& doc, std::string value) { doc.record.document_id = std::move(value); })
        .def_prop_rw(
            "metadata", [](const BoundDocumentInput& doc) { return doc.record.metadata; },
            [](BoundDocumentInput& doc, std::string value) { doc.record.metadata = std::move(value); })
        .def_prop_rw(
            "chunks",
            [](BoundDocumentInput& doc) -> std::vector<DocumentChunkInput>& { return doc.record.chunks; },
            &ReplaceChunks, nb::rv_policy::reference_internal);
}

void BindTextDocumentInput(nb::module_& m) {
    using retrieval_engine::TextDocumentInput;
    // Plain members suffice: the fields are strings and a number, so no Python object refers into
    // storage that a setter could free.
    nb::class_<TextDocumentInput>(m, "TextDocumentInput")
        .def(nb::init<>())
        .def_rw("document_id", &TextDocumentInput::document_id)
        .def_rw("text", &TextDocumentInput::text)
        .def_rw("metadata", &TextDocumentInput::metadata)
        .def_rw("created_at_unix_seconds", &TextDocumentInput::created_at_unix_seconds);
}

void BindChunkSearchResult(nb::module_& m) {
    using retrieval_engine::ChunkSearchResult;
    using State = std::tuple<std::string, std::size_t, std::string, float, std::string, std::int64_t, double>;
    nb::class_<ChunkSearchResult>(m, "ChunkSearchResult")
        .def_ro("document_id", &ChunkSearchResult::document_id)
        .def_ro("chunk_index", &ChunkSearchResult::chunk_index)
        .def_ro("text", &ChunkSearchResult::text)
        .def_ro("score", &ChunkSearchResult::score)
        .def_ro("metadata", &ChunkSearchResult::metadata)
        .def_ro("created_at_unix_seconds", &ChunkSearchResult::created_at_unix_seconds)
        .def_ro("bm25", &ChunkSearchResult::bm25)
        // Pickling, so that hits can pass between processes (and be fused elsewhere).
        .def("__getstate__",
             [](const ChunkSearchResult& hit) {
                 // The order is that of State and must match the indexes in __setstate__. The
                 // score passes through a Python float, which is wider, and comes back exactly.
                 return State(hit.document_id, hit.chunk_index, hit.text, hit.score, hit.metadata,
                              hit.created_at_unix_seconds, hit.bm25);
             })
        .def("__setstate__", [](ChunkSearchResult& hit, const State& state) {
            // Unpickling makes the object without running a constructor, so its storage is raw and
            // has to be constructed in place; plain assignment would need a live object. The
            // braces fill the members in declaration order.
            new (&hit) ChunkSearchResult{std::get<0>(state), std::get<1>(state), std::get<2>(state),
                                         std::get<3>(state), std::get<4>(state), std::get<5>(state),
                                         std::get<6>(state)};
        });
}

void BindSparseStatistics(nb::module_& m) {
    using retrieval_engine::SparseStatistics;
    using Phrase = SparseStatistics::Phrase;
    using State = std::tuple<std::int64_t, std::int64_t, std::vector<std::pair<std::string, std::int64_t>>>;
    nb::class_<SparseStatistics> statistics(m, "SparseStatistics");
    nb::class_<Phrase>(statistics, "Phrase")
        .def(
            "__init__",
            [](Phrase* self, std::string text, std::int64_t row_count) {
                new (self) Phrase{std::move(text), row_count};
            },
            "text"_a = "", "row_count"_a = 0)
        .def_rw("text", &Phrase::text)
        .def_rw("row_count", &Phrase::row_count)
        .def(nb::self == nb::self)
        .def(nb::self != nb::self);
    // Equal by value and changeable: not hashable, like a Python class that defines __eq__.
    statistics.attr("Phrase").attr("__hash__") = nb::none();
    statistics.attr("__hash__") = nb::none();
    statistics
        .def(
            "__init__",
            [](SparseStatistics* self, std::int64_t row_count, std::int64_t token_count,
               std::vector<Phrase> phrases) {
                new (self) SparseStatistics{row_count, token_count, std::move(phrases)};
            },
            "row_count"_a = 0, "token_count"_a = 0, "phrases"_a = std::vector<Phrase>())
        .def_rw("row_count", &SparseStatistics::row_count)
        .def_rw("token_count", &SparseStatistics::token_count)
        .def_rw("phrases", &SparseStatistics::phrases)
        .def(nb::self == nb::self)
        .def(nb::self != nb::self)
        .def(nb::self + nb::self, "The statistics of two collections together: ValueError for different queries.")
        .def(nb::self += nb::self)
        .def("__getstate__",
             [](const SparseStatistics& value) {
                 // Phrases are flattened to pairs, since Phrase has no pickling methods of its
                 // own: 3 rows, 40 tokens and "cat" in 2 rows become (3, 40, [("cat", 2)]).
                 State state(value.row_count, value.token_count, {});
                 for (const Phrase& phrase : value.phrases) {
                     std::get<2>(state).emplace_back(phrase.text, phrase.row_count);
                 }
                 return state;
             })
        .def("__setstate__", [](SparseStatistics& value, const State& state) {
            // Constructed in raw storage, as for ChunkSearchResult; this has to come before the
            // loop, which appends to the phrases vector.
            new (&value) SparseStatistics{std::get<0>(state), std::get<1>(state), {}};
            for (const auto& [text, row_count] : std::get<2>(state)) {
                // Keeps the saved order, which counts: two statistics compare their phrases
                // position by position.
                value.phrases.push_back(Phrase{text, row_count});
            }
        });
}

void BindSearchExplanation(nb::module_& m) {
    using retrieval_engine::SearchExplanation;
    // Has no pickling methods, unlike ChunkSearchResult.
    nb::class_<SearchExplanation>(m, "SearchExplanation")
        .def_ro("document_id", &SearchExplanation::document_id)
        .def_ro("chunk_index", &SearchExplanation::chunk_index)
        .def_ro("text", &SearchExplanation::text)
        .def_ro("dense_present", &SearchExplanation::dense_present)
        .def_ro("dense_distance", &SearchExplanation::dense_distance)
        .def_ro("dense_rank", &SearchExplanation::dense_rank)
        .def_ro("sparse_present", &SearchExplanation::sparse_present)
        .def_ro("sparse_bm25_score", &SearchExplanation::sparse_bm25_score)
        .def_ro("sparse_rank", &SearchExplanation::sparse_rank)
        .def_ro("fused_score", &SearchExplanation::fused_score)
        .def_ro("final_rank", &SearchExplanation::final_rank)
        .def_ro("created_at_unix_seconds", &SearchExplanation::created_at_unix_seconds)
        .def_ro("age_seconds", &SearchExplanation::age_seconds)
        .def_ro("recency_factor", &SearchExplanation::recency_factor)
        .def_ro("decayed_score", &SearchExplanation::decayed_score)
        .def_ro("metadata", &SearchExplanation::metadata)
        .def_ro("chunk_created_at_unix_seconds", &SearchExplanation::chunk_created_at_unix_seconds);
}

void BindDocumentRecord(nb::module_& m) {
    using retrieval_engine::ChunkRecord;
    using retrieval_engine::DocumentRecord;
    // Has to be registered as well, because reading a DocumentRecord's chunks converts each
    // element to this type.
    nb::class_<ChunkRecord>(m, "ChunkRecord")
        .def_ro("chunk_index", &ChunkRecord::chunk_index)
        .def_ro("text", &ChunkRecord::text)
        .def_ro("start_token", &ChunkRecord::start_token)
        .def_ro("end_token", &ChunkRecord::end_token)
        .def_ro("created_at_unix_seconds", &ChunkRecord::created_at_unix_seconds);
    // Items read from chunks refer into this record and keep it alive.
    nb::class_<DocumentRecord>(m, "DocumentRecord")
        .def_ro("document_id", &DocumentRecord::document_id)
        .def_ro("metadata", &DocumentRecord::metadata)
        .def_ro("chunks", &DocumentRecord::chunks);
}

}  // namespace quillfen_ext
