// Faces in pixels, shared by the face rectangle and landmark requests.
#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

#include "image/image.h"
#include "vision/decode.h"

namespace lb::vision {

// YuNet faces of an image in its pixels (top-left origin), best first; none when the model
// cannot be loaded or run.
std::optional<std::vector<PixelFace>> detectPixelFaces(const Rgba8& image, float threshold);

}  // namespace lb::vision
