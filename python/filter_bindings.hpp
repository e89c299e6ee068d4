#pragma once

#include <nanobind/nanobind.h>

namespace quillfen_ext {

/// FilterValue, MetadataCondition (with its Op enum) and SearchFilter.
void BindSearchFilter(nanobind::module_& m);

}  // namespace quillfen_ext
