// People in the thumbnail, as the human detector's boxes.
#pragma once

#include <optional>
#include <vector>

#include "image/image.h"
#include "vision/vision.h"

namespace figurecontrast {

constexpr float kMinConfidence = 0.2f;

// Boxes (normalised, origin bottom-left) of the observations at or above the confidence
// threshold, in result order; a confidence that is not a number is dropped.
std::vector<lb::vision::NormRect> confidentBoxes(const std::vector<lb::vision::HumanObservation>& observations);

// Whole-body detection; none when the request fails.
std::optional<std::vector<lb::vision::NormRect>> detectPeople(const lb::Rgba8& thumbnail);

}  // namespace figurecontrast
