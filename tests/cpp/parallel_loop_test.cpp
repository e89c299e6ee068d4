// ParallelLoop: every item once, worker indices never shared at the same moment,
// no thread on the one-thread path, and failures reported after every thread ends.

#include "util/parallel_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace retrieval_engine::detail {
namespace {

// Drives ParallelLoop::Run with lambdas that record what happened to them, and checks the records
// once Run has returned. Where several threads may call the lambda, the records are atomics or sit
// behind a mutex. The first test varies thread and item counts, the second pins the order on one
// thread, and the third throws from inside an item. None of them joins a thread itself: they rely
// on Run being done with its workers when control comes back.
TEST(ParallelLoop, RunsEveryItemExactlyOnceWithWorkersNeverShared) {
    struct Case {
        std::size_t threads;
        std::size_t count;
    };
    for (const Case c : {Case{0, 5}, Case{1, 100}, Case{2, 1000}, Case{4, 1000}, Case{8, 3}, Case{3, 0}}) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) + ", count " + std::to_string(c.count));
        const ParallelLoop loop(c.threads);
        EXPECT_EQ(loop.threads(), c.threads == 0 ? 1u : c.threads);
        std::vector<std::atomic<int>> runs(c.count);
        // Sized by the loop's own thread count, not the requested one, so a request for 0 threads
        // still has a slot for worker 0.
        std::vector<std::atomic<int>> busy(loop.threads());
        std::atomic<int> shared{0};
        std::atomic<int> out_of_range{0};
        std::mutex ids_mutex;
        std::set<std::thread::id> thread_ids;
        loop.Run(c.count, [&](std::size_t worker, std::size_t item) {
            // Checked before either index is used, so a bad index is counted instead of reaching
            // past the vectors.
            if (worker >= loop.threads() || item >= c.count) {
                ++out_of_range;
                return;
            }
            // fetch_add returns the old value: anything but 0 means another call with this worker
            // index has not yet reached its decrement below.
            shared += busy[worker].fetch_add(1) != 0;
            ++runs[item];
            std::this_thread::yield();
            --busy[worker];
            const std::lock_guard<std::mutex> lock(ids_mutex);
            thread_ids.insert(std::this_thread::get_id());
        });
        EXPECT_EQ(out_of_range.load(), 0);
        EXPECT_EQ(shared.load(), 0);
        for (std::size_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(runs[i].load(), 1) << "item " << i;
        }
        // For 8 threads and 3 items at most 3 threads may show up, and for 0 items none.
        EXPECT_LE(thread_ids.size(), std::min(loop.threads(), c.count));
        if (loop.threads() == 1 && c.count > 0) {
            // Nothing started: everything ran on this thread.
            EXPECT_EQ(thread_ids, std::set<std::thread::id>{std::this_thread::get_id()});
        }
    }
}

TEST(ParallelLoop, OneThreadRunsTheItemsInOrder) {
    std::vector<std::size_t> order;
    ParallelLoop(1).Run(50, [&](std::size_t worker, std::size_t item) {
        EXPECT_EQ(worker, 0u);
        order.push_back(item);
    });
    ASSERT_EQ(order.size(), 50u);
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST(ParallelLoop, TheFirstFailureIsRethrownAfterEveryThreadFinished) {
    for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        std::atomic<int> running{0};
        std::atomic<int> finished{0};
        std::atomic<int> started{0};
        try {
            ParallelLoop(threads).Run(10000, [&](std::size_t, std::size_t item) {
                ++running;
                ++started;
                // The failing item leaves `running` before it throws but never reaches `finished`,
                // so it is the one started item that does not finish. On one thread, items 0 to 20
                // start, 20 of them finish, and 20 + 1 equals 21.
                if (item == 20) {
                    --running;
                    throw std::runtime_error("item 20 failed");
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                --running;
                ++finished;
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "item 20 failed");
        }
        // Nothing still runs once Run has thrown, and items after the failure were
        // mostly never started.
        EXPECT_EQ(running.load(), 0);
        EXPECT_EQ(finished.load() + 1, started.load());
        EXPECT_LT(started.load(), 1000);
    }
}

}  // namespace
}  // namespace retrieval_engine::detail
