#pragma once

#include <cstdint>

namespace retrieval_engine::detail {

/// Seconds in the day that `decay_lambda` is a rate per.
constexpr double kSecondsPerDay = 86400.0;

/// The lowest weight recency decay can give a hit.
constexpr double kRecencyFloor = 0.01;

/// exp(-decay_lambda * age in days), kept within [0.01, 1]. A negative age (a
/// creation time in the future) counts as 0; a result that is not finite gives
/// the floor.
double ComputeRecencyFactor(double age_seconds, double decay_lambda);

/// `now` minus `created_at` in seconds. Exact whenever the difference fits in 64
/// bits; otherwise computed in double, so its sign is always right and no
/// creation time can overflow it.
double AgeSeconds(std::int64_t now, std::int64_t created_at);

}  // namespace retrieval_engine::detail
