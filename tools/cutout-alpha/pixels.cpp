/*
 * Brings a mask to exactly the requested size, by resizing it or, when the sizes practically
 * agree, by copying rows.
 */
#include "pixels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

std::optional<lb::Grey8> toGreyBytes(const lb::Grey8& buffer, int targetW, int targetH) {
    if (buffer.empty() || buffer.pixels.size() != size_t(buffer.width) * size_t(buffer.height)) return std::nullopt;
    if (targetW <= 0 || targetH <= 0) return std::nullopt;
    const double sx = double(targetW) / buffer.width, sy = double(targetH) / buffer.height;
    // From 1000 to 1001 is a change of 0.001 and resizes; from 20000 to 20001 is 0.00005 and
    // copies.
    if (std::abs(sx - 1) > 0.0001 || std::abs(sy - 1) > 0.0001) {
        lb::Grey8 scaled = lb::resize(buffer, targetW, targetH, lb::Interpolation::low);
        if (scaled.empty()) return std::nullopt;
        return scaled;
    }
    // Within 0.01 % the mask is the target's own size (or one pixel off on a very large side).
    lb::Grey8 out = lb::makeGrey(targetW, targetH);
    // The smaller extents keep the row copies inside both buffers when a side is one pixel off.
    const int w = std::min(targetW, buffer.width), h = std::min(targetH, buffer.height);
    for (int y = 0; y < h; ++y)
        std::memcpy(out.pixels.data() + size_t(y) * targetW, buffer.pixels.data() + size_t(y) * buffer.width, size_t(w));
    return out;
}
