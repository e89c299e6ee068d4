/*
 * Declares functions that each take the nanobind module by reference and return nothing, so that
 * calling code needs only these signatures and not the definitions.
 */
#pragma once

#include <nanobind/nanobind.h>

namespace quillfen_ext {

void BindChunk(nanobind::module_& m);
void BindChunkText(nanobind::module_& m);
void BindDocumentChunkInput(nanobind::module_& m);
void BindDocumentInput(nanobind::module_& m);
void BindTextDocumentInput(nanobind::module_& m);
void BindChunkSearchResult(nanobind::module_& m);
void BindSearchExplanation(nanobind::module_& m);
void BindDocumentRecord(nanobind::module_& m);
void BindSparseStatistics(nanobind::module_& m);

}  // namespace quillfen_ext
