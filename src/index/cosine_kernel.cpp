/*
 * Computes cosine distance, 1 - cos, between two float vectors, with one kernel for each
 * instruction set and a choice among them at run time. The vector kernels gather the dot product
 * and both squared norms in float in a single pass, then pass the sums to FinishFromFloatSums,
 * which either turns them into a distance or repeats the work in double with CosineScalar.
 * Available tells which kernels this build and CPU can run; ForIsa and Best consult it before they
 * hand out a vector kernel, because running one on a CPU without its instructions would crash.
 */
#include "index/cosine_kernel.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The kernels below use target attributes, a GCC and Clang feature, so they build without raising
// the instruction set of the whole file. Where this macro is undefined, #if reads it as 0.
#define QUILLFEN_X86_KERNELS 1
#include <immintrin.h>

#include "index/avx2_horizontal_sum.hpp"
#endif
#if defined(__aarch64__)
#define QUILLFEN_NEON_KERNEL 1
#include <arm_neon.h>
#endif

namespace retrieval_engine::detail {
namespace {

static_assert(sizeof(std::size_t) == sizeof(const float*), "vector addresses travel as pointer-sized integers");

/// Squared norms inside [kSmallestExactSquaredNorm, FLT_MAX] were summed in float
/// without overflow and with subnormal products adding at most ~1e-45 each, far below
/// float rounding of the sum. Outside that range the double kernel takes over.
constexpr float kSmallestExactSquaredNorm = 1e-30f;
constexpr float kLargestFloat = std::numeric_limits<float>::max();

// Rounding can push a result just outside the range of a cosine distance: two equal vectors may
// give a cosine slightly above 1, and the small negative distance becomes 0.
float ClampDistance(double distance) noexcept {
    if (distance < 0.0) {
        return 0.0f;
    }
    if (distance > 2.0) {
        return 2.0f;
    }
    return static_cast<float>(distance);
}

/// Accumulates in double: the squares and products of any two finite floats, and
/// their sums over any realistic length, are finite and normal in double, so the
/// result is exact to float rounding for every input. Also the portable kernel.
float CosineScalar(std::size_t a_address, std::size_t b_address, std::size_t dimensions) {
    const auto* a = reinterpret_cast<const float*>(a_address);
    const auto* b = reinterpret_cast<const float*>(b_address);
    double ab = 0.0;
    double a2 = 0.0;
    double b2 = 0.0;
    for (std::size_t i = 0; i < dimensions; ++i) {
        const double x = a[i];
        const double y = b[i];
        ab += x * y;
        a2 += x * x;
        b2 += y * y;
    }
    // Avoids dividing by zero: two zero vectors are at distance 0, and a zero vector is at
    // distance 1 from any other.
    if (a2 == 0.0 || b2 == 0.0) {
        return a2 == b2 ? 0.0f : 1.0f;
    }
    return ClampDistance(1.0 - ab / (std::sqrt(a2) * std::sqrt(b2)));
}

/// The distance from float sums of a vector kernel, or the double kernel's answer
/// when the sums may have overflowed or lost the vector in subnormals (zero vectors
/// included).
float FinishFromFloatSums(float ab, float a2, float b2, std::size_t a_address, std::size_t b_address,
                          std::size_t dimensions) {
    // Components of 1e20 have squares of 1e40, beyond the largest float, so the sum is infinite
    // and fails this test. A NaN sum fails it too, since every comparison with NaN is false.
    const bool exact = a2 >= kSmallestExactSquaredNorm && a2 <= kLargestFloat && b2 >= kSmallestExactSquaredNorm &&
                       b2 <= kLargestFloat && std::fabs(ab) <= kLargestFloat;
    if (!exact) {
        return CosineScalar(a_address, b_address, dimensions);
    }
    // The roots are taken before multiplying because the product of the squared norms could leave
    // float's range: 1e30 times 1e30 overflows, while the product of their roots is just 1e30.
    return ClampDistance(1.0f - ab / (std::sqrt(a2) * std::sqrt(b2)));
}

#if QUILLFEN_X86_KERNELS

// Works in blocks of 16, then at most one block of 8, then a masked rest: 29 dimensions split into
// 16 + 8 + 5. Loads are unaligned, so the vectors may start at any float.
__attribute__((target("avx2,fma"))) float CosineAvx2(std::size_t a_address, std::size_t b_address,
                                                     std::size_t dimensions) {
    const auto* a = reinterpret_cast<const float*>(a_address);
    const auto* b = reinterpret_cast<const float*>(b_address);
    // Two sets of accumulators hide the latency of the fused multiply-adds.
    __m256 ab0 = _mm256_setzero_ps(), a20 = _mm256_setzero_ps(), b20 = _mm256_setzero_ps();
    __m256 ab1 = _mm256_setzero_ps(), a21 = _mm256_setzero_ps(), b21 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= dimensions; i += 16) {
        const __m256 x0 = _mm256_loadu_ps(a + i);
        const __m256 y0 = _mm256_loadu_ps(b + i);
        const __m256 x1 = _mm256_loadu_ps(a + i + 8);
        const __m256 y1 = _mm256_loadu_ps(b + i + 8);
        ab0 = _mm256_fmadd_ps(x0, y0, ab0);
        a20 = _mm256_fmadd_ps(x0, x0, a20);
        b20 = _mm256_fmadd_ps(y0, y0, b20);
        ab1 = _mm256_fmadd_ps(x1, y1, ab1);
        a21 = _mm256_fmadd_ps(x1, x1, a21);
        b21 = _mm256_fmadd_ps(y1, y1, b21);
    }
    if (i + 8 <= dimensions) {
        const __m256 x = _mm256_loadu_ps(a + i);
        const __m256 y = _mm256_loadu_ps(b + i);
        ab0 = _mm256_fmadd_ps(x, y, ab0);
        a20 = _mm256_fmadd_ps(x, x, a20);
        b20 = _mm256_fmadd_ps(y, y, b20);
        i += 8;
    }
    if (i < dimensions) {
        // The last 1 to 7 floats through a masked load, which reads nothing past the end.
        const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        // A lane is on when its index is below the number of floats left: with 3 left, lanes 0, 1
        // and 2 are on. The other lanes load as zero and add nothing to the sums.
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(dimensions - i)), lanes);
        const __m256 x = _mm256_maskload_ps(a + i, mask);
        const __m256 y = _mm256_maskload_ps(b + i, mask);
        ab1 = _mm256_fmadd_ps(x, y, ab1);
        a21 = _mm256_fmadd_ps(x, x, a21);
        b21 = _mm256_fmadd_ps(y, y, b21);
    }
    // The two accumulator sets are joined only here, each sum being reduced to one float. The
    // addresses go along in case the double kernel has to read the vectors again.
    return FinishFromFloatSums(HorizontalSum(_mm256_add_ps(ab0, ab1)), HorizontalSum(_mm256_add_ps(a20, a21)),
                               HorizontalSum(_mm256_add_ps(b20, b21)), a_address, b_address, dimensions);
}

