// CosineKernel: every kernel this CPU runs against a long-double reference and the
// graph library's own scalar cosine, on random and adversarial vectors.

#include "index/cosine_kernel.hpp"

#include <gtest/gtest.h>

#include <usearch/index_plugins.hpp>

#include <cfloat>
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace retrieval_engine::detail {
namespace {

/// 1 - cos(a, b) in long double, clamped to [0, 2]; 1 when exactly one vector is
/// zero, 0 when both are.
double ReferenceDistance(const std::vector<float>& a, const std::vector<float>& b) {
    long double ab = 0, a2 = 0, b2 = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ab += static_cast<long double>(a[i]) * b[i];
        a2 += static_cast<long double>(a[i]) * a[i];
        b2 += static_cast<long double>(b[i]) * b[i];
    }
    if (a2 == 0 || b2 == 0) {
        return a2 == b2 ? 0.0 : 1.0;
    }
    const long double distance = 1 - ab / (std::sqrt(a2) * std::sqrt(b2));
    return static_cast<double>(std::fmin(2.0L, std::fmax(0.0L, distance)));
}

/// Float rounding of a length-n cosine: each sum carries a relative error of a few
/// n * epsilon at worst and about sqrt(n) * epsilon in practice.
double Tolerance(std::size_t n) { return 8.0 * std::sqrt(static_cast<double>(n) + 1.0) * FLT_EPSILON + 1e-7; }

struct Pair {
    std::string name;
    std::vector<float> a;
    std::vector<float> b;
    /// Whether the library's float kernel is exact to rounding here (no overflow or
    /// underflow of squares), so it serves as a second reference.
    bool library_comparable = true;
};

std::vector<float> Gaussian(std::mt19937& rng, std::size_t n, float scale = 1.0f) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) {
        x = scale * normal(rng);
    }
    return v;
}

std::vector<float> Scaled(std::vector<float> v, float factor) {
    for (float& x : v) {
        x *= factor;
    }
    return v;
}

/// Lengths around every SIMD width (4, 8, 16 floats, two registers at a time) and
/// the usual embedding sizes.
const std::vector<std::size_t> kLengths = {1,  2,  3,  4,  5,  7,  8,  9,  15,  16,  17,  23,  24,  31,
                                           32, 33, 47, 48, 63, 64, 65, 100, 383, 384, 385, 768, 1000, 1536};

std::vector<Pair> Pairs() {
    std::mt19937 rng(20261217u);
    std::vector<Pair> pairs;
    for (const std::size_t n : kLengths) {
        const std::string at = " n=" + std::to_string(n);
        const auto a = Gaussian(rng, n);
        const auto b = Gaussian(rng, n);
        pairs.push_back({"random" + at, a, b});
        pairs.push_back({"same" + at, a, a});
        pairs.push_back({"same direction, other length" + at, a, Scaled(a, 37.5f)});
        pairs.push_back({"opposite" + at, a, Scaled(a, -1.0f)});
        pairs.push_back({"a zero" + at, std::vector<float>(n, 0.0f), b});
        pairs.push_back({"b zero" + at, a, std::vector<float>(n, 0.0f)});
        pairs.push_back({"both zero" + at, std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)});
        // Only the last component set: a kernel that drops or misreads its tail is off by 1.
        std::vector<float> last(n, 0.0f);
        last.back() = 3.0f;
        pairs.push_back({"only the last component" + at, last, a});
        pairs.push_back({"last components equal" + at, last, last});
        // Squares overflow float; squares vanish into subnormals or zero.
        pairs.push_back({"huge" + at, Scaled(a, 1e30f), Scaled(b, 3e33f), false});
        pairs.push_back({"largest floats" + at, std::vector<float>(n, FLT_MAX), Scaled(a, 2e37f), false});
        pairs.push_back({"tiny" + at, Scaled(a, 1e-30f), Scaled(b, 1e-25f), false});
        pairs.push_back({"subnormal" + at, Scaled(a, 1e-41f), Scaled(a, 1e-42f), false});
        pairs.push_back({"huge against tiny" + at, Scaled(a, 1e30f), Scaled(b, 1e-30f), false});
        std::vector<float> mixed = a;
        mixed.front() = 1e36f;
        pairs.push_back({"one huge component" + at, mixed, b, false});
    }
    return pairs;
}

const std::vector<CosineKernelIsa> kIsas = {CosineKernelIsa::kScalar, CosineKernelIsa::kAvx2,
                                            CosineKernelIsa::kAvx512, CosineKernelIsa::kNeon};

class CosineKernelPaths : public ::testing::TestWithParam<CosineKernelIsa> {};

