#pragma once

#include <cstddef>
#include <functional>

namespace retrieval_engine::detail {

/// Runs the iterations of a loop on a fixed number of threads for the span of one
/// call: the calling thread and `threads - 1` others, started by `Run` and joined
/// before it returns (or throws), so no thread outlives the call. With one thread
/// nothing is started and the iterations run in order on the calling thread.
class ParallelLoop {
public:
    /// `body(worker, item)`: `worker` in [0, threads) is the running thread's index,
    /// stable for the whole call and never shared by two threads at once; `item` is
    /// the iteration, each in [0, count) exactly once, taken in rising order.
    using Body = std::function<void(std::size_t worker, std::size_t item)>;

    /// `threads` of 0 counts as 1.
    explicit ParallelLoop(std::size_t threads) noexcept : threads_(threads == 0 ? 1 : threads) {}

    std::size_t threads() const noexcept { return threads_; }

    /// Runs `body` for every item. The first exception any iteration throws stops the
    /// handing out of further items and is rethrown once every thread has finished;
    /// iterations already running complete. When a thread cannot be started, the
    /// loop goes on with those that could (the calling thread at least).
    void Run(std::size_t count, const Body& body) const;

private:
    std::size_t threads_;
};

}  // namespace retrieval_engine::detail
