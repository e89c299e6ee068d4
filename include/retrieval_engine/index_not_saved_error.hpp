#pragma once

#include <stdexcept>

namespace retrieval_engine {

/// A write whose rows were committed, but whose dense index or index sidecar could
/// not be brought up to date afterwards (a failed sidecar save, most often: a full
/// disk, an unwritable directory). The batch is stored: retrying it would fail on
/// its document ids. The sidecar no longer matches the database, so the next open
/// rebuilds the index from the stored embeddings; a later successful write in this
/// process saves it again.
///
/// what() is the message of the failure itself, unchanged.
class IndexNotSavedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace retrieval_engine
