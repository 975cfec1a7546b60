// Sample photos for the vision tests, decoded as opaque RGBA rasters.
#pragma once

#include <optional>
#include <string>

#include "image/image.h"

namespace visiontest {

// PNG or JPEG file at its stored size; none when it cannot be read.
std::optional<lb::Rgba8> loadPhoto(const std::string& path);

// Full path of a sample photo: "opencv/<name>", "skimage/<name>" or "matplotlib/<name>".
std::string samplePath(const std::string& name);

}  // namespace visiontest
