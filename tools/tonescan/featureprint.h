// The visual feature print of a thumbnail, passed on as base64 text.
#pragma once

#include <optional>
#include <string>

#include "image/image.h"

namespace tonescan {

constexpr const char* kFeatureFallbackMessage = "Visual feature unavailable; tonal fallback\n";

struct PrintOutcome {
    std::optional<std::string> embedding;  // base64 of the print's bytes
    bool failed = false;  // the request failed or the print could not be compared with itself
};

// No observation is not a failure: no embedding and failed stays false.
PrintOutcome featurePrint(const lb::Rgba8& thumbnail);

}  // namespace tonescan