// Overload for 16 lanes. The aligned store requires the 64-byte alignment of `lanes`.
__attribute__((target("avx512f"))) float HorizontalSum(__m512 v) {
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, v);
    float sum = 0.0f;
    for (const float lane : lanes) {
        sum += lane;
    }
    return sum;
}

// The same scheme as CosineAvx2 with registers twice as wide: 60 dimensions split into 32 + 16 +
// 12.
__attribute__((target("avx512f"))) float CosineAvx512(std::size_t a_address, std::size_t b_address,
                                                      std::size_t dimensions) {
    const auto* a = reinterpret_cast<const float*>(a_address);
    const auto* b = reinterpret_cast<const float*>(b_address);
    __m512 ab0 = _mm512_setzero_ps(), a20 = _mm512_setzero_ps(), b20 = _mm512_setzero_ps();
    __m512 ab1 = _mm512_setzero_ps(), a21 = _mm512_setzero_ps(), b21 = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= dimensions; i += 32) {
        const __m512 x0 = _mm512_loadu_ps(a + i);
        const __m512 y0 = _mm512_loadu_ps(b + i);
        const __m512 x1 = _mm512_loadu_ps(a + i + 16);
        const __m512 y1 = _mm512_loadu_ps(b + i + 16);
        ab0 = _mm512_fmadd_ps(x0, y0, ab0);
        a20 = _mm512_fmadd_ps(x0, x0, a20);
        b20 = _mm512_fmadd_ps(y0, y0, b20);
        ab1 = _mm512_fmadd_ps(x1, y1, ab1);
        a21 = _mm512_fmadd_ps(x1, x1, a21);
        b21 = _mm512_fmadd_ps(y1, y1, b21);
    }
    if (i + 16 <= dimensions) {
        const __m512 x = _mm512_loadu_ps(a + i);
        const __m512 y = _mm512_loadu_ps(b + i);
        ab0 = _mm512_fmadd_ps(x, y, ab0);
        a20 = _mm512_fmadd_ps(x, x, a20);
        b20 = _mm512_fmadd_ps(y, y, b20);
        i += 16;
    }
    if (i < dimensions) {
        // The last 1 to 15 floats; masked-off lanes are neither read nor faulted on.
        const auto mask = static_cast<__mmask16>((1u << (dimensions - i)) - 1u);
        const __m512 x = _mm512_maskz_loadu_ps(mask, a + i);
        const __m512 y = _mm512_maskz_loadu_ps(mask, b + i);
        ab1 = _mm512_fmadd_ps(x, y, ab1);
        a21 = _mm512_fmadd_ps(x, x, a21);
        b21 = _mm512_fmadd_ps(y, y, b21);
    }
    return FinishFromFloatSums(HorizontalSum(_mm512_add_ps(ab0, ab1)), HorizontalSum(_mm512_add_ps(a20, a21)),
                               HorizontalSum(_mm512_add_ps(b20, b21)), a_address, b_address, dimensions);
}

#endif  // QUILLFEN_X86_KERNELS

#if QUILLFEN_NEON_KERNEL

