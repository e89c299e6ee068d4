#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "index/page_arena.hpp"

namespace retrieval_engine::detail {

/// The 32-bit float vector of every graph slot, one row after another in slot order
/// (PageArena): what searches measure their final candidates with, what a scan of a
/// few keys reads and what the sidecar stores. Rows beyond those written are zero.
///
/// `Set` may run on several threads at once for distinct slots once `Reserve` has
/// made room; reads never overlap writes of the same slot.
class VectorRows {
public:
    explicit VectorRows(std::size_t dimensions) noexcept : dimensions_(dimensions) {}

    std::size_t dimensions() const noexcept { return dimensions_; }
    /// Rows there is room for.
    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t MemoryBytes() const noexcept { return arena_.size(); }

    /// Makes room for at least `rows` rows, keeping those written; grows by at least
    /// half again, so that growing slot by slot moves the rows rarely. Addresses of
    /// rows do not survive growth. Throws std::bad_alloc.
    void Reserve(std::size_t rows) {
        if (rows > capacity_) {
            const std::size_t grown = std::max(rows, capacity_ + capacity_ / 2);
            arena_.Reserve(std::max<std::size_t>(grown * dimensions_ * sizeof(float), 1));
            capacity_ = grown;
        }
    }
    /// Drops every row and the memory behind them.
    void Clear() noexcept {
        arena_.Release();
        capacity_ = 0;
    }

    const float* Row(std::size_t slot) const noexcept {
        return static_cast<const float*>(arena_.data()) + slot * dimensions_;
    }
    float* Row(std::size_t slot) noexcept { return static_cast<float*>(arena_.data()) + slot * dimensions_; }
    /// Copies `vector` (`dimensions()` floats) into row `slot` (below `capacity()`).
    void Set(std::size_t slot, const float* vector) noexcept {
        std::memcpy(Row(slot), vector, dimensions_ * sizeof(float));
    }

private:
    std::size_t dimensions_;
    std::size_t capacity_ = 0;
    PageArena arena_;
};

}  // namespace retrieval_engine::detail
