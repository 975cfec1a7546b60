// Image sources: reading the bytes, recognising the format by its signature, and header-only
// properties (stored size and EXIF orientation) without decoding pixels.
#include <cstring>
#include <new>

#include <webp/decode.h>

#include "image/codec.h"
#include "image/exif.h"
#include "image/fileio.h"

namespace lb {
namespace {

uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
// Each byte is widened to unsigned before its shift: a plain uint8_t promotes to int, and a top
// byte of 0x80 or more shifted by 24 would reach the sign bit.
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint32_t le32(const uint8_t* p) { return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0]; }

// Compares exactly four bytes, so b needs no terminator, but the caller must have checked that
// four bytes are there.
bool isHeifBrand(const uint8_t* b) {
    static const char* const brands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm",
                                         "hevs", "mif1", "msf1", "avif", "avis"};
    for (const char* brand : brands)
        if (std::memcmp(b, brand, 4) == 0) return true;
    return false;
}

// Looks at leading bytes only, so a match says nothing about whether the rest decodes. Each test
// checks the length before it reads, and short or empty input falls through to nullopt.
std::optional<ImageFormat> sniff(const std::vector<uint8_t>& b) {
    const size_t n = b.size();
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::jpeg;
    if (n >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return ImageFormat::png;
    // Classic TIFF carries the number 42 ('*') and BigTIFF 43 ('+'), each in either byte order.
    if (n >= 4 && (std::memcmp(b.data(), "II*\0", 4) == 0 || std::memcmp(b.data(), "MM\0*", 4) == 0 ||
                   std::memcmp(b.data(), "II+\0", 4) == 0 || std::memcmp(b.data(), "MM\0+", 4) == 0))
        return ImageFormat::tiff;
    if (n >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
        return ImageFormat::webp;
    if (n >= 16 && std::memcmp(b.data() + 4, "ftyp", 4) == 0) {
        // The box's own size limits the brand search, clamped to the bytes present. The major
        // brand is at 8, a minor version at 12 and the compatible brands from 16: a 24-byte box
        // has two, at 16 and 20.
        const size_t boxSize = std::min<size_t>(be32(b.data()), n);
        if (isHeifBrand(b.data() + 8)) return ImageFormat::heif;
        for (size_t at = 16; at + 4 <= boxSize; at += 4)  // compatible brands
            if (isHeifBrand(b.data() + at)) return ImageFormat::heif;
    }
    return std::nullopt;
}

// C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic coding
// conditions), whose payloads hold no picture size.
bool isStartOfFrame(uint8_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the marker segments from just after the two-byte start marker and stops at the scan data,
// so an EXIF block after that point is not seen. A segment with an impossible length rejects the
// whole file; running out of bytes only ends the walk, and what was found by then decides.
std::optional<ImageProperties> jpegProperties(const uint8_t* d, size_t n) {
    ImageProperties props;
    bool haveSize = false, haveExif = false;
    size_t at = 2;
    while (at + 4 <= n) {
        if (d[at] != 0xFF) {  // stray bytes between segments: skip to the next marker, as libjpeg does
            ++at;
            continue;
        }
        const uint8_t marker = d[at + 1];
        if (marker == 0xFF) {  // fill byte
            // Moves on by one byte only, because the second 0xFF may itself introduce the marker:
            // FF FF E1 is read as FF E1 on the next round.
            ++at;
            continue;
        }
        at += 2;
        if (marker == 0x00) continue;  // a stuffed zero is data, not a marker (libjpeg skips it too)
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
        if (marker == 0xD9 || marker == 0xDA) break;                           // end, or scan data
        const size_t length = be16(d + at);
        // The length counts its own two bytes, so less than 2 is invalid and would make
        // payloadSize wrap around. The loop condition leaves at least two bytes here, so reading
        // the length stays in bounds.
        if (length < 2 || length > n - at) return std::nullopt;
        const uint8_t* payload = d + at + 2;
        const size_t payloadSize = length - 2;
        if (isStartOfFrame(marker) && !haveSize) {
            // A frame header starts with one byte of sample precision, then two bytes of height
            // and two of width, hence the offsets 1 and 3.
            if (payloadSize < 5) return std::nullopt;
            props.pixelHeight = be16(payload + 1);
            props.pixelWidth = be16(payload + 3);
            haveSize = true;
        } else if (marker == 0xE1 && !haveExif && payloadSize >= 6 && std::memcmp(payload, "Exif\0\0", 6) == 0) {
            haveExif = true;  // only the first EXIF block describes the main image
            // The payload is passed with its six-byte Exif prefix still in front.
            props.orientation = exifOrientation(payload, payloadSize);
        }
        at += length;
    }
    if (!haveSize || props.pixelWidth <= 0 || props.pixelHeight <= 0) return std::nullopt;
    return props;
}

std::optional<ImageProperties> pngProperties(const uint8_t* d, size_t n) {
    // 33 bytes are the 8-byte signature plus the whole IHDR chunk: 4 length, 4 type, 13 data and 4
    // checksum. Width and height are the first two fields of the data, at 16 and 20.
    if (n < 33 || std::memcmp(d + 12, "IHDR", 4) != 0) return std::nullopt;
    ImageProperties props;
    props.pixelWidth = be32(d + 16);
    props.pixelHeight = be32(d + 20);
    if (props.pixelWidth <= 0 || props.pixelHeight <= 0 || props.pixelWidth > 0x7FFFFFFF ||
        props.pixelHeight > 0x7FFFFFFF)
        return std::nullopt;
    // eXIf usually precedes the image data but may follow it; chunk headers are cheap to walk.
    size_t at = 8;
    while (at + 12 <= n) {
        const size_t length = be32(d + at);
        const uint8_t* type = d + at + 4;
        // The 12 bytes around the data are length, type and checksum. Subtracting on the right
        // avoids overflow in at + length, and the loop condition keeps the difference from
        // wrapping. A truncated chunk ends the search but keeps the size already read.
        if (length > n - at - 12) break;
        if (std::memcmp(type, "eXIf", 4) == 0) {
            props.orientation = exifOrientation(d + at + 8, length);
            break;
        }
        if (std::memcmp(type, "IEND", 4) == 0) break;
        at += 12 + length;
    }
    return props;
}

std::optional<ImageProperties> webpProperties(const uint8_t* d, size_t n) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(d, n, &features) != VP8_STATUS_OK) return std::nullopt;
    if (features.width <= 0 || features.height <= 0) return std::nullopt;
    ImageProperties props;
    props.pixelWidth = features.width;
    props.pixelHeight = features.height;
    // A missing EXIF chunk, or a chunk list that cannot be walked, leaves the orientation at its
    // default; the size still counts.
    if (const auto exif = detail::webpChunk(d, n, "EXIF")) props.orientation = exifOrientation(exif->data, exif->size);
    return props;
}

}  // namespace

