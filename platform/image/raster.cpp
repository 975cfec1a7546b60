/*
 * Makes zero-filled rasters, four bytes or one byte a pixel; a side of zero or less gives a
 * default-constructed one.
 */
#include "image/image.h"

namespace lb {

Rgba8 makeRgba(int width, int height) {
    Rgba8 r;
    if (width <= 0 || height <= 0) return r;
    r.width = width;
    r.height = height;
    // Widened before multiplying, since 50000 x 50000 already overflows a 32-bit int.
    r.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
    return r;
}

Grey8 makeGrey(int width, int height) {
    Grey8 g;
    if (width <= 0 || height <= 0) return g;
    g.width = width;
    g.height = height;
    g.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
    return g;
}

}  // namespace lb
