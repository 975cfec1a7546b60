// Opaque test pictures painted pixel by pixel from a function of the position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "image/image.h"

namespace lbtest {

struct Rgb {
    uint8_t r, g, b;
};

// An opaque picture whose pixel (x, y) has the colour paint(x, y).
inline lb::Rgba8 paintRgb(int width, int height, const std::function<Rgb(int x, int y)>& paint) {
    lb::Rgba8 image = lb::makeRgba(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Rgb c = paint(x, y);
            uint8_t* p = &image.pixels[(static_cast<size_t>(y) * width + x) * 4];
            p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
        }
    return image;
}

// An opaque grey picture: pixel (x, y) has grey(x, y) in red, green and blue.
inline lb::Rgba8 paintGrey(int width, int height, const std::function<uint8_t(int x, int y)>& grey) {
    return paintRgb(width, height, [&](int x, int y) {
        const uint8_t v = grey(x, y);
        return Rgb{v, v, v};
    });
}

}  // namespace lbtest
