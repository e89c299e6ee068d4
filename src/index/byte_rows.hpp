#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace retrieval_engine::detail {

/// An 8-bit copy of some vectors for a first pass over many of them: each row is its
/// vector scaled so that its largest component is ±127 and rounded to integers,
/// stored one after another, a quarter of the bytes of the full vectors, read in one
/// stream rather than scattered. The query is scaled the same way, so a distance is
/// one exact integer dot product over the two rows' integer norms, and the scales
/// cancel. `Distances` approximates each cosine distance to within about 0.01 for
/// vectors whose components are of one order of magnitude; callers compare their best
/// candidates again at full precision.
class ByteRows {
public:
    /// The 32-bit sums of the vector kernel stay exact up to this many dimensions;
    /// wider rows take the portable kernel.
    static constexpr std::size_t kVectorKernelMaxDimensions = 131072;

    ByteRows() = default;
    /// Copies `vectors` (each `dimensions` finite floats). `vector_kernel` false keeps
    /// to the portable kernel even where the CPU has AVX2.
    ByteRows(const std::vector<const float*>& vectors, std::size_t dimensions, bool vector_kernel = true);

    std::size_t size() const noexcept { return inverse_norms_.size(); }
    bool empty() const noexcept { return inverse_norms_.empty(); }
    std::size_t MemoryBytes() const noexcept {
        return values_.capacity() * sizeof(std::int8_t) + inverse_norms_.capacity() * sizeof(float);
    }
    /// Whether `Distances` runs the AVX2 kernel.
    bool vector_kernel() const noexcept { return avx2_; }

    /// `distances[i]` = about 1 - cos(query, row i), 1 for a zero row. False, with
    /// nothing computed, for a zero query: every distance would tie.
    bool Distances(const float* query, std::vector<float>& distances) const;

private:
    std::size_t dimensions_ = 0;
    /// Row length in bytes: `dimensions_` rounded up to 32, the tail zero.
    std::size_t stride_ = 0;
    std::vector<std::int8_t> values_;
    /// 1 / |integer row| of each row, 0 for a zero row.
    std::vector<float> inverse_norms_;
    bool avx2_ = false;
};

}  // namespace retrieval_engine::detail
