/*
 * Finds the orientation value in a block of EXIF bytes. The two leading letters fix the byte
 * order, the header gives the offset of the first directory, and its entries are scanned until the
 * tag turns up. A read that would pass the end fails, which ends the search without a value.
 */
#include "image/exif.h"

#include <cstring>

namespace lb {
namespace {

// Offsets count from the TIFF header, so the reader is built only after the optional identifier is
// skipped.
struct TiffReader {
    const uint8_t* data;
    size_t size;
    bool bigEndian;

    bool u16(size_t at, uint32_t& out) const {
        // Subtracting from size, rather than adding to at, keeps a huge offset from wrapping
        // around.
        if (at > size || size - at < 2) return false;
        out = bigEndian ? (uint32_t(data[at]) << 8) | data[at + 1] : (uint32_t(data[at + 1]) << 8) | data[at];
        return true;
    }
    bool u32(size_t at, uint32_t& out) const {
        if (at > size || size - at < 4) return false;
        const uint8_t* p = data + at;
        out = bigEndian ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]
                        : (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
        return true;
    }
};

}  // namespace

std::optional<int> exifOrientation(const uint8_t* data, size_t size) {
    if (!data) return std::nullopt;
    if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0) {
        data += 6;
        size -= 6;
    }
    if (size < 8) return std::nullopt;
    TiffReader r{data, size, false};
    if (data[0] == 'M' && data[1] == 'M') {
        r.bigEndian = true;
    } else if (!(data[0] == 'I' && data[1] == 'I')) {
        return std::nullopt;
    }
    uint32_t magic = 0, ifd = 0, count = 0;
    if (!r.u16(2, magic) || magic != 42 || !r.u32(4, ifd) || !r.u16(ifd, count)) return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
        // A two-byte count precedes the 12-byte entries: with ifd 8, entry 1 starts at 22 and its
        // value at 30.
        const size_t entry = size_t(ifd) + 2 + size_t(i) * 12;
        uint32_t tag = 0, type = 0, n = 0;
        if (!r.u16(entry, tag) || !r.u16(entry + 2, type) || !r.u32(entry + 4, n)) return std::nullopt;
        if (tag != 0x0112) continue;
        uint32_t value = 0;
        if (n < 1) return std::nullopt;
        if (type == 3) {  // SHORT, stored inline
            // A SHORT fills the first two bytes of the four-byte field; read as a big-endian LONG,
            // 6 would become 393216.
            if (!r.u16(entry + 8, value)) return std::nullopt;
        } else if (type == 4) {  // LONG, written by a few tools
            if (!r.u32(entry + 8, value)) return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (value < 1 || value > 8) return std::nullopt;
        return int(value);
    }
    return std::nullopt;
}

}  // namespace lb
