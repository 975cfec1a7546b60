// Attention saliency: the objects that draw the eye. First YOLOX-nano's detections of any COCO
// class (scene-sized furniture left out); when it finds none, the connected regions of IS-Net's
// salient-object mask at a small input. On ten hand-boxed sample photos without people the largest
// box lay on the subject in 9 (a fixed centre box: 9) and matched the subject's extent (IoU >= 0.5)
// in 8 (the centre box: 1); the miss is a thin rocket between launch towers.
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>

#include "vision/dnn.h"
#include "vision/humans.h"

namespace lb::vision {

namespace {

constexpr float kObjectThreshold = 0.3f;
// COCO classes that are the setting rather than the subject: couch, bed, dining table.
constexpr int kSceneClasses[] = {57, 59, 60};
constexpr const char* kMaskModel = "isnet_general_320.onnx";
constexpr int kMaskSize = 320;
// One IS-Net holds about 350 MB, and few pictures come this far: the threads share two. (One
// alone cost a fifth of the throughput on previews with 2 cores, since a second picture then
// waits 0.6 s with its core idle; one per thread held 1.3 GB at peak instead of 0.6 GB.)
constexpr int kMaskNets = 2;
constexpr double kMaskLevel = 0.5;
constexpr double kSmallestRegion = 0.01;  // share of the frame
constexpr size_t kMostRegions = 3;

std::optional<std::vector<cv::Rect2f>> maskRegions(const Rgba8& image) {
    cv::Mat small = scaledBgr(image, kMaskSize, kMaskSize);
    // RGB as (x - 128) / 256.
    cv::Mat blob = cv::dnn::blobFromImage(small, 1.0 / 256, cv::Size(), cv::Scalar::all(128), true);
    cv::Mat binary;
    const bool ran = withSharedNet(kMaskModel, kMaskNets, [&](cv::dnn::Net& net) {
        net.setInput(blob);
        cv::Mat out = net.forward("output");
        if (out.total() == static_cast<size_t>(kMaskSize) * kMaskSize)
            binary = cv::Mat(kMaskSize, kMaskSize, CV_32F, out.ptr<float>()) > kMaskLevel;
    });
    if (!ran || binary.empty()) return std::nullopt;
    cv::Mat labels, stats, centroids;
    int n = cv::connectedComponentsWithStats(binary, labels, stats, centroids, 8, CV_32S);
    std::vector<std::pair<int, cv::Rect2f>> regions;
    const float sx = static_cast<float>(image.width) / kMaskSize, sy = static_cast<float>(image.height) / kMaskSize;
    for (int i = 1; i < n; ++i) {
        int area = stats.at<int>(i, cv::CC_STAT_AREA);
        if (area < kSmallestRegion * kMaskSize * kMaskSize) continue;
        cv::Rect2f box(stats.at<int>(i, cv::CC_STAT_LEFT) * sx, stats.at<int>(i, cv::CC_STAT_TOP) * sy,
                       stats.at<int>(i, cv::CC_STAT_WIDTH) * sx, stats.at<int>(i, cv::CC_STAT_HEIGHT) * sy);
        regions.push_back({area, box});
    }
    std::stable_sort(regions.begin(), regions.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<cv::Rect2f> boxes;
    for (size_t i = 0; i < regions.size() && i < kMostRegions; ++i) boxes.push_back(regions[i].second);
    return boxes;
}

}  // namespace

std::optional<std::vector<SaliencyObservation>> attentionSaliency(const Rgba8& image) {
    if (image.empty()) return std::nullopt;
    std::optional<std::vector<PixelDetection>> objects = detectPixelObjects(image, kObjectThreshold, -1);
    if (!objects) return std::nullopt;
    std::vector<cv::Rect2f> boxes;
    for (const PixelDetection& d : *objects) {
        if (std::find(std::begin(kSceneClasses), std::end(kSceneClasses), d.classId) != std::end(kSceneClasses))
            continue;
        boxes.push_back(d.box);
    }
    if (boxes.empty()) {
        std::optional<std::vector<cv::Rect2f>> regions;
        try {
            regions = maskRegions(image);
        } catch (const cv::Exception&) {
        }
        if (!regions) return std::nullopt;
        boxes = *regions;
    }
    SaliencyObservation observation;
    for (const cv::Rect2f& b : boxes) {
        NormRect r = normalisedBox(b, image.width, image.height);
        if (r.width > 0 && r.height > 0) observation.salientObjects.push_back(r);
    }
    return std::vector<SaliencyObservation>{observation};
}

}  // namespace lb::vision
