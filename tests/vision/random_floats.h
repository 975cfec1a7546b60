// Reproducible random inputs and weights for the kernel tests.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace visiontest {

inline std::vector<float> randoms(size_t n, unsigned seed, float lo = -1, float hi = 1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

}  // namespace visiontest
