// Image files written with the codec libraries directly, for the tests and the fuzz seed corpora:
// encoders with every knob the fixtures turn, byte helpers, and headers rewritten to claim
// enormous pictures. No test framework here, so that the seed maker can use it too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <lcms2.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>

#include "image/image.h"

namespace lbtest {

using Bytes = std::vector<uint8_t>;

// ---- bytes ----

void appendBE16(Bytes& out, uint32_t v);
void appendBE32(Bytes& out, uint32_t v);
void appendLE16(Bytes& out, uint32_t v);
void appendLE32(Bytes& out, uint32_t v);
void appendU16(Bytes& out, uint32_t v, bool bigEndian);
void appendU32(Bytes& out, uint32_t v, bool bigEndian);
void putBE32(uint8_t* p, uint32_t v);
// The CRC of PNG chunks (and zlib).
uint32_t crc32Of(const uint8_t* data, size_t size);
// A RIFF chunk: four-character code, little-endian size, data, a pad byte when the size is odd.
void appendRiffChunk(Bytes& out, const char* fourcc, const uint8_t* data, size_t size);

// ---- JPEG ----

struct JpegFixture {
    int width = 0, height = 0;
    int components = 3;  // 1 grey, 3 RGB, 4 CMYK (stored the Adobe way, inverted)
    Bytes samples;       // rows of width x components bytes
    int quality = 95;
    bool progressive = false;
    int restart = 0;          // restart interval in MCUs, 0 for none
    bool fullChroma = false;  // no chroma subsampling
    Bytes app1;               // an EXIF block, written as APP1
    Bytes icc;
    // When set, row y is made here on demand instead of taken from `samples`, so that a huge
    // picture never exists whole (the encoder's own buffers aside).
    std::function<void(int y, uint8_t* row)> rowSource;
};
Bytes writeJpeg(const JpegFixture& f);

// ---- PNG ----

// The channels of a row pixel of that colour type (a palette index counts as one).
int pngChannels(int colourType);

struct PngRows {
    int width = 0, height = 0;
    int colourType = PNG_COLOR_TYPE_RGB;
    int depth = 8;
    bool interlaced = false;
    std::vector<png_color> palette;  // PLTE when not empty
    Bytes trans;                     // tRNS alphas of the first palette entries when not empty
    std::string iccName = "profile";
    Bytes icc;
    Bytes exif;            // an eXIf chunk: the TIFF structure, without the "Exif\0\0" identifier
    bool swap16 = false;   // 16-bit samples in `rows` are little-endian
    std::vector<Bytes> rows;
    // When set, row y is made here on demand instead of taken from `rows` (for an interlaced
    // file once per pass), so that a huge picture never exists whole.
    std::function<void(int y, uint8_t* row)> rowSource;
};
// Empty when libpng refuses the layout.
Bytes writePng(const PngRows& f);

// A premultiplied raster as an 8-bit RGBA PNG (straight alpha in the file, rounded to nearest);
// none for an empty raster.
std::optional<Bytes> encodeRgbaPng(const lb::Rgba8& image);
// The same written to a file (atomically, like the tools' own outputs).
bool writeRgbaPng(const lb::Rgba8& image, const std::string& path);

// ---- TIFF ----

struct TiffTags {
    int width = 0, height = 0;
    int samples = 3, bits = 8;
    int photometric = PHOTOMETRIC_RGB;
    int compression = COMPRESSION_NONE;
    bool tiled = false;        // 16 x 16 tiles, else strips
    int orientation = 0;       // written when non-zero
    bool extraAlpha = false;   // the last sample is unassociated alpha
    bool planar = false;
    int jpegQuality = 75;      // with COMPRESSION_JPEG
    int rowsPerStrip = 0;
};
void setTiffTags(TIFF* tif, const TiffTags& tags);

// The tags of a DNG holding one 16-bit RGGB Bayer mosaic, uncompressed, in one strip. The
// camera sees colour through `colorMatrix` (XYZ -> camera, row-major), under D65, neutral as shot.
struct DngTags {
    int width = 0, height = 0;
    float black = 512;
    uint32_t white = 16383;
    std::array<float, 9> colorMatrix{};
    const char* model = "Synthetic";  // the unique camera model is "Lightbox <model>"
    int orientation = 0;              // written when non-zero
};
void setDngTags(TIFF* tif, const DngTags& tags);

// libtiff writes to files only: `write` fills a temporary file opened with `mode`, whose bytes
// come back. Empty when the file cannot be made or `write` fails.
Bytes tiffBytes(const char* mode, const std::function<bool(TIFF*)>& write);

// ---- WebP ----

// A simple WebP file; lossy at `quality` unless `lossless`. Empty when the encoder fails.
Bytes writeWebp(const lb::Rgba8& image, bool lossless, float quality);
// The image of a simple WebP file in an extended container: RIFF / VP8X (the flags and a canvas
// of width x height) / the encoder's image chunk / an EXIF chunk when one is given.
Bytes webpExtended(const Bytes& simple, uint32_t width, uint32_t height, uint8_t flags, const Bytes& exif = {});

// ---- HEIF ----

// The picture as HEIF in that compression (its alpha kept when asked), or empty when libheif has
// no encoder for it here.
Bytes writeHeif(const lb::Rgba8& image, heif_compression_format format, int quality, bool alpha = false);

// ---- ICC ----

// The profile's bytes; the profile is closed.
Bytes iccBytes(cmsHPROFILE profile);
// An RGB profile whose red and green colorants are exchanged relative to sRGB, with this curve on
// every channel.
Bytes swappedPrimariesProfile(cmsToneCurve* curve);

// ---- headers that claim a picture of width x height but hold only the original data ----

Bytes claimJpeg(Bytes jpeg, uint16_t width, uint16_t height);  // JPEG cannot say more than 65535
Bytes claimPng(Bytes png, uint32_t width, uint32_t height);    // the IHDR CRC stays valid
Bytes claimTiff(uint32_t width, uint32_t height);              // one strip of data

// ---- huge files that are small on disk ----

// Pictures whose decoders must hold the whole stored picture: a progressive 12000 x 12000 RGB
// JPEG (4:2:0, about 1 MB; 432 MB of coefficients) and an RGBA PNG of side x side pixels,
// interlaced or not (at 14000, about 11 MB holding 784 MB of rows). All are smooth gradients,
// made a row at a time; the JPEG encoder holds the coefficients too while it writes.
Bytes progressiveJpeg12k();
Bytes progressiveJpeg(int side);  // the same gradient, side x side
Bytes gradientPng(int side, bool interlaced);

}  // namespace lbtest
