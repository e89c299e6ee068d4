#pragma once

#include <chrono>
#include <cstddef>

namespace retrieval_engine::detail {

/// When a store that saves its index sidecar at checkpoints is due to save: once the
/// changes the sidecar lacks (vectors added or removed since the last save) exceed a
/// share of the index, or the oldest of them reaches an age. Writes ask after they
/// commit; saving then costs about one whole-index write per `share` of the index
/// changed, the same per change at any size, and a process killed before it saves
/// leaves at most that share (or that age) for the next open to take in again.
///
/// Holds counts only; the owner serialises every call.
class CheckpointSchedule {
public:
    using Clock = std::chrono::steady_clock;

    /// `share` and `seconds` must be finite and at least 0 (the caller checks).
    CheckpointSchedule(double share, double seconds) noexcept : share_(share), seconds_(seconds) {}

    /// Records `changes` more changes the sidecar lacks.
    void Changed(std::size_t changes, Clock::time_point now = Clock::now()) noexcept {
        if (changes == 0) {
            return;
        }
        if (unsaved_ == 0) {
            first_unsaved_ = now;
        }
        unsaved_ += changes;
    }

    /// Whether a save is due for an index of `index_size` vectors.
    bool Due(std::size_t index_size, Clock::time_point now = Clock::now()) const noexcept {
        if (unsaved_ == 0) {
            return false;
        }
        return static_cast<double>(unsaved_) > share_ * static_cast<double>(index_size) ||
               std::chrono::duration<double>(now - first_unsaved_).count() >= seconds_;
    }

    /// The sidecar now holds every change.
    void Saved() noexcept { unsaved_ = 0; }

    std::size_t unsaved() const noexcept { return unsaved_; }

private:
    double share_;
    double seconds_;
    std::size_t unsaved_ = 0;
    Clock::time_point first_unsaved_{};
};

}  // namespace retrieval_engine::detail
