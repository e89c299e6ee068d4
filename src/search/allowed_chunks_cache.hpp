#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "index/dense_subset.hpp"

namespace retrieval_engine::detail {

/// The chunks that recent filters allowed, as subsets of the dense index (their ids
/// and where their vectors are), so that a filter used again is neither evaluated
/// against the table nor looked up in the index again: the dense side of a filtered
/// search needs every allowed chunk before it searches.
///
/// Keeps the `capacity` most recently used filters. `Get` may run on many threads at
/// once; `Clear` must run when the tables change, with no `Get` running (the engine
/// lock: writers hold it exclusively).
class AllowedChunksCache {
public:
    using Ids = std::shared_ptr<const DenseSubset>;

    explicit AllowedChunksCache(std::size_t capacity) : capacity_(capacity) {}

    /// The subset cached under `key`, or the one `compute` returns (then cached).
    Ids Get(const std::string& key, const std::function<DenseSubset()>& compute);

    void Clear();

private:
    std::mutex mutex_;
    std::size_t capacity_;
    /// Most recently used first.
    std::list<std::pair<std::string, Ids>> entries_;
};

}  // namespace retrieval_engine::detail
