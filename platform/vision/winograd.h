// 3x3 stride-1 fp32 convolutions on NHWC tensors by Winograd's F(4x4, 3x3): each 4x4 block of
// output pixels costs 36 multiplications per input/output channel pair instead of 144; or, for
// kept weights of large outputs, by F(6x6, 3x3): 64 for each 6x6 block (21 % fewer again, for
// about twice the rounding error, still near 1e-6 of the values' size). For AVX2 CPUs
// without AVX-512, where oneDNN has no Winograd of its own. A dilated convolution is the same
// convolution on each of its dilation-phase sub-images: tiles are simply read and written with
// the dilation as their pixel step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace lb::vision::winograd {

// What follows the bias, in order, on each output value.
enum class PostKind { relu, logistic, clip, linear, add };
struct PostOp {
    PostKind kind = PostKind::relu;
    float a = 0, b = 0;  // clip: [a, b]; linear: a * x + b; add: the addend tensor (NHWC, as the output)
};

struct Shape {
    int64_t channels = 0, outChannels = 0;
    int64_t height = 0, width = 0;        // input
    int64_t outHeight = 0, outWidth = 0;  // input + pads - 2 * dilation
    int64_t padTop = 0, padLeft = 0;
    int64_t dilationY = 1, dilationX = 1;  // 1: dense
};

// Weights G g G^T: [positions][outChannels / 16][channels][16], output channels padded with
// zeros; 36 positions for 4x4 output tiles, 64 for 6x6 ones.
using Transformed = std::shared_ptr<const std::vector<float>>;
// Weights in ONNX's layout: outChannels x channels x 3 x 3, as the bytes of their floats at any
// alignment (they may be the model file's own, mapped).
using Weights = std::shared_ptr<const unsigned char>;

// Weights of ours in that form.
Weights ownWeights(std::vector<float> weights);

// The transformed weights of one convolution, how its passes are cut up and what follows it.
struct Conv {
    Shape shape;
    std::vector<PostOp> post;
    int64_t paddedChannels = 0, paddedOutChannels = 0;
    int64_t blockTiles = 0;                  // tiles one thread takes at a time
    // By columns: tiles whose transformed input is held at once (every tile's can be tens of MB).
    int64_t chunkTiles = 0;
    // By columns: 16-channel columns a thread takes at a time (their products share each read of
    // a tile's transformed input).
    int64_t groupColumns = 1;
    // Floats from one of the 36 positions to the next in the tile buffers: the transformed input
    // (v), the products (m) and, by columns, a column's transformed weights (u).
    int64_t vPlane = 0, mPlane = 0, uPlane = 0;
    int threads = 1;                         // scratch slots: a pass uses at most this many threads
    int tile = 4;                            // output pixels per tile side: 4, or 6 with kept weights
    std::vector<int32_t> tiles;              // output origin of each tile: (y, x) pairs
    // Transformed weights, kept; or, for convolutions of few tiles, the plain ones, transformed
    // during each pass 16 output channels at a time (4x less memory for about 3% more work
    // where the tiles are fewer than 256).
    Transformed u;
    Weights weights;
    std::vector<float> bias;                 // paddedOutChannels
    // The input as several tensors side by side in channels (a Concat that is not made): their
    // channels, each but the last a multiple of 8. Empty: one tensor.
    std::vector<int64_t> parts;
    // By part (one entry for the one tensor; empty: none): the part is the 2x bilinear upsample
    // (ONNX's half-pixel rule) of the tensor given, of half the input's height and width, made
    // in the input transform instead of in memory (oneDNN's resampling's floats, bit for bit).
    std::vector<bool> upsampled;
};

// The CPU has AVX2 and FMA (the instructions of every function below).
bool cpuHasKernels();

// Weights in ONNX's layout (outChannels x channels x 3 x 3), transformed for tiles of 4x4 or
// 6x6 output pixels.
Transformed transformWeights(const float* weights, int64_t outChannels, int64_t channels, int tile = 4);
// The same into `u`, of transformedSize(outChannels, channels, tile) floats.
size_t transformedSize(int64_t outChannels, int64_t channels, int tile = 4);
void transformWeightsInto(const float* weights, int64_t outChannels, int64_t channels, float* u, int tile = 4);

// The ONNX weights back from transformed ones (G has a left inverse).
std::vector<float> originalWeights(const std::vector<float>& u, int64_t outChannels, int64_t channels, int tile = 4);

// A convolution of this shape with either form of its weights (the other null); bias may be null.
// threads: the most threads a pass may use; tile: the one transformed weights were made for.
Conv prepare(const Shape& s, Transformed u, Weights weights, const float* bias, std::vector<PostOp> post, int threads,
             int tile = 4);

// How many tiles of 4x4 output pixels a convolution of this shape has.
int64_t tileCount(const Shape& s);

// Bytes of scratch a pass needs (each thread's tile buffers).
size_t scratchBytes(const Conv& c);

// One pass. addend: the tensor of the `add` post-op (null without one). scratch: scratchBytes(c),
// 64-byte aligned. Runs on the calling thread's OpenMP team, at most c.threads wide.
void run(const Conv& c, const float* src, const float* addend, float* dst, void* scratch);
// The same with the input in parts: srcs[k] holds c.parts[k] channels per pixel (at half the
// height and width where c.upsampled[k]).
void runParts(const Conv& c, const float* const* srcs, const float* addend, float* dst, void* scratch);

}  // namespace lb::vision::winograd
