// The upright preview on which a request is analysed: from the embedded preview's byte range when
// the caller gave a usable one, else from the whole file, bounded at 2048 pixels.
#pragma once

#include <cstdint>
#include <optional>

#include "image/image.h"
#include "records.h"

namespace framesift {

constexpr int kPreviewSize = 2048;

// None when no preview can be made (missing or unreadable file, a range that holds no picture).
std::optional<lb::Rgba8> loadOrientedPreview(const InputItem& request);

// The upright picture for EXIF codes 2 to 8; the image itself for any other code.
lb::Rgba8 orientPreview(lb::Rgba8 image, int64_t orientation);

}  // namespace framesift
