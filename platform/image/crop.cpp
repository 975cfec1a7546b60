/*
 * Cuts a rectangle out of a raster: the rectangle becomes whole pixel bounds inside the image,
 * then one template copies those rows for both the four-channel and one-channel overloads.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/image.h"

namespace lb {

namespace {

struct PixelBox {
    int x0, y0, x1, y1;
};

// The rectangle made whole (floor of the low edges, ceiling of the high ones) and clipped to the
// image; none when nothing is left. A negative width or height counts from the other edge.
std::optional<PixelBox> clippedBox(RectD r, int width, int height) {
    // A NaN would pass the comparisons below and reach the casts to int, where its conversion is
    // undefined.
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height))
        return std::nullopt;
    if (r.width < 0) {
        r.x += r.width;
        r.width = -r.width;
    }
    if (r.height < 0) {
        r.y += r.height;
        r.height = -r.height;
    }
    // Needed before rounding: at x = 2.5 a zero width would still become the one-pixel span 2 to
    // 3.
    if (r.width == 0 || r.height == 0) return std::nullopt;
    double x0 = std::max(std::floor(r.x), 0.0);
    double y0 = std::max(std::floor(r.y), 0.0);
    // Clipping happens in double, so huge coordinates are cut to the image before the int casts.
    double x1 = std::min(std::ceil(r.x + r.width), static_cast<double>(width));
    double y1 = std::min(std::ceil(r.y + r.height), static_cast<double>(height));
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    return PixelBox{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1)};
}

// `channels` must match the bytes per pixel of what `make` allocates; rows are taken as tightly
// packed, without padding.
template <class Raster>
std::optional<Raster> cropRaster(const Raster& src, RectD rect, int channels, Raster (*make)(int, int)) {
    if (src.empty()) return std::nullopt;
    auto box = clippedBox(rect, src.width, src.height);
    if (!box) return std::nullopt;
    Raster out = make(box->x1 - box->x0, box->y1 - box->y0);
    const size_t srcStride = static_cast<size_t>(src.width) * channels;
    const size_t rowBytes = static_cast<size_t>(out.width) * channels;
    for (int y = 0; y < out.height; ++y) {
        const uint8_t* from = src.pixels.data() + srcStride * static_cast<size_t>(box->y0 + y) +
                              static_cast<size_t>(box->x0) * channels;
        std::memcpy(out.pixels.data() + rowBytes * static_cast<size_t>(y), from, rowBytes);
    }
    return out;
}

}  // namespace

std::optional<Rgba8> crop(const Rgba8& src, RectD rect) { return cropRaster(src, rect, 4, makeRgba); }

std::optional<Grey8> crop(const Grey8& src, RectD rect) { return cropRaster(src, rect, 1, makeGrey); }

}  // namespace lb
