#include "index/visited_slots.hpp"

#include <algorithm>

namespace retrieval_engine::detail {

void VisitedSlots::Begin(std::size_t slots) {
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

}  // namespace retrieval_engine::detail
