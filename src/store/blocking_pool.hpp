#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace retrieval_engine::detail {

/// A fixed set of interchangeable items handed out one at a time.
///
/// `Acquire` blocks while no item is free and then takes the most recently
/// returned one (last in, first out). The mutex is held only while the free list
/// is read or changed.
template <typename T>
class BlockingPool {
public:
    /// Holds one item and gives it back to its pool when it ends, also on exceptions.
    class Lease {
    public:
        Lease(BlockingPool& pool, T item) noexcept : pool_(&pool), item_(std::move(item)) {}
        ~Lease() {
            if (pool_ != nullptr) {
                pool_->Release(std::move(item_));
            }
        }
        Lease(Lease&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), item_(std::move(other.item_)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;

        const T& get() const noexcept { return item_; }

    private:
        BlockingPool* pool_;
        T item_;
    };

    /// Takes over `items`; all of them start free, in the given order.
    explicit BlockingPool(std::vector<T> items) : free_(std::move(items)) {
        // Every item given back fits without growing, so Release never allocates.
        free_.reserve(free_.size());
    }

    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    /// Takes the most recently returned free item, waiting while there is none.
    T Acquire() {
        std::unique_lock<std::mutex> lock(mutex_);
        available_.wait(lock, [this] { return !free_.empty(); });
        T item = std::move(free_.back());
        free_.pop_back();
        return item;
    }

    /// `Acquire` wrapped in a lease that returns the item when it ends.
    Lease AcquireLease() { return Lease(*this, Acquire()); }

    /// Makes `item` free again and wakes one waiting taker.
    void Release(T item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(std::move(item));
        }
        available_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<T> free_;
};

}  // namespace retrieval_engine::detail
