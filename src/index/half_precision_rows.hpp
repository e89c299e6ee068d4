#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace retrieval_engine::detail {

/// A 16-bit copy (bfloat16: a float's upper half, rounded to nearest) of some
/// vectors, stored one after another, for a first pass over many of them that reads
/// half the bytes the full vectors take, in one stream rather than scattered.
/// `Distances` approximates each cosine distance to within about 0.01; callers
/// compare their best candidates again at full precision.
class HalfPrecisionRows {
public:
    HalfPrecisionRows() = default;
    /// Copies `vectors` (each `dimensions` finite floats).
    HalfPrecisionRows(const std::vector<const float*>& vectors, std::size_t dimensions);

    std::size_t size() const noexcept { return inverse_norms_.size(); }
    bool empty() const noexcept { return inverse_norms_.empty(); }

    /// `distances[i]` = about 1 - cos(query, row i), 1 for a zero row. False, with
    /// nothing computed, for a zero query: every distance would tie.
    bool Distances(const float* query, std::vector<float>& distances) const;

private:
    std::size_t dimensions_ = 0;
    std::vector<std::uint16_t> values_;
    /// 1 / |row| of each copied row, 0 for a zero row.
    std::vector<float> inverse_norms_;
    bool avx2_ = false;
};

}  // namespace retrieval_engine::detail
