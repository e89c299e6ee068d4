#pragma once

#include <exception>
#include <utility>

#include "retrieval_engine/index_not_saved_error.hpp"

namespace retrieval_engine::detail {

/// Runs `step`, the work a write does after its transaction committed (updating the
/// dense index, saving the sidecar). Any failure there is rethrown as
/// IndexNotSavedError with the same message, so callers can tell a stored batch from
/// one that was rolled back.
template <typename Step>
void RunAfterCommit(Step&& step) {
    try {
        std::forward<Step>(step)();
    } catch (const IndexNotSavedError&) {
        throw;
    } catch (const std::exception& failure) {
        throw IndexNotSavedError(failure.what());
    }
}

}  // namespace retrieval_engine::detail
