// The 512-bounded upright thumbnail that every measure starts from.
#pragma once

#include <optional>
#include <string>

#include "image/image.h"

namespace tonescan {

constexpr int kThumbnailMaxEdge = 512;

// None when the file cannot be opened or decoded.
std::optional<lb::Rgba8> loadThumbnail(const std::string& path);

}  // namespace tonescan
