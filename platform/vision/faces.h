// Faces in pixels, shared by the face rectangle and landmark requests.
#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

#include "vision/decode.h"

namespace lb::vision {

// YuNet faces of a BGR image in its pixels (top-left origin), best first; none when the model
// cannot be loaded or run.
std::optional<std::vector<PixelFace>> detectPixelFaces(const cv::Mat& bgr, float threshold);

}  // namespace lb::vision
