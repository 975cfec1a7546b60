#include "image/image.h"

namespace lb {

Grey8 toGrey(const Rgba8& src) {
    Grey8 out = makeGrey(src.width, src.height);
    if (out.empty()) return out;
    const uint8_t* p = src.pixels.data();
    uint8_t* g = out.pixels.data();
    const size_t count = out.pixels.size();
    for (size_t i = 0; i < count; ++i, p += 4) {
        // Rec. 601 weights in thousandths; the sum is non-negative, so +500 rounds halves up (away
        // from zero).
        unsigned luma = 299u * p[0] + 587u * p[1] + 114u * p[2];
        g[i] = static_cast<uint8_t>((luma + 500u) / 1000u);
    }
    return out;
}

Rgba8 greyToRgba(const Grey8& src) {
    Rgba8 out = makeRgba(src.width, src.height);
    if (out.empty()) return out;
    const uint8_t* g = src.pixels.data();
    uint8_t* p = out.pixels.data();
    const size_t count = src.pixels.size();
    for (size_t i = 0; i < count; ++i, p += 4) {
        p[0] = p[1] = p[2] = g[i];
        p[3] = 255;
    }
    return out;
}

}  // namespace lb
