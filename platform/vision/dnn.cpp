#include "vision/dnn.h"

#include <opencv2/imgproc.hpp>

#include <map>
#include <optional>

#include "vision/models.h"
#include "vision/vision.h"

namespace lb::vision {

cv::dnn::Net* threadNet(const std::string& fileName) {
    thread_local std::map<std::string, std::optional<cv::dnn::Net>> nets;
    auto found = nets.find(fileName);
    if (found == nets.end()) {
        std::optional<cv::dnn::Net> net;
        try {
            cv::dnn::Net loaded = cv::dnn::readNetFromONNX(modelPath(fileName));
            if (!loaded.empty()) {
                loaded.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
                loaded.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
                net = std::move(loaded);
            }
        } catch (const cv::Exception&) {
        }
        found = nets.emplace(fileName, std::move(net)).first;
    }
    return found->second ? &*found->second : nullptr;
}

cv::Mat toBgr(const Rgba8& image) {
    cv::Mat rgba(image.height, image.width, CV_8UC4, const_cast<uint8_t*>(image.pixels.data()));
    cv::Mat bgr;
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    return bgr;
}

cv::Mat scaledBgr(const Rgba8& image, int width, int height) {
    if (image.width == width && image.height == height) return toBgr(image);
    return toBgr(resize(image, width, height, Interpolation::medium));
}

Letterbox letterbox(const Rgba8& image, int size, const cv::Scalar& pad) {
    Letterbox out;
    out.scale = std::min(static_cast<double>(size) / image.width, static_cast<double>(size) / image.height);
    int w = std::max(1, std::min(size, static_cast<int>(std::lround(image.width * out.scale))));
    int h = std::max(1, std::min(size, static_cast<int>(std::lround(image.height * out.scale))));
    out.input = cv::Mat(size, size, CV_8UC3, pad);
    scaledBgr(image, w, h).copyTo(out.input(cv::Rect(0, 0, w, h)));
    return out;
}

void setInferenceThreads(int threads) {
    cv::setNumThreads(threads > 0 ? threads : -1);
}

}  // namespace lb::vision
