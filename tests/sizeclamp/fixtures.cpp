/*
 * Builds JPEG inputs in memory and puts them on disk. A test encodes the picture first, may then
 * splice an orientation segment into the finished bytes, and saves the result last. The steps
 * share no state and pass plain byte vectors along. A failed encode or write throws
 * std::runtime_error, so no test goes on without its fixture.
 */
#include "fixtures.h"

#include <fstream>
#include <stdexcept>

#include "image/image.h"

namespace fixtures {

std::vector<uint8_t> quadrantJpeg(int width, int height) {
    lb::Rgba8 img = lb::makeRgba(width, height);
    const double w = width, h = height;
    lb::fillRect(img, {0, 0, w / 2, h / 2}, 255, 0, 0);
    lb::fillRect(img, {w / 2, 0, w / 2, h / 2}, 0, 255, 0);
    lb::fillRect(img, {0, h / 2, w / 2, h / 2}, 0, 0, 255);
    lb::fillRect(img, {w / 2, h / 2, w / 2, h / 2}, 255, 255, 255);
    auto bytes = lb::encodeJpeg(img, 0.8);
    if (!bytes) throw std::runtime_error("cannot encode the fixture");
    return *bytes;
}

std::vector<uint8_t> withOrientation(std::vector<uint8_t> jpeg, int code) {
    // Big-endian TIFF with one IFD entry: tag 0x0112 (orientation), SHORT, count 1.
    const std::vector<uint8_t> tiff = {
        'M', 'M', 0, 42, 0, 0, 0, 8,                              // header, IFD at offset 8
        0, 1,                                                     // one entry
        0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, static_cast<uint8_t>(code), 0, 0,  // value left-aligned
        0, 0, 0, 0,                                               // no next IFD
    };
    std::vector<uint8_t> segment = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    segment.insert(segment.end(), tiff.begin(), tiff.end());
    // The segment length counts its own two bytes but not the FF E1 marker: 10 bytes of prefix and
    // 26 of TIFF make 36, so 34 is stored, as 00 22.
    const size_t length = segment.size() - 2;
    segment[2] = static_cast<uint8_t>(length >> 8);
    segment[3] = static_cast<uint8_t>(length & 0xFF);

    // After SOI and, when present, the JFIF APP0 segment.
    size_t at = 2;
    // The APP0 length sits at byte 4 and counts itself, so a length of 16 puts the insertion at
    // byte 20.
    if (jpeg.size() > 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) at = 4 + ((jpeg[4] << 8) | jpeg[5]);
    jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(at), segment.begin(), segment.end());
    return jpeg;
}

void save(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace fixtures
