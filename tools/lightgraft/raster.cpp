#include "raster.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>

Failure invalid(std::string message) { return Failure{std::move(message)}; }

std::string describe(const Failure& failure) { return "invalid(\"" + failure.message + "\")"; }

void fail(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
}

void fail(const Failure& failure) { fail(describe(failure)); }

std::optional<lb::Rgba8> tryLoad(const std::string& path, int maxPixelSize) {
    auto source = lb::openImageFile(path);
    if (!source) return std::nullopt;
    auto decoded = lb::decodeBoundedUpright(*source, maxPixelSize);
    if (!decoded || decoded->empty()) return std::nullopt;
    return decoded;
}

lb::Rgba8 load(const std::string& path, int maxPixelSize) {
    std::optional<lb::Rgba8> decoded = tryLoad(path, maxPixelSize);
    if (!decoded) fail(invalid("Cannot decode image"));
    return std::move(*decoded);
}

RasterBuffer pixels(const lb::Rgba8& image, int width, int height) {
    // A bitmap of this size could not be addressed with int rows and columns.
    constexpr int64_t kMaxBytes = int64_t{1} << 34;
    if (width <= 0 || height <= 0 || image.empty() || int64_t{width} * height * 4 > kMaxBytes)
        fail(invalid("Cannot allocate image pixels"));
    try {
        lb::Rgba8 drawn = lb::resize(image, width, height, lb::Interpolation::high);
        if (drawn.width != width || drawn.height != height ||
            drawn.pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4)
            fail(invalid("Cannot allocate image pixels"));
        return std::move(drawn.pixels);
    } catch (const std::bad_alloc&) {
        fail(invalid("Cannot allocate image pixels"));
    }
}

RasterBuffer pixels(lb::Rgba8&& image, int width, int height) {
    const bool atSize = image.width == width && image.height == height &&
                        image.pixels.size() == static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    RasterBuffer drawn = atSize ? std::move(image.pixels) : pixels(static_cast<const lb::Rgba8&>(image), width, height);
    image = {};
    return drawn;
}

lb::Rgba8 image(RasterBuffer buffer, int width, int height) {
    if (width <= 0 || height <= 0 ||
        buffer.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4)
        fail(invalid("Cannot construct result"));
    lb::Rgba8 result;
    result.width = width;
    result.height = height;
    result.pixels = std::move(buffer);
    return result;
}

void save(const lb::Rgba8& image, const std::string& path, double quality) {
    // The destination needs an existing, writable folder; everything after that is the encoder's.
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    if (path.empty() || !std::filesystem::is_directory(folder, ec) || access(folder.c_str(), W_OK) != 0)
        fail(invalid("Cannot save result"));
    if (!lb::writeJpeg(image, path, quality)) fail(invalid("Cannot finish JPEG"));
}
