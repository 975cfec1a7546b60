// The visual feature print of a thumbnail, passed on as base64 text.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "image/image.h"

namespace tonescan {

constexpr const char* kFeatureFallbackMessage = "Visual feature unavailable; tonal fallback\n";

// The base64 of the print's bytes; none without an observation (not a failure). An error when the
// request failed or the print could not be compared with itself: the feature falls back to the
// tone alone.
lb::Result<std::optional<std::string>> featurePrint(const lb::Rgba8& thumbnail);

}  // namespace tonescan
