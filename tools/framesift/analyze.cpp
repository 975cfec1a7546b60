#include "analyze.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "preview.h"
#include "sharpness.h"

namespace framesift {

namespace {

using lb::vision::LandmarkRegion;
using lb::vision::NormPoint;
using lb::vision::NormRect;

constexpr double kEyeDepth = 0.38;     // eye below the top of a face or salient box, share of its height
constexpr double kDefaultEar = 0.28;   // eye aspect ratio when none is measured
constexpr double kFallbackEar = 0.3;   // the fallback answer's own value
constexpr double kClosedEar = 0.155;   // eyes closed below this ratio
constexpr double kSmallestJudgedRoiWidth = 0.045;
constexpr size_t kFewestEyePoints = 6;
constexpr double kShortestEyeLength = 2.0;
constexpr double kSmallestRoiCorner = 0.02;
constexpr double kLargestRoiSide = 0.92;
constexpr double kLargestSalientSide = 0.94;

// Values at or above hi become hi, the rest at least lo.
double clampAnchor(double value, double lo, double hi) { return value < hi ? std::max(value, lo) : hi; }

double area(const NormRect& box) { return box.width * box.height; }

double topOf(const NormRect& box) { return 1 - (box.y + box.height); }
double midXOf(const NormRect& box) { return box.x + box.width / 2; }

}  // namespace

size_t largestBox(const std::vector<NormRect>& boxes) {
    size_t best = 0;
    for (size_t i = 1; i < boxes.size(); ++i)
        if (area(boxes[i]) > area(boxes[best])) best = i;
    return best;
}

Subject faceSubject(const lb::vision::FaceLandmarkObservation& face, int previewWidth, int previewHeight) {
    const NormRect& box = face.boundingBox;
    Subject s;
    s.hasFace = true;
    s.anchorKind = "eye";
    s.ax = midXOf(box);
    s.ay = topOf(box) + kEyeDepth * box.height;
    s.roiX = box.x;
    s.roiY = topOf(box);
    s.roiW = box.width;
    s.roiH = box.height;
    if (!face.landmarks) return s;
    const lb::vision::FaceLandmarks& landmarks = *face.landmarks;

    const double faceWidthPx = box.width * previewWidth;
    const double faceHeightPx = box.height * previewHeight;
    double sum = 0;
    int measured = 0;
    for (const std::optional<LandmarkRegion>* eye : {&landmarks.leftEye, &landmarks.rightEye}) {
        if (!*eye) continue;
        sum += computeEyeAspectRatio((*eye)->normalizedPoints, faceWidthPx, faceHeightPx);
        ++measured;
    }
    s.ear = measured > 0 ? sum / measured : kDefaultEar;

    const LandmarkRegion* anchor = nullptr;
    for (const std::optional<LandmarkRegion>* region :
         {&landmarks.leftPupil, &landmarks.rightPupil, &landmarks.leftEye, &landmarks.rightEye}) {
        if (*region) {
            anchor = &**region;
            break;
        }
    }
    if (!anchor || anchor->normalizedPoints.empty()) return s;
    double mx = 0, my = 0;
    for (const NormPoint& p : anchor->normalizedPoints) {
        mx += p.x;
        my += p.y;
    }
    mx /= static_cast<double>(anchor->normalizedPoints.size());
    my /= static_cast<double>(anchor->normalizedPoints.size());
    s.ax = clampAnchor(box.x + mx * box.width, 0.04, 0.96);
    s.ay = clampAnchor(1 - (box.y + my * box.height), 0.04, 0.96);
    s.roiX = std::max(s.ax - 0.3 * box.width, kSmallestRoiCorner);
    s.roiY = std::max(s.ay - 0.24 * box.height, kSmallestRoiCorner);
    s.roiW = std::min(0.6 * box.width, kLargestRoiSide);
    s.roiH = std::min(0.48 * box.height, kLargestRoiSide);
    return s;
}

Subject bodySubject(const NormRect& box) {
    Subject s;
    s.anchorKind = "subject";
    s.ax = clampAnchor(midXOf(box), 0.05, 0.95);
    s.ay = clampAnchor(topOf(box) + 0.22 * box.height, 0.05, 0.95);
    s.roiX = std::max(box.x + 0.15 * box.width, kSmallestRoiCorner);
    s.roiY = std::max(topOf(box), kSmallestRoiCorner);
    s.roiW = std::min(0.7 * box.width, kLargestRoiSide);
    s.roiH = std::min(0.55 * box.height, kLargestRoiSide);
    return s;
}

Subject salientSubject(const NormRect& box) {
    Subject s;
    s.anchorKind = "salient";
    s.ax = clampAnchor(midXOf(box), 0.06, 0.94);
    s.ay = clampAnchor(topOf(box) + kEyeDepth * box.height, 0.06, 0.94);
    s.roiX = std::max(box.x, kSmallestRoiCorner);
    s.roiY = std::max(topOf(box), kSmallestRoiCorner);
    s.roiW = std::min(box.width, kLargestSalientSide);
    s.roiH = std::min(box.height, kLargestSalientSide);
    return s;
}

namespace {

// The cascade; a request that fails counts as one that found nothing. Our services have one
// revision each, the one with pupils and upper-body detection.
Subject findSubject(const lb::Rgba8& preview) {
    // Only the largest face is used, so only its landmarks are measured: the service ranks faces
    // by the same rule as largestBox.
    if (auto faces = lb::vision::detectFaceLandmarks(preview, 1); faces && !faces->empty()) {
        std::vector<NormRect> boxes;
        for (const auto& face : *faces) boxes.push_back(face.boundingBox);
        return faceSubject((*faces)[largestBox(boxes)], preview.width, preview.height);
    }
    if (auto bodies = lb::vision::detectHumanRectangles(preview, true); bodies && !bodies->empty()) {
        std::vector<NormRect> boxes;
        for (const auto& body : *bodies) boxes.push_back(body.boundingBox);
        return bodySubject(boxes[largestBox(boxes)]);
    }
    if (auto saliency = lb::vision::attentionSaliency(preview);
        saliency && !saliency->empty() && !saliency->front().salientObjects.empty()) {
        const std::vector<NormRect>& objects = saliency->front().salientObjects;
        return salientSubject(objects[largestBox(objects)]);
    }
    return Subject{};
}

double roundTo(double value, double scale) { return std::round(value * scale) / scale; }

}  // namespace

OutputItem fallbackAnswer(const std::string& id) {
    OutputItem answer;
    answer.id = id;
    answer.anchorKind = "center";
    answer.eyeX = 0.5;
    answer.eyeY = kEyeDepth;
    answer.ear = kFallbackEar;
    answer.sharpness = 0;
    answer.dHash = "0000000000000000";
    return answer;
}

double computeEyeAspectRatio(const std::vector<NormPoint>& points, double scaleX, double scaleY) {
    if (points.size() < kFewestEyePoints) return kDefaultEar;
    std::vector<NormPoint> px;
    px.reserve(points.size());
    for (const NormPoint& p : points) px.push_back({p.x * scaleX, p.y * scaleY});

    // Farthest pair; only a strictly larger distance replaces the first pair found.
    double best = 0;
    size_t a = 0, b = 1;
    for (size_t i = 0; i < px.size(); ++i) {
        for (size_t j = i + 1; j < px.size(); ++j) {
            const double dx = px[j].x - px[i].x, dy = px[j].y - px[i].y;
            const double d2 = dx * dx + dy * dy;
            if (d2 > best) {
                best = d2;
                a = i;
                b = j;
            }
        }
    }
    const double length = std::sqrt(best);
    if (length <= kShortestEyeLength) return kDefaultEar;

    // Largest signed distance on either side of the long axis.
    const NormPoint& A = px[a];
    const NormPoint& B = px[b];
    double up = 0, down = 0;
    for (size_t k = 0; k < px.size(); ++k) {
        if (k == a || k == b) continue;
        const NormPoint& P = px[k];
        const double s = ((B.x - A.x) * (P.y - A.y) - (B.y - A.y) * (P.x - A.x)) / length;
        up = std::max(up, s);
        down = std::max(down, -s);
    }
    return (up + down) / length;
}

OutputItem analyzeOne(const InputItem& request) {
    std::optional<lb::Rgba8> preview = loadOrientedPreview(request);
    if (!preview) return fallbackAnswer(request.id);

    // The preview stays as it is until the answer is made: the requests of the cascade share
    // their YuNet and YOLOX passes without hashing its pixels for each request.
    const lb::vision::PictureHold hold(*preview);
    const Subject subject = findSubject(*preview);
    RoiMeasures measures =
        computeRoiSharpnessAndHash(*preview, subject.roiX, subject.roiY, subject.roiW, subject.roiH);
    return composeAnswer(request.id, preview->width, preview->height, subject, measures.sharpness,
                         std::move(measures.dHash));
}

OutputItem composeAnswer(const std::string& id, int previewWidth, int previewHeight, const Subject& subject,
                         double sharpness, std::string dHash) {
    OutputItem answer;
    answer.id = id;
    answer.width = previewWidth;
    answer.height = previewHeight;
    answer.hasFace = subject.hasFace;
    answer.anchorKind = subject.anchorKind;
    answer.eyeX = roundTo(subject.ax, 10000);
    answer.eyeY = roundTo(subject.ay, 10000);
    answer.ear = roundTo(subject.ear, 1000);
    // Judged on the unrounded ratio, and only on a face that is not tiny.
    answer.eyeClosed = subject.hasFace && subject.roiW >= kSmallestJudgedRoiWidth && subject.ear < kClosedEar;
    answer.sharpness = sharpness;
    answer.dHash = std::move(dHash);
    return answer;
}

}  // namespace framesift
