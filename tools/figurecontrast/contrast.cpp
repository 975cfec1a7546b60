/*
 * Measures how far the brightness inside the person boxes differs from the rest of a thumbnail.
 * measureContrast resizes the picture to a grid kColumns wide, paints the boxes into a mask on the
 * same grid, trims dark rows at both ends and adds up weighted luminance over what is left.
 * classify turns those sums into an area share and, when the share is in range, two means and a
 * contrast. It relies on the top and bottom stored with the sums.
 */
#include "contrast.h"

#include <algorithm>
#include <cmath>

namespace figurecontrast {

namespace {

struct KeptRows {
    int top = 0, bottom = 0;
};

// The weights are applied to the stored bytes without linearising them, and alpha is ignored.
std::vector<double> luminance(const lb::Rgba8& colour) {
    std::vector<double> lum(static_cast<size_t>(colour.width) * static_cast<size_t>(colour.height));
    for (size_t i = 0; i < lum.size(); ++i) {
        const uint8_t* p = &colour.pixels[i * 4];
        lum[i] = ((0.2126 * p[0] + 0.7152 * p[1]) + 0.0722 * p[2]) / 255;
    }
    return lum;
}

// A row is dark only if its brightest pixel is, so one bright pixel stops the trim. At most an
// eighth goes from each end: 100 rows keep at least 76.
KeptRows trimLetterbox(const std::vector<double>& lum, int rows) {
    auto dark = [&](int y) {
        auto first = lum.begin() + static_cast<long>(y) * kColumns;
        return *std::max_element(first, first + kColumns) < kDarkRowLuminance;
    };
    const int limit = rows / 8;
    KeptRows kept{0, rows};
    while (kept.top < limit && dark(kept.top)) ++kept.top;
    while (rows - kept.bottom < limit && dark(kept.bottom - 1)) --kept.bottom;
    return kept;
}

}  // namespace

// Keeps the picture's proportions, with kMinRows as the floor for very wide ones; width must not
// be 0.
int analysisRows(int width, int height) {
    const double rows = std::round((static_cast<double>(height) * kColumns) / width);
    return std::max(kMinRows, static_cast<int>(rows));
}

lb::Grey8 paintPersonMask(int rows, const std::vector<lb::vision::NormRect>& boxes) {
    lb::Grey8 mask = lb::makeGrey(kColumns, rows);
    for (const auto& box : boxes) {
        // The box is in bottom-left coordinates; memory rows run from the top.
        const double minY = box.y * rows, height = box.height * rows;
        // The flip puts the box's upper edge first: with 100 rows, y 0.2 and height 0.3 it starts
        // at row 50.
        lb::fillRect(mask, lb::RectD{box.x * kColumns, rows - (minY + height), box.width * kColumns, height}, 255);
    }
    return mask;
}

lb::Result<ContrastSums> measureContrast(const lb::Rgba8& thumbnail, const std::vector<lb::vision::NormRect>& boxes) {
    ContrastSums sums;
    sums.rows = analysisRows(thumbnail.width, thumbnail.height);
    const lb::Rgba8 colour = lb::resize(thumbnail, kColumns, sums.rows, lb::Interpolation::high);
    if (colour.empty()) return makeError("Pixels", "the colour bitmap cannot be created");
    const lb::Grey8 mask = paintPersonMask(sums.rows, boxes);
    if (mask.empty()) return makeError("Mask", "the mask bitmap cannot be created");

    const std::vector<double> lum = luminance(colour);
    const KeptRows kept = trimLetterbox(lum, sums.rows);
    sums.top = kept.top;
    sums.bottom = kept.bottom;
    for (size_t i = static_cast<size_t>(kept.top) * kColumns; i < static_cast<size_t>(kept.bottom) * kColumns; ++i) {
        // A pixel is shared between both sides: a mask byte of 51 gives 0.2 to the subject and 0.8
        // to the background.
        const double m = mask.pixels[i] / 255.0;
        sums.bgWeight += 1 - m;
        sums.subjWeight += m;
        sums.bgLum += lum[i] * (1 - m);
        sums.subjLum += lum[i] * m;
    }
    return sums;
}

Result classify(const std::string& id, const ContrastSums& sums) {
    Result result{id, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // Divides by the kept pixels only, so trimmed rows do not shrink the share.
    const double area = sums.subjWeight / (static_cast<double>(kColumns) * (sums.bottom - sums.top));
    result.area = area;
    if (area < kMinArea) {
        result.status = "none";
    } else if (area > kMaxArea) {
        result.status = "unavailable";
    } else {
        result.status = "measured";
        const double subject = sums.subjLum / sums.subjWeight;
        const double background = sums.bgLum / sums.bgWeight;
        result.subject = subject;
        result.background = background;
        // Positive when the subject is brighter: 0.6 against 0.3 gives 0.3 / 0.98, about 0.31. The
        // 0.08 keeps the ratio of two near-black means small and the divisor above zero.
        result.contrast = (subject - background) / ((background + subject) + 0.08);
    }
    return result;
}

lb::Error makeError(const std::string& domain, const std::string& what) {
    return {domain, domain + " error 1: " + what};
}

}  // namespace figurecontrast
