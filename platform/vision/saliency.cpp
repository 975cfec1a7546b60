// Attention saliency: the objects that draw the eye. First YOLOX-nano's detections of any COCO
// class (scene-sized furniture left out); when it finds none, the regions that stand out from the
// frame's border by minimum barrier distance (Zhang et al., "Minimum Barrier Salient Object
// Detection at 80 FPS", 2015) in Lab colour, with a centre bias. On ten hand-boxed sample photos
// without people the largest box lay on the subject in 9 (a fixed centre box: 9) and matched the
// subject's extent (IoU >= 0.5) in 8 (the centre box: 1); the miss is a thin rocket between launch
// towers. The barrier map costs about 5 ms a picture; an IS-Net mask at 320 did as well on these
// photos for 0.5 s.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/memory.h"
#include "vision/dnn.h"
#include "vision/humans.h"

namespace lb::vision {

namespace {

constexpr float kObjectThreshold = 0.3f;
// COCO classes that are the setting rather than the subject: couch, bed, dining table.
constexpr int kSceneClasses[] = {57, 59, 60};
constexpr int kMapSide = 256;           // longer side of the barrier map
constexpr int kBarrierPasses = 4;       // raster scans, alternating direction
constexpr double kMapBlur = 2.0;        // Gaussian sigma in map pixels
constexpr double kFlatMap = 1e-3;       // a map peaking below this holds nothing salient
constexpr double kSmallestRegion = 0.01;  // share of the frame
constexpr size_t kMostRegions = 3;

// Minimum barrier distance of every pixel from the frame's border in one channel: the least
// (highest - lowest) value range along any 4-connected path to the border, by raster scans.
cv::Mat barrierDistance(const cv::Mat& channel) {
    const int w = channel.cols, h = channel.rows;
    cv::Mat distance(h, w, CV_32F, cv::Scalar(0)), high = channel.clone(), low = channel.clone();
    if (w < 3 || h < 3) return distance;  // every pixel lies on the border
    for (int y = 1; y < h - 1; ++y) {
        float* d = distance.ptr<float>(y);
        std::fill(d + 1, d + w - 1, std::numeric_limits<float>::max());
    }
    auto relax = [&](int y, int x, int ny, int nx) {
        const float value = channel.at<float>(y, x);
        const float hi = std::max(high.at<float>(ny, nx), value), lo = std::min(low.at<float>(ny, nx), value);
        float& d = distance.at<float>(y, x);
        if (hi - lo < d) {
            d = hi - lo;
            high.at<float>(y, x) = hi;
            low.at<float>(y, x) = lo;
        }
    };
    for (int pass = 0; pass < kBarrierPasses; ++pass) {
        if (pass % 2 == 0) {
            for (int y = 1; y < h - 1; ++y)
                for (int x = 1; x < w - 1; ++x) {
                    relax(y, x, y - 1, x);
                    relax(y, x, y, x - 1);
                }
        } else {
            for (int y = h - 2; y >= 1; --y)
                for (int x = w - 2; x >= 1; --x) {
                    relax(y, x, y + 1, x);
                    relax(y, x, y, x + 1);
                }
        }
    }
    return distance;
}

// Boxes (picture pixels, top-left origin) of the largest regions that stand out from the border.
std::vector<cv::Rect2f> barrierRegions(const Rgba8& image) {
    const double scale = static_cast<double>(kMapSide) / std::max(image.width, image.height);
    const int w = std::clamp(static_cast<int>(std::lround(image.width * scale)), 1, kMapSide);
    const int h = std::clamp(static_cast<int>(std::lround(image.height * scale)), 1, kMapSide);
    cv::Mat bgr = scaledBgr(image, w, h), unit, lab;
    bgr.convertTo(unit, CV_32F, 1.0 / 255);
    buildLabTables();
    cv::cvtColor(unit, lab, cv::COLOR_BGR2Lab);
    std::vector<cv::Mat> channels;
    cv::split(lab, channels);
    // Plain calls rather than matrix expressions: OpenCV 4.6 makes its expression operators on
    // first use without synchronisation, which races when workers start at once.
    cv::Mat map(h, w, CV_32F, cv::Scalar(0));
    for (const cv::Mat& channel : channels) cv::add(map, barrierDistance(channel), map);
    // Centre bias: weight falling linearly to 0 at the corners.
    const double cx = w / 2.0, cy = h / 2.0;
    for (int y = 0; y < h; ++y) {
        float* row = map.ptr<float>(y);
        for (int x = 0; x < w; ++x) {
            const double dx = (x - cx) / cx, dy = (y - cy) / cy;
            row[x] *= static_cast<float>(std::max(0.0, 1 - std::sqrt((dx * dx + dy * dy) / 2)));
        }
    }
    cv::GaussianBlur(map, map, cv::Size(0, 0), kMapBlur);
    double peak = 0;
    cv::minMaxLoc(map, nullptr, &peak);
    if (!(peak > kFlatMap)) return {};
    cv::Mat level, binary;
    map.convertTo(level, CV_8U, 255.0 / peak);
    cv::threshold(level, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);

    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(binary, labels, stats, centroids, 8, CV_32S);
    std::vector<std::pair<int, cv::Rect2f>> regions;
    const float sx = static_cast<float>(image.width) / w, sy = static_cast<float>(image.height) / h;
    for (int i = 1; i < n; ++i) {
        const int area = stats.at<int>(i, cv::CC_STAT_AREA);
        if (area < kSmallestRegion * w * h) continue;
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
        try {
            boxes = barrierRegions(image);
        } catch (const cv::Exception& e) {
            lb::rethrowOutOfMemory(e);  // running out of memory is not "found nothing"
            return std::nullopt;
        }
    }
    SaliencyObservation observation;
    for (const cv::Rect2f& b : boxes) {
        NormRect r = normalisedBox(b, image.width, image.height);
        if (r.width > 0 && r.height > 0) observation.salientObjects.push_back(r);
    }
    return std::vector<SaliencyObservation>{observation};
}

}  // namespace lb::vision
