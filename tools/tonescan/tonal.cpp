/*
 * Reduces a thumbnail to a few tonal numbers. measureTone stretches it onto a fixed square, takes
 * luminance and chroma per pixel, trims dark rows at both ends, then averages percentile-scaled
 * luminance over a 4 x 4 grid. Chroma still covers the whole square, trimmed rows included.
 */
#include "tonal.h"

#include <algorithm>
#include <cmath>

namespace tonescan {

namespace {

bool rowIsDark(const std::vector<double>& lum, int y) {
    auto first = lum.begin() + static_cast<long>(y) * kAnalysisSize;
    return *std::max_element(first, first + kAnalysisSize) < kDarkRowLuminance;
}

// Maps a luminance onto 0..1 between p10 and p10 + scale; NaN counts as 0.
double normalise(double lum, double p10, double scale) {
    double v = (lum - p10) / scale;
    // Negated because NaN fails every comparison; v <= 0 would let it through.
    if (!(v > 0)) return 0;
    return v > 1 ? 1 : v;
}

}  // namespace

lb::Rgba8 analysisBitmap(const lb::Rgba8& thumbnail) {
    return lb::resize(thumbnail, kAnalysisSize, kAnalysisSize, lb::Interpolation::high);
}

AnalysisPixels analysePixels(const lb::Rgba8& bitmap) {
    AnalysisPixels out;
    const size_t count = static_cast<size_t>(bitmap.width) * static_cast<size_t>(bitmap.height);
    out.lum.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = &bitmap.pixels[i * 4];
        double r = p[0] / 255.0, g = p[1] / 255.0, b = p[2] / 255.0;
        out.lum.push_back((0.2126 * r + 0.7152 * g) + 0.0722 * b);
        out.chromaSum += std::max({r, g, b}) - std::min({r, g, b});
    }
    return out;
}

KeptRows trimLetterbox(const std::vector<double>& lum) {
    KeptRows rows{0, kAnalysisSize};
    while (rows.top < kMaxTrimRows && rowIsDark(lum, rows.top)) ++rows.top;
    // Each end loses at most 6 rows, so even an all-black image keeps 36 and measureTone never
    // divides by a zero height.
    for (int y = kAnalysisSize - 1; y >= kAnalysisSize - kMaxTrimRows; --y) {
        if (!rowIsDark(lum, y)) break;
        rows.bottom = y;
    }
    return rows;
}

TonalSignature measureTone(const lb::Rgba8& thumbnail) {
    const AnalysisPixels pixels = analysePixels(analysisBitmap(thumbnail));
    const KeptRows trim = trimLetterbox(pixels.lum);
    const int kept = trim.kept();
    TonalSignature tone;

    // Percentiles by integer index into the sorted kept luminances.
    std::vector<double> sorted(pixels.lum.begin() + static_cast<long>(trim.top) * kAnalysisSize,
                               pixels.lum.begin() + static_cast<long>(trim.bottom) * kAnalysisSize);
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    // With all 48 rows kept n is 2304, so p10 is element 230 and p90 element 2073.
    const double p10 = sorted[n / 10];
    const double p90 = sorted[(9 * n) / 10];
    tone.spread = p90 - p10;
    // The floor avoids dividing by zero on a flat image and keeps faint noise from filling the
    // whole range.
    const double scale = std::max(tone.spread, 0.1);

    std::array<double, 16> sums{};
    std::array<double, 16> counts{};
    for (int y = trim.top; y < trim.bottom; ++y) {
        // Bands divide the kept rows, not the full square: 37 rows split 10, 9, 9, 9, so no cell
        // stays empty.
        const int band = std::min(3, ((y - trim.top) * 4) / kept);
        for (int x = 0; x < kAnalysisSize; ++x) {
            const int cell = band * 4 + x / 12;
            sums[cell] += normalise(pixels.lum[static_cast<size_t>(y) * kAnalysisSize + x], p10, scale);
            counts[cell] += 1;
        }
    }
    for (int i = 0; i < 16; ++i) tone.grid[i] = sums[i] / counts[i];
    for (int b = 0; b < 4; ++b) {
        double sum = 0;
        for (int k = 0; k < 4; ++k) sum += 0.25 * tone.grid[4 * b + k];
        tone.rows[b] = sum;
    }
    for (int c = 0; c < 4; ++c) {
        double sum = 0;
        for (int k = 0; k < 4; ++k) sum += 0.25 * tone.grid[c + 4 * k];
        tone.cols[c] = sum;
    }

    const double w = thumbnail.width, h = thumbnail.height;
    // Trimming shortens the picture, so the ratio grows by 48 / kept: 512 x 384 with 36 rows kept
    // gives 1.33 * 48 / 36 = 1.78.
    tone.aspect = ((w / h) * kAnalysisSize) / kept;
    tone.chroma = pixels.chromaSum / (kAnalysisSize * kAnalysisSize);
    return tone;
}

}  // namespace tonescan
