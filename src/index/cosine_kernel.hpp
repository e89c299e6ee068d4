#pragma once

#include <cstddef>

namespace retrieval_engine::detail {

/// The instruction sets a cosine kernel can be built for.
enum class CosineKernelIsa {
    kScalar,  ///< portable code, every CPU
    kAvx2,    ///< x86-64 with AVX2 and FMA
    kAvx512,  ///< x86-64 with AVX-512F
    kNeon,    ///< 64-bit ARM (NEON is part of the base instruction set)
};

/// The cosine distance 1 - cos(a, b) between two float vectors, computed by the
/// widest kernel this CPU runs, chosen at run time: the library is built for the
/// baseline instruction set, and only the kernels are compiled for wider ones.
///
/// Every kernel returns a value in [0, 2]: 1 when exactly one vector is zero and 0
/// when both are. The vector kernels accumulate in float; when a squared norm
/// leaves the range where float sums are exact to rounding (a component's square
/// overflows, or the norm is so small that squares fall into subnormals) they hand
/// the pair to the scalar kernel, which accumulates in double and so is exact to
/// rounding for every finite input.
class CosineKernel {
public:
    /// The function shape the graph library's custom metrics take: two vector
    /// addresses and the number of floats, all as std::size_t.
    using Function = float (*)(std::size_t a, std::size_t b, std::size_t dimensions);

    /// The widest kernel this CPU supports.
    static CosineKernel Best() noexcept;
    /// Whether the kernel for `isa` is built into this library and runs on this CPU.
    static bool Available(CosineKernelIsa isa) noexcept;
    /// The kernel for `isa`; throws std::invalid_argument naming it when it is not
    /// `Available`.
    static CosineKernel ForIsa(CosineKernelIsa isa);
    /// "scalar", "avx2", "avx512" or "neon".
    static const char* IsaName(CosineKernelIsa isa) noexcept;

    CosineKernelIsa isa() const noexcept { return isa_; }
    const char* name() const noexcept { return IsaName(isa_); }
    Function function() const noexcept { return function_; }

    float operator()(const float* a, const float* b, std::size_t dimensions) const noexcept {
        return function_(reinterpret_cast<std::size_t>(a), reinterpret_cast<std::size_t>(b), dimensions);
    }

private:
    CosineKernel(CosineKernelIsa isa, Function function) noexcept : isa_(isa), function_(function) {}

    CosineKernelIsa isa_;
    Function function_;
};

}  // namespace retrieval_engine::detail
