// Internals shared by the decoders of lb_image: target sizes, the streaming area reducer and the
// colour stage that turns decoded rows into premultiplied sRGB RGBA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "image/image.h"

namespace lb::detail {

struct Size {
    int width = 0;
    int height = 0;
};

// Output size of a width x height picture whose longer edge is limited to maxEdge (maxEdge <= 0:
// no limit): the longer edge becomes exactly maxEdge when it is larger, the shorter one
// round(short * maxEdge / long), at least 1. None for a non-positive size or one beyond
// kMaxDecodePixels.
std::optional<Size> boundedSize(int64_t width, int64_t height, int maxEdge);

// Takes the process's turn to hold a whole-picture buffer of `bytes` (see kMaxWholeBufferBytes)
// into `turn`: nothing for a small buffer, the process-wide lock (waited for) for a large one;
// false when the buffer would exceed the budget. Decoders call it outside the frames that their
// libraries' error longjmps cross, and keep the lock in their work record.
bool takeBufferTurn(std::unique_lock<std::mutex>& turn, int64_t bytes);

// Reduces a picture that arrives row by row (premultiplied RGBA8, top row first) to a smaller or
// equal size, each output pixel the exact area-weighted mean of the source pixels it covers. Only
// two output rows are held in floating point, so the source never has to exist in memory whole.
class AreaReducer {
public:
    AreaReducer(int srcWidth, int srcHeight, int dstWidth, int dstHeight);
    void push(const uint8_t* rgbaRow);
    // The reduced picture; none unless every source row was pushed.
    std::optional<Rgba8> finish();

private:
    void emitRow();

    int srcW_, srcH_, dstW_, dstH_;
    int srcRow_ = 0;
    int dstRow_ = 0;
    std::vector<int> tapStart_;     // first source column of each output column
    std::vector<int> tapOffset_;    // index into tapWeight_, dstW_ + 1 entries
    std::vector<float> tapWeight_;  // horizontal weights, each column's summing to 1
    std::vector<float> line_;       // the current source row reduced horizontally
    std::vector<float> acc_;        // the output row being accumulated
    std::vector<float> next_;       // the part of a straddling source row owed to the next one
    Rgba8 out_;
};

// How a decoder's rows are laid out before the colour stage (8 bits per sample).
enum class PixelKind { grey, greyAlpha, rgb, rgba, rgbaPremultiplied, cmyk, cmykInverted };
int channelCount(PixelKind kind);

// Turns rows of one PixelKind into premultiplied sRGB RGBA8. An embedded ICC profile of the matching
// colour model that is not sRGB is converted to sRGB with LittleCMS (perceptual intent, black
// point compensation); without one, RGB is taken as sRGB, grey is replicated and CMYK is converted
// by the naive complement formula.
struct ColourStage {
    PixelKind kind = PixelKind::rgb;
    std::shared_ptr<void> transform;  // cmsHTRANSFORM, none when no profile conversion is needed
};
ColourStage makeColourStage(PixelKind kind, const uint8_t* icc, size_t iccSize);
// A ColourStage for an RGB(A) picture in the given primaries (CIE xy of red, green, blue, white)
// with the sRGB tone curve, for files that describe their colours by primaries instead of a profile.
ColourStage makePrimariesStage(PixelKind kind, const double primaries[8]);
// `in` and `outRgba` may be the same buffer when the kind is rgba or rgbaPremultiplied.
void convertRow(const ColourStage& stage, const uint8_t* in, uint8_t* outRgba, int width);

// Decoders of image 0 at its stored orientation, reduced by area to boundedSize(w, h, maxEdge)
// (maxEdge <= 0: full size). None for corrupt, truncated or oversized data; they never print.
// HEIF is the exception: libheif applies the file's own rotation and mirroring, so its result is
// upright already.
std::optional<Rgba8> decodeJpeg(const uint8_t* data, size_t size, int maxEdge);
std::optional<Rgba8> decodePng(const uint8_t* data, size_t size, int maxEdge);
std::optional<Rgba8> decodeTiff(const uint8_t* data, size_t size, int maxEdge);
std::optional<Rgba8> decodeWebp(const uint8_t* data, size_t size, int maxEdge);
std::optional<Rgba8> decodeHeif(const uint8_t* data, size_t size, int maxEdge);

// Header-only properties of the formats read through their libraries.
std::optional<ImageProperties> tiffProperties(const uint8_t* data, size_t size);
std::optional<ImageProperties> heifProperties(const uint8_t* data, size_t size);

// Payload of the first RIFF chunk with the given four-character code of a WebP file; none when
// absent. The span points into `data`.
struct Span {
    const uint8_t* data = nullptr;
    size_t size = 0;
};
std::optional<Span> webpChunk(const uint8_t* data, size_t size, const char fourcc[4]);

// Reads a whole decoded raster through an AreaReducer (for decoders that cannot stream).
std::optional<Rgba8> reduceRaster(const Rgba8& image, int maxEdge);

}  // namespace lb::detail