// Blocks of 8, then at most one of 4, then single floats: 15 dimensions split into 8 + 4 + 3.
float CosineNeon(std::size_t a_address, std::size_t b_address, std::size_t dimensions) {
    const auto* a = reinterpret_cast<const float*>(a_address);
    const auto* b = reinterpret_cast<const float*>(b_address);
    float32x4_t ab0 = vdupq_n_f32(0.0f), a20 = vdupq_n_f32(0.0f), b20 = vdupq_n_f32(0.0f);
    float32x4_t ab1 = vdupq_n_f32(0.0f), a21 = vdupq_n_f32(0.0f), b21 = vdupq_n_f32(0.0f);
    std::size_t i = 0;
    for (; i + 8 <= dimensions; i += 8) {
        const float32x4_t x0 = vld1q_f32(a + i);
        const float32x4_t y0 = vld1q_f32(b + i);
        const float32x4_t x1 = vld1q_f32(a + i + 4);
        const float32x4_t y1 = vld1q_f32(b + i + 4);
        ab0 = vfmaq_f32(ab0, x0, y0);
        a20 = vfmaq_f32(a20, x0, x0);
        b20 = vfmaq_f32(b20, y0, y0);
        ab1 = vfmaq_f32(ab1, x1, y1);
        a21 = vfmaq_f32(a21, x1, x1);
        b21 = vfmaq_f32(b21, y1, y1);
    }
    if (i + 4 <= dimensions) {
        const float32x4_t x = vld1q_f32(a + i);
        const float32x4_t y = vld1q_f32(b + i);
        ab0 = vfmaq_f32(ab0, x, y);
        a20 = vfmaq_f32(a20, x, x);
        b20 = vfmaq_f32(b20, y, y);
        i += 4;
    }
    float ab = vaddvq_f32(vaddq_f32(ab0, ab1));
    float a2 = vaddvq_f32(vaddq_f32(a20, a21));
    float b2 = vaddvq_f32(vaddq_f32(b20, b21));
    // The last 1 to 3 floats are added one by one to the reduced sums, so nothing is read past the
    // end. std::fma rounds once per step, as the vector steps do.
    for (; i < dimensions; ++i) {
        ab = std::fma(a[i], b[i], ab);
        a2 = std::fma(a[i], a[i], a2);
        b2 = std::fma(b[i], b[i], b2);
    }
    return FinishFromFloatSums(ab, a2, b2, a_address, b_address, dimensions);
}

#endif  // QUILLFEN_NEON_KERNEL

}  // namespace

// A kernel that was not compiled in falls to the default case and reports false, so callers may
// ask about any instruction set on any platform.
bool CosineKernel::Available(CosineKernelIsa isa) noexcept {
    switch (isa) {
        case CosineKernelIsa::kScalar:
            return true;
#if QUILLFEN_X86_KERNELS
        case CosineKernelIsa::kAvx2:
            // Fills in the CPU feature data first, so the answer also holds when this runs during
            // static initialisation.
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case CosineKernelIsa::kAvx512:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx512f");
#endif
#if QUILLFEN_NEON_KERNEL
        // NEON belongs to the AArch64 baseline, so there is nothing to ask the CPU.
        case CosineKernelIsa::kNeon:
            return true;
#endif
        default:
            return false;
    }
}

// Gives exactly the kernel asked for or throws std::invalid_argument; it never substitutes a
// slower one.
CosineKernel CosineKernel::ForIsa(CosineKernelIsa isa) {
    if (!Available(isa)) {
        throw std::invalid_argument(std::string("CosineKernel::ForIsa: the ") + IsaName(isa) +
                                    " kernel is not built into this library or not supported by this CPU");
    }
    switch (isa) {
#if QUILLFEN_X86_KERNELS
        case CosineKernelIsa::kAvx2:
            return CosineKernel(isa, &CosineAvx2);
        case CosineKernelIsa::kAvx512:
            return CosineKernel(isa, &CosineAvx512);
#endif
#if QUILLFEN_NEON_KERNEL
        case CosineKernelIsa::kNeon:
            return CosineKernel(isa, &CosineNeon);
#endif
        // Only kScalar gets here, since Available has already turned away values without a case
        // above.
        default:
            return CosineKernel(CosineKernelIsa::kScalar, &CosineScalar);
    }
}

// Tries the widest registers first. ForIsa throws only for an unavailable kernel, which the check
// before it rules out, so this can be noexcept.
CosineKernel CosineKernel::Best() noexcept {
    for (const CosineKernelIsa isa : {CosineKernelIsa::kAvx512, CosineKernelIsa::kAvx2, CosineKernelIsa::kNeon}) {
        if (Available(isa)) {
            return ForIsa(isa);
        }
    }
    // The scalar kernel needs no special instructions, so there is a result on every CPU.
    return CosineKernel(CosineKernelIsa::kScalar, &CosineScalar);
}

const char* CosineKernel::IsaName(CosineKernelIsa isa) noexcept {
    switch (isa) {
        case CosineKernelIsa::kScalar:
            return "scalar";
        case CosineKernelIsa::kAvx2:
            return "avx2";
        case CosineKernelIsa::kAvx512:
            return "avx512";
        case CosineKernelIsa::kNeon:
            return "neon";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "unknown";
}

}  // namespace retrieval_engine::detail
