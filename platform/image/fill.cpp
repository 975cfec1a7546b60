/*
 * Paints solid colours into RGBA and grey rasters, over the whole raster or through a rectangle
 * with fractional edges. The rectangle is first brought to positive size, then turned into one
 * list of coverage fractions per axis, clipped to the raster. A pixel's coverage is the product of
 * its column and row fractions, and it decides how much of the old value stays. Both fillRect
 * overloads run the same template, which differs only in channel count.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "image/image.h"

namespace lb {

namespace {

// A negative width or height counts from the other edge; a non-finite rectangle covers nothing.
bool standardize(RectD& r) {
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height))
        return false;
    // For example, x = 10 with width = -4 becomes x = 6 with width = 4.
    if (r.width < 0) {
        r.x += r.width;
        r.width = -r.width;
    }
    if (r.height < 0) {
        r.y += r.height;
        r.height = -r.height;
    }
    return r.width > 0 && r.height > 0;
}

// Length of [lo, hi] inside the unit interval [p, p + 1].
double overlap(double lo, double hi, int p) {
    return std::max(0.0, std::min(hi, p + 1.0) - std::max(lo, static_cast<double>(p)));
}

// Per-axis coverage of the pixels first..first+count-1 that the rectangle touches.
struct AxisCover {
    int first = 0;
    std::vector<double> cover;
};

AxisCover axisCover(double lo, double hi, int size) {
    AxisCover a;
    // Clipped while still double, so a huge rectangle is cut to 0..size before the casts to int.
    // With lo = 1.25, hi = 3.5 and size = 10, the pixels are 1..3 and their cover is 0.75, 1 and
    // 0.5.
    double start = std::max(std::floor(lo), 0.0);
    double end = std::min(std::ceil(hi), static_cast<double>(size));
    if (end <= start) return a;
    a.first = static_cast<int>(start);
    int last = static_cast<int>(end);
    for (int p = a.first; p < last; ++p) a.cover.push_back(overlap(lo, hi, p));
    return a;
}

uint8_t blend(double c, uint8_t colour, uint8_t old) {
    // Rounds to nearest: c = 0.25, colour 200 over old 100 gives 125.
    return static_cast<uint8_t>(std::clamp(std::floor(c * colour + (1.0 - c) * old + 0.5), 0.0, 255.0));
}

template <int Channels, class Raster>
void fillRectImpl(Raster& dst, RectD rect, const uint8_t (&colour)[Channels]) {
    if (dst.empty() || !standardize(rect)) return;
    AxisCover xs = axisCover(rect.x, rect.x + rect.width, dst.width);
    AxisCover ys = axisCover(rect.y, rect.y + rect.height, dst.height);
    for (size_t j = 0; j < ys.cover.size(); ++j) {
        uint8_t* row = dst.pixels.data() + (static_cast<size_t>(ys.first + j) * dst.width + xs.first) * Channels;
        for (size_t i = 0; i < xs.cover.size(); ++i, row += Channels) {
            double c = xs.cover[i] * ys.cover[j];
            if (c <= 0) continue;
            for (int k = 0; k < Channels; ++k) row[k] = c >= 1 ? colour[k] : blend(c, colour[k], row[k]);
        }
    }
}

}  // namespace

void fill(Rgba8& dst, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    for (size_t i = 0; i + 3 < dst.pixels.size(); i += 4) {
        dst.pixels[i] = r;
        dst.pixels[i + 1] = g;
        dst.pixels[i + 2] = b;
        dst.pixels[i + 3] = a;
    }
}

void fill(Grey8& dst, uint8_t value) { std::fill(dst.pixels.begin(), dst.pixels.end(), value); }

// A pixel the rectangle does not reach gets 0, because overlap never goes negative.
double rectCoverage(RectD rect, int px, int py) {
    if (!standardize(rect)) return 0;
    return overlap(rect.x, rect.x + rect.width, px) * overlap(rect.y, rect.y + rect.height, py);
}

void fillRect(Rgba8& dst, RectD rect, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    const uint8_t colour[4] = {r, g, b, a};
    fillRectImpl<4>(dst, rect, colour);
}

void fillRect(Grey8& dst, RectD rect, uint8_t value) {
    const uint8_t colour[1] = {value};
    fillRectImpl<1>(dst, rect, colour);
}

}  // namespace lb
