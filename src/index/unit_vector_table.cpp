/*
 * Keeps each vector as a unit-length row of half-precision values, so that a cosine distance
 * becomes one minus a dot product. Reserve must make room before Set normalizes a vector into its
 * slot, and a query passes through UnitQuery before Distance compares it with a row. The rows and
 * the prepared query share one padded width, which lets the distance loops run in whole blocks.
 * The vector kernels are compiled for their own instruction sets whatever the build flags, so
 * Supported has to be true before Set or Distance is called.
 */
#include "index/unit_vector_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUILLFEN_UNIT_TABLE_X86 1
#include <immintrin.h>

#include "index/avx2_horizontal_sum.hpp"
#endif

namespace retrieval_engine::detail {
namespace {

// One step of the distance loops takes two registers of eight floats, so a width that is a
// multiple of 16 needs no tail loop.
constexpr std::size_t kRowMultiple = 16;

#if QUILLFEN_UNIT_TABLE_X86

/// `row[i]` = vector[i] * scale, rounded to half precision; padding stays zero. The
/// product is taken in double: for a vector near the float range, `scale` itself is
/// below it.
__attribute__((target("avx2,f16c"))) void WriteHalfRow(const float* vector, double scale, std::size_t dimensions,
                                                       std::uint16_t* row) {
    const __m256d factor = _mm256_set1_pd(scale);
    std::size_t i = 0;
    for (; i + 8 <= dimensions; i += 8) {
        const __m128 low = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(vector + i)), factor));
        const __m128 high = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(vector + i + 4)), factor));
        const __m256 scaled = _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm256_cvtps_ph(scaled, _MM_FROUND_TO_NEAREST_INT));
    }
    // Takes the components after the last full eight: with 20 dimensions, the loop above ends at
    // 16 and this one writes 16 to 19. Values 20 to 31 of the row are not touched.
    for (; i < dimensions; ++i) {
        row[i] = _cvtss_sh(static_cast<float>(static_cast<double>(vector[i]) * scale), _MM_FROUND_TO_NEAREST_INT);
    }
}

/// Eight components of a row, from half precision.
__attribute__((target("avx2,f16c"))) inline __m256 LoadHalves(const std::uint16_t* row) {
    // The aligned load needs a 16-byte boundary. Rows start at multiples of 32 bytes from the
    // arena's start and callers step by eight halves, so this holds as long as the arena's start
    // is aligned.
    return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(row)));
}

/// 1 - (the sum of both partial dot products), held to [0, 2] against rounding.
__attribute__((target("avx2"))) inline float ClampedDistance(__m256 sum0, __m256 sum1) {
    const float distance = 1.0f - HorizontalSum(_mm256_add_ps(sum0, sum1));
    return std::min(2.0f, std::max(0.0f, distance));
}

__attribute__((target("avx2,fma,f16c"))) float UnitDistance(const float* query, const std::uint16_t* row,
                                                           std::size_t width) {
    __m256 sum0 = _mm256_setzero_ps();
    __m256 sum1 = _mm256_setzero_ps();
    for (std::size_t i = 0; i < width; i += kRowMultiple) {
        // Reads `width` floats, not just the dimensions, so the query must be padded. The two sums
        // do not depend on each other, so their additions can overlap.
        sum0 = _mm256_fmadd_ps(_mm256_loadu_ps(query + i), LoadHalves(row + i), sum0);
        sum1 = _mm256_fmadd_ps(_mm256_loadu_ps(query + i + 8), LoadHalves(row + i + 8), sum1);
    }
    return ClampedDistance(sum0, sum1);
}

/// About 1 - a.b for two rows.
__attribute__((target("avx2,fma,f16c"))) float RowDistance(const std::uint16_t* a, const std::uint16_t* b,
                                                          std::size_t width) {
    __m256 sum0 = _mm256_setzero_ps();
    __m256 sum1 = _mm256_setzero_ps();
    for (std::size_t i = 0; i < width; i += kRowMultiple) {
        sum0 = _mm256_fmadd_ps(LoadHalves(a + i), LoadHalves(b + i), sum0);
        sum1 = _mm256_fmadd_ps(LoadHalves(a + i + 8), LoadHalves(b + i + 8), sum1);
    }
    return ClampedDistance(sum0, sum1);
}

#endif

/// 1 / |vector| computed in double, which no finite float input overflows; 0 for a
/// zero vector.
double InverseNorm(const float* vector, std::size_t dimensions) {
    double squares = 0.0;
    for (std::size_t i = 0; i < dimensions; ++i) {
        // The square of even the smallest float above zero stays above zero in double, so only an
        // all-zero vector ends with a sum of 0.
        squares += static_cast<double>(vector[i]) * static_cast<double>(vector[i]);
    }
    return squares > 0.0 ? 1.0 / std::sqrt(squares) : 0.0;
}

}  // namespace

bool UnitVectorTable::Supported() noexcept {
#if QUILLFEN_UNIT_TABLE_X86
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
#else
    return false;
#endif
}

// Rounds the width up to whole blocks: 100 dimensions give 115 / 16 = 7 blocks, or 112 values.
UnitVectorTable::UnitVectorTable(std::size_t dimensions) noexcept
    : dimensions_(dimensions), width_((dimensions + kRowMultiple - 1) / kRowMultiple * kRowMultiple) {}

void UnitVectorTable::Reserve(std::size_t rows) {
    if (rows <= rows_) {
        return;
    }
    const std::size_t grown = std::max(rows, rows_ + rows_ / 2);
    // Asks for at least one byte, even when the row size is zero. `rows_` is updated afterwards,
    // so a throw leaves the old count standing.
    arena_.Reserve(std::max<std::size_t>(grown * width_ * sizeof(std::uint16_t), 1));
    rows_ = grown;
}

void UnitVectorTable::Set(std::size_t slot, const float* vector) noexcept {
#if QUILLFEN_UNIT_TABLE_X86
    auto* row = static_cast<std::uint16_t*>(arena_.data()) + slot * width_;
    WriteHalfRow(vector, InverseNorm(vector, dimensions_), dimensions_, row);
#else
    // Unreachable: the engine keeps a table only where `Supported()`.
    (void)slot;
    (void)vector;
#endif
}

void UnitVectorTable::Clear() noexcept {
    arena_.Release();
    rows_ = 0;
}

bool UnitVectorTable::UnitQuery(const float* query, std::vector<float>& unit) const {
    // Overwrites whatever a reused buffer held, so the padding past the dimensions is zero and
    // adds nothing to the dot product.
    unit.assign(width_, 0.0f);
    const double scale = InverseNorm(query, dimensions_);
    if (scale == 0.0) {
        return false;
    }
    for (std::size_t i = 0; i < dimensions_; ++i) {
        unit[i] = static_cast<float>(static_cast<double>(query[i]) * scale);
    }
    return true;
}

float UnitVectorTable::Distance(const float* unit_query, std::size_t slot) const noexcept {
#if QUILLFEN_UNIT_TABLE_X86
    return UnitDistance(unit_query, Row(slot), width_);
#else
    // Unreachable: the engine keeps a table only where `Supported()`.
    (void)unit_query;
    (void)slot;
    return 1.0f;
#endif
}

float UnitVectorTable::Distance(std::size_t a, std::size_t b) const noexcept {
#if QUILLFEN_UNIT_TABLE_X86
    return RowDistance(Row(a), Row(b), width_);
#else
    // Unreachable: the engine keeps a table only where `Supported()`.
    (void)a;
    (void)b;
    return 1.0f;
#endif
}

}  // namespace retrieval_engine::detail
