#include <png.h>

#include <csetjmp>
#include <cstring>

#include "image/fileio.h"
#include "image/image.h"

namespace lb {

namespace {

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void noFlush(png_structp) {}

// libpng reports errors by longjmp; the warning handler keeps it quiet (we never print).
void quietWarning(png_structp, png_const_charp) {}

// Encodes `height` rows of `channels` bytes per pixel; rowAt(y, buffer) fills one row.
template <class RowFn>
std::optional<std::vector<uint8_t>> encodePng(int width, int height, int colorType, int channels, RowFn rowAt) {
    if (width <= 0 || height <= 0) return std::nullopt;
    std::vector<uint8_t> out;
    std::vector<uint8_t> row(static_cast<size_t>(width) * static_cast<size_t>(channels));
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quietWarning);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return std::nullopt;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::nullopt;
    }
    png_set_write_fn(png, &out, appendBytes, noFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, colorType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Mattes and masks are large and mostly flat: a fast level compresses them nearly as well.
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        rowAt(y, row.data());
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> encodeGreyPng(const Grey8& image) {
    if (image.empty() || image.pixels.size() != static_cast<size_t>(image.width) * image.height) return std::nullopt;
    const size_t stride = static_cast<size_t>(image.width);
    return encodePng(image.width, image.height, PNG_COLOR_TYPE_GRAY, 1, [&](int y, uint8_t* row) {
        std::memcpy(row, image.pixels.data() + stride * static_cast<size_t>(y), stride);
    });
}

bool writeGreyPng(const Grey8& image, const std::string& path) {
    auto bytes = encodeGreyPng(image);
    return bytes && writeFileAtomic(path, bytes->data(), bytes->size());
}

}  // namespace lb
