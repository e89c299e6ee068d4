#include "index/byte_rows.hpp"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#define QUILLFEN_X86_BYTE_ROWS 1
#include <immintrin.h>
#endif

namespace retrieval_engine::detail {
namespace {

constexpr std::size_t kLane = 32;

/// Writes `vector` scaled so that its largest magnitude is 127, rounded, into `out`
/// (`dimensions` bytes); returns the sum of the squares of the integers, 0 for a zero
/// vector.
std::int64_t Quantize(const float* vector, std::size_t dimensions, std::int8_t* out) {
    float largest = 0.0f;
    for (std::size_t i = 0; i < dimensions; ++i) {
        largest = std::max(largest, std::fabs(vector[i]));
    }
    if (!(largest > 0.0f)) {
        std::fill(out, out + dimensions, std::int8_t{0});
        return 0;
    }
    // Scaled in double: the quotient of two finite floats may not be a finite float.
    const double scale = 127.0 / static_cast<double>(largest);
    std::int64_t squares = 0;
    for (std::size_t i = 0; i < dimensions; ++i) {
        const long rounded = std::lround(static_cast<double>(vector[i]) * scale);
        const auto value = static_cast<std::int8_t>(std::clamp(rounded, -127L, 127L));
        out[i] = value;
        squares += static_cast<std::int64_t>(value) * value;
    }
    return squares;
}

std::int64_t DotScalar(const std::int8_t* a, const std::int8_t* b, std::size_t bytes) {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        sum += static_cast<std::int64_t>(a[i]) * b[i];
    }
    return sum;
}

#if QUILLFEN_X86_BYTE_ROWS
/// The products of 32 components of `a` and `b` (in [-127, 127]) summed into eight
/// 32-bit lanes: |a| times b with a's sign, pairs of products summed in 16-bit lanes
/// (at most 2 * 127 * 127, so never saturated), then pairs of those.
__attribute__((target("avx2"))) inline __m256i ProductsAvx2(const std::int8_t* a, const std::int8_t* b) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    const __m256i pairs = _mm256_maddubs_epi16(_mm256_abs_epi8(x), _mm256_sign_epi8(y, x));
    return _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
}

/// The exact dot product of two rows of `bytes` (a multiple of 32, at most
/// kVectorKernelMaxDimensions rounded up) with components in [-127, 127].
__attribute__((target("avx2"))) std::int64_t DotAvx2(const std::int8_t* a, const std::int8_t* b,
                                                     std::size_t bytes) {
    __m256i sum0 = _mm256_setzero_si256();
    __m256i sum1 = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 2 * kLane <= bytes; i += 2 * kLane) {
        sum0 = _mm256_add_epi32(sum0, ProductsAvx2(a + i, b + i));
        sum1 = _mm256_add_epi32(sum1, ProductsAvx2(a + i + kLane, b + i + kLane));
    }
    if (i < bytes) {
        sum0 = _mm256_add_epi32(sum0, ProductsAvx2(a + i, b + i));
    }
    const __m256i total = _mm256_add_epi32(sum0, sum1);
    __m128i half = _mm_add_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(1, 0, 3, 2)));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(half);
}
#endif

float InverseRoot(std::int64_t squares) {
    return squares > 0 ? static_cast<float>(1.0 / std::sqrt(static_cast<double>(squares))) : 0.0f;
}

}  // namespace

ByteRows::ByteRows(const std::vector<const float*>& vectors, std::size_t dimensions, bool vector_kernel)
    : dimensions_(dimensions),
      stride_((dimensions + kLane - 1) / kLane * kLane),
      values_(vectors.size() * stride_, std::int8_t{0}),
      inverse_norms_(vectors.size(), 0.0f) {
#if QUILLFEN_X86_BYTE_ROWS
    avx2_ = vector_kernel && dimensions <= kVectorKernelMaxDimensions && __builtin_cpu_supports("avx2");
#else
    (void)vector_kernel;
#endif
    for (std::size_t row = 0; row < vectors.size(); ++row) {
        inverse_norms_[row] = InverseRoot(Quantize(vectors[row], dimensions, values_.data() + row * stride_));
    }
}

bool ByteRows::Distances(const float* query, std::vector<float>& distances) const {
    std::vector<std::int8_t> scaled(stride_, std::int8_t{0});
    const float inverse_query_norm = InverseRoot(Quantize(query, dimensions_, scaled.data()));
    if (!(inverse_query_norm > 0.0f)) {
        return false;
    }
    std::int64_t (*dot_product)(const std::int8_t*, const std::int8_t*, std::size_t) = DotScalar;
#if QUILLFEN_X86_BYTE_ROWS
    if (avx2_) {
        dot_product = DotAvx2;
    }
#endif
    distances.assign(size(), 1.0f);
    for (std::size_t row = 0; row < size(); ++row) {
        const std::int64_t dot = dot_product(scaled.data(), values_.data() + row * stride_, stride_);
        const double cosine = static_cast<double>(dot) * inverse_norms_[row] * inverse_query_norm;
        distances[row] = static_cast<float>(1.0 - cosine);
    }
    return true;
}

}  // namespace retrieval_engine::detail
