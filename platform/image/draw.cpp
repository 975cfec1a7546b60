// Drawing a raster into a rectangle of another with source-over compositing.
//
// The scaling is separable: each axis gets a table of (source index, weight) taps per destination
// pixel. The weights of a pixel sum to the fraction of it that the rectangle covers along that
// axis, so the product of the two axes is the pixel's exact area coverage and the edges come out
// anti-aliased with sub-pixel placement. Reductions average the source area the pixel maps to
// (a box filter, as INTER_AREA does); enlargements interpolate (bilinear, or cubic at high
// quality); `none` takes the nearest source pixel.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "image/image.h"

namespace lb {

namespace {

struct Tap {
    int index;
    float weight;
};

// Taps of destination pixels first..first+count-1 (a flat list with offsets per pixel).
struct AxisTaps {
    int first = 0;
    int count = 0;
    std::vector<int> start;  // count + 1 offsets into taps
    std::vector<Tap> taps;
    int minIndex = 0, maxIndex = -1;
};

double overlap(double lo, double hi, double a, double b) { return std::max(0.0, std::min(hi, b) - std::max(lo, a)); }

double cubicWeight(double t) {
    // Keys' cubic with a = -0.5 (Catmull-Rom): sharp, interpolating, small overshoot.
    constexpr double a = -0.5;
    t = std::abs(t);
    if (t < 1) return ((a + 2) * t - (a + 3)) * t * t + 1;
    if (t < 2) return ((a * t - 5 * a) * t + 8 * a) * t - 4 * a;
    return 0;
}

// origin/length: the rectangle along this axis in destination pixels; n: source size; size:
// destination size.
AxisTaps axisTaps(double origin, double length, int n, int size, Interpolation quality) {
    AxisTaps a;
    const double end = origin + length;
    double lo = std::max(std::floor(origin), 0.0);
    double hi = std::min(std::ceil(end), static_cast<double>(size));
    if (hi <= lo) return a;
    a.first = static_cast<int>(lo);
    a.count = static_cast<int>(hi) - a.first;
    a.start.reserve(static_cast<size_t>(a.count) + 1);
    const double scale = length / n;  // destination pixels per source pixel
    const bool reduce = scale < 1 && quality != Interpolation::none;
    auto clampIndex = [n](long long i) { return static_cast<int>(std::clamp<long long>(i, 0, n - 1)); };
    auto add = [&a](int index, double w) {
        if (w == 0) return;
        // Taps clamped onto the same edge pixel come one after another: merge them.
        if (a.taps.size() > static_cast<size_t>(a.start.back()) && a.taps.back().index == index) {
            a.taps.back().weight += static_cast<float>(w);
            return;
        }
        a.taps.push_back({index, static_cast<float>(w)});
        a.minIndex = std::min(a.minIndex, index);
        a.maxIndex = std::max(a.maxIndex, index);
    };
    a.minIndex = n;
    for (int p = a.first; p < a.first + a.count; ++p) {
        a.start.push_back(static_cast<int>(a.taps.size()));
        const double cellLo = std::max<double>(p, origin), cellHi = std::min<double>(p + 1.0, end);
        const double cover = std::max(0.0, cellHi - cellLo);
        if (cover <= 0) continue;
        if (reduce) {
            // Source interval under the covered part of the pixel; weight = overlap / pixel width.
            const double s0 = std::max((cellLo - origin) / scale, 0.0);
            const double s1 = std::min((cellHi - origin) / scale, static_cast<double>(n));
            const long long i0 = static_cast<long long>(std::floor(s0));
            const long long i1 = static_cast<long long>(std::ceil(s1));
            for (long long i = i0; i < i1; ++i) add(clampIndex(i), overlap(s0, s1, i, i + 1.0) * scale);
            continue;
        }
        // Sample at the centre of the covered part, in source pixel coordinates.
        const double t = ((cellLo + cellHi) * 0.5 - origin) / scale - 0.5;
        if (quality == Interpolation::none) {
            add(clampIndex(static_cast<long long>(std::floor(t + 0.5))), cover);
        } else if (quality == Interpolation::high) {
            const double f0 = std::floor(t);
            const double f = t - f0;
            const long long i0 = static_cast<long long>(f0);
            for (int k = -1; k <= 2; ++k) add(clampIndex(i0 + k), cubicWeight(f - k) * cover);
        } else {
            const double f0 = std::floor(t);
            const double f = t - f0;
            const long long i0 = static_cast<long long>(f0);
            add(clampIndex(i0), (1 - f) * cover);
            add(clampIndex(i0 + 1), f * cover);
        }
    }
    a.start.push_back(static_cast<int>(a.taps.size()));
    if (a.maxIndex < a.minIndex) a.count = 0;  // nothing visible
    return a;
}

// Rounds half up; after the clamp the value is non-negative, so truncation is the floor.
uint8_t toByte(float v) { return static_cast<uint8_t>(static_cast<int>(std::clamp(v, 0.0f, 255.0f) + 0.5f)); }

// Whole-pixel placement at the source's own size: plain source-over, no resampling.
void compositeAligned(Rgba8& dst, const Rgba8& src, int ox, int oy) {
    const int x0 = std::max(ox, 0), x1 = std::min(ox + src.width, dst.width);
    const int y0 = std::max(oy, 0), y1 = std::min(oy + src.height, dst.height);
    for (int y = y0; y < y1; ++y) {
        const uint8_t* s = src.pixels.data() + (static_cast<size_t>(y - oy) * src.width + (x0 - ox)) * 4;
        uint8_t* d = dst.pixels.data() + (static_cast<size_t>(y) * dst.width + x0) * 4;
        for (int x = x0; x < x1; ++x, s += 4, d += 4) {
            const unsigned sa = s[3];
            if (sa == 255) {
                std::memcpy(d, s, 4);
            } else if (sa != 0) {
                const unsigned keep = 255 - sa;
                for (int c = 0; c < 4; ++c) d[c] = static_cast<uint8_t>(s[c] + (d[c] * keep + 127) / 255);
            }
        }
    }
}

}  // namespace

void drawImage(Rgba8& dst, const Rgba8& src, RectD rect, Interpolation quality) {
    if (dst.empty() || src.empty()) return;
    if (src.pixels.size() != static_cast<size_t>(src.width) * src.height * 4) return;
    if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.width) ||
        !std::isfinite(rect.height))
        return;
    if (rect.width < 0) {
        rect.x += rect.width;
        rect.width = -rect.width;
    }
    if (rect.height < 0) {
        rect.y += rect.height;
        rect.height = -rect.height;
    }
    if (rect.width <= 0 || rect.height <= 0) return;

    const bool whole = rect.x == std::floor(rect.x) && rect.y == std::floor(rect.y);
    if (whole && rect.width == src.width && rect.height == src.height && std::abs(rect.x) < 1e9 &&
        std::abs(rect.y) < 1e9) {
        compositeAligned(dst, src, static_cast<int>(rect.x), static_cast<int>(rect.y));
        return;
    }

    const AxisTaps xs = axisTaps(rect.x, rect.width, src.width, dst.width, quality);
    const AxisTaps ys = axisTaps(rect.y, rect.height, src.height, dst.height, quality);
    if (xs.count == 0 || ys.count == 0) return;

    // One destination row at a time: sum the source rows it needs (vertical taps) over the
    // source columns in use, then apply the horizontal taps.
    const int colLo = xs.minIndex, colHi = xs.maxIndex;
    const size_t span = static_cast<size_t>(colHi - colLo + 1) * 4;
    std::vector<float> acc(span);
    const size_t srcStride = static_cast<size_t>(src.width) * 4;
    for (int j = 0; j < ys.count; ++j) {
        const int yBegin = ys.start[j], yEnd = ys.start[j + 1];
        if (yBegin == yEnd) continue;
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (int k = yBegin; k < yEnd; ++k) {
            const float w = ys.taps[k].weight;
            const uint8_t* s = src.pixels.data() + srcStride * ys.taps[k].index + static_cast<size_t>(colLo) * 4;
            float* a = acc.data();
            for (size_t i = 0; i < span; ++i) a[i] += w * s[i];
        }
        uint8_t* d = dst.pixels.data() + (static_cast<size_t>(ys.first + j) * dst.width + xs.first) * 4;
        for (int i = 0; i < xs.count; ++i, d += 4) {
            float v[4] = {0, 0, 0, 0};
            for (int k = xs.start[i]; k < xs.start[i + 1]; ++k) {
                const float w = xs.taps[k].weight;
                const float* a = acc.data() + static_cast<size_t>(xs.taps[k].index - colLo) * 4;
                v[0] += w * a[0];
                v[1] += w * a[1];
                v[2] += w * a[2];
                v[3] += w * a[3];
            }
            // Cubic taps can overshoot: keep the sample a valid premultiplied colour.
            const float sa = std::clamp(v[3], 0.0f, 255.0f);
            const float keep = 1.0f - sa / 255.0f;
            const uint8_t outA = toByte(sa + d[3] * keep);
            d[3] = outA;
            for (int c = 0; c < 3; ++c) {
                const uint8_t value = toByte(std::clamp(v[c], 0.0f, sa) + d[c] * keep);
                d[c] = std::min(value, outA);
            }
        }
    }
}

}  // namespace lb
