// One reference image: its stored size and, when it is too large, an upright JPEG copy.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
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

// The item's result, or an error whose message describes it (the domain and code 1).
lb::Result<Result> clampReference(const Item& item);
