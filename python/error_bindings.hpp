#pragma once

#include <nanobind/nanobind.h>

namespace quillfen_ext {

/// IndexNotSavedError, a subclass of RuntimeError raised for
/// retrieval_engine::IndexNotSavedError with its message unchanged.
void BindIndexNotSavedError(nanobind::module_& m);

}  // namespace quillfen_ext
