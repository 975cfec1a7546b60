// A small, bounded EXIF reader: only the orientation tag of the main image (IFD0) is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lb {

// Orientation (tag 0x0112) of IFD0 of an EXIF block. `data` starts at the TIFF header ("II*\0" or
// "MM\0*"), optionally preceded by the "Exif\0\0" identifier. None when the tag is missing, not
// 1..8, or the block is malformed. Every read is bounds-checked, so hostile data is safe.
std::optional<int> exifOrientation(const uint8_t* data, size_t size);

}  // namespace lb
