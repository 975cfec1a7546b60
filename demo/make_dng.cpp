// Makes a large synthetic DNG from a real photo: decoded, enlarged to the requested size, turned
// into linear light (with highlights pushed above the white level) and mosaicked RGGB.
#include <cmath>
#include <cstdio>
#include <string>

#include "dng_fixture.h"
#include "image/image.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: make_dng <photo> <out.dng> <width> <height>\n");
        return 2;
    }
    auto src = lb::openImageFile(argv[1]);
    if (!src) return 1;
    auto img = lb::decodeBoundedUpright(*src, 100000);
    if (!img) return 1;
    const int w = std::stoi(argv[3]), h = std::stoi(argv[4]);
    lb::Rgba8 big = lb::resize(*img, w, h, lb::Interpolation::high);
    DngFixture dng;
    dng.width = w;
    dng.height = h;
    dng.colorMatrix = xyzToSrgb();
    dng.cameraRgb.resize(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
        for (int c = 0; c < 3; ++c) {
            double v = big.pixels[i * 4 + c] / 255.0;
            v = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
            dng.cameraRgb[i * 3 + c] = static_cast<float>(v * 1.5);  // some highlights above 1
        }
    return writeDng(argv[2], dng) ? 0 : 1;
}
