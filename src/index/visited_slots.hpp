#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace retrieval_engine::detail {

/// Which graph slots one walk has reached: a tag per slot, which equals the current
/// walk's number once the slot is reached. Starting a walk clears nothing, except
/// when the 16-bit number comes round again, once in 65,535 walks.
class VisitedSlots {
public:
    /// Starts a walk over a graph of `slots` slots.
    void Begin(std::size_t slots) {
        if (tags_.size() < slots) {
            // Grown by half again, so that a growing graph reallocates rarely; new tags
            // hold 0, which no walk number equals.
            tags_.assign(std::max(slots, tags_.size() + tags_.size() / 2), 0);
            walk_ = 0;
        }
        ++walk_;
        if (walk_ == 0) {
            std::fill(tags_.begin(), tags_.end(), std::uint16_t{0});
            walk_ = 1;
        }
    }

    /// Marks `slot` (below the `slots` given to `Begin`) reached; whether it already was.
    bool TestAndSet(std::size_t slot) noexcept {
        if (tags_[slot] == walk_) {
            return true;
        }
        tags_[slot] = walk_;
        return false;
    }

private:
    std::vector<std::uint16_t> tags_;
    std::uint16_t walk_ = 0;
};

}  // namespace retrieval_engine::detail
