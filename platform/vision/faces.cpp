// Face rectangles from YuNet (2023, fixed 640 x 640 input), decoded here because OpenCV 4.6's own
// face detector class cannot run this graph.
#include "vision/faces.h"

#include <opencv2/dnn.hpp>

#include "vision/decode.h"
#include "vision/dnn.h"

namespace lb::vision {

namespace {

constexpr int kYuNetSize = 640;
// Measured on the sample photos: frontal faces score 0.9-0.95 and half-turned ones 0.85; a cat's
// face scores 0.75 and a motorcycle's headlamp 0.81, so they stay out.
constexpr float kFaceThreshold = 0.82f;

}  // namespace

std::optional<std::vector<PixelFace>> detectPixelFaces(const Rgba8& image, float threshold) {
    cv::dnn::Net* net = threadNet("yunet_n_640_640.onnx");
    if (net == nullptr || image.empty()) return std::nullopt;
    try {
        Letterbox box = letterbox(image, kYuNetSize, cv::Scalar(0, 0, 0));
        cv::Mat blob = cv::dnn::blobFromImage(box.input);  // BGR, 0..255
        net->setInput(blob);
        static const std::vector<cv::String> names = {"cls_8", "cls_16", "cls_32", "obj_8", "obj_16", "obj_32",
                                                       "bbox_8", "bbox_16", "bbox_32", "kps_8", "kps_16", "kps_32"};
        std::vector<cv::Mat> outputs;
        net->forward(outputs, names);
        std::vector<PixelFace> faces = decodeYuNet(outputs, kYuNetSize, threshold);
        const float inv = static_cast<float>(1.0 / box.scale);
        for (PixelFace& f : faces) {
            f.box = cv::Rect2f(f.box.x * inv, f.box.y * inv, f.box.width * inv, f.box.height * inv);
            for (cv::Point2f& p : f.keypoints) p *= inv;
        }
        return faces;
    } catch (const cv::Exception&) {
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
