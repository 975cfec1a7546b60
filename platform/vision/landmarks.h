// Eye landmarks in image pixels (top-left origin), for overlays and checks.
#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

#include "image/image.h"
#include "vision/decode.h"
#include "vision/vision.h"

namespace lb::vision {

struct PixelFaceLandmarks {
    PixelFace face;
    bool measured = false;  // false for faces past the landmark limit
    // "left" is the subject's left eye (image right). Lid outlines have 16 points.
    std::vector<cv::Point2d> leftEye, rightEye;
    std::optional<cv::Point2d> leftPupil, rightPupil;
    // The iris model's own opening of each eye (spread across its long axis over its length, mean
    // of the looks) before the outline is narrowed to the visible opening: for checks of that step.
    std::optional<double> leftModelOpening, rightModelOpening;
};

// Faces in the order of the face request; the `mostMeasured` largest (see detectFaceLandmarks)
// with their eyes. None when a model fails.
std::optional<std::vector<PixelFaceLandmarks>> detectPixelFaceLandmarks(const Rgba8& image,
                                                                        size_t mostMeasured = kMostLandmarkFaces);

}  // namespace lb::vision
