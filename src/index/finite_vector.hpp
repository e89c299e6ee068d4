#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace retrieval_engine::detail {

/// Whether every component is a finite number (neither NaN nor an infinity).
///
/// Tested on the bits (an all-ones exponent), so the answer holds whatever float
/// optimisation flags the including file is compiled with.
inline bool AllFinite(const std::vector<float>& values) noexcept {
    constexpr std::uint32_t kExponentMask = 0x7f800000u;
    for (const float value : values) {
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        if ((bits & kExponentMask) == kExponentMask) {
            return false;
        }
    }
    return true;
}

}  // namespace retrieval_engine::detail
