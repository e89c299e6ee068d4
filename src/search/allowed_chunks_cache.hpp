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

namespace retrieval_engine::detail {

/// The chunk ids that recent filters allowed, so that a filter used again is not
/// evaluated against the whole table again: the dense side of a filtered search
/// needs every allowed id before it searches, and finding them reads every chunk row.
///
/// Keeps the `capacity` most recently used filters. `Get` may run on many threads at
/// once; `Clear` must run when the tables change, with no `Get` running (the engine
/// lock: writers hold it exclusively).
class AllowedChunksCache {
public:
    using Ids = std::shared_ptr<const std::vector<std::uint64_t>>;

    explicit AllowedChunksCache(std::size_t capacity) : capacity_(capacity) {}

    /// The ids cached under `key`, or those `compute` returns (then cached).
    Ids Get(const std::string& key, const std::function<std::vector<std::uint64_t>()>& compute);

    void Clear();

private:
    std::mutex mutex_;
    std::size_t capacity_;
    /// Most recently used first.
    std::list<std::pair<std::string, Ids>> entries_;
};

}  // namespace retrieval_engine::detail
