// Depthwise 3x3 convolutions of stride 1 (one filter per channel) on NHWC f32 tensors, for passes
// on one thread on AVX2 CPUs. oneDNN 2.6's kernel loads every input column once per tap; here
// six neighbouring outputs share their columns' loads (YuNet's 16 channels at 224 x 320: 0.31
// against 0.48 ms, its 64 at 112 x 160: 0.42 against 0.52 ms). Each output is oneDNN's float: the
// bias, then the taps inside the picture by rows and columns in one fused multiply-add each, then
// the element-wise links in its order. The SiLU and the links after it (swish_tail.h) run on each
// output row while it is still in the cache.
#pragma once

#include <cstdint>
#include <vector>

#include "vision/swish_tail.h"

namespace lb::vision::depthwise {

enum class PostKind { relu, linear, clip };

struct PostOp {
    PostKind kind = PostKind::relu;
    float a = 0, b = 0;  // relu: the slope below 0; linear: a * x + b (one rounding); clip: [a, b]
};

struct Shape {
    int64_t channels, height, width, outHeight, outWidth, padY, padX;  // padY, padX: top and left
};

struct Conv {
    Shape shape;
    std::vector<float> weights;  // by tap (row by row), then channel
    std::vector<float> bias;     // per channel (zeros without one)
    std::vector<PostOp> post;
    std::vector<swish::Op> tail;
    bool reluOnly = false;  // the links are one ReLU: applied before the store
};

// AVX2 and FMA.
bool cpuHasKernel();

// Channels in whole vectors of 8, every 3x3 window overlapping the picture.
bool fits(const Shape& shape);

// `weights` as ONNX holds them (channels x 1 x 3 x 3); `bias` may be null.
Conv prepare(const Shape& shape, const float* weights, const float* bias, std::vector<PostOp> post,
             std::vector<swish::Op> tail);

// dst = conv(src); `addend` is the tail's tensor to add (of dst's layout), or null.
void run(const Conv& conv, const float* src, const float* addend, float* dst);

// The same by plain loops (for tests): the taps summed in double, the links in float.
void reference(const Conv& conv, const float* src, const float* addend, float* dst);

}  // namespace lb::vision::depthwise
