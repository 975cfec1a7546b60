// Shared plumbing of the vision requests: per-thread nets, thread settings, the
// per-thread memo of recent passes and the conversions between our rasters, OpenCV's matrices
// and the runner's tensors.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image/image.h"
#include "vision/net_runner.h"

namespace lb::vision {

// The net of a model (by its logical name in the model table), loaded on first use by this thread
// and kept for the life of the process (a net holds its pass buffers, so threads never share
// one). Null when the name is unknown or the file is missing or cannot be read; the failure is
// remembered for the thread, and networkError tells it (naming the file).
Network* threadNetwork(const std::string& model);
std::string networkError(const std::string& model);

// Starts loading a model on a helper thread, planned for passes over its one input of `inputShape`
// that ask for `outputs` (none: the graph's), while the caller does other work (a one-shot tool's
// decode and first net load leave a core idle). The first thread to ask threadNetwork for the
// model afterwards takes that net, waiting for the load if it is not done. A helper's load that
// fails is not used: that thread loads the model itself, so a failure reads as it does without a
// preload. Nothing happens when this thread has the model already, it is being preloaded, the
// process runs under a bound on its address space, or no thread can be started. The helper allocates while the caller does: a tool that preloads gives
// it a malloc arena of its own (lb::prepareMemory(3)), or the two take turns on one arena's lock.
void preloadNetwork(const std::string& model, const std::vector<int64_t>& inputShape,
                    const std::vector<std::string>& outputs = {});

// An 8-bit 3-channel picture as a 1 x 3 x H x W float tensor of (pixel - mean) * scale, the
// channels reversed when `swapChannels`.
Tensor imageTensor(const cv::Mat& picture, double scale, const cv::Scalar& mean, bool swapChannels);

// One pass of a single-input net; the outputs as float matrices of the tensors' shapes, in the
// order named (none named: the graph's outputs). None when the pass fails or gives fewer outputs.
std::optional<std::vector<cv::Mat>> runPass(Network& net, Tensor input, const std::vector<std::string>& outputs = {});

// runPass of imageTensor(picture, ...), the tensor written straight into the net's input buffer
// (IS-Net's at 1024: 12 MB that are not alive twice).
std::optional<std::vector<cv::Mat>> runImagePass(Network& net, const cv::Mat& picture, double scale,
                                                 const cv::Scalar& mean, bool swapChannels,
                                                 const std::vector<std::string>& outputs = {});

// runImagePass whose outputs `read` sees in the pass's buffers, during the call only (no copies).
// False, and no call, when the pass fails or gives fewer outputs than named.
bool runImagePassRead(Network& net, const cv::Mat& picture, double scale, const cv::Scalar& mean, bool swapChannels,
                      const std::function<void(const std::vector<TensorView>&)>& read,
                      const std::vector<std::string>& outputs = {});

// Opaque BGR copy of a raster (premultiplied colour on black, as the raster already holds it).
cv::Mat toBgr(const Rgba8& image);

// The raster at width x height as opaque BGR: area-averaged along a shrinking axis, bilinear
// along a growing one. Of the scaling and the conversion the one at the smaller size comes first.
cv::Mat scaledBgr(const Rgba8& image, int width, int height);

// Letterbox placement of an image into a net input of at most size x size: scaled by `scale` to
// fit, at the top-left. With `multiple` > 0 each side of the input is the picture's plus `margin`
// pad pixels, rounded up to that multiple (at most `size`), so a wide or tall picture does not pay
// for a square of padding (for fully convolutional nets whose coarsest stride divides
// `multiple`); otherwise the input is square.
struct Letterbox {
    cv::Mat input;  // CV_8UC3 (BGR)
    double scale = 1;
};
Letterbox letterbox(const Rgba8& image, int size, const cv::Scalar& pad, int multiple = 0, int margin = 0);

// OpenCV 4.6 builds its Lab tables on the first conversion without a lock; two threads doing
// their first conversion at once both build them and one set leaks. Call before any Lab
// conversion: the first call builds them, once, before any other thread can.
void buildLabTables();

// Per pixel of an 8-bit BGR picture, the length of its Lab colour gradient (units per pixel, by
// central differences, clamped at the borders) after a blur of one pixel: CV_32F.
cv::Mat labGradient(const cv::Mat& bgr);

// Hash of a raster's size and all of its pixels: the key of the per-thread pass memos.
uint64_t rasterHash(const Rgba8& image);

// Outputs of one pass of a net over a picture. A thread keeps its last few passes per net, so
// that several requests on the same picture (same size, same pixels) cost one inference; a
// picture that differs anywhere has another hash and gets a new pass. Memos are per thread, so
// requests on other threads never see them.
struct NetPass {
    uint64_t hash = 0;
    uint64_t hold = 0;  // the PictureHold's serial it was made under (then no hash), or 0
    int width = 0, height = 0;  // of the picture
    double scale = 1;           // picture pixels to input pixels
    cv::Size input;             // the net input's size
    std::vector<cv::Mat> outputs;  // owned copies, in the order the pass asked for them
};

// How a picture goes into a fully convolutional net: the arguments of letterbox().
struct PassInput {
    int size = 0;
    cv::Scalar pad;
    int multiple = 0, margin = 0;
};
// The size of the net input that a picture of width x height is letterboxed into.
cv::Size letterboxInputSize(int width, int height, const PassInput& input);

// The pass of an installed model over a picture (letterboxed, BGR 0..255) with the named outputs:
// the remembered one when `memo`, this thread's memo of that model, holds the picture (it moves to
// the front), else a new one kept in front of at most `entries - 1` others. None when the model
// cannot be loaded, the pass fails or gives fewer outputs than named; OpenCV's exceptions pass
// through.
std::optional<NetPass> memoisedPass(std::vector<NetPass>& memo, size_t entries, const std::string& model,
                                    const Rgba8& image, const PassInput& input,
                                    const std::vector<std::string>& outputs);

}  // namespace lb::vision
