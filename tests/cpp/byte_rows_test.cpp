// The 8-bit copy a filtered scan ranks a subset by: its distances against the exact
// cosine, its edge cases, and the vector kernel agreeing with the portable one.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "index/byte_rows.hpp"
#include "index/cosine_kernel.hpp"
#include "random_vectors.hpp"

namespace retrieval_engine::detail {
namespace {

using testing::RandomVectors;

float Reference(const std::vector<float>& a, const std::vector<float>& b) {
    return CosineKernel::ForIsa(CosineKernelIsa::kScalar)(a.data(), b.data(), a.size());
}

std::vector<const float*> Addresses(const std::vector<std::vector<float>>& rows) {
    std::vector<const float*> out;
    for (const auto& row : rows) out.push_back(row.data());
    return out;
}

struct RowsCase {
    std::string name;
    std::size_t dim;
    float scale;  // every component of rows and query is multiplied by this
};

class ByteRowsDistances : public ::testing::TestWithParam<RowsCase> {};

TEST_P(ByteRowsDistances, ApproximateTheCosineDistanceOnBothKernels) {
    const RowsCase& c = GetParam();
    auto rows = RandomVectors(30, c.dim, 11);
    auto query = RandomVectors(1, c.dim, 12)[0];
    for (auto& row : rows)
        for (float& x : row) x *= c.scale;
    for (float& x : query) x *= c.scale;
    rows[3].assign(c.dim, 0.0f);          // a zero row
    rows[4] = query;                      // the query's own direction
    for (float& x : rows[5] = query) x = -x;  // and the opposite one

    const ByteRows vector_rows(Addresses(rows), c.dim);
    const ByteRows portable_rows(Addresses(rows), c.dim, /*vector_kernel=*/false);
    EXPECT_FALSE(portable_rows.vector_kernel());
    std::vector<float> fast, portable;
    ASSERT_TRUE(vector_rows.Distances(query.data(), fast));
    ASSERT_TRUE(portable_rows.Distances(query.data(), portable));
    ASSERT_EQ(fast.size(), rows.size());
    ASSERT_EQ(portable.size(), rows.size());
    // A tiny vector quantizes coarsely; the bound is looser for them.
    const float bound = c.dim < 32 ? 0.05f : 0.01f;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The integer dot product is exact on both kernels, so they agree bit for bit.
        EXPECT_EQ(fast[i], portable[i]) << "row " << i;
        const float expected = i == 3 ? 1.0f : Reference(rows[i], query);
        EXPECT_NEAR(fast[i], expected, bound) << "row " << i;
    }
    EXPECT_NEAR(fast[4], 0.0f, 1e-5f);
    EXPECT_NEAR(fast[5], 2.0f, 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(
    DimensionsAndMagnitudes, ByteRowsDistances,
    ::testing::Values(RowsCase{"one", 1, 1.0f}, RowsCase{"seven", 7, 1.0f}, RowsCase{"below_a_lane", 31, 1.0f},
                      RowsCase{"one_lane", 32, 1.0f}, RowsCase{"lane_and_one", 33, 1.0f},
                      RowsCase{"minilm", 384, 1.0f}, RowsCase{"odd_wide", 1000, 1.0f},
                      RowsCase{"huge", 384, 1e30f}, RowsCase{"tiny", 384, 1e-30f},
                      RowsCase{"subnormal", 33, 1e-40f}),
    [](const auto& info) { return info.param.name; });

TEST(ByteRows, AZeroQueryComputesNothing) {
    const auto rows = RandomVectors(4, 16, 5);
    const ByteRows copy(Addresses(rows), 16);
    std::vector<float> distances{0.5f};
    const std::vector<float> zero(16, 0.0f);
    EXPECT_FALSE(copy.Distances(zero.data(), distances));
    EXPECT_EQ(distances, std::vector<float>{0.5f});
}

TEST(ByteRows, TheWidestVectorKernelRowsDoNotOverflow) {
    // Every component at the largest magnitude: the dot product is the largest the
    // 32-bit sums of the vector kernel must hold.
    const std::size_t dim = ByteRows::kVectorKernelMaxDimensions;
    const std::vector<std::vector<float>> rows{std::vector<float>(dim, 1.0f), std::vector<float>(dim, -1.0f)};
    const std::vector<float> query(dim, 1.0f);
    const ByteRows copy(Addresses(rows), dim);
    std::vector<float> distances;
    ASSERT_TRUE(copy.Distances(query.data(), distances));
    EXPECT_NEAR(distances[0], 0.0f, 1e-6f);
    EXPECT_NEAR(distances[1], 2.0f, 1e-6f);

    // One wider: the portable kernel, with the same answers.
    const std::vector<std::vector<float>> wider{std::vector<float>(dim + 1, 1.0f)};
    const std::vector<float> wider_query(dim + 1, 1.0f);
    const ByteRows wide_copy(Addresses(wider), dim + 1);
    EXPECT_FALSE(wide_copy.vector_kernel());
    ASSERT_TRUE(wide_copy.Distances(wider_query.data(), distances));
    EXPECT_NEAR(distances[0], 0.0f, 1e-6f);
}

}  // namespace
}  // namespace retrieval_engine::detail
