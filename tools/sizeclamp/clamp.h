// One reference image: its stored size and, when it is too large, an upright JPEG copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "manifest.h"

constexpr int kSizeLimit = 1536;
constexpr double kJpegQuality = 0.95;

struct Result {
    int64_t width = 0;   // stored, before any orientation
    int64_t height = 0;
    bool resized = false;
    int64_t outputWidth = 0;
    int64_t outputHeight = 0;
};

// The item's result, or none with the error's description in *error (the domain and code 1).
std::optional<Result> clampReference(const Item& item, std::string* error);
