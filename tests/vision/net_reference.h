// The reference side of the network checks: the installed models run through OpenCV's DNN module
// (linked by these tests only), the net inputs built here the way the requests build them, and the
// measures that compare two engines' outputs.
#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

#include "image/image.h"

namespace nettest {

// A dense float tensor: its shape and its values in row-major order.
struct Blob {
    std::vector<int> shape;
    std::vector<float> values;
};

// The named outputs of an installed model (a file in the tools' model folder) for one input, by
// OpenCV's DNN module; none when the model cannot be read or the pass fails.
std::optional<std::vector<Blob>> referenceOutputs(const std::string& modelFile, const Blob& input,
                                                  const std::vector<std::string>& outputs);
// The same for an ONNX file at `path` (read anew: a graph written by a test).
std::optional<std::vector<Blob>> referenceOutputsOfFile(const std::string& path, const Blob& input,
                                                        const std::vector<std::string>& outputs);

// ---- net inputs ----

// IS-Net: the picture stretched to size x size, RGB, (v - 128) / 256, NCHW.
Blob isnetInput(const lb::Rgba8& image, int size);

// A fully convolutional detector's input: the picture scaled by `scale` to fit size x size at the
// top-left, each side its picture's plus `margin`, rounded up to `multiple` (at most `size`), the
// rest filled with `pad`; BGR 0..255, NCHW.
struct Letterboxed {
    Blob input;
    double scale = 1;  // picture pixels to input pixels
};
Letterboxed letterboxInput(const lb::Rgba8& image, int size, float pad, int multiple, int margin);

// A square crop of side `side` image pixels around `centre`, turned by `angle` (radians), sampled
// to size x size (optionally mirrored left-right): the map from crop pixels to image pixels.
cv::Matx23d cropToImage(cv::Point2d centre, double side, double angle, int size, bool mirror);
cv::Point2d applyMap(const cv::Matx23d& map, double u, double v);
// That crop, RGB, v * scale + offset, NCHW.
Blob cropInput(const lb::Rgba8& image, const cv::Matx23d& toImage, int size, double scale, double offset);

// The selfie model's input for the image area `box`: the area letterboxed (centred) into 256 x 144,
// RGB 0..1, NHWC.
Blob selfieInput(const lb::Rgba8& image, const cv::Rect& box);

// ---- measures ----

double maxAbsDiff(const Blob& a, const Blob& b);
// The largest |a - b| over max(1, largest |b|): the absolute difference for outputs within -1..1,
// relative to the output's range beyond (fp32 sums of the same terms in another order differ by a
// few ulps of their size).
double maxScaledDiff(const Blob& a, const Blob& b);
// Intersection over union of the values at or above `at`; 1 when neither has any.
double maskIoU(const Blob& a, const Blob& b, float at);
double boxIoU(const cv::Rect2f& a, const cv::Rect2f& b);

// A blob as an OpenCV matrix of the same shape (sharing its values), for the tools' decoders.
cv::Mat asMat(Blob& blob);

}  // namespace nettest
