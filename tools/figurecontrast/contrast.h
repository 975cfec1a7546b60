// Person coverage and luminance contrast on a 128-column rendition of the thumbnail: the boxes
// are painted into a soft mask and the luminance is averaged under it and outside it, leaving
// out dark letterbox rows at the top and bottom.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "image/image.h"
#include "records.h"
#include "vision/vision.h"

namespace figurecontrast {

constexpr int kColumns = 128;
constexpr int kMinRows = 16;
constexpr double kDarkRowLuminance = 0.018;  // a row is dark when its brightest pixel is below this
constexpr double kMinArea = 0.005;
constexpr double kMaxArea = 0.85;

struct ContrastSums {
    int rows = 0;    // height of the analysis bitmaps
    int top = 0;     // first kept row
    int bottom = 0;  // one past the last kept row
    double bgWeight = 0, subjWeight = 0, bgLum = 0, subjLum = 0;
};

// max(16, round(128 h / w)), halves away from zero.
int analysisRows(int width, int height);

// The union of the boxes (normalised, origin bottom-left) with exact anti-aliased edges.
lb::Grey8 paintPersonMask(int rows, const std::vector<lb::vision::NormRect>& boxes);

// The bitmaps, the letterbox trim and the four sums; an error when a bitmap cannot be made.
lb::Result<ContrastSums> measureContrast(const lb::Rgba8& thumbnail, const std::vector<lb::vision::NormRect>& boxes);

// The status and the values that go with it.
Result classify(const std::string& id, const ContrastSums& sums);

// "<domain> error 1: <what>", the form the application reads.
lb::Error makeError(const std::string& domain, const std::string& what);

}  // namespace figurecontrast
