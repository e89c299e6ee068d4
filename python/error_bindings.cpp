/*
 * Gives Python a RuntimeError subclass and has nanobind raise it whenever the matching C++
 * exception leaves a bound call; the docstring is then set on the new type.
 */
#include "error_bindings.hpp"

#include "retrieval_engine/index_not_saved_error.hpp"

namespace nb = nanobind;

namespace quillfen_ext {

void BindIndexNotSavedError(nb::module_& m) {
    nb::exception<retrieval_engine::IndexNotSavedError> error(m, "IndexNotSavedError", PyExc_RuntimeError);
    error.attr("__doc__") =
        "The batch was committed, but the dense index or its sidecar file could not be brought up to date "
        "afterwards (or a checkpoint could not save); the next open takes in what the sidecar lacks. Do not retry "
        "the batch.";
}

}  // namespace quillfen_ext
