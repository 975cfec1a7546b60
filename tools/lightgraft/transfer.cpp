#include "transfer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>

namespace lightgraft {

SrgbTable srgbDecodingTable() {
    SrgbTable table{};
    for (int j = 0; j < 256; ++j) {
        double v = j / 255.0;
        table[j] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    return table;
}

double srgbEncode(double v) {
    // The exponent is the double nearest 1 / 2.4, so every 8-bit code survives the round trip.
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 0.4166666666666667) - 0.055;
}

LinearMap linearMap(const RasterBuffer& raster, const SrgbTable& table) {
    size_t cells = raster.size() / 4;
    LinearMap map(cells * 3);
    for (size_t i = 0; i < cells; ++i)
        for (size_t c = 0; c < 3; ++c) map[i * 3 + c] = table[raster[i * 4 + c]];
    return map;
}

namespace {

// One line of n samples, `stride` apart. The sum slides along the line; `in` and `out` never
// alias, so no output feeds back into the window.
void boxLine(const double* in, double* out, int n, ptrdiff_t stride, int radius) {
    auto at = [&](int k) { return in[std::clamp(k, 0, n - 1) * stride]; };
    const double window = 2 * radius + 1;
    double sum = 0;
    for (int k = -radius; k <= radius; ++k) sum += at(k);
    for (int i = 0; i < n; ++i) {
        out[i * stride] = sum / window;
        sum = sum - at(i - radius) + at(i + radius + 1);
    }
}

// Where a position falls between two samples of a line of n, clamped to the line.
struct Axis {
    int i0, i1;
    double f;
};

inline Axis axisAt(int n, double p) {
    double pc = std::max(0.0, std::min(p, double(n - 1)));
    int i0 = int(pc);
    return {i0, std::min(i0 + 1, n - 1), pc - i0};
}

// The four cells around a grid position and the weights between them.
struct Cell {
    size_t i00, i10, i01, i11;  // index of channel 0 of each cell
    double fx, fy;
};

inline Cell cellAt(int width, Axis ax, Axis ay) {
    auto index = [&](int cx, int cy) { return (size_t(cy) * size_t(width) + size_t(cx)) * 3; };
    return {index(ax.i0, ay.i0), index(ax.i1, ay.i0), index(ax.i0, ay.i1), index(ax.i1, ay.i1), ax.f, ay.f};
}

inline double interpolate(const LinearMap& m, const Cell& k, int c) {
    return (1 - k.fy) * ((1 - k.fx) * m[k.i00 + c] + k.fx * m[k.i10 + c]) +
           k.fy * ((1 - k.fx) * m[k.i01 + c] + k.fx * m[k.i11 + c]);
}

}  // namespace

LinearMap blur(const LinearMap& map, int width, int height, int radius) {
    LinearMap current = map, across(map.size());
    const ptrdiff_t rowStride = ptrdiff_t(width) * 3;
    for (int round = 0; round < 3; ++round) {
        for (int y = 0; y < height; ++y)
            for (int c = 0; c < 3; ++c)
                boxLine(&current[y * rowStride + c], &across[y * rowStride + c], width, 3, radius);
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                boxLine(&across[x * 3 + c], &current[x * 3 + c], height, rowStride, radius);
    }
    return current;
}

double sample(const LinearMap& map, int width, int height, double x, double y, int channel) {
    return interpolate(map, cellAt(width, axisAt(width, x), axisAt(height, y)), channel);
}

namespace {

// Round half away from zero for the non-negative values of the blend, without a libm call.
double roundUp(double x) {
    double r = double(int64_t(x));
    return x - r >= 0.5 ? r + 1 : r;
}

// The byte that the blend stores for weight 1: the encoded value rounded, clamped to a byte.
int encodedByte(double v) { return int(std::clamp(roundUp(srgbEncode(v) * 255), 0.0, 255.0)); }

// encodedByte without a pow per pixel. reach[k] is the smallest linear value whose byte is k or
// more, found by bisecting the formula itself, so lookups agree with it exactly; a coarse index
// (a power of two, so the bucket of v is exact) leaves a step or two per lookup.
struct ByteEncoder {
    static constexpr int kBuckets = 4096;
    std::array<double, 257> reach{};
    std::array<uint8_t, kBuckets + 1> first{};

