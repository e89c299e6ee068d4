/*
 * Grows the row storage by half again or more and releases it; `capacity_` changes only after the
 * arena call, so a throw leaves it unchanged.
 */
#include "index/vector_rows.hpp"

#include <algorithm>

namespace retrieval_engine::detail {

void VectorRows::Reserve(std::size_t rows) {
    if (rows <= capacity_) {
        return;
    }
    const std::size_t grown = std::max(rows, capacity_ + capacity_ / 2);
    arena_.Reserve(std::max<std::size_t>(grown * dimensions_ * sizeof(float), 1));
    capacity_ = grown;
}

void VectorRows::Clear() noexcept {
    arena_.Release();
    capacity_ = 0;
}

}  // namespace retrieval_engine::detail
