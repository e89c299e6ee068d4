#pragma once

#include <nanobind/nanobind.h>

namespace quillfen_ext {

/// fuse_results and fuse_results_explained: the fusion of the engine's searches,
/// applied to lists gathered elsewhere (see retrieval_engine/result_fusion.hpp).
void BindResultFusion(nanobind::module_& m);

}  // namespace quillfen_ext
