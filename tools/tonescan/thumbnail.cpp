/*
 * Loads through the image library, with kThumbnailMaxEdge as the size bound.
 */
#include "thumbnail.h"

namespace tonescan {

lb::Result<lb::Rgba8> loadThumbnail(const std::string& path) { return lb::loadBoundedUpright(path, kThumbnailMaxEdge); }

}  // namespace tonescan
