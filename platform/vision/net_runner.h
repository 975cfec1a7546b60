// The network runner: ONNX graphs imported once, planned per input shape and run on oneDNN's
// primitives on the calling thread (oneDNN's OpenMP pool, sized to the CPUs the process may use).
// A Network is not shared between threads: each thread loads its own (see threadNetwork in dnn.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lb::vision {

enum class Precision { fp32, bf16 };

// Dense, row-major (NCHW for images).
struct Tensor {
    std::vector<int64_t> shape;
    std::vector<float> data;
};

// What went wrong; names the file and, for an unsupported graph, the op.
struct NetError {
    std::string message;
};

// Opaque: the imported graph, its weights (per precision) and the primitives of each planned
// input shape.
struct Network;

// Loads an ONNX file for inputs of the given shapes (input name -> shape; inputs not named keep
// the file's shape). Fails with a message naming the file and any op it does not know; never
// gives a partial net. Later passes with other input shapes are planned on first use and kept.
// Running out of memory (here or in runNetwork) is not a fault of the net: it is thrown as
// std::bad_alloc, for the caller's memory guard.
std::variant<std::shared_ptr<Network>, NetError> loadNetwork(
    const std::string& path, const std::map<std::string, std::vector<int64_t>>& inputShapes, Precision precision);

// loadNetwork for a net of one input whose first passes will have `shape` and ask for `outputs`
// (named as runNetwork takes them): the load's plan is theirs instead of the file's shape and
// outputs, so that no plan is made that no pass runs.
std::variant<std::shared_ptr<Network>, NetError> loadNetworkAt(const std::string& path, const std::vector<int64_t>& shape,
                                                               const std::vector<std::string>& outputs, Precision precision);

// One pass on the calling thread; the outputs by name, in the order asked (any tensor of the
// graph may be named, or a node for its first output; none named: the graph's outputs). Input
// shapes not seen before get a plan of their own, kept for the next passes.
std::variant<std::vector<Tensor>, NetError> runNetwork(Network& net, const std::map<std::string, Tensor>& inputs,
                                                       const std::vector<std::string>& outputNames);

// runNetwork for a net of one input, whose values `fill` writes (dense, row-major, of `shape`)
// straight into the pass's own buffer: no tensor to make, zero and copy on the way.
std::variant<std::vector<Tensor>, NetError> runNetworkFilled(Network& net, const std::vector<int64_t>& shape,
                                                             const std::function<void(float*)>& fill,
                                                             const std::vector<std::string>& outputNames);

// An output of a pass where the pass left it: dense, row-major floats of `shape`.
struct TensorView {
    std::vector<int64_t> shape;
    const float* data = nullptr;
};

// runNetworkFilled whose outputs `read` sees in the pass's own buffers (valid during the call only)
// instead of as copies: IS-Net's 1024 x 1024 mask is read once, with no 4 MB copies of fresh pages
// on the way. No error when the pass ran; what `read` throws passes through.
std::optional<NetError> runNetworkFilledRead(Network& net, const std::vector<int64_t>& shape,
                                             const std::function<void(float*)>& fill,
                                             const std::vector<std::string>& outputNames,
                                             const std::function<void(const std::vector<TensorView>&)>& read);

// bf16 where the CPU has AMX-BF16 or AVX512-BF16 and LB_VISION_FP32 is unset or "0"; else fp32.
Precision defaultPrecision();

// The graph's inputs, in the file's order.
std::vector<std::string> networkInputs(const Network& net);

// The precision a loaded net runs in (fp32 whatever was asked on a CPU without bf16 kernels).
Precision networkPrecision(const Network& net);

// For a net whose file bakes the output sizes of its Resize nodes for the input it declares (a
// constant height and width after the input's leading dimensions, as IS-Net's export has them):
// from now on a plan for another input size scales those sizes with it, as a file made for that
// size would have them, so that one loaded net (one copy of its weights) serves several sizes.
// Plans made before keep their sizes.
void scaleBakedSizes(Network& net);

// Frees the activation buffers of the passes on the calling thread (shared by all its nets); the
// next pass on the thread makes them again.
void releasePassBuffers();

// Bytes of the activation arena of the passes on the calling thread (the largest plan's so far;
// 0 after releasePassBuffers). For checks in tests and benchmarks.
size_t passArenaBytes();

// Threads one pass may use on the calling thread; 0 = every CPU the process may run on.
void setRunnerThreads(int threads);

// For passes of one thread: `choose` is asked before each pass how many threads (1 up to the
// CPUs) its oneDNN primitives may take, for a caller whose CPUs would otherwise idle (framesift
// at a batch's end). Each team size gets plans of its own, made on first use; the runner's own
// kernels stay on the calling thread. The floats do not change: oneDNN's convolutions of one pass
// share out their outputs between threads, never a sum. Set it before any pass runs.
void setPassTeam(std::function<int()> choose);

// Whether nets planned from now on may run 3x3 convolutions by the Winograd kernels (on by
// default; they run only on AVX2 CPUs without AVX-512, in fp32). For comparisons in tests and
// benchmarks.
void setWinogradConvolutions(bool allowed);

// Whether nets planned from now on may take 6x6 output tiles where they keep transformed weights
// (on by default; off: 4x4 tiles everywhere). For comparisons in benchmarks.
void setWinogradSixTiles(bool allowed);

// Whether nets planned from now on may leave an exact 2x bilinear upsample that only a Winograd
// convolution reads to that convolution's input transform instead of making it (on by default).
// For comparisons in tests and benchmarks.
void setUpsamplesInWinograd(bool allowed);

// The same for the direct kernel of 3x3 convolutions with few output channels (narrow_conv.h;
// AVX2 CPUs without AVX-512, fp32).
void setNarrowConvolutions(bool allowed);

}  // namespace lb::vision
