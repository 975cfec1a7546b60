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

// The pieces of the analysis, each a fixed rule.

// What the cascade found: the anchor and the subject region, normalised with a top-left origin.
struct Subject {
    bool hasFace = false;
    const char* anchorKind = "center";
    double ax = 0.5, ay = 0.38;
    double ear = 0.28;
    double roiX = 0.28, roiY = 0.22, roiW = 0.44, roiH = 0.44;
};

// Index of the largest box; among equal areas the one listed first. The list must not be empty.
size_t largestBox(const std::vector<lb::vision::NormRect>& boxes);

Subject faceSubject(const lb::vision::FaceLandmarkObservation& face, int previewWidth, int previewHeight);
Subject bodySubject(const lb::vision::NormRect& box);
Subject salientSubject(const lb::vision::NormRect& box);

// The answer for a subject measured on a preview of the given size, with its roundings and the
// eyes-closed judgement (on the unrounded ratio).
OutputItem composeAnswer(const std::string& id, int previewWidth, int previewHeight, const Subject& subject,
                         double sharpness, std::string dHash);

// Openness of one eye from its outline: thickness across the farthest pair of points divided by
// that pair's distance, in pixels. 0.28 for fewer than 6 points or an outline 2 pixels long or less.
double computeEyeAspectRatio(const std::vector<lb::vision::NormPoint>& points, double scaleX, double scaleY);

}  // namespace framesift
