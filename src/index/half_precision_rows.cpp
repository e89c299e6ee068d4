/*
 * Keeps rows of floats as 16-bit upper halves in one contiguous block and scores a query against
 * each of them by cosine distance. The constructor rounds the rows and stores their inverse norms,
 * so that a distance later costs one dot product and two multiplications. The dot product widens
 * the halves back to floats as it goes, with AVX2 and FMA where the processor has both and one
 * value at a time elsewhere.
 */
#include "index/half_precision_rows.hpp"

#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define QUILLFEN_X86_ROWS 1
#include <immintrin.h>

#include "index/avx2_horizontal_sum.hpp"
#endif

namespace retrieval_engine::detail {
namespace {

std::uint16_t ToHalf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // The carry out of the lower half does the rounding: 0x3F808000 is a tie and stays 0x3F80,
    // while the tie 0x3F818000 goes up to 0x3F82.
    bits += 0x7FFFu + ((bits >> 16) & 1u);  // round to nearest, ties to even (finite values only)
    return static_cast<std::uint16_t>(bits >> 16);
}

float FromHalf(std::uint16_t half) {
    const std::uint32_t bits = static_cast<std::uint32_t>(half) << 16;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

float DotScalar(const float* query, const std::uint16_t* row, std::size_t dimensions) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < dimensions; ++i) {
        sum += query[i] * FromHalf(row[i]);
    }
    return sum;
}

#if QUILLFEN_X86_ROWS
__attribute__((target("avx2,fma"))) float DotAvx2(const float* query, const std::uint16_t* row,
                                                  std::size_t dimensions) {
    __m256 sum0 = _mm256_setzero_ps();
    __m256 sum1 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= dimensions; i += 16) {
        const __m256i halves = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
        // Zero-extending and shifting left by 16 is FromHalf on eight values at once.
        const __m256 low = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(halves)), 16));
        const __m256 high =
            _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(halves, 1)), 16));
        sum0 = _mm256_fmadd_ps(_mm256_loadu_ps(query + i), low, sum0);
        sum1 = _mm256_fmadd_ps(_mm256_loadu_ps(query + i + 8), high, sum1);
    }
    float total = HorizontalSum(_mm256_add_ps(sum0, sum1));
    // The values past the last full 16: with 100 dimensions, the last 4.
    for (; i < dimensions; ++i) {
        total += query[i] * FromHalf(row[i]);
    }
    return total;
}
#endif

}  // namespace

HalfPrecisionRows::HalfPrecisionRows(const std::vector<const float*>& vectors, std::size_t dimensions)
    : dimensions_(dimensions), values_(vectors.size() * dimensions), inverse_norms_(vectors.size(), 0.0f) {
#if QUILLFEN_X86_ROWS
    // DotAvx2 is compiled for both extensions whatever the build targets, so it may run only where
    // both are found.
    avx2_ = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
    for (std::size_t row = 0; row < vectors.size(); ++row) {
        double squares = 0.0;
        std::uint16_t* out = values_.data() + row * dimensions;
        for (std::size_t i = 0; i < dimensions; ++i) {
            out[i] = ToHalf(vectors[row][i]);
            // The norm is that of the rounded values, since those are what the dot product reads.
            const double value = FromHalf(out[i]);
            squares += value * value;
        }
        inverse_norms_[row] = squares > 0.0 ? static_cast<float>(1.0 / std::sqrt(squares)) : 0.0f;
    }
}

bool HalfPrecisionRows::Distances(const float* query, std::vector<float>& distances) const {
    double squares = 0.0;
    for (std::size_t i = 0; i < dimensions_; ++i) {
        squares += static_cast<double>(query[i]) * query[i];
    }
    // The negated test also catches NaN; returning here leaves `distances` as it was.
    if (!(squares > 0.0) || !std::isfinite(squares)) {
        return false;
    }
    distances.assign(size(), 1.0f);
    const float inverse_query_norm = static_cast<float>(1.0 / std::sqrt(squares));
    for (std::size_t row = 0; row < size(); ++row) {
        const std::uint16_t* values = values_.data() + row * dimensions_;
#if QUILLFEN_X86_ROWS
        const float dot = avx2_ ? DotAvx2(query, values, dimensions_) : DotScalar(query, values, dimensions_);
#else
        const float dot = DotScalar(query, values, dimensions_);
#endif
        // Query (3, 4) and row (4, 3) give 1 - 24 / 5 / 5 = 0.04; a zero row's 0 gives 1.
        distances[row] = 1.0f - dot * inverse_norms_[row] * inverse_query_norm;
    }
    return true;
}

}  // namespace retrieval_engine::detail
