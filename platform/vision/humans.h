// YOLOX-nano objects in image pixels, shared by the human, saliency and feature-print requests.
#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

#include "image/image.h"
#include "vision/decode.h"
#include "vision/dnn.h"

namespace lb::vision {

// Score at which a YOLOX person counts as a human observation (objectness x class probability).
constexpr float kPersonThreshold = 0.3f;

// YOLOX-nano's pass over a picture: outputs[0] is the raw detection output (1 x N x 85), outputs
// 1 to 3 the neck's feature maps at strides 8, 16 and 32. The human, saliency and feature-print
// requests on one picture share a pass through this thread's memo. None when the model cannot be
// loaded; OpenCV's exceptions pass through.
std::optional<NetPass> yoloxPass(const Rgba8& image);

// YOLOX-nano detections of an image in its pixels, best first (classId < 0: every class).
std::optional<std::vector<PixelDetection>> detectPixelObjects(const Rgba8& image, float threshold, int classId);

// Head-and-torso box of a person box, from the person's face when known.
cv::Rect2f upperBodyBox(const cv::Rect2f& person, const std::optional<cv::Rect2f>& face);

}  // namespace lb::vision
