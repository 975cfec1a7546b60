/*
 * Writes a DngFixture as a single-channel 16-bit mosaic through libtiff. The tags, with black
 * level, white level and colour matrix, are set before the first row. Each pixel then keeps just
 * one of its three camera values.
 */
#include "dng_fixture.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "testutil/image_fixtures.h"

std::array<double, 9> xyzToSrgb() {
    return {3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108, 0.0415560, 0.0556434, -0.2040259, 1.0572252};
}

std::array<double, 9> xyzToRec2020() {
    return {1.7166512, -0.3556708, -0.2533663, -0.6666844, 1.6164812, 0.0157685, 0.0176399, -0.0427706, 0.9421031};
}

bool writeDng(const std::string& path, const DngFixture& dng) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    lbtest::DngTags tags{.width = dng.width, .height = dng.height, .black = static_cast<float>(dng.black),
                         .white = static_cast<uint32_t>(dng.white), .orientation = dng.orientation};
    for (int i = 0; i < 9; ++i) tags.colorMatrix[size_t(i)] = static_cast<float>(dng.colorMatrix[size_t(i)]);
    lbtest::setDngTags(tif, tags);

    std::vector<uint16_t> row(static_cast<size_t>(dng.width));
    const double range = dng.white - dng.black;
    bool ok = true;
    for (int y = 0; y < dng.height && ok; ++y) {
        for (int x = 0; x < dng.width; ++x) {
            std::array<double, 3> v = dng.background;
            if (!dng.cameraRgb.empty()) {
                const float* px = &dng.cameraRgb[(static_cast<size_t>(y) * dng.width + x) * 3];
                v = {px[0], px[1], px[2]};
            }
            // The right and bottom bounds are exclusive, and where patches overlap the later one
            // wins.
            for (const auto& p : dng.patches)
                if (x >= p.x0 && x < p.x1 && y >= p.y0 && y < p.y1) v = p.camera;
            // Even rows alternate red and green, odd rows green and blue: (1, 0) takes channel 1
            // and (1, 1) takes channel 2.
            const int channel = (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);
            // Values above 1.0 are stored above the white level: with the defaults, 2.0 becomes
            // 512 + 2 * 15871 = 32254, which still fits 16 bits.
            const double raw = dng.black + v[channel] * range;
            row[static_cast<size_t>(x)] = static_cast<uint16_t>(std::clamp(std::lround(raw), 0L, 65535L));
        }
        ok = TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) >= 0;
    }
    TIFFClose(tif);
    return ok;
}
