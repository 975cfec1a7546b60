// A convolution by plain loops (NHWC input and output, ONNX's weight layout, sums in double, then
// the post-ops), the reference the runner's own convolution kernels are checked against.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "vision/narrow_conv.h"

namespace visiontest {

// Computes each output value on its own: the bias, if there is one, plus the products of one
// output channel's weights with the input window for that position, summed in double. The sum is
// then narrowed to float and passed through the post-ops in list order, so reordering the list
// changes the result. addend is read only by an add link, at the same index as the output, so it
// needs the output's layout and may be null when post holds no add.
inline void plainConvolution(const lb::vision::narrow::Shape& s, const float* weights, const float* bias,
                             const std::vector<lb::vision::winograd::PostOp>& post, const float* src,
                             const float* addend, float* dst) {
    using lb::vision::winograd::PostKind;
    const int64_t C = s.channels, K = s.outChannels;
    for (int64_t oy = 0; oy < s.outHeight; ++oy)
        for (int64_t ox = 0; ox < s.outWidth; ++ox)
            for (int64_t k = 0; k < K; ++k) {
                double sum = bias ? bias[k] : 0.0;
                for (int64_t ky = 0; ky < s.kernelY; ++ky)
                    for (int64_t kx = 0; kx < s.kernelX; ++kx) {
                        const int64_t y = oy * s.strideY - s.padTop + ky * s.dilationY;
                        const int64_t x = ox * s.strideX - s.padLeft + kx * s.dilationX;
                        // Skipping a tap outside the input equals reading a zero there, which is
                        // what padding means. With padTop 1 and stride 1, output row 0 has its
                        // first tap at y = -1.
                        if (y < 0 || y >= s.height || x < 0 || x >= s.width) continue;
                        for (int64_t ch = 0; ch < C; ++ch)
                            sum += double(weights[((k * C + ch) * s.kernelY + ky) * s.kernelX + kx]) * src[(y * s.width + x) * C + ch];
                    }
                const int64_t i = (oy * s.outWidth + ox) * K + k;
                float v = float(sum);
                for (const auto& op : post) switch (op.kind) {
                        case PostKind::relu: v = std::max(v, 0.f); break;
                        case PostKind::logistic: v = 1.f / (1.f + std::exp(-v)); break;
                        case PostKind::clip: v = std::min(std::max(v, op.a), op.b); break;
                        case PostKind::linear: v = op.a * v + op.b; break;
                        case PostKind::add: v += addend[i]; break;
                    }
                dst[i] = v;
            }
}

}  // namespace visiontest
