// The JSON line printed on success.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "regions.h"

namespace lightgraft {

struct InspectAnswer {
    int width = 0, height = 0;  // decoded source
    std::vector<Box> faces;     // as detected
};

struct ProtectAnswer {
    int width = 0, height = 0;  // working canvas
    int previewWidth = 0, previewHeight = 0;
    int64_t protectedFaces = 0;
    int64_t protectedPixels = 0;
    std::vector<Box> regions;
};

inline constexpr const char* kMethod = "source-detail-low-frequency-light-transfer";

// None when a value cannot be written (a non-finite number).
std::optional<std::string> encode(const InspectAnswer& answer);
std::optional<std::string> encode(const ProtectAnswer& answer);

// The line and its line feed; an error when the answer could not be encoded.
lb::Result<std::string> answerLine(const std::optional<std::string>& json);

}  // namespace lightgraft
