/*
 * Carries pictures between files, Rgba8 images and bare buffers of four bytes per pixel. load()
 * decodes, pixels() brings an image to a given size and yields its buffer, image() wraps such a
 * buffer again, and save() writes a JPEG.
 */
#include "raster.h"

#include <unistd.h>

#include <filesystem>
#include <new>

namespace lightgraft {

lb::Error invalid(std::string message) { return lb::Error{kInvalid, std::move(message)}; }

std::string describe(const lb::Error& error) {
    if (error.domain == kInvalid) return "invalid(\"" + error.message + "\")";
    return error.message;
}

lb::Result<lb::Rgba8> load(const std::string& path, int maxPixelSize) {
    auto decoded = lb::loadBoundedUpright(path, maxPixelSize);
    // Running out of memory keeps its own error, because main() reports it separately by domain.
    if (!decoded && !lb::isOutOfMemory(decoded.error())) return invalid("Cannot decode image");
    return decoded;
}

lb::Result<RasterBuffer> pixels(const lb::Rgba8& image, int width, int height) {
    // A bitmap of this size could not be addressed with int rows and columns.
    constexpr int64_t kMaxBytes = int64_t{1} << 34;
    // 65536 x 65536 pixels come to exactly the bound and still pass.
    if (width <= 0 || height <= 0 || image.empty() || int64_t{width} * height * 4 > kMaxBytes)
        return invalid("Cannot allocate image pixels");
    lb::Rgba8 drawn = lb::resize(image, width, height, lb::Interpolation::high);
    if (drawn.width != width || drawn.height != height ||
        drawn.pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4)
        return invalid("Cannot allocate image pixels");
    return std::move(drawn.pixels);
}

// Takes the buffer over without drawing when the size already matches. Either way the caller's
// image ends up empty, so its memory is not held beside the new buffer.
lb::Result<RasterBuffer> pixels(lb::Rgba8&& image, int width, int height) {
    const bool atSize = image.width == width && image.height == height &&
                        image.pixels.size() == static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    if (!atSize) {
        auto drawn = pixels(static_cast<const lb::Rgba8&>(image), width, height);
        image = {};
        return drawn;
    }
    RasterBuffer taken = std::move(image.pixels);
    // Moving the pixels out leaves width and height behind; the reset clears them too.
    image = {};
    return taken;
}

lb::Result<lb::Rgba8> image(RasterBuffer buffer, int width, int height) {
    if (width <= 0 || height <= 0 ||
        buffer.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4)
        return invalid("Cannot construct result");
    lb::Rgba8 result;
    result.width = width;
    result.height = height;
    result.pixels = std::move(buffer);
    return result;
}

lb::Status save(const lb::Rgba8& image, const std::string& path, double quality) {
    // The destination needs an existing, writable folder; everything after that is the encoder's.
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // A bare name such as "out.jpg" has no parent part and means the current folder.
    if (folder.empty()) folder = ".";
    // The empty path needs its own test, since its folder has just become "." and could pass the
    // others.
    if (path.empty() || !std::filesystem::is_directory(folder, ec) || access(folder.c_str(), W_OK) != 0)
        return invalid("Cannot save result");
    if (!lb::writeJpeg(image, path, quality)) return invalid("Cannot finish JPEG");
    return {};
}

}  // namespace lightgraft
