// Feature prints: YOLOX-nano's three neck feature maps (strides 8, 16, 32: 64 + 128 + 256
// channels) average-pooled over the cells that hold the picture, concatenated and L2-normalised.
// Near-duplicate shots land close together; the distance is Euclidean (0 for the same picture,
// at most 2).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/memory.h"
#include "vision/dnn.h"
#include "vision/humans.h"
#include "vision/vision.h"

namespace lb::vision {

namespace {

constexpr int kPrintLength = 64 + 128 + 256;

}  // namespace

std::optional<std::vector<FeaturePrintObservation>> generateFeaturePrint(const Rgba8& image) {
    if (image.empty()) return std::nullopt;
    std::vector<float> print;
    try {
        // Scaled to fit, as the detector sees it (the same pass); the grey border is left out of
        // the pooling.
        std::optional<NetPass> pass = yoloxPass(image);
        if (!pass) return std::nullopt;
        const double usedW = image.width * pass->scale / pass->input.width;
        const double usedH = image.height * pass->scale / pass->input.height;
        for (size_t i = 1; i < pass->outputs.size(); ++i) {
            const cv::Mat& m = pass->outputs[i];
            if (m.dims != 4 || m.type() != CV_32F) return std::nullopt;
            const int channels = m.size[1], rows = m.size[2], cols = m.size[3];
            const int useRows = std::clamp(static_cast<int>(std::ceil(usedH * rows)), 1, rows);
            const int useCols = std::clamp(static_cast<int>(std::ceil(usedW * cols)), 1, cols);
            for (int c = 0; c < channels; ++c) {
                const float* plane = m.ptr<float>(0, c);
                double sum = 0;
                for (int y = 0; y < useRows; ++y)
                    for (int x = 0; x < useCols; ++x) sum += plane[y * cols + x];
                print.push_back(static_cast<float>(sum / (useRows * useCols)));
            }
        }
    } catch (const cv::Exception& e) {
        lb::rethrowOutOfMemory(e);  // running out of memory is not "found nothing"
        return std::nullopt;
    }
    if (print.size() != kPrintLength) return std::nullopt;
    double norm = 0;
    for (float v : print) norm += static_cast<double>(v) * v;
    norm = std::sqrt(norm);
    if (!(norm > 0)) return std::nullopt;
    FeaturePrintObservation observation;
    observation.data.resize(print.size() * 4);
    for (size_t i = 0; i < print.size(); ++i) {
        float v = static_cast<float>(print[i] / norm);
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        for (int b = 0; b < 4; ++b) observation.data[i * 4 + b] = static_cast<uint8_t>(bits >> (8 * b));
    }
    return std::vector<FeaturePrintObservation>{observation};
}

std::optional<float> computeDistance(const FeaturePrintObservation& a, const FeaturePrintObservation& b) {
    if (a.data.empty() || a.data.size() != b.data.size() || a.data.size() % 4 != 0) return std::nullopt;
    auto element = [](const std::vector<uint8_t>& d, size_t i) {
        uint32_t bits = 0;
        for (int k = 0; k < 4; ++k) bits |= static_cast<uint32_t>(d[i * 4 + k]) << (8 * k);
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    };
    double sum = 0;
    for (size_t i = 0; i < a.data.size() / 4; ++i) {
        double d = static_cast<double>(element(a.data, i)) - element(b.data, i);
        sum += d * d;
    }
    if (!std::isfinite(sum)) return std::nullopt;
    return static_cast<float>(std::sqrt(sum));
}

}  // namespace lb::vision
