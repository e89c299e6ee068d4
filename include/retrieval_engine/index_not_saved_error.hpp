#pragma once

#include <stdexcept>

namespace retrieval_engine {

/// A write whose rows were committed, but whose dense index or index sidecar could
/// not be brought up to date afterwards (a failed sidecar save, most often: a full
/// disk, an unwritable directory), or a checkpoint that could not save. The batch is
/// stored: retrying it would fail on its document ids. The sidecar lacks it, so the
/// next open takes what it lacks in again from the stored rows; a later successful
/// save in this process (a write, or RetrievalEngine::checkpoint) catches it up.
///
/// what() is the message of the failure itself, unchanged.
class IndexNotSavedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace retrieval_engine