namespace detail {

// Returns the data of the first chunk named fourcc as a view into d, so the caller must keep those
// bytes alive. A chunk that runs past the end before a match gives nullopt, as does no match at
// all.
std::optional<Span> webpChunk(const uint8_t* d, size_t n, const char fourcc[4]) {
    if (n < 12 || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WEBP", 4) != 0) return std::nullopt;
    // The RIFF size leaves out the 8 bytes of tag and size before it. Bytes after the declared end
    // are ignored, and a declared end beyond the buffer is cut to n.
    const size_t end = std::min<size_t>(n, size_t(le32(d + 4)) + 8);
    size_t at = 12;
    while (at + 8 <= end) {
        const size_t length = le32(d + at + 4);
        if (length > end - at - 8) return std::nullopt;
        if (std::memcmp(d + at, fourcc, 4) == 0) return Span{d + at + 8, length};
        // A 5-byte chunk advances by 8 + 5 + 1 = 14. The pad byte may carry at past end, which the
        // loop condition catches before anything is subtracted.
        at += 8 + length + (length & 1);  // chunks are padded to even sizes
    }
    return std::nullopt;
}

}  // namespace detail

Result<ImageSource> openImageFile(const std::string& path) {
    auto bytes = readWholeFile(path);
    if (!bytes) {
        // Running out of memory keeps its own error here and in the catch below, so that a caller
        // does not take it for a bad picture.
        if (isOutOfMemory(bytes.error())) return outOfMemory();
        return Error{kUnreadableImage, bytes.error().message};
    }
    try {
        if (auto source = openImageBytes(std::move(*bytes))) return std::move(*source);
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
    return Error{kUnreadableImage, "not a picture in a format we read: \xE2\x80\x9C" + path + "\xE2\x80\x9D"};
}

std::optional<ImageSource> openImageBytes(std::vector<uint8_t> bytes) {
    const auto format = sniff(bytes);
    if (!format) return std::nullopt;
    ImageSource source;
    source.format = *format;
    // The bytes move into a shared, read-only buffer, so copies of the source refer to the same
    // data. sniff has to run before this, as bytes is emptied by the move.
    source.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    return source;
}

std::optional<ImageProperties> readProperties(const ImageSource& source) {
    if (!source.bytes || source.bytes->empty()) return std::nullopt;
    const uint8_t* d = source.bytes->data();
    const size_t n = source.bytes->size();
    switch (source.format) {
        case ImageFormat::jpeg: return jpegProperties(d, n);
        case ImageFormat::png: return pngProperties(d, n);
        case ImageFormat::tiff: return detail::tiffProperties(d, n);
        case ImageFormat::webp: return webpProperties(d, n);
        case ImageFormat::heif: return detail::heifProperties(d, n);
    }
    return std::nullopt;
}

}  // namespace lb
