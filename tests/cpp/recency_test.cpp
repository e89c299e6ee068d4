// Recency decay: the weight a hit's age gives its fused score, and the age itself,
// which must stay well defined for every pair of 64-bit timestamps.

#include "search/recency.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace retrieval_engine::detail {
namespace {

// Ages are in seconds but decay rates are per day, so the expected exponent is rate times age
// divided by 86400. One hour at rate 0.5 gives exp(-0.5 / 24), and half a day at rate 2 gives the
// same exp(-1) as one day at rate 1.
constexpr double kDay = 86400.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMaxDouble = std::numeric_limits<double>::max();

struct FactorCase {
    std::string name;
    double age_seconds;
    double decay_lambda;
    double expected;
};

// The factor is exp(-rate * days) held between 0.01 and 1. The floor takes over once the exponent
// passes ln(100), about 4.605: at rate 1, 4.6 days still gives about 0.01005, while 4.7 days would
// give about 0.0091 and is raised to 0.01. Future ages and negative rates are capped at 1, and a
// NaN rate must yield the floor, even at age 0.
TEST(ComputeRecencyFactor, KnownAgesAndRates) {
    const std::vector<FactorCase> cases = {
        {"age 0, no decay", 0.0, 0.0, 1.0},
        {"age 0, rate 1", 0.0, 1.0, 1.0},
        {"age 0, steep rate", 0.0, 1e6, 1.0},
        {"age 0, largest finite rate", 0.0, kMaxDouble, 1.0},
        {"age 0, negative rate", 0.0, -3.0, 1.0},
        {"one day, rate 1", kDay, 1.0, std::exp(-1.0)},
        {"half a day, rate 2", kDay / 2, 2.0, std::exp(-1.0)},
        {"one hour, rate 0.5", 3600.0, 0.5, std::exp(-0.5 / 24.0)},
        {"long age, no decay", 1e9, 0.0, 1.0},
        {"just above the floor", 4.6 * kDay, 1.0, std::exp(-4.6)},
        {"just below the floor", 4.7 * kDay, 1.0, 0.01},
        {"one second in the future", -1.0, 1.0, 1.0},
        {"far future", -1e300, 1.0, 1.0},
        {"far future, steep rate", -kMaxDouble, kMaxDouble, 1.0},
        {"ten thousand days", 1e4 * kDay, 1.0, 0.01},
        {"older than any timestamp", 1.8446744073709552e19, 1.0, 0.01},
        {"infinite age", kInf, 1.0, 0.01},
        {"NaN rate, one day", kDay, kNaN, 0.01},
        {"NaN rate, age 0", 0.0, kNaN, 0.01},
        {"negative rate never boosts", kDay, -1.0, 1.0},
    };
    for (const FactorCase& c : cases) {
        const double factor = ComputeRecencyFactor(c.age_seconds, c.decay_lambda);
        // Exactly 1.0 and 0.01 are the two bounds, so those rows must match to the bit. The other
        // rows come out of exp, where a difference of a few units in the last place is accepted.
        if (c.expected == 1.0 || c.expected == 0.01) {
            EXPECT_EQ(factor, c.expected) << c.name;
        } else {
            EXPECT_DOUBLE_EQ(factor, c.expected) << c.name;
        }
    }
}

TEST(ComputeRecencyFactor, StaysWithinFloorAndOneAndNeverRisesWithAge) {
    const std::vector<double> rates = {0.0, 1e-6, 0.1, 1.0, 7.5, 1e3, 1e30, -2.0, kNaN};
    // Keep these ages in ascending order: the loop compares each factor with the one before it, so
    // an unsorted entry would fail for a correct function. The infinite age also meets rate 0, a
    // product that is NaN in plain arithmetic, yet the factor must still land within the bounds.
    const std::vector<double> ages = {-1e18, -kDay, -1.0, 0.0,        1.0,  60.0, 3600.0, kDay,
                                      2 * kDay, 4.6 * kDay, 30 * kDay, 1e9, 1e12, 9.3e18, kInf};
    for (const double rate : rates) {
        double previous = 1.0;
        for (const double age : ages) {
            const double factor = ComputeRecencyFactor(age, rate);
            // Comparisons with NaN are false, so a NaN factor fails here as well as one that is
            // too small.
            EXPECT_GE(factor, 0.01) << "age " << age << " rate " << rate;
            EXPECT_LE(factor, 1.0) << "age " << age << " rate " << rate;
            EXPECT_LE(factor, previous) << "age " << age << " rate " << rate;
            previous = factor;
        }
    }
}

// A positive expected age means created_at lies before now, and a negative one means it lies ahead
// of now.
struct AgeCase {
    std::string name;
    std::int64_t now;
    std::int64_t created_at;
    double expected;
};

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kNow = 1'700'000'000;  // a realistic clock reading
// Both powers of two are exact as doubles, but INT64_MAX is not: cast to double it rounds up to
// 2^63. Rows that expect static_cast<double>(kMax) therefore expect this same value.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

TEST(AgeSeconds, ExactForEveryDifferenceThatFits) {
    const std::vector<AgeCase> cases = {
        {"same moment", kNow, kNow, 0.0},
        {"one second old", kNow, kNow - 1, 1.0},
        {"one day old", kNow, kNow - 86400, 86400.0},
        {"one hour ahead", kNow, kNow + 3600, -3600.0},
        {"created at the epoch", kNow, 0, 1'700'000'000.0},
        {"created before the epoch", kNow, -1'700'000'000, 3'400'000'000.0},
        {"largest exact double", std::int64_t{1} << 53, 0, 9007199254740992.0},
        {"both at the top", kMax, kMax, 0.0},
        {"both at the bottom", kMin, kMin, 0.0},
        {"now at the top, created at 0", kMax, 0, static_cast<double>(kMax)},
        {"now at the bottom, created at 0", kMin, 0, -kTwoTo63},
        {"difference is exactly INT64_MAX", -1, kMin, static_cast<double>(kMax)},
    };
    for (const AgeCase& c : cases) {
        EXPECT_EQ(AgeSeconds(c.now, c.created_at), c.expected) << c.name;
    }
}

// Several of these differences do not fit in a signed 64-bit integer, where plain subtraction
// would be undefined. INT64_MAX - INT64_MIN is 2^64 - 1, which rounds to 2^64 as a double.
TEST(AgeSeconds, DifferencesBeyond64BitsKeepTheirSignAndSize) {
    const std::vector<AgeCase> cases = {
        {"created at INT64_MIN", kNow, kMin, kTwoTo63 + 1'700'000'000.0},
        {"created at INT64_MAX", kNow, kMax, -(kTwoTo63 - 1'700'000'001.0)},
        {"created at INT64_MAX, now before the epoch", -kNow, kMax, -(kTwoTo63 + 1'699'999'999.0)},
        {"now 0, created at INT64_MIN", 0, kMin, kTwoTo63},
        {"now INT64_MAX, created at INT64_MIN", kMax, kMin, kTwoTo64},
        {"now INT64_MIN, created at INT64_MAX", kMin, kMax, -kTwoTo64},
        {"now INT64_MAX, created at -1", kMax, -1, kTwoTo63},
        {"now INT64_MIN, created at 1", kMin, 1, -kTwoTo63},
    };
    for (const AgeCase& c : cases) {
        const double age = AgeSeconds(c.now, c.created_at);
        EXPECT_TRUE(std::isfinite(age)) << c.name;
        // The sign is checked on its own because it decides between floor and full weight. A
        // subtraction that wrapped around would turn INT64_MAX - INT64_MIN into -1, making the
        // oldest chunk look newer than now.
        EXPECT_EQ(std::signbit(age), std::signbit(c.expected)) << c.name << ": " << age;
        EXPECT_DOUBLE_EQ(age, c.expected) << c.name;
    }
}

// Chains the two functions: a creation time at INT64_MIN is about 1e14 days old and sinks to the
// floor, while one at INT64_MAX is in the future and keeps full weight.
TEST(AgeSeconds, ExtremeCreationTimesGiveTheFloorAndFullWeight) {
    EXPECT_EQ(ComputeRecencyFactor(AgeSeconds(kNow, kMin), 1.0), 0.01);
    EXPECT_EQ(ComputeRecencyFactor(AgeSeconds(kNow, kMax), 1.0), 1.0);
    EXPECT_EQ(ComputeRecencyFactor(AgeSeconds(kMax, kMin), 1.0), 0.01);
    EXPECT_EQ(ComputeRecencyFactor(AgeSeconds(kMin, kMax), 1.0), 1.0);
}

}  // namespace
}  // namespace retrieval_engine::detail
