#include "load.h"

#include <algorithm>

lb::Result<lb::Rgba8> loadImage(const std::string& path, int maxEdge) {
    auto source = lb::openImageFile(path);
    if (!source) return std::move(source).error();
    auto image = lb::decodeBoundedUpright(*source, std::max(256, maxEdge));
    if (image || lb::isOutOfMemory(image.error())) return image;
    return lb::decodeFull(*source);
}

std::optional<lb::Rgba8> toRgbaBytes(const lb::Rgba8& image, int w, int h) {
    if (w <= 0 || h <= 0 || image.empty()) return std::nullopt;
    // Drawing onto transparent black at the same size is a plain copy.
    if (image.width == w && image.height == h) return image;
    lb::Rgba8 out = lb::makeRgba(w, h);
    lb::drawImage(out, image, lb::RectD{0, 0, static_cast<double>(w), static_cast<double>(h)},
                  lb::Interpolation::high);
    return out;
}

bool saveGreyPng(const lb::Grey8& mask, const std::string& outPath) {
    if (mask.empty() || mask.pixels.size() != static_cast<size_t>(mask.width) * mask.height) return false;
    return lb::writeGreyPng(mask, outPath);
}
