/*
 * Spreads the iterations of a loop over the calling thread and its helpers by letting each take
 * the next number from one shared counter, so a slow iteration holds up only its own thread. The
 * first exception is kept aside under a mutex, and a flag stops further takes. Leaving the inner
 * block joins the helpers, and only then is the exception rethrown.
 */
#include "util/parallel_loop.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace retrieval_engine::detail {
namespace {

/// Threads started for one loop, joined when it ends, however it ends.
class JoiningThreads {
public:
    // The capacity must cover every later start: with the room reserved, emplace_back has no
    // running threads to move.
    explicit JoiningThreads(std::size_t capacity) { threads_.reserve(capacity); }
    JoiningThreads(const JoiningThreads&) = delete;
    JoiningThreads& operator=(const JoiningThreads&) = delete;
    ~JoiningThreads() {
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

    /// Starts `work` on a new thread; false when the system refuses one.
    template <typename Work>
    bool TryStart(Work&& work) {
        try {
            threads_.emplace_back(std::forward<Work>(work));
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

private:
    std::vector<std::thread> threads_;
};

}  // namespace

void ParallelLoop::Run(std::size_t count, const Body& body) const {
    // With 8 threads and 3 items, 3 workers run and 2 threads are started; 0 items give 0 workers
    // and an empty loop.
    const std::size_t workers = std::min(threads_, count);
    if (workers <= 1) {
        for (std::size_t item = 0; item < count; ++item) {
            body(0, item);
        }
        return;
    }

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto work = [&](std::size_t worker) {
        while (!failed.load(std::memory_order_relaxed)) {
            // Relaxed order is enough: the atomic add alone gives each number to one thread, and
            // the joins make the results visible to the caller.
            const std::size_t item = next.fetch_add(1, std::memory_order_relaxed);
            if (item >= count) {
                return;
            }
            try {
                body(worker, item);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(failure_mutex);
                if (!failure) {
                    failure = std::current_exception();
                }
                failed.store(true, std::memory_order_relaxed);
            }
        }
    };
    {
        JoiningThreads started(workers - 1);
        for (std::size_t worker = 1; worker < workers; ++worker) {
            if (!started.TryStart([&work, worker] { work(worker); })) {
                break;
            }
        }
        work(0);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace retrieval_engine::detail
