// Face boxes: detection on the source photo and the list of regions the transfer protects.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "image/image.h"

namespace lightgraft {

// [x0, y0, x1, y1], fractions of the image's width and height, origin top-left, y downward.
using Box = std::array<double, 4>;

constexpr size_t kMaxRegions = 12;

// Face rectangles in the service's order, turned to top-left origin; nothing filtered or
// clamped. None when the detector fails.
std::optional<std::vector<Box>> detect(const lb::Rgba8& image);

// Caller boxes first, then face boxes: invalid ones dropped, heavily overlapping ones merged
// into the box already kept, at most kMaxRegions.
std::vector<Box> regions(const std::vector<std::vector<double>>& caller, const std::vector<Box>& faces);

}  // namespace lightgraft
