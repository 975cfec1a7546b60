/*
 * Decodes input images, with a second attempt when the bounded decode fails, and writes the
 * finished mask.
 */
#include "load.h"

#include <algorithm>

lb::Result<lb::Rgba8> loadImage(const std::string& path, int maxEdge) {
    auto source = lb::openImageFile(path);
    if (!source) return std::move(source).error();
    auto image = lb::decodeBoundedUpright(*source, std::max(256, maxEdge));
    // Retrying without a size bound could need even more memory.
    if (image || lb::isOutOfMemory(image.error())) return image;
    return lb::decodeFull(*source);
}

bool saveGreyPng(const lb::Grey8& mask, const std::string& outPath) {
    if (mask.empty() || mask.pixels.size() != static_cast<size_t>(mask.width) * mask.height) return false;
    return lb::writeGreyPng(mask, outPath);
}
