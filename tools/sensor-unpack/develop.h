// Neutral, scene-linear RAW development with LibRaw into linear sRGB floats (values above 1 and
// below 0 kept).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <memory>

struct LinearImage {
    int64_t width = 0;
    int64_t height = 0;
    std::unique_ptr<float[]> rgb;  // 3 floats per pixel, rows top first (not zero-filled)
};

LinearImage makeLinearImage(int64_t width, int64_t height);

enum class DevelopError { none, unsupportedRaw, outputNil, scaledNil };

struct Development {
    DevelopError error = DevelopError::none;
    int64_t natW = 0, natH = 0;  // upright size of the full-resolution development
    LinearImage image;          // developed at the requested scale, then fitted
};

// Develops inPath. maxEdge 0 = full size; otherwise the developer scale and the exact-fit step
// bound the long edge.
Development develop(const std::string& inPath, int64_t maxEdge);

// Pure scale of a linear image by `factor` (area averaging for reductions); the new size is the
// scaled extent rounded outward.
LinearImage scaleImage(const LinearImage& src, double factor);
