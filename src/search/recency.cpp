/*
 * Turns creation times into ages, and ages into bounded exponential decay weights.
 */
#include "search/recency.hpp"

#include <algorithm>
#include <cmath>

namespace retrieval_engine::detail {

double ComputeRecencyFactor(double age_seconds, double decay_lambda) {
    const double age = std::max(0.0, age_seconds);
    const double factor = std::exp((age * -decay_lambda) / kSecondsPerDay);
    // A rate of 0.1 at 10 days gives exp(-1), about 0.37. NaN compares false with everything, so
    // only the finiteness test catches it.
    if (!std::isfinite(factor) || factor < kRecencyFloor) {
        return kRecencyFloor;
    }
    return std::min(factor, 1.0);
}

double AgeSeconds(std::int64_t now, std::int64_t created_at) {
    std::int64_t age = 0;
    if (!__builtin_sub_overflow(now, created_at, &age)) {
        return static_cast<double>(age);
    }
    return static_cast<double>(now) - static_cast<double>(created_at);
}

}  // namespace retrieval_engine::detail
