#pragma once

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))

#include <immintrin.h>

namespace retrieval_engine::detail {

/// The sum of the eight lanes of `v`, added pairwise. For kernels built for AVX2,
/// which inline it.
__attribute__((target("avx2"))) inline float HorizontalSum(__m256 v) {
    __m128 sum = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    sum = _mm_add_ss(sum, _mm_shuffle_ps(sum, sum, 1));
    return _mm_cvtss_f32(sum);
}

}  // namespace retrieval_engine::detail

#endif
