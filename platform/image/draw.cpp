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

#include <opencv2/core.hpp>

#include "image/image.h"
#include "image/rowsum.h"

namespace lb {

namespace {

typedef float Float4 __attribute__((vector_size(16)));  // one RGBA sample
typedef int Int4 __attribute__((vector_size(16)));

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
    float fullWeight = -1;  // weight of a source pixel wholly inside a destination pixel (reductions)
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
    if (reduce) a.fullWeight = static_cast<float>(scale);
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
    // source columns in use, then apply the horizontal taps. Rows are independent, so bands of
    // them run in parallel.
    const int colLo = xs.minIndex, colHi = xs.maxIndex;
    const size_t span = static_cast<size_t>(colHi - colLo + 1) * 4;
    const size_t srcStride = static_cast<size_t>(src.width) * 4;
    // The horizontal taps again with the same number for every pixel (zero weights fill up), so
    // the column loop has one length: a length that changes from pixel to pixel costs a
    // mispredicted branch each.
    int perPixel = 0;
    for (int i = 0; i < xs.count; ++i) perPixel = std::max(perPixel, xs.start[i + 1] - xs.start[i]);
    std::vector<int> colOffset(static_cast<size_t>(xs.count) * perPixel, 0);
    std::vector<float> colWeight(colOffset.size(), 0.0f);
    for (int i = 0; i < xs.count; ++i)
        for (int k = xs.start[i]; k < xs.start[i + 1]; ++k) {
            const size_t slot = static_cast<size_t>(i) * perPixel + (k - xs.start[i]);
            colOffset[slot] = (xs.taps[k].index - colLo) * 4;
            colWeight[slot] = xs.taps[k].weight;
        }
    auto rows = [&](const cv::Range& band) {
        std::vector<float> acc(span);
        std::vector<uint16_t> scratch(span);
        std::vector<const uint8_t*> under;
        std::vector<float> weights;
        for (int j = band.start; j < band.end; ++j) {
            const int yBegin = ys.start[j], yEnd = ys.start[j + 1];
            if (yBegin == yEnd) continue;
            under.clear();
            weights.clear();
            for (int k = yBegin; k < yEnd; ++k) {
                under.push_back(src.pixels.data() + srcStride * ys.taps[k].index + static_cast<size_t>(colLo) * 4);
                weights.push_back(ys.taps[k].weight);
            }
            detail::accumulateRows(under.data(), weights.data(), yEnd - yBegin, ys.fullWeight, span, acc.data(),
                                   scratch.data());
            uint8_t* d = dst.pixels.data() + (static_cast<size_t>(ys.first + j) * dst.width + xs.first) * 4;
            const int* offset = colOffset.data();
            const float* weight = colWeight.data();
            for (int i = 0; i < xs.count; ++i, d += 4, offset += perPixel, weight += perPixel) {
                Float4 v = {0, 0, 0, 0};
                for (int k = 0; k < perPixel; ++k) {
                    Float4 a;
                    std::memcpy(&a, acc.data() + offset[k], sizeof a);
                    v += weight[k] * a;
                }
                // Cubic taps can overshoot: keep the sample a valid premultiplied colour (every
                // channel within 0..alpha, which leaves alpha itself at sa), then source-over.
                const float sa = std::clamp(v[3], 0.0f, 255.0f);
                const float keep = 1.0f - sa / 255.0f;
                const Float4 zero = {0, 0, 0, 0}, top = {255, 255, 255, 255}, alpha = {sa, sa, sa, sa};
                const Float4 old = {float(d[0]), float(d[1]), float(d[2]), float(d[3])};
                v = v < zero ? zero : v;
                v = v > alpha ? alpha : v;
                Float4 out = v + old * keep;
                out = out > top ? top : out;
                const Int4 n = __builtin_convertvector(out + 0.5f, Int4);  // rounds half up
                d[3] = static_cast<uint8_t>(n[3]);
                for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>(std::min(n[c], n[3]));
            }
        }
    };
    // About a quarter megabyte of source per band; small draws stay on the calling thread.
    const double work = static_cast<double>(span) * static_cast<double>(ys.taps.size());
    const double stripes = std::min<double>(ys.count, work / double(1 << 18));
    if (stripes < 2) {
        rows(cv::Range(0, ys.count));
        return;
    }
    cv::parallel_for_(cv::Range(0, ys.count), rows, stripes);
}

}  // namespace lb