TEST_P(CosineKernelPaths, EqualsTheReferenceWithinFloatRounding) {
    const CosineKernelIsa isa = GetParam();
    if (!CosineKernel::Available(isa)) {
        GTEST_SKIP() << "the " << CosineKernel::IsaName(isa)
                     << " kernel is not built for this architecture or this CPU lacks the instructions";
    }
    const CosineKernel kernel = CosineKernel::ForIsa(isa);
    ASSERT_EQ(kernel.isa(), isa);
    const unum::usearch::metric_cos_gt<float> library;
    for (const Pair& pair : Pairs()) {
        SCOPED_TRACE(pair.name);
        const std::size_t n = pair.a.size();
        const float distance = kernel(pair.a.data(), pair.b.data(), n);
        const double reference = ReferenceDistance(pair.a, pair.b);
        ASSERT_FALSE(std::isnan(distance));
        EXPECT_GE(distance, 0.0f);
        EXPECT_LE(distance, 2.0f);
        EXPECT_NEAR(distance, reference, Tolerance(n));
        // Symmetric, and the same answer every time.
        EXPECT_NEAR(kernel(pair.b.data(), pair.a.data(), n), distance, Tolerance(n));
        EXPECT_EQ(kernel(pair.a.data(), pair.b.data(), n), distance);
        if (pair.library_comparable) {
            EXPECT_NEAR(distance, library(pair.a.data(), pair.b.data(), n), 2 * Tolerance(n));
        }
    }
}

TEST_P(CosineKernelPaths, ReadsNothingPastEitherVector) {
    const CosineKernelIsa isa = GetParam();
    if (!CosineKernel::Available(isa)) {
        GTEST_SKIP() << CosineKernel::IsaName(isa) << " is not available here";
    }
    const CosineKernel kernel = CosineKernel::ForIsa(isa);
    std::mt19937 rng(5u);
    for (const std::size_t n : kLengths) {
        // Vectors followed by poison (NaN): any read past the end turns the result into NaN
        // or changes it. Under AddressSanitizer the exact-length copies catch the same.
        auto a = Gaussian(rng, n);
        auto b = Gaussian(rng, n);
        const double reference = ReferenceDistance(a, b);
        a.resize(n + 32, std::nanf(""));
        b.resize(n + 32, std::nanf(""));
        EXPECT_NEAR(kernel(a.data(), b.data(), n), reference, Tolerance(n)) << "n=" << n;
        const std::vector<float> a_exact(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n));
        const std::vector<float> b_exact(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_NEAR(kernel(a_exact.data(), b_exact.data(), n), reference, Tolerance(n)) << "n=" << n;
        // Unaligned starts.
        a.insert(a.begin(), 1.0f);
        b.insert(b.begin(), 1.0f);
        EXPECT_NEAR(kernel(a.data() + 1, b.data() + 1, n), reference, Tolerance(n)) << "n=" << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Isas, CosineKernelPaths, ::testing::ValuesIn(kIsas),
                         [](const ::testing::TestParamInfo<CosineKernelIsa>& info) {
                             return std::string(CosineKernel::IsaName(info.param));
                         });

TEST(CosineKernelDispatch, BestIsTheWidestAvailableAndUnavailableOnesAreRefused) {
    const CosineKernel best = CosineKernel::Best();
    EXPECT_TRUE(CosineKernel::Available(best.isa()));
    EXPECT_TRUE(CosineKernel::Available(CosineKernelIsa::kScalar));
    if (CosineKernel::Available(CosineKernelIsa::kAvx512)) {
        EXPECT_EQ(best.isa(), CosineKernelIsa::kAvx512);
    } else if (CosineKernel::Available(CosineKernelIsa::kAvx2)) {
        EXPECT_EQ(best.isa(), CosineKernelIsa::kAvx2);
    } else if (CosineKernel::Available(CosineKernelIsa::kNeon)) {
        EXPECT_EQ(best.isa(), CosineKernelIsa::kNeon);
    } else {
        EXPECT_EQ(best.isa(), CosineKernelIsa::kScalar);
    }
    // x86 and ARM kernels never both exist in one build.
    EXPECT_FALSE(CosineKernel::Available(CosineKernelIsa::kNeon) &&
                 CosineKernel::Available(CosineKernelIsa::kAvx2));
    for (const CosineKernelIsa isa : kIsas) {
        if (!CosineKernel::Available(isa)) {
            try {
                CosineKernel::ForIsa(isa);
                ADD_FAILURE() << CosineKernel::IsaName(isa) << " was handed out although unavailable";
            } catch (const std::invalid_argument& error) {
                EXPECT_NE(std::string(error.what()).find(CosineKernel::IsaName(isa)), std::string::npos);
            }
        }
    }
}

}  // namespace
}  // namespace retrieval_engine::detail
