// The element-wise end of a convolution from its SiLU on, run after oneDNN's convolution instead
// of as its post-ops. On AVX2 oneDNN 2.6 spends more on a fused SiLU than on the convolution
// itself (its injector spills its registers per vector): a 1x1 convolution of 64 channels at
// 52 x 52 takes 0.23 ms alone and 0.45 ms with the SiLU. The kernel here computes the same
// floats as oneDNN's (its exp polynomial, its 2^(n-1) * 2 scaling, its division), bit for bit.
#pragma once

#include <cstdint>
#include <vector>

namespace lb::vision::swish {

enum class Kind { silu, linear, add };

struct Op {
    Kind kind = Kind::silu;
    float a = 1, b = 0;  // linear: a * x + b (one rounding, as oneDNN's)
};

// AVX2 and FMA.
bool cpuHasKernel();

// The ops in order on `count` floats in place; `addend` (for add) has the same layout.
void apply(const std::vector<Op>& ops, float* data, const float* addend, int64_t count);

// oneDNN's SiLU of one value (for tests).
float silu(float x);

}  // namespace lb::vision::swish
