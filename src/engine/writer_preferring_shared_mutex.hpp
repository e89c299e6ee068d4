#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace retrieval_engine::detail {

/// A reader-writer lock that lets a waiting writer in before any new reader.
///
/// The platform's shared mutex may prefer readers, and then a steady stream of
/// overlapping searches keeps an ingestion waiting forever. Here a writer that
/// starts waiting stops new readers from entering; it runs once the readers already
/// inside have left, and the readers queued behind it run after it. Meets the
/// SharedMutex requirements used by std::unique_lock and std::shared_lock.
/// Not recursive: a thread holding it must not lock it again.
class WriterPreferringSharedMutex {
public:
    WriterPreferringSharedMutex() = default;
    WriterPreferringSharedMutex(const WriterPreferringSharedMutex&) = delete;
    WriterPreferringSharedMutex& operator=(const WriterPreferringSharedMutex&) = delete;

    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        ++waiting_writers_;
        writer_turn_.wait(guard, [this] { return !writer_active_ && active_readers_ == 0; });
        --waiting_writers_;
        writer_active_ = true;
    }

    bool try_lock() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (writer_active_ || active_readers_ != 0) {
            return false;
        }
        writer_active_ = true;
        return true;
    }

    void unlock() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            writer_active_ = false;
        }
        // The next writer, if any, goes first; readers re-check and wait for it.
        writer_turn_.notify_one();
        readers_turn_.notify_all();
    }

    void lock_shared() {
        std::unique_lock<std::mutex> guard(mutex_);
        readers_turn_.wait(guard, [this] { return !writer_active_ && waiting_writers_ == 0; });
        ++active_readers_;
    }

    bool try_lock_shared() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (writer_active_ || waiting_writers_ != 0) {
            return false;
        }
        ++active_readers_;
        return true;
    }

    void unlock_shared() {
        bool last_reader;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            last_reader = --active_readers_ == 0;
        }
        if (last_reader) {
            writer_turn_.notify_one();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable writer_turn_;
    std::condition_variable readers_turn_;
    std::size_t active_readers_ = 0;
    std::size_t waiting_writers_ = 0;
    bool writer_active_ = false;
};

}  // namespace retrieval_engine::detail
