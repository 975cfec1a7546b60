#include "dng_fixture.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

std::array<double, 9> xyzToSrgb() {
    return {3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108, 0.0415560, 0.0556434, -0.2040259, 1.0572252};
}

std::array<double, 9> xyzToRec2020() {
    return {1.7166512, -0.3556708, -0.2533663, -0.6666844, 1.6164812, 0.0157685, 0.0176399, -0.0427706, 0.9421031};
}

bool writeDng(const std::string& path, const DngFixture& dng) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    const uint8_t dngVersion[4] = {1, 4, 0, 0};
    const uint16_t cfaDim[2] = {2, 2};
    const uint8_t cfa[4] = {0, 1, 1, 2};  // R G / G B
    float matrix[9];
    for (int i = 0; i < 9; ++i) matrix[i] = static_cast<float>(dng.colorMatrix[i]);
    float neutral[3] = {1, 1, 1};
    float black[1] = {static_cast<float>(dng.black)};
    uint32_t white[1] = {static_cast<uint32_t>(dng.white)};

    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, dng.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, dng.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 32803);  // CFA
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, dng.orientation);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, dng.height);
    TIFFSetField(tif, TIFFTAG_MAKE, "Lightbox");
    TIFFSetField(tif, TIFFTAG_MODEL, "Synthetic");
    TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, cfaDim);
    TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, cfa);
    TIFFSetField(tif, TIFFTAG_DNGVERSION, dngVersion);
    TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Lightbox Synthetic");
    TIFFSetField(tif, TIFFTAG_BLACKLEVEL, 1, black);
    TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, white);
    TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, matrix);
    TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21);  // D65
    TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);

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
            for (const auto& p : dng.patches)
                if (x >= p.x0 && x < p.x1 && y >= p.y0 && y < p.y1) v = p.camera;
            const int channel = (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);
            const double raw = dng.black + v[channel] * range;
            row[static_cast<size_t>(x)] = static_cast<uint16_t>(std::clamp(std::lround(raw), 0L, 65535L));
        }
        ok = TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) >= 0;
    }
    TIFFClose(tif);
    return ok;
}
