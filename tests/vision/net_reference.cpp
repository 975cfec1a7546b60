/*
 * Runs ONNX models through OpenCV's DNN module, builds the input tensors they are fed and measures
 * how far two result tensors differ. Pictures are scaled or warped to 8-bit RGB and then become
 * planar floats through one shared helper, except for the selfie input, which is filled directly
 * with its channels last. Both ways of running a model end in the same forward step, which turns a
 * failed load, an OpenCV exception or a wrong output count into an empty optional. Installed
 * models stay in a cache for the life of the process, while a model given by path is read on each
 * call.
 */
#include "net_reference.h"

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <map>

#include "vision/models.h"

namespace nettest {

namespace {

// Loaded once per test process: the IS-Net files take a while to import.
cv::dnn::Net* referenceNet(const std::string& modelFile) {
    static std::map<std::string, std::optional<cv::dnn::Net>> nets;
    auto found = nets.find(modelFile);
    if (found == nets.end()) {
        // A failed import is cached too, as an empty optional, so later calls for that file return
        // null without reading it again.
        std::optional<cv::dnn::Net> net;
        try {
            cv::dnn::Net loaded = cv::dnn::readNetFromONNX(lb::vision::modelPath(modelFile));
            if (!loaded.empty()) {
                loaded.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
                loaded.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
                net = loaded;
            }
        } catch (const cv::Exception&) {
        }
        found = nets.emplace(modelFile, net).first;
    }
    // The pointer leads into the map's own entry; it stays valid because std::map does not move
    // its elements when others are added.
    return found->second ? &*found->second : nullptr;
}

Blob fromMat(const cv::Mat& m) {
    Blob b;
    for (int d = 0; d < m.dims; ++d) b.shape.push_back(m.size[d]);
    // The values are read through one pointer, which needs rows without gaps; a matrix with gaps
    // is cloned into a packed one first. The elements must be 32-bit floats.
    const cv::Mat dense = m.isContinuous() ? m : m.clone();
    const float* p = dense.ptr<float>();
    b.values.assign(p, p + dense.total());
    return b;
}

// Planes of an 8-bit 3-channel matrix in the given channel order, each value v * scale + offset.
Blob planes(const cv::Mat& pixels, const int order[3], double scale, double offset) {
    Blob b;
    b.shape = {1, 3, pixels.rows, pixels.cols};
    b.values.resize(size_t(3) * pixels.rows * pixels.cols);
    // Channel c starts at c * plane. With kBgr, plane 0 takes byte 2 of each RGB pixel, its blue.
    const size_t plane = size_t(pixels.rows) * pixels.cols;
    for (int y = 0; y < pixels.rows; ++y) {
        const uint8_t* row = pixels.ptr<uint8_t>(y);
        for (int x = 0; x < pixels.cols; ++x)
            for (int c = 0; c < 3; ++c)
                b.values[size_t(c) * plane + size_t(y) * pixels.cols + x] =
                    float(row[x * 3 + order[c]] * scale + offset);
    }
    return b;
}

cv::Mat rgbOf(const lb::Rgba8& image) {
    // cv::Mat wants a non-const pointer even for reading, hence the const_cast; the conversion
    // only reads the picture and writes to a matrix of its own.
    cv::Mat rgb;
    cv::cvtColor(cv::Mat(image.height, image.width, CV_8UC4, const_cast<uint8_t*>(image.pixels.data())), rgb,
                 cv::COLOR_RGBA2RGB);
    return rgb;
}

lb::Rgba8 scaled(const lb::Rgba8& image, int width, int height) {
    if (image.width == width && image.height == height) return image;
    return lb::resize(image, width, height, lb::Interpolation::medium);
}

constexpr int kRgb[3] = {0, 1, 2};
constexpr int kBgr[3] = {2, 1, 0};

}  // namespace

namespace {

std::optional<std::vector<Blob>> forward(cv::dnn::Net* net, const Blob& input, const std::vector<std::string>& outputs) {
    if (net == nullptr) return std::nullopt;
    try {
        // The matrix given to setInput wraps this copy's shape and values without owning them, so
        // the copy has to live until the forward pass is over.
        Blob copy = input;
        net->setInput(cv::Mat(int(copy.shape.size()), copy.shape.data(), CV_32F, copy.values.data()));
        std::vector<cv::Mat> mats;
        net->forward(mats, std::vector<cv::String>(outputs.begin(), outputs.end()));
        if (mats.size() != outputs.size()) return std::nullopt;
        std::vector<Blob> out;
        for (const cv::Mat& m : mats) out.push_back(fromMat(m));
        return out;
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::vector<Blob>> referenceOutputs(const std::string& modelFile, const Blob& input,
                                                  const std::vector<std::string>& outputs) {
    return forward(referenceNet(modelFile), input, outputs);
}

std::optional<std::vector<Blob>> referenceOutputsOfFile(const std::string& path, const Blob& input,
                                                        const std::vector<std::string>& outputs) {
    try {
        cv::dnn::Net net = cv::dnn::readNetFromONNX(path);
        if (net.empty()) return std::nullopt;
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        return forward(&net, input, outputs);
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
}

Blob isnetInput(const lb::Rgba8& image, int size) {
    return planes(rgbOf(scaled(image, size, size)), kRgb, 1.0 / 256, -0.5);
}

Letterboxed letterboxInput(const lb::Rgba8& image, int size, float pad, int multiple, int margin) {
    Letterboxed out;
    out.scale = std::min(double(size) / image.width, double(size) / image.height);
    // The lower bound of 1 matters for very thin pictures, whose short side would otherwise round
    // to 0.
    const int w = std::clamp(int(std::lround(image.width * out.scale)), 1, size);
    const int h = std::clamp(int(std::lround(image.height * out.scale)), 1, size);
    auto side = [&](int used) {
        // With size 416, multiple 32 and margin 64, a 1000 x 667 picture scales to 416 x 277. Its
        // height becomes (277 + 64 + 31) / 32 * 32 = 352, and its width would be 480 but is capped
        // at 416. A multiple of 0 or less gives a full square.
        return multiple > 0 ? std::min(size, (used + std::max(margin, 0) + multiple - 1) / multiple * multiple) : size;
    };
    cv::Mat canvas(side(h), side(w), CV_8UC3, cv::Scalar::all(pad));
    // The target rectangle has exactly the scaled picture's size and type, so copyTo writes into
    // the canvas rather than allocating a new matrix.
    rgbOf(scaled(image, w, h)).copyTo(canvas(cv::Rect(0, 0, w, h)));
    out.input = planes(canvas, kBgr, 1, 0);
    return out;
}

cv::Matx23d cropToImage(cv::Point2d centre, double side, double angle, int size, bool mirror) {
    // The offsets make the crop's middle (size / 2, size / 2) land on centre, mirrored or not.
    // With side 192, size 64 and angle 0, one crop pixel is 3 image pixels, so u = 0 maps to
    // centre.x - 96, or to centre.x + 96 when mirrored.
    const double s = side / size, c = std::cos(angle) * s, n = std::sin(angle) * s;
    const double m = mirror ? -1 : 1, h = size / 2.0;
    return cv::Matx23d(c * m, -n, centre.x - c * m * h + n * h,  //
                       n * m, c, centre.y - n * m * h - c * h);
}

cv::Point2d applyMap(const cv::Matx23d& a, double u, double v) {
    return {a(0, 0) * u + a(0, 1) * v + a(0, 2), a(1, 0) * u + a(1, 1) * v + a(1, 2)};
}

Blob cropInput(const lb::Rgba8& image, const cv::Matx23d& toImage, int size, double scale, double offset) {
    const cv::Mat rgba(image.height, image.width, CV_8UC4, const_cast<uint8_t*>(image.pixels.data()));
    cv::Mat crop, rgb;
    // toImage already leads from crop to image, so WARP_INVERSE_MAP keeps OpenCV from inverting
    // it. Samples outside the picture are 0 and come out as offset in the tensor.
    cv::warpAffine(rgba, crop, cv::Mat(toImage), cv::Size(size, size), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
    cv::cvtColor(crop, rgb, cv::COLOR_RGBA2RGB);
    return planes(rgb, kRgb, scale, offset);
}

Blob selfieInput(const lb::Rgba8& image, const cv::Rect& box) {
    constexpr int kW = 256, kH = 144;
    const double s = std::min(double(kW) / box.width, double(kH) / box.height);
    const int w = std::clamp(int(std::lround(box.width * s)), 1, kW);
    const int h = std::clamp(int(std::lround(box.height * s)), 1, kH);
    // A 200 x 300 box scales by 0.48 to 96 x 144 and gets ox = 80, oy = 0. An odd remainder leaves
    // the extra pixel at the right or bottom.
    const int ox = (kW - w) / 2, oy = (kH - h) / 2;
    std::optional<lb::Rgba8> area = lb::crop(image, lb::RectD{double(box.x), double(box.y), double(box.width),
                                                               double(box.height)});
    Blob b;
    b.shape = {1, kH, kW, 3};
    b.values.assign(size_t(kW) * kH * 3, 0.0f);
    // Without a cropped area the result is still a full-size tensor, all zeros.
    if (!area) return b;
    const lb::Rgba8 small = lb::resize(*area, w, h, lb::Interpolation::medium);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                b.values[(size_t(y + oy) * kW + x + ox) * 3 + c] =
                    float(small.pixels[(size_t(y) * w + x) * 4 + c] * (1.0 / 255.0));
    return b;
}

double maxAbsDiff(const Blob& a, const Blob& b) {
    // Tensors of different sizes cannot be compared, and INFINITY exceeds any finite limit.
    if (a.values.size() != b.values.size()) return INFINITY;
    double worst = 0;
    for (size_t i = 0; i < a.values.size(); ++i) {
        const double d = std::fabs(double(a.values[i]) - b.values[i]);
        if (!(d <= worst)) worst = d;  // a NaN is the worst
    }
    return worst;
}

double maxScaledDiff(const Blob& a, const Blob& b) {
    // The range comes from b alone, so the reference belongs in the second argument.
    double range = 1;
    for (float v : b.values) range = std::max(range, double(std::fabs(v)));
    return maxAbsDiff(a, b) / range;
}

double maskIoU(const Blob& a, const Blob& b, float at) {
    if (a.values.size() != b.values.size()) return 0;
    size_t both = 0, either = 0;
    for (size_t i = 0; i < a.values.size(); ++i) {
        // A NaN compares false and so counts as below the threshold.
        const bool x = a.values[i] >= at, y = b.values[i] >= at;
        both += x && y;
        either += x || y;
    }
    return either == 0 ? 1.0 : double(both) / double(either);
}

double boxIoU(const cv::Rect2f& a, const cv::Rect2f& b) {
    // Two 10 x 10 boxes shifted by 5 along one axis share 50 of 150, an IoU of 1/3. Two empty
    // boxes give 0.
    const double inter = (a & b).area(), uni = a.area() + b.area() - inter;
    return uni > 0 ? inter / uni : 0;
}

cv::Mat asMat(Blob& blob) {
    // The matrix does not own the values: the blob must outlive it and its vector must not be
    // resized meanwhile.
    return cv::Mat(int(blob.shape.size()), blob.shape.data(), CV_32F, blob.values.data());
}

}  // namespace nettest
