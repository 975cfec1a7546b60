// Sample photos for the vision tests, decoded as opaque RGBA rasters.
#pragma once

#include <optional>
#include <string>

#include "image/image.h"

namespace visiontest {

// PNG or JPEG file at its stored size; none when it cannot be read.
std::optional<lb::Rgba8> loadPhoto(const std::string& path);

// A sample photo by its lbtest::samplePhoto name ("opencv/messi5.jpg"), decoded; a missing or
// unreadable one fails the test (it throws).
lb::Rgba8 sample(const std::string& name);

}  // namespace visiontest
