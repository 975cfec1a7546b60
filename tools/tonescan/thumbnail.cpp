#include "thumbnail.h"

namespace tonescan {

std::optional<lb::Rgba8> loadThumbnail(const std::string& path) {
    auto source = lb::openImageFile(path);
    if (!source) return std::nullopt;
    auto thumbnail = lb::decodeBoundedUpright(*source, kThumbnailMaxEdge);
    if (!thumbnail || thumbnail->empty()) return std::nullopt;
    return thumbnail;
}

}  // namespace tonescan
