// Eye landmarks: YuNet face -> MediaPipe face mesh on a level crop -> MediaPipe iris model per
// eye. The eye outline is the iris model's 16 lid points (the mesh's own eye contour does not
// follow lowered lids, so it cannot tell a shut eye); the pupil is the iris centre.
//
// The outline is made to follow the visible opening in two steps (README.md, "Eye outlines"):
// - the iris model looks at three crops of each eye, level along its corners and shifted across
//   it, and the lid points are the mean of the three looks: one crop's lids jump with blur, JPEG
//   blocks and where the crop happens to fall, the mean much less;
// - the iris model never quite shuts its lids: on shut eyes its lid lines stay on either side of
//   the lash band, 0.13-0.25 of the eye's length apart, where open eyes measure 0.32-0.45. Below
//   kFullOpening the spread across the eye is narrowed by kLashGain, so that the model's
//   drawing of a shut eye reads as the near-closed slit it is; open eyes above it are untouched.
//
// "left" is the subject's left eye, the one on the image's right side.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "base/memory.h"
#include "vision/dnn.h"
#include "vision/faces.h"
#include "vision/landmarks.h"

namespace lb::vision {

namespace {

constexpr float kFaceThreshold = 0.82f;  // the same faces as the rectangle request
constexpr int kMeshSize = 192;
constexpr int kIrisSize = 64;
constexpr double kMeshCrop = 1.5;  // crop side over the face box's longer side
constexpr double kIrisCrop = 2.3;  // crop side over the eye-corner distance
// The three looks: crop centres moved across the eye by these shares of the corner distance.
constexpr double kIrisShifts[3] = {-0.15, 0, 0.15};
// Visible opening (spread across the eye over its length): at or above kFullOpening the model's
// lids are kept; below, opening' = kFullOpening - (kFullOpening - opening) * kLashGain. Fitted on
// the labelled faces of the photo set (README.md); eyes shorter than kShortestJudgedEye pixels keep
// the model's lids, too small for the lash band to be told from the opening.
constexpr double kFullOpening = 0.40;
constexpr double kLashGain = 2.1;
constexpr double kShortestJudgedEye = 12;

// Mesh points of the eye corners: image-left eye 33 (outer) / 133 (inner), image-right eye 362
// (inner) / 263 (outer).
constexpr int kLeftImageEyeCorners[2] = {33, 133};
constexpr int kRightImageEyeCorners[2] = {362, 263};

// A square crop of side `side` around `centre`, turned by `angle` (radians, image coordinates):
// the affine map from crop pixels (size x size) to image pixels, optionally mirrored left-right.
cv::Matx23d cropToImage(cv::Point2d centre, double side, double angle, int size, bool mirror) {
    double s = side / size, c = std::cos(angle) * s, n = std::sin(angle) * s;
    double m = mirror ? -1 : 1;
    // image = centre + R(angle) * ((u - size/2) * m, v - size/2) * s
    double h = size / 2.0;
    return cv::Matx23d(c * m, -n, centre.x - c * m * h + n * h,  //
                       n * m, c, centre.y - n * m * h - c * h);
}

cv::Point2d apply(const cv::Matx23d& a, double u, double v) {
    return {a(0, 0) * u + a(0, 1) * v + a(0, 2), a(1, 0) * u + a(1, 1) * v + a(1, 2)};
}

// RGB float crop in NCHW with values mapped by scale and offset. The crop is taken from the
// raster itself and only the crop is converted.
Tensor cropBlob(const Rgba8& image, const cv::Matx23d& toImage, int size, double scale, double offset) {
    const cv::Mat rgba(image.height, image.width, CV_8UC4, const_cast<uint8_t*>(image.pixels.data()));
    cv::Mat crop, rgb;
    cv::warpAffine(rgba, crop, cv::Mat(toImage), cv::Size(size, size), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
    cv::cvtColor(crop, rgb, cv::COLOR_RGBA2RGB);
    // The tensor holds (pixel - mean) * scale.
    return imageTensor(rgb, scale, cv::Scalar::all(-offset / scale), false);
}

// One eye from the iris model: lid outline and iris centre in image pixels.
struct PixelEye {
    std::vector<cv::Point2d> lids;
    cv::Point2d pupil;
    double modelOpening = 0;  // of the model's lids, before followOpening
};

// One look of the iris model at the eye, the crop centre moved across the eye by `shift` corner
// distances.
std::optional<PixelEye> runIris(Network& iris, const Rgba8& image, cv::Point2d inner, cv::Point2d outer,
                                bool mirror, double shift) {
    // Level the eye along its corner line, left to right in the image.
    cv::Point2d a = mirror ? outer : inner, b = mirror ? inner : outer;
    double length = std::hypot(b.x - a.x, b.y - a.y);
    if (!(length >= 2)) return std::nullopt;
    double angle = std::atan2(b.y - a.y, b.x - a.x);
    cv::Point2d across(-std::sin(angle), std::cos(angle));
    cv::Matx23d toImage =
        cropToImage((a + b) * 0.5 + across * (shift * length), kIrisCrop * length, angle, kIrisSize, mirror);
    std::vector<cv::Mat> out = runPass(iris, cropBlob(image, toImage, kIrisSize, 1.0 / 255, 0),
                                       {"output_eyes_contours_and_brows", "output_iris"})
                                   .value_or(std::vector<cv::Mat>());
    if (out.size() != 2 || out[0].total() < 71 * 3 || out[1].total() < 5 * 3) return std::nullopt;
    const float* contour = out[0].ptr<float>();
    const float* centre = out[1].ptr<float>();
    PixelEye eye;
    // Lid points 0-8 run along one lid and 9-15 back along the other from the far corner: walk
    // 0..8 then 15..9 for one closed outline.
    for (int k = 0; k < 16; ++k) {
        int i = k < 9 ? k : 24 - k;
        eye.lids.push_back(apply(toImage, contour[i * 3], contour[i * 3 + 1]));
    }
    eye.pupil = apply(toImage, centre[0], centre[1]);
    return eye;
}

// The outline narrowed across its long axis (the farthest pair of points, as the eye ratio is
// measured) to the visible opening; see kFullOpening. Returns the opening it was given (0 for an
// outline without length).
double followOpening(std::vector<cv::Point2d>& lids) {
    size_t a = 0, b = 1;
    double best = 0;
    for (size_t i = 0; i < lids.size(); ++i)
        for (size_t j = i + 1; j < lids.size(); ++j)
            if (double d = cv::norm(lids[j] - lids[i]); d > best) best = d, a = i, b = j;
    if (!(best > 0)) return 0;
    const cv::Point2d axis = (lids[b] - lids[a]) / best, across(-axis.y, axis.x);
    double up = 0, down = 0;
    for (const cv::Point2d& p : lids) {
        double s = (p - lids[a]).dot(across);
        up = std::max(up, s);
        down = std::max(down, -s);
    }
    const double opening = (up + down) / best;
    if (best < kShortestJudgedEye || opening >= kFullOpening || opening <= 0) return opening;
    const double visible = std::max(0.0, kFullOpening - (kFullOpening - opening) * kLashGain);
    // Towards the middle of the band, so the outline stays centred on the eye.
    const double mid = (up - down) / 2, f = visible / opening;
    for (cv::Point2d& p : lids) {
        double s = (p - lids[a]).dot(across);
        p += across * ((mid + (s - mid) * f) - s);
    }
    return opening;
}

// The mean of the iris model's looks at one eye, its outline following the visible opening.
std::optional<PixelEye> lookAtEye(Network& iris, const Rgba8& image, cv::Point2d inner, cv::Point2d outer,
                                  bool mirror) {
    PixelEye mean;
    const double share = 1.0 / static_cast<double>(std::size(kIrisShifts));
    for (double shift : kIrisShifts) {
        std::optional<PixelEye> look = runIris(iris, image, inner, outer, mirror, shift);
        if (!look) return std::nullopt;
        if (mean.lids.empty()) mean.lids.assign(look->lids.size(), cv::Point2d());
        for (size_t i = 0; i < mean.lids.size(); ++i) mean.lids[i] += look->lids[i] * share;
        mean.pupil += look->pupil * share;
    }
    mean.modelOpening = followOpening(mean.lids);
    return mean;
}

struct PixelEyes {
    std::optional<PixelEye> imageLeft, imageRight;
};

std::optional<PixelEyes> eyesOfFace(const Rgba8& image, const PixelFace& face) {
    Network* mesh = threadNetwork("facemesh");
    Network* iris = threadNetwork("iris");
    if (mesh == nullptr || iris == nullptr) return std::nullopt;
    cv::Point2d centre(face.box.x + face.box.width / 2.0, face.box.y + face.box.height / 2.0);
    double side = kMeshCrop * std::max(face.box.width, face.box.height);
    cv::Point2d le = face.keypoints[0], re = face.keypoints[1];
    double angle = std::atan2(re.y - le.y, re.x - le.x);
    cv::Matx23d toImage = cropToImage(centre, side, angle, kMeshSize, false);
    std::vector<cv::Mat> out =
        runPass(*mesh, cropBlob(image, toImage, kMeshSize, 2.0 / 255, -1), {"conv2d_20"}).value_or(std::vector<cv::Mat>());
    if (out.empty() || out[0].total() < 468 * 3) return std::nullopt;
    const float* p = out[0].ptr<float>();
    auto meshPoint = [&](int i) { return apply(toImage, p[i * 3], p[i * 3 + 1]); };
    PixelEyes eyes;
    eyes.imageLeft =
        lookAtEye(*iris, image, meshPoint(kLeftImageEyeCorners[1]), meshPoint(kLeftImageEyeCorners[0]), true);
    eyes.imageRight =
        lookAtEye(*iris, image, meshPoint(kRightImageEyeCorners[0]), meshPoint(kRightImageEyeCorners[1]), false);
    return eyes;
}

// Points relative to the face box (in pixels, top-left origin), bottom-left origin.
LandmarkRegion relativeRegion(const std::vector<cv::Point2d>& points, const cv::Rect2d& box) {
    LandmarkRegion region;
    for (const cv::Point2d& q : points)
        region.normalizedPoints.push_back({(q.x - box.x) / box.width, 1.0 - (q.y - box.y) / box.height});
    return region;
}

}  // namespace

namespace {

// Area of a face box as the requests report it: clipped to the picture and normalised.
double reportedArea(const PixelFace& face, const Rgba8& image) {
    const NormRect r = normalisedBox(face.box, image.width, image.height);
    return r.width * r.height;
}

}  // namespace

std::optional<std::vector<PixelFaceLandmarks>> detectPixelFaceLandmarks(const Rgba8& image, size_t mostMeasured) {
    std::optional<std::vector<PixelFace>> faces = detectPixelFaces(image, kFaceThreshold);
    if (!faces) return std::nullopt;
    // Largest reported box first, equal ones in detection order: the order in which a caller
    // choosing the largest face finds it first.
    std::vector<size_t> bySize(faces->size());
    std::vector<double> areas(faces->size());
    for (size_t i = 0; i < bySize.size(); ++i) {
        bySize[i] = i;
        areas[i] = reportedArea((*faces)[i], image);
    }
    std::stable_sort(bySize.begin(), bySize.end(), [&](size_t a, size_t b) { return areas[a] > areas[b]; });
    const size_t measured = std::min(mostMeasured, kMostLandmarkFaces);
    std::vector<PixelFaceLandmarks> out(faces->size());
    try {
        for (size_t rank = 0; rank < bySize.size(); ++rank) {
            size_t i = bySize[rank];
            out[i].face = (*faces)[i];
            if (rank >= measured) continue;
            std::optional<PixelEyes> eyes = eyesOfFace(image, (*faces)[i]);
            if (!eyes) return std::nullopt;
            if (eyes->imageRight) {
                out[i].leftEye = eyes->imageRight->lids;
                out[i].leftPupil = eyes->imageRight->pupil;
                out[i].leftModelOpening = eyes->imageRight->modelOpening;
            }
            if (eyes->imageLeft) {
                out[i].rightEye = eyes->imageLeft->lids;
                out[i].rightPupil = eyes->imageLeft->pupil;
                out[i].rightModelOpening = eyes->imageLeft->modelOpening;
            }
            out[i].measured = true;
        }
    } catch (const cv::Exception& e) {
        lb::rethrowOutOfMemory(e);  // running out of memory is not "found nothing"
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<FaceLandmarkObservation>> detectFaceLandmarks(const Rgba8& image, size_t mostMeasured) {
    if (image.empty()) return std::nullopt;
    std::optional<std::vector<PixelFaceLandmarks>> faces = detectPixelFaceLandmarks(image, mostMeasured);
    if (!faces) return std::nullopt;
    std::vector<FaceLandmarkObservation> out;
    for (const PixelFaceLandmarks& f : *faces) {
        FaceLandmarkObservation obs;
        obs.boundingBox = normalisedBox(f.face.box, image.width, image.height);
        obs.confidence = f.face.score;
        if (obs.boundingBox.width <= 0 || obs.boundingBox.height <= 0) continue;
        if (f.measured) {
            // Relative to the reported (clipped) box, so x + px * w lands on the point.
            cv::Rect2d box(obs.boundingBox.x * image.width, (1 - obs.boundingBox.y - obs.boundingBox.height) * image.height,
                           obs.boundingBox.width * image.width, obs.boundingBox.height * image.height);
            FaceLandmarks marks;
            if (!f.leftEye.empty()) marks.leftEye = relativeRegion(f.leftEye, box);
            if (!f.rightEye.empty()) marks.rightEye = relativeRegion(f.rightEye, box);
            if (f.leftPupil) marks.leftPupil = relativeRegion({*f.leftPupil}, box);
            if (f.rightPupil) marks.rightPupil = relativeRegion({*f.rightPupil}, box);
            obs.landmarks = marks;
        }
        out.push_back(obs);
    }
    return out;
}

}  // namespace lb::vision
