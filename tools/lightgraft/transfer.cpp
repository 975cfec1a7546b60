#include "transfer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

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

// The four cells around a grid position and the weights between them.
struct Cell {
    size_t i00, i10, i01, i11;  // index of channel 0 of each cell
    double fx, fy;
};

Cell cellAt(int width, int height, double x, double y) {
    double xc = std::max(0.0, std::min(x, double(width - 1)));
    double yc = std::max(0.0, std::min(y, double(height - 1)));
    int x0 = int(xc), y0 = int(yc);
    int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
    auto index = [&](int cx, int cy) { return (size_t(cy) * size_t(width) + size_t(cx)) * 3; };
    return {index(x0, y0), index(x1, y0), index(x0, y1), index(x1, y1), xc - x0, yc - y0};
}

double interpolate(const LinearMap& m, const Cell& k, int c) {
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
    return interpolate(map, cellAt(width, height, x, y), channel);
}

int64_t transfer(const RasterBuffer& srcFull, RasterBuffer& outBuf, int W, int H, const LinearMap& srcLow,
                 const LinearMap& genLow, int h, const std::vector<Box>& regionList) {
    const SrgbTable table = srgbDecodingTable();
    int64_t count = 0;
    for (const Box& b : regionList) {
        double cx = (b[0] + b[2]) * 0.5, cy = (b[1] + b[3]) * 0.5;
        double rx = (b[2] - b[0]) * 0.69, ry = (b[3] - b[1]) * 0.72;
        // Spans are worked out in doubles and clipped before they become indices.
        int xs = int(std::max(0.0, std::trunc((cx - rx) * W)));
        int xe = int(std::min(double(W), std::ceil((cx + rx) * W)));
        int ys = int(std::max(0.0, std::trunc((cy - ry) * H)));
        int ye = int(std::min(double(H), std::ceil((cy + ry) * H)));
        if (xs >= xe || ys >= ye) continue;
        for (int y = ys; y < ye; ++y) {
            double gy = double(y) / H * (h - 1);
            double dy = ((y + 0.5) / H - cy) / ry;
            for (int x = xs; x < xe; ++x) {
                double dx = ((x + 0.5) / W - cx) / rx;
                double d = std::sqrt(dx * dx + dy * dy);
                if (!(d < 1)) continue;
                double w = 1;
                if (d > 0.77) {
                    double c = std::cos((d - 0.77) / 0.23 * std::numbers::pi * 0.5);
                    w = c * c;
                }
                Cell cell = cellAt(kGridWidth, h, double(x) / W * (kGridWidth - 1), gy);
                size_t at = (size_t(y) * size_t(W) + size_t(x)) * 4;
                for (int c = 0; c < 3; ++c) {
                    double ratio = (interpolate(genLow, cell, c) + 0.012) / (interpolate(srcLow, cell, c) + 0.012);
                    ratio = std::clamp(ratio, 0.28, 3.5);
                    double v = std::clamp(ratio * table[srcFull[at + c]], 0.0, 1.0);
                    double o = std::round(srgbEncode(v) * 255 * w + outBuf[at + c] * (1 - w));
                    outBuf[at + c] = uint8_t(std::clamp(o, 0.0, 255.0));
                }
                outBuf[at + 3] = 255;
                ++count;
            }
        }
    }
    return count;
}
