// The 512-bounded upright thumbnail that every measure starts from.
#pragma once

#include <optional>
#include <string>

#include "image/image.h"

namespace tonescan {

constexpr int kThumbnailMaxEdge = 512;

// Fails when the file cannot be opened or decoded, or with the out-of-memory error.
lb::Result<lb::Rgba8> loadThumbnail(const std::string& path);

}  // namespace tonescan