    ByteEncoder() {
        for (int k = 1; k <= 255; ++k) {
            uint64_t lo = 0, hi = std::bit_cast<uint64_t>(1.0);  // non-negative doubles order like their bits
            while (lo < hi) {
                uint64_t mid = lo + (hi - lo) / 2;
                if (encodedByte(std::bit_cast<double>(mid)) >= k)
                    hi = mid;
                else
                    lo = mid + 1;
            }
            reach[k] = std::bit_cast<double>(lo);
        }
        reach[256] = std::numeric_limits<double>::infinity();
        int k = 0;
        for (int b = 0; b <= kBuckets; ++b) {
            while (double(b) / kBuckets >= reach[k + 1]) ++k;
            first[b] = uint8_t(k);
        }
    }

    // v in [0, 1].
    uint8_t byte(double v) const {
        int k = first[size_t(v * kBuckets)];
        while (v >= reach[k + 1]) ++k;
        return uint8_t(k);
    }
};

// What one span column contributes: its ellipse term and where it falls on the grid.
struct Column {
    double dx2;
    Axis grid;
};

}  // namespace

int64_t transfer(const RasterBuffer& srcFull, RasterBuffer& outBuf, int W, int H, const LinearMap& srcLow,
                 const LinearMap& genLow, int h, const std::vector<Box>& regionList) {
    const SrgbTable table = srgbDecodingTable();
    const ByteEncoder encoder;
    int64_t count = 0;
    std::vector<Column> columns;
    for (const Box& b : regionList) {
        double cx = (b[0] + b[2]) * 0.5, cy = (b[1] + b[3]) * 0.5;
        double rx = (b[2] - b[0]) * 0.69, ry = (b[3] - b[1]) * 0.72;
        // Spans are worked out in doubles and clipped before they become indices.
        int xs = int(std::max(0.0, std::trunc((cx - rx) * W)));
        int xe = int(std::min(double(W), std::ceil((cx + rx) * W)));
        int ys = int(std::max(0.0, std::trunc((cy - ry) * H)));
        int ye = int(std::min(double(H), std::ceil((cy + ry) * H)));
        if (xs >= xe || ys >= ye) continue;

        // Everything that depends on the column alone is worked out once per box.
        columns.clear();
        for (int x = xs; x < xe; ++x) {
            double dx = ((x + 0.5) / W - cx) / rx;
            columns.push_back({dx * dx, axisAt(kGridWidth, double(x) / W * (kGridWidth - 1))});
        }
        for (int y = ys; y < ye; ++y) {
            double dy = ((y + 0.5) / H - cy) / ry;
            double dy2 = dy * dy;
            const Axis gridRow = axisAt(h, double(y) / H * (h - 1));
            uint8_t* out = &outBuf[(size_t(y) * size_t(W) + size_t(xs)) * 4];
            const uint8_t* src = &srcFull[(size_t(y) * size_t(W) + size_t(xs)) * 4];
            for (int i = 0; i < xe - xs; ++i, out += 4, src += 4) {
                const Column& col = columns[size_t(i)];
                double d = std::sqrt(col.dx2 + dy2);
                if (!(d < 1)) continue;
                double w = 1;
                if (d > 0.77) {
                    double c = std::cos((d - 0.77) / 0.23 * std::numbers::pi * 0.5);
                    w = c * c;
                }
                const Cell cell = cellAt(kGridWidth, col.grid, gridRow);
                for (int c = 0; c < 3; ++c) {
                    double ratio = (interpolate(genLow, cell, c) + 0.012) / (interpolate(srcLow, cell, c) + 0.012);
                    ratio = std::clamp(ratio, 0.28, 3.5);
                    double v = std::clamp(ratio * table[src[c]], 0.0, 1.0);
                    if (w == 1) {
                        out[c] = encoder.byte(v);
                    } else {
                        double o = roundUp(srgbEncode(v) * 255 * w + out[c] * (1 - w));
                        out[c] = uint8_t(std::clamp(o, 0.0, 255.0));
                    }
                }
                out[3] = 255;
                ++count;
            }
        }
    }
    return count;
}

}  // namespace lightgraft
