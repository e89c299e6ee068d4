#pragma once

#include <cstdint>
#include <vector>

namespace retrieval_engine::detail {

/// Membership of chunk ids in a sorted list, as a bitmap over the list's range:
/// chunk ids are row ids, dense enough that the bitmap stays small.
class AllowedKeys {
public:
    AllowedKeys() = default;

    /// `sorted` must be in ascending order.
    explicit AllowedKeys(const std::vector<std::uint64_t>& sorted)
        : low_(sorted.empty() ? 1 : sorted.front()),
          high_(sorted.empty() ? 0 : sorted.back()),
          bits_(sorted.empty() ? 0 : (high_ - low_) / 64 + 1, 0) {
        for (const std::uint64_t key : sorted) {
            bits_[(key - low_) / 64] |= std::uint64_t{1} << ((key - low_) % 64);
        }
    }

    bool operator()(std::uint64_t key) const noexcept {
        return key >= low_ && key <= high_ && ((bits_[(key - low_) / 64] >> ((key - low_) % 64)) & 1u) != 0;
    }

private:
    std::uint64_t low_ = 1;
    std::uint64_t high_ = 0;
    std::vector<std::uint64_t> bits_;
};

}  // namespace retrieval_engine::detail
