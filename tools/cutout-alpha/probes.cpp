/*
 * Finds near-black bars at the top and bottom of a photo, samples the brightness between them, and
 * cuts that band out as the work image. The bar heights tie the steps together: the luma scan
 * skips those rows and takeWorkRegion crops them off. Afterwards the pick point is mapped into the
 * band and the matte back into the full frame; without a cut both pass through unchanged.
 * edgeGuide is valid only after takeWorkRegion, which may have emptied the decoded image.
 */
#include "probes.h"

#include <algorithm>
#include <cmath>
#include <utility>

// One sampled channel of 9 or more rejects the row at once. Otherwise the brightest channels must
// average at most 1.2: samples 0, 0, 3 pass, 0, 0, 4 do not.
static bool isBarRow(const uint8_t* row, int w, int step) {
    int sum = 0, n = 0;
    for (int x = 0; x < w; x += step) {
        const uint8_t* p = row + 4 * x;
        int m = std::max({p[0], p[1], p[2]});
        if (m >= 9) return false;
        sum += m;
        ++n;
    }
    return n > 0 && static_cast<double>(sum) / n <= 1.2;
}

Bars detectLetterboxBars(const lb::Rgba8& rgba) {
    const int w = rgba.width, h = rgba.height;
    if (h < 4 || w <= 0) return {};
    const int step = std::max(1, w / 96);
    // Each bar is held to a quarter of the height, so at least half the rows remain.
    const int limit = h / 4;
    const size_t stride = static_cast<size_t>(w) * 4;
    auto row = [&](int y) { return rgba.pixels.data() + stride * static_cast<size_t>(y); };
    int top = 0;
    while (top < limit && isBarRow(row(top), w, step)) ++top;
    int bot = 0;
    while (bot < limit && isBarRow(row(h - 1 - bot), w, step)) ++bot;
    // A single dark row is more likely part of the picture than a bar.
    return {top >= 2 ? top : 0, bot >= 2 ? bot : 0};
}

LumaStats measureSceneLuma(const lb::Rgba8& rgba, int topBar, int botBar) {
    const int w = rgba.width, h = rgba.height;
    // The defaults, mean 0.5 and darkFrac 0, make isDarkScene answer no.
    if (rgba.empty()) return {};
    const int y1 = std::max(topBar + 1, h - botBar);
    const int rows = y1 - topBar;
    // Aims at about 12000 samples: 1920 x 1080 without bars gives a step of 13.
    const int step = std::max(1, static_cast<int>(std::sqrt(static_cast<double>(rows) * w / 12000.0)));
    double sum = 0;
    long n = 0, dark = 0;
    for (int y = topBar; y < y1 && y < h; y += step) {
        const uint8_t* row = rgba.pixels.data() + static_cast<size_t>(y) * w * 4;
        for (int x = 0; x < w; x += step) {
            const uint8_t* p = row + 4 * x;
            double luma = (0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]) / 255.0;
            sum += luma;
            ++n;
            if (luma < 0.14) ++dark;
        }
    }
    if (n == 0) return {};
    return {sum / n, static_cast<double>(dark) / n};
}

bool isDarkScene(const LumaStats& luma) { return luma.mean < 0.24 || luma.darkFrac > 0.58; }

WorkRegion takeWorkRegion(lb::Rgba8& decoded, const Bars& bars) {
    const int activeH = decoded.height - bars.top - bars.bot;
    // A band under 64 rows is not cut out; the whole image is used instead.
    if (activeH >= 64 && (bars.top >= 2 || bars.bot >= 2)) {
        auto band = lb::crop(decoded, lb::RectD{0, static_cast<double>(bars.top), static_cast<double>(decoded.width),
                                                static_cast<double>(activeH)});
        if (band) return {true, std::move(*band)};
    }
    // The exchange leaves decoded as a proper empty image, not one with stale dimensions.
    return {false, std::exchange(decoded, lb::Rgba8{})};
}

WorkRegion makeWorkRegion(lb::Rgba8 decoded, const Bars& bars) { return takeWorkRegion(decoded, bars); }

const lb::Rgba8& edgeGuide(const lb::Rgba8& decoded, const WorkRegion& work) { return work.hasBars ? decoded : work.image; }

std::optional<NormPoint> workPoint(const std::optional<NormPoint>& pick, bool hasBars, int h, int top, int wh) {
    if (!pick) return std::nullopt;
    if (!hasBars) return pick;
    // With h 1000, top 100 and wh 800, a y of 0.3 becomes (300 - 100) / 800 = 0.25. Points inside
    // a bar land on the nearest band edge; x stays, as bars span the full width.
    double y = (h * pick->second - top) / std::max(wh, 1);
    y = std::min(y, 1.0);
    if (!(y >= 0)) y = 0;  // also catches NaN
    return NormPoint{pick->first, y};
}

lb::Grey8 assembleFullMask(const lb::Grey8& finalWork, int w, int h, bool hasBars, int top) {
    if (!hasBars) return finalWork;
    lb::Grey8 full = lb::makeGrey(w, h);
    const int rows = std::min(finalWork.height, h - top);
    const int cols = std::min(finalWork.width, w);
    for (int y = 0; y < rows; ++y) {
        std::copy_n(finalWork.pixels.data() + static_cast<size_t>(y) * finalWork.width, cols,
                    full.pixels.data() + static_cast<size_t>(y + top) * w);
    }
    return full;
}
