// Image services shared by every tool: sources, properties, bounded upright decoding, rasters,
// drawing, cropping, orientation, grey conversion, fills and the grey PNG / JPEG encoders.
//
// Conventions:
// - Pixel coordinates have their origin at the top-left corner, y downward (memory row 0 is the
//   top of the picture). Callers that think in bottom-left drawing coordinates flip themselves.
// - Rgba8 holds R, G, B, A bytes with premultiplied alpha; decoded photos are opaque sRGB.
// - Opening and decoding report failure as an lb::Error: kUnreadableImage for a file or picture
//   that cannot be read, the out-of-memory error when the memory for it cannot be had (a picture
//   that might decode with more memory is not called unreadable). The other functions return
//   nothing (or false). None prints.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace lb {

inline constexpr const char* kUnreadableImage = "image";

struct Rgba8 {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4, rows top first, no padding
    bool empty() const { return width <= 0 || height <= 0; }
};

struct Grey8 {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height, rows top first, no padding
    bool empty() const { return width <= 0 || height <= 0; }
};

Rgba8 makeRgba(int width, int height);  // zero-filled (transparent black)
Grey8 makeGrey(int width, int height);  // zero-filled

enum class ImageFormat { jpeg, png, tiff, webp, heif };

// An opened image: the encoded bytes (a whole file or a byte range of one) and the detected format.
// Opening reads the bytes and sniffs the format; it decodes no pixels.
struct ImageSource {
    ImageFormat format = ImageFormat::jpeg;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
};

// Fails for a missing or unreadable file (a directory, no permission) or a format we cannot read.
Result<ImageSource> openImageFile(const std::string& path);
std::optional<ImageSource> openImageBytes(std::vector<uint8_t> bytes);

struct ImageProperties {
    int64_t pixelWidth = 0;   // stored (unturned) size
    int64_t pixelHeight = 0;
    std::optional<int> orientation;  // EXIF code 1..8, absent when the data carries none
};

// Header-only read of image 0; none when the header cannot be parsed.
// HEIF carries its turns as rotation / mirroring boxes that the decoder applies itself: they are
// reported as the equivalent orientation code over the unturned size (absent when there are
// none); EXIF orientation inside a HEIF is ignored.
std::optional<ImageProperties> readProperties(const ImageSource& source);

// Bounded upright decode of image 0 (never an embedded thumbnail): orientation applied, aspect
// kept, the longer edge reduced to exactly maxPixelSize when it is larger (smaller images keep
// their size). Embedded ICC profiles are converted to sRGB. Large images are reduced while they
// are decoded, so memory stays bounded; images beyond kMaxDecodePixels are refused.
Result<Rgba8> decodeBoundedUpright(const ImageSource& source, int maxPixelSize);

// Unbounded decode at stored orientation (no EXIF turn). Refused beyond kMaxDecodePixels.
Result<Rgba8> decodeFull(const ImageSource& source);

// openImageFile, then decodeBoundedUpright.
Result<Rgba8> loadBoundedUpright(const std::string& path, int maxPixelSize);

// Largest image (stored width * height) that a decoder without streaming reduction will expand
// in memory; larger ones count as unreadable.
constexpr int64_t kMaxDecodePixels = 200'000'000;

// Progressive (multi-scan) JPEG and interlaced PNG cannot be reduced while they stream: the
// decoder holds every DCT coefficient, or every pixel row, of the stored picture. That buffer may
// take at most this much; a file that needs more is refused as unreadable.
constexpr int64_t kMaxWholeBufferBytes = 256ll << 20;
// A process holds one such buffer larger than this at a time: the decodes that need one wait
// for their turn, so that parallel decodes stay within one budget.
constexpr int64_t kSharedWholeBufferBytes = 64ll << 20;

// ---- drawing ----

enum class Interpolation { none, low, medium, high };

struct RectD {
    double x = 0, y = 0, width = 0, height = 0;  // top-left origin, pixels
};

// Scales src to fill exactly width x height (stretching allowed). Reductions average the source
// area (never skip pixels) at low quality and above; `none` is nearest neighbour.
Rgba8 resize(const Rgba8& src, int width, int height, Interpolation quality);
Grey8 resize(const Grey8& src, int width, int height, Interpolation quality);

// Draws src scaled into rect of dst with source-over compositing (premultiplied); the rectangle
// may have fractional position and size (sub-pixel placement, anti-aliased edges).
void drawImage(Rgba8& dst, const Rgba8& src, RectD rect, Interpolation quality);

// Crop by a pixel rectangle: rounded outward to whole pixels, clipped to the image; none when the
// result is empty.
std::optional<Rgba8> crop(const Rgba8& src, RectD rect);
std::optional<Grey8> crop(const Grey8& src, RectD rect);

// EXIF orientation transforms: code 1..8 gives the upright picture of a stored one (codes 5..8
// swap width and height). Other codes return a copy.
Rgba8 orient(const Rgba8& src, int code);
Grey8 orient(const Grey8& src, int code);

// Grey conversion (Rec. 601 luma of the colour values, rounded; alpha ignored).
Grey8 toGrey(const Rgba8& src);
// Grey plane as an opaque RGBA raster.
Rgba8 greyToRgba(const Grey8& src);

// Opaque fill of the whole raster.
void fill(Rgba8& dst, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);
void fill(Grey8& dst, uint8_t value);

// Fraction of pixel (px, py) (the unit square at px..px+1, py..py+1) that rect covers, 0..1.
double rectCoverage(RectD rect, int px, int py);

// Rectangle fill with exact anti-aliased coverage: each pixel becomes
// c * colour + (1 - c) * old, where c is the covered fraction of the pixel.
void fillRect(Rgba8& dst, RectD rect, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);
void fillRect(Grey8& dst, RectD rect, uint8_t value);

// ---- encoding ----
// Each writes a temporary file in the target folder and renames it into place: an existing file
// is replaced, a failed write leaves no partial file, a path in a missing folder fails.

bool writeGreyPng(const Grey8& image, const std::string& path);
// Alpha is dropped (the raster is composited on black, as its premultiplied values already are).
// quality 0..1 maps to libjpeg quality round(100 * quality), at least 1.
bool writeJpeg(const Rgba8& image, const std::string& path, double quality);

// In-memory encoders, for callers that place the bytes themselves.
std::optional<std::vector<uint8_t>> encodeGreyPng(const Grey8& image);
std::optional<std::vector<uint8_t>> encodeJpeg(const Rgba8& image, double quality);

}  // namespace lb
