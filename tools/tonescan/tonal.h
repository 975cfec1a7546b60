// The tonal signature of one thumbnail, measured on a fixed 48 x 48 rendition after dark
// letterbox rows at the top and bottom are set aside.
#pragma once

#include <array>
#include <vector>

#include "image/image.h"

namespace tonescan {

constexpr int kAnalysisSize = 48;
constexpr int kMaxTrimRows = 6;
constexpr double kDarkRowLuminance = 0.028;  // a row is dark when its brightest pixel is below this

struct TonalSignature {
    double aspect = 0;
    std::array<double, 16> grid{};
    std::array<double, 4> rows{};
    std::array<double, 4> cols{};
    double spread = 0;
    double chroma = 0;
};

// Luminance per analysis pixel in memory order (row 0 = top) and the summed chroma.
struct AnalysisPixels {
    std::vector<double> lum;
    double chromaSum = 0;
};

struct KeptRows {
    int top = 0;     // first kept row
    int bottom = 0;  // one past the last kept row
    int kept() const { return bottom - top; }
};

// The whole thumbnail stretched onto the 48 x 48 square at high quality.
lb::Rgba8 analysisBitmap(const lb::Rgba8& thumbnail);
AnalysisPixels analysePixels(const lb::Rgba8& bitmap);
KeptRows trimLetterbox(const std::vector<double>& lum);
TonalSignature measureTone(const lb::Rgba8& thumbnail);

}  // namespace tonescan
