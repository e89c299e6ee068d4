/*
 * Declares the step that adds the engine class to the module.
 */
#pragma once

#include <nanobind/nanobind.h>

namespace quillfen_ext {

void BindNativeEngine(nanobind::module_& m);

}  // namespace quillfen_ext
