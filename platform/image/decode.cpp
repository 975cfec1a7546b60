// Bounded upright and full decoding: format dispatch, target sizes and the streaming area
// reducer that keeps large pictures from ever being expanded in memory.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "image/codec.h"

namespace lb {
namespace detail {

std::optional<Size> boundedSize(int64_t width, int64_t height, int maxEdge) {
    if (width <= 0 || height <= 0 || width > INT_MAX || height > INT_MAX) return std::nullopt;
    if (width * height > kMaxDecodePixels) return std::nullopt;
    const int64_t longEdge = std::max(width, height);
    if (maxEdge <= 0 || longEdge <= maxEdge) return Size{int(width), int(height)};
    const int64_t shortEdge = std::min(width, height);
    // round(short * maxEdge / long), halves up, at least one pixel
    const int64_t reduced = std::max<int64_t>(1, (2 * shortEdge * maxEdge + longEdge) / (2 * longEdge));
    if (width >= height) return Size{maxEdge, int(reduced)};
    return Size{int(reduced), maxEdge};
}

bool takeBufferTurn(std::unique_lock<std::mutex>& turn, int64_t bytes) {
    if (bytes > kMaxWholeBufferBytes) return false;
    static std::mutex shared;
    if (bytes > kSharedWholeBufferBytes) turn = std::unique_lock<std::mutex>(shared);
    return true;
}

AreaReducer::AreaReducer(int srcWidth, int srcHeight, int dstWidth, int dstHeight)
    : srcW_(srcWidth), srcH_(srcHeight), dstW_(dstWidth), dstH_(dstHeight) {
    out_ = makeRgba(dstW_, dstH_);
    // Output column x covers source columns [x * srcW / dstW, (x + 1) * srcW / dstW); in units of
    // 1 / dstW source column i covers [i * dstW, (i + 1) * dstW), so overlaps are exact integers.
    tapStart_.resize(size_t(dstW_));
    tapOffset_.resize(size_t(dstW_) + 1);
    const int64_t sw = srcW_, dw = dstW_;
    for (int64_t x = 0; x < dw; ++x) {
        const int64_t first = x * sw / dw;
        const int64_t last = ((x + 1) * sw + dw - 1) / dw;  // exclusive
        tapStart_[size_t(x)] = int(first);
        tapOffset_[size_t(x)] = int(tapWeight_.size());
        for (int64_t i = first; i < last; ++i) {
            const int64_t overlap = std::min((i + 1) * dw, (x + 1) * sw) - std::max(i * dw, x * sw);
            tapWeight_.push_back(float(double(overlap) / double(sw)));
        }
    }
    tapOffset_[size_t(dstW_)] = int(tapWeight_.size());
    line_.assign(size_t(dstW_) * 4, 0.0f);
    acc_.assign(size_t(dstW_) * 4, 0.0f);
}

void AreaReducer::push(const uint8_t* row) {
    if (srcRow_ >= srcH_ || out_.empty()) return;
    const bool sameSize = srcW_ == dstW_ && srcH_ == dstH_;
    if (sameSize) {
        std::memcpy(out_.pixels.data() + size_t(srcRow_) * size_t(dstW_) * 4, row, size_t(dstW_) * 4);
        ++srcRow_;
        dstRow_ = srcRow_;
        return;
    }
    // Horizontal pass.
    for (int x = 0; x < dstW_; ++x) {
        const uint8_t* p = row + size_t(tapStart_[size_t(x)]) * 4;
        const float* w = tapWeight_.data() + tapOffset_[size_t(x)];
        const int n = tapOffset_[size_t(x) + 1] - tapOffset_[size_t(x)];
        float r = 0, g = 0, b = 0, a = 0;
        for (int k = 0; k < n; ++k, p += 4) {
            r += w[k] * p[0];
            g += w[k] * p[1];
            b += w[k] * p[2];
            a += w[k] * p[3];
        }
        float* o = line_.data() + size_t(x) * 4;
        o[0] = r;
        o[1] = g;
        o[2] = b;
        o[3] = a;
    }
    // Vertical pass: source row j covers [j * dstH, (j + 1) * dstH) in units of 1 / dstH, output
    // row y covers [y * srcH, (y + 1) * srcH). Since srcH >= dstH a row straddles at most one border.
    const int64_t j = srcRow_, sh = srcH_, dh = dstH_;
    const int64_t rowEnd = (int64_t(dstRow_) + 1) * sh;
    const size_t n = line_.size();
    if ((j + 1) * dh <= rowEnd) {
        const float w = float(double(dh) / double(sh));
        for (size_t i = 0; i < n; ++i) acc_[i] += w * line_[i];
        ++srcRow_;
        if ((j + 1) * dh == rowEnd) emitRow();
        return;
    }
    const float before = float(double(rowEnd - j * dh) / double(sh));
    const float after = float(double((j + 1) * dh - rowEnd) / double(sh));
    for (size_t i = 0; i < n; ++i) acc_[i] += before * line_[i];
    emitRow();
    for (size_t i = 0; i < n; ++i) acc_[i] = after * line_[i];
    ++srcRow_;
}

void AreaReducer::emitRow() {
    if (dstRow_ >= dstH_) return;
    uint8_t* o = out_.pixels.data() + size_t(dstRow_) * size_t(dstW_) * 4;
    for (size_t i = 0; i < acc_.size(); ++i) {
        const float v = acc_[i] + 0.5f;
        o[i] = v <= 0.0f ? 0 : v >= 255.0f ? 255 : uint8_t(v);
        acc_[i] = 0.0f;
    }
    ++dstRow_;
}

std::optional<Rgba8> AreaReducer::finish() {
    if (out_.empty() || srcRow_ != srcH_ || dstRow_ != dstH_) return std::nullopt;
    return std::move(out_);
}

std::optional<Rgba8> reduceRaster(const Rgba8& image, int maxEdge) {
    const auto size = boundedSize(image.width, image.height, maxEdge);
    if (!size || image.pixels.size() != size_t(image.width) * size_t(image.height) * 4) return std::nullopt;
    if (size->width == image.width && size->height == image.height) return image;
    AreaReducer reducer(image.width, image.height, size->width, size->height);
    for (int y = 0; y < image.height; ++y) reducer.push(image.pixels.data() + size_t(y) * size_t(image.width) * 4);
    return reducer.finish();
}

}  // namespace detail

namespace {

Error unreadable() { return Error{kUnreadableImage, "the picture cannot be decoded"}; }

// The picture at its stored orientation (HEIF: as libheif turns it), bounded when maxEdge > 0.
// A decoder reports that it could not have its memory (its own buffers, or its library's) by
// throwing std::bad_alloc from outside its library's frames. A header may claim a picture whose
// buffers (interlaced PNG, TIFF bands) do not fit in the memory the process may use: within the
// pixel cap and the whole-buffer budget that picture may well be sound, so it is out of memory,
// not unreadable, and never a crash.
std::optional<Rgba8> decodeNative(const ImageSource& source, int maxEdge) {
    if (!source.bytes || source.bytes->empty()) return std::nullopt;
    const uint8_t* data = source.bytes->data();
    const size_t size = source.bytes->size();
    switch (source.format) {
        case ImageFormat::jpeg: return detail::decodeJpeg(data, size, maxEdge);
        case ImageFormat::png: return detail::decodePng(data, size, maxEdge);
        case ImageFormat::tiff: return detail::decodeTiff(data, size, maxEdge);
        case ImageFormat::webp: return detail::decodeWebp(data, size, maxEdge);
        case ImageFormat::heif: return detail::decodeHeif(data, size, maxEdge);
    }
    return std::nullopt;
}

int inverseOrientation(int code) {
    // 6 and 8 undo each other; every other code is its own inverse.
    return code == 6 ? 8 : code == 8 ? 6 : code;
}

std::optional<Rgba8> boundedUpright(const ImageSource& source, int maxPixelSize) {
    auto image = decodeNative(source, maxPixelSize);
    if (!image) return std::nullopt;
    // libheif has already applied the file's rotation and mirroring.
    if (source.format == ImageFormat::heif) return image;
    const auto props = readProperties(source);
    const int code = props && props->orientation ? *props->orientation : 1;
    if (code >= 2 && code <= 8) return orient(*image, code);
    return image;
}

std::optional<Rgba8> fullStored(const ImageSource& source) {
    auto image = decodeNative(source, 0);
    if (!image) return std::nullopt;
    if (source.format != ImageFormat::heif) return image;
    // readProperties reports a HEIF's rotation and mirroring as an orientation code over the
    // unturned size; undo libheif's turn so that the stored picture matches those properties.
    const auto props = readProperties(source);
    const int code = props && props->orientation ? *props->orientation : 1;
    if (code >= 2 && code <= 8) return orient(*image, inverseOrientation(code));
    return image;
}

// A picture that cannot get its memory is not an unreadable one: the caller must be able to
// tell "this file is broken" from "not now".
template <class F>
Result<Rgba8> guardDecode(F&& decode) {
    try {
        std::optional<Rgba8> image = decode();
        if (!image || image->empty()) return unreadable();
        return std::move(*image);
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
}

}  // namespace

Result<Rgba8> decodeBoundedUpright(const ImageSource& source, int maxPixelSize) {
    if (maxPixelSize <= 0) return unreadable();
    return guardDecode([&] { return boundedUpright(source, maxPixelSize); });
}

Result<Rgba8> decodeFull(const ImageSource& source) {
    return guardDecode([&] { return fullStored(source); });
}

Result<Rgba8> loadBoundedUpright(const std::string& path, int maxPixelSize) {
    auto source = openImageFile(path);
    if (!source) return std::move(source).error();
    return decodeBoundedUpright(*source, maxPixelSize);
}

}  // namespace lb
