/*
 * Builds image files in memory: encodings of a synthetic picture, a synthetic camera mosaic, and
 * files whose headers state a size their data does not fill. Encoders that yield nothing throw,
 * except HEIC, whose empty result goes to the caller as a sign to leave that format out. TIFF and
 * DNG output shares one wrapper that makes the same check.
 */
#include "fixtures.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <stdexcept>

#include "testutil/image_fixtures.h"
#include "testutil/testutil.h"
#include "testutil/paint.h"

namespace hostile {

lb::Rgba8 picture(int width, int height) {
    return lbtest::paintRgb(width, height, [&](int x, int y) {
        // Cells of 97 x 61 pixels become blocks where column plus row divides by 3. Pixel (200,
        // 70) is in cell (2, 1), sum 3, so red is 230 and blue 40, while green still follows y.
        const bool block = ((x / 97) + (y / 61)) % 3 == 0;
        return lbtest::Rgb{static_cast<uint8_t>(block ? 230 : (x * 255) / width), static_cast<uint8_t>((y * 255) / height),
                           static_cast<uint8_t>(block ? 40 : ((x ^ y) & 0xFF))};
    });
}

Bytes jpegOf(const lb::Rgba8& image) {
    auto bytes = lb::encodeJpeg(image, 0.9);
    if (!bytes) throw std::runtime_error("jpeg encoder failed");
    return *bytes;
}

Bytes pngOf(const lb::Rgba8& image) {
    auto bytes = lbtest::encodeRgbaPng(image);
    if (!bytes) throw std::runtime_error("png encoder failed");
    return *bytes;
}

namespace {

Bytes tiffFile(const char* name, const std::function<bool(TIFF*)>& write) {
    Bytes bytes = lbtest::tiffBytes("w", write);
    if (bytes.empty()) throw std::runtime_error(std::string("cannot write ") + name);
    return bytes;
}

void setDngTags(TIFF* tif, uint32_t width, uint32_t height) {
    // XYZ -> camera: a camera that sees sRGB.
    lbtest::setDngTags(tif, lbtest::DngTags{.width = int(width), .height = int(height),
                                            .colorMatrix = {3.2404542f, -1.5371385f, -0.4985314f, -0.9692660f,
                                                            1.8760108f, 0.0415560f, 0.0556434f, -0.2040259f,
                                                            1.0572252f},
                                            .model = "Hostile"});
}

uint16_t dngSample(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    // A smooth scene with a bright band, mosaicked RGGB.
    const double u = double(x) / width, v = double(y) / height;
    const int channel = (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);
    const double value = channel == 0 ? u : channel == 1 ? v : 0.5 * (1 - u);
    const double bright = (v > 0.45 && v < 0.55) ? 0.9 : value * 0.8;
    // The band's 0.9 lies above the 0.8 that bounds the rest, so it gives the largest sample: 512
    // + 0.9 x 15871 = 14795.9, cut to 14795.
    return static_cast<uint16_t>(512 + bright * (16383 - 512));
}

}  // namespace

Bytes tiffOf(const lb::Rgba8& image) {
    const lbtest::TiffTags tags{.width = image.width, .height = image.height, .compression = COMPRESSION_LZW,
                                .rowsPerStrip = 16};
    return tiffFile("picture.tif", [&](TIFF* tif) {
        lbtest::setTiffTags(tif, tags);
        std::vector<uint8_t> row(static_cast<size_t>(image.width) * 3);
        for (int y = 0; y < image.height; ++y) {
            // The first three bytes of each four-byte pixel are kept and the fourth is dropped.
            // With width 10, pixel (2, 1) starts at byte 48 and lands at byte 6 of the row.
            for (int x = 0; x < image.width; ++x)
                std::memcpy(&row[size_t(x) * 3], &image.pixels[(size_t(y) * image.width + x) * 4], 3);
            if (TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) < 0) return false;
        }
        return true;
    });
}

Bytes webpOf(const lb::Rgba8& image) {
    Bytes bytes = lbtest::writeWebp(image, false, 90);
    if (bytes.empty()) throw std::runtime_error("webp encoder failed");
    return bytes;
}

Bytes heicOf(const lb::Rgba8& image) { return lbtest::writeHeif(image, heif_compression_HEVC, 80); }

Bytes dngOf(int width, int height) {
    return tiffFile("camera.dng", [&](TIFF* tif) {
        setDngTags(tif, uint32_t(width), uint32_t(height));
        std::vector<uint16_t> row(static_cast<size_t>(width));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) row[size_t(x)] = dngSample(uint32_t(x), uint32_t(y), uint32_t(width), uint32_t(height));
            if (TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) < 0) return false;
        }
        return true;
    });
}

Bytes claimWebp(const Bytes& webp, uint32_t width, uint32_t height) {
    return lbtest::webpExtended(webp, width, height, 0);  // the canvas claims, the VP8 chunk holds
}

Bytes claimHeic(Bytes heic, uint32_t width, uint32_t height) {
    // ispe: size, "ispe", version and flags, then width and height.
    bool found = false;
    // Starts at 4 because a box's size field precedes its type. A type at offset 100 puts the
    // width at 108 and the height at 112, so 116 bytes must exist. The scan continues after a
    // match, since a file can hold several such boxes.
    for (size_t i = 4; i + 16 <= heic.size(); ++i)
        if (std::memcmp(&heic[i], "ispe", 4) == 0) {
            lbtest::putBE32(&heic[i + 8], width);
            lbtest::putBE32(&heic[i + 12], height);
            found = true;
        }
    return found ? heic : Bytes{};
}

Bytes claimDng(uint32_t width, uint32_t height) {
    return tiffFile("claim.dng", [&](TIFF* tif) {
        setDngTags(tif, width, height);
        // With one row per strip, writing row 0 completes a strip. The samples stored are that row
        // alone: 200000 bytes at width 100000, whatever height is claimed.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1u);
        std::vector<uint16_t> row(width, 4000);
        return TIFFWriteScanline(tif, row.data(), 0, 0) >= 0;
    });
}

// A size beyond the end gives the whole input, since the end iterator may not pass it.
Bytes cut(const Bytes& bytes, size_t size) { return Bytes(bytes.begin(), bytes.begin() + long(std::min(size, bytes.size()))); }

void save(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state and makes the write do nothing, so
    // one check covers both.
    if (!f) throw std::runtime_error("cannot write " + path);
}

Bytes load(const std::string& path) {
    const std::string s = lbtest::readFile(path);
    return Bytes(s.begin(), s.end());
}

}  // namespace hostile
