#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace retrieval_engine::testing {

/// `count` vectors of `dimensions` standard normal floats, from a Mersenne Twister
/// seeded with `seed`: the same vectors on every run.
inline std::vector<std::vector<float>> RandomVectors(std::size_t count, std::size_t dimensions, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> vectors(count, std::vector<float>(dimensions));
    for (auto& v : vectors) {
        for (float& x : v) {
            x = normal(random);
        }
    }
    return vectors;
}

}  // namespace retrieval_engine::testing
