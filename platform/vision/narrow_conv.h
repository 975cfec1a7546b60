// A direct fp32 convolution for few output channels (1..7) on NHWC tensors, a shape oneDNN 2.6
// handles badly on AVX2: IS-Net's side output, 64 -> 1 at 512 x 512, takes it 45-50 ms on 2 cores
// (6 GFLOP/s). Several output pixels at a time, the input channels along the vectors, each sum
// reduced across its vector at the end. Any kernel size, stride, padding and dilation; bias and
// the Winograd kernels' post-ops. Bands of output rows run on the calling thread's OpenMP team.
#pragma once

#include <cstdint>
#include <vector>

#include "vision/winograd.h"

namespace lb::vision::narrow {

using winograd::PostKind;
using winograd::PostOp;

struct Shape {
    int64_t channels = 0, outChannels = 0;
    int64_t height = 0, width = 0;        // input
    int64_t outHeight = 0, outWidth = 0;
    int64_t kernelY = 3, kernelX = 3;
    int64_t strideY = 1, strideX = 1;
    int64_t padTop = 0, padLeft = 0;
    int64_t dilationY = 1, dilationX = 1;  // 1: dense
};

constexpr int64_t kMostOutChannels = 7;

// The CPU has AVX2 and FMA (the instructions of the kernel).
bool cpuHasKernels();

// The kernel takes a convolution of this shape.
bool takes(const Shape& s);

struct Conv {
    Shape shape;
    std::vector<PostOp> post;
    std::vector<float> weights;  // [tap][outChannel][channels rounded up to 8], zeros past them
    std::vector<float> bias;     // outChannels
    int threads = 1;             // a pass uses at most this many
    // A thread per this many multiply-adds at least: below that a team's start costs more than it
    // saves.
    int64_t leastWorkPerThread = 4 << 20;
};

// weights in ONNX's layout (outChannels x channels x kernelY x kernelX); bias may be null.
Conv prepare(const Shape& s, const float* weights, const float* bias, std::vector<PostOp> post, int threads);

// One pass on the calling thread's OpenMP team. addend: the `add` post-op's tensor (NHWC, as the
// output), or null.
void run(const Conv& c, const float* src, const float* addend, float* dst);

}  // namespace lb::vision::narrow
