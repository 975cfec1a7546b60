// Face rectangles from YuNet (2023, made for a 640 x 640 input), decoded here because OpenCV 4.6's
// own face detector class cannot run this graph. The graph is fully convolutional, so a picture
// goes in at 640 on its long side and its own proportions on the other.
#include "vision/faces.h"

#include "base/memory.h"
#include "vision/decode.h"
#include "vision/dnn.h"

namespace lb::vision {

namespace {

constexpr int kYuNetSize = 640;
constexpr int kCoarsestStride = 32;
// Measured on the sample photos: frontal faces score 0.9-0.95 and half-turned ones 0.85; a cat's
// face scores 0.75 and a motorcycle's headlamp 0.81, so they stay out.
constexpr float kFaceThreshold = 0.82f;
constexpr size_t kMemoEntries = 2;

// YuNet's raw outputs for a picture. The landmark and upper-body requests both look for the faces
// of one picture, so the pass comes from this thread's memo when it saw the same picture last.
std::optional<NetPass> yunetPass(const Rgba8& image) {
    thread_local std::vector<NetPass> memo;
    // Only the picture's own rows and columns (to the next multiple of the coarsest stride) go
    // in, not the black padding of a whole square: on the sample photos faces and scores matched
    // the square input's (scores within 0.025, boxes IoU >= 0.96).
    static const PassInput input{kYuNetSize, cv::Scalar(0, 0, 0), kCoarsestStride, 0};
    static const std::vector<std::string> names = {"cls_8", "cls_16", "cls_32", "obj_8", "obj_16", "obj_32",
                                                   "bbox_8", "bbox_16", "bbox_32", "kps_8", "kps_16", "kps_32"};
    return memoisedPass(memo, kMemoEntries, "yunet", image, input, names);
}

}  // namespace

std::optional<std::vector<PixelFace>> detectPixelFaces(const Rgba8& image, float threshold) {
    if (image.empty()) return std::nullopt;
    try {
        std::optional<NetPass> pass = yunetPass(image);
        if (!pass) return std::nullopt;
        std::vector<PixelFace> faces = decodeYuNet(pass->outputs, pass->input, threshold);
        const float inv = static_cast<float>(1.0 / pass->scale);
        for (PixelFace& f : faces) {
            f.box = cv::Rect2f(f.box.x * inv, f.box.y * inv, f.box.width * inv, f.box.height * inv);
            for (cv::Point2f& p : f.keypoints) p *= inv;
        }
        return faces;
    } catch (const cv::Exception& e) {
        lb::rethrowOutOfMemory(e);  // running out of memory is not "found nothing"
        return std::nullopt;
    }
}

std::optional<std::vector<FaceObservation>> detectFaceRectangles(const Rgba8& image) {
    if (image.empty()) return std::nullopt;
    std::optional<std::vector<PixelFace>> faces = detectPixelFaces(image, kFaceThreshold);
    if (!faces) return std::nullopt;
    std::vector<FaceObservation> out;
    for (const PixelFace& f : *faces) {
        NormRect r = normalisedBox(f.box, image.width, image.height);
        if (r.width <= 0 || r.height <= 0) continue;
        out.push_back({r, f.score});
    }
    return out;
}

}  // namespace lb::vision
