/*
 * Asks for whole-body human rectangles in a thumbnail and passes on the boxes of sufficiently
 * confident observations.
 */
#include "detection.h"

namespace figurecontrast {

std::vector<lb::vision::NormRect> confidentBoxes(const std::vector<lb::vision::HumanObservation>& observations) {
    std::vector<lb::vision::NormRect> boxes;
    for (const auto& observation : observations)
        if (observation.confidence >= kMinConfidence) boxes.push_back(observation.boundingBox);  // false for NaN
    return boxes;
}

std::optional<std::vector<lb::vision::NormRect>> detectPeople(const lb::Rgba8& thumbnail) {
    auto observations = lb::vision::detectHumanRectangles(thumbnail, /*upperBodyOnly=*/false);
    // A failed request stays apart from an empty list, which means nobody reached the threshold.
    if (!observations) return std::nullopt;
    return confidentBoxes(*observations);
}

}  // namespace figurecontrast
