#pragma once

#include <cstdint>
#include <vector>

namespace retrieval_engine::detail {

/// The variable-length integers of the BM25 posting lists: seven bits a byte, low
/// bits first, the high bit set on every byte but the last.
inline void PutVarint(std::vector<std::uint8_t>& out, std::uint32_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

/// Reads one integer written by PutVarint and moves `in` past it.
inline std::uint32_t GetVarint(const std::uint8_t*& in) {
    std::uint32_t value = 0;
    int shift = 0;
    while (*in & 0x80) {
        value |= static_cast<std::uint32_t>(*in++ & 0x7f) << shift;
        shift += 7;
    }
    value |= static_cast<std::uint32_t>(*in++) << shift;
    return value;
}

/// Moves `in` past `count` integers.
inline void SkipVarints(const std::uint8_t*& in, std::uint32_t count) {
    while (count > 0) {
        if ((*in++ & 0x80) == 0) {
            --count;
        }
    }
}

}  // namespace retrieval_engine::detail
