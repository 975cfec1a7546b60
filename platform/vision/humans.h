// YOLOX-nano objects in image pixels, shared by the human, saliency and feature-print requests.
#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

#include "image/image.h"
#include "vision/decode.h"

namespace lb::vision {

// Score at which a YOLOX person counts as a human observation (objectness x class probability).
constexpr float kPersonThreshold = 0.3f;

// YOLOX-nano detections of an image in its pixels, best first (classId < 0: every class).
std::optional<std::vector<PixelDetection>> detectPixelObjects(const Rgba8& image, float threshold, int classId);

// Head-and-torso box of a person box, from the person's face when known.
cv::Rect2f upperBodyBox(const cv::Rect2f& person, const std::optional<cv::Rect2f>& face);

}  // namespace lb::vision
