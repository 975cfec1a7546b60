// YOLOX-nano objects in image pixels, shared by the human, saliency and feature-print requests.
#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

#include "image/image.h"
#include "vision/decode.h"
#include "vision/dnn.h"
#include "vision/faces.h"

namespace lb::vision {

// Score at which a YOLOX person counts as a human observation (objectness x class probability).
constexpr float kPersonThreshold = 0.3f;

// YOLOX-nano's pass over a picture: outputs[0] is the raw detection output (1 x N x 85), outputs
// 1 to 3 the neck's feature maps at strides 8, 16 and 32. The human, saliency and feature-print
// requests on one picture share a pass through this thread's memo. None when the model cannot be
// loaded; OpenCV's exceptions pass through.
std::optional<NetPass> yoloxPass(const Rgba8& image);

// Starts loading YOLOX on a helper thread (preloadNetwork), planned for pictures of width x height.
void preloadYolox(int width, int height);

// YOLOX-nano detections of an image in its pixels, best first (classId < 0: every class).
std::optional<std::vector<PixelDetection>> detectPixelObjects(const Rgba8& image, float threshold, int classId);

// A person box that stands after the content check, with the face that confirms it.
struct ConfirmedPerson {
    cv::Rect2f box;
    float score = 0;
    std::optional<cv::Rect2f> face;
};
// The person detections that their content confirms (a face in the box's upper half, or a
// score that holds without one), boxes over several people side by side split into one box per
// face. `faces` are the picture's confident faces; width and height its size in pixels.
std::vector<ConfirmedPerson> confirmPeople(const std::vector<PixelDetection>& people,
                                           const std::vector<PixelFace>& faces, int width, int height);

// The confirmed people of a picture (its pixels, top-left origin): YOLOX's person boxes with the
// face that confirms each. None when a model cannot be loaded or run.
std::optional<std::vector<ConfirmedPerson>> detectConfirmedPeople(const Rgba8& image);

// Head-and-torso box of a person box, from the person's face when known.
cv::Rect2f upperBodyBox(const cv::Rect2f& person, const std::optional<cv::Rect2f>& face);

}  // namespace lb::vision
