// One request's analysis: the preview, the subject (largest face, else upper body, else salient
// object, else the frame's centre), its anchor, eye openness, sharpness and hash.
#pragma once

#include <string>
#include <vector>

#include "records.h"
#include "vision/vision.h"

namespace framesift {

// Never fails: a request without a preview gets the fallback answer.
OutputItem analyzeOne(const InputItem& request);

// The answer for a request whose file gives no preview.
OutputItem fallbackAnswer(const std::string& id);

// Openness of one eye from its outline: thickness across the farthest pair of points divided by
// that pair's distance, in pixels. 0.28 for fewer than 6 points or an outline 2 pixels long or less.
double computeEyeAspectRatio(const std::vector<lb::vision::NormPoint>& points, double scaleX, double scaleY);

}  // namespace framesift
