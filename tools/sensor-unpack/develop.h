// Neutral, scene-linear RAW development with LibRaw into linear sRGB (values above 1 and below 0
// kept), and the two-stage size control: the developer scale, then the exact fit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

class LibRaw;

struct LibRawDeleter {
    void operator()(LibRaw* raw) const;
};

struct Development {
    int64_t natW = 0, natH = 0;  // upright size of the full-resolution development
    int64_t devW = 0, devH = 0;  // size at the developer scale (the natural size scaled, rounded outward)
    std::unique_ptr<LibRaw, LibRawDeleter> raw;  // the developed camera-space pixels
    float camToRgb[3][3] = {};                   // camera (white-balanced) -> linear sRGB
    int64_t rawW = 0, rawH = 0;                  // upright size of LibRaw's output (full or half size)
};

// The tool's error domain; the messages are the status words the caller reads.
inline constexpr const char* kRawError = "raw";

// Develops inPath at the developer scale that maxEdge asks for (0 = full size). Errors:
// "unsupported_raw", "raw_output_nil", "raw_scaled_nil", or out of memory.
lb::Result<Development> develop(const std::string& inPath, int64_t maxEdge);

// The written size: the developer-scale size, or, when maxEdge > 0 and its long edge exceeds
// maxEdge + 2, that size scaled by maxEdge / long edge and rounded outward.
void fittedSize(const Development& dev, int64_t maxEdge, int64_t& outW, int64_t& outH);

// The upright linear pixels at outW x outH, as little-endian RGB half floats (6 bytes a pixel),
// resampled (area average) from LibRaw's output when the sizes differ. A failed allocation is
// thrown as std::bad_alloc from the calling thread, whichever thread it happened on.
void writeHalfPixels(const Development& dev, int64_t outW, int64_t outH, uint8_t* dst);
