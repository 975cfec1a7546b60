// Image input and output for the run.
//
// Every raster here is sRGB, 8-bit R, G, B, A with premultiplied alpha, rows top first: decoded
// images are converted to sRGB by the platform, so no other colour space is ever involved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "image/image.h"

namespace lightgraft {

// The tool's own error domain: `invalid`, carrying a message.
inline constexpr const char* kInvalid = "invalid";
lb::Error invalid(std::string message);

// The form the application reads on standard error: invalid("message") for the tool's own
// errors, the bare message for any other.
std::string describe(const lb::Error& error);

// width * height * 4 bytes, R, G, B, A per pixel, rows top first, no padding.
using RasterBuffer = std::vector<uint8_t>;

// Bounded upright decode; fails with "Cannot decode image" when the file cannot be read or
// decoded, or with the out-of-memory error.
lb::Result<lb::Rgba8> load(const std::string& path, int maxPixelSize = 4096);

// The image drawn at high quality into exactly width x height (stretched when the aspect
// differs); fails with "Cannot allocate image pixels".
lb::Result<RasterBuffer> pixels(const lb::Rgba8& image, int width, int height);
// The same for an image that is no longer needed: already at the size, its bytes are taken over.
lb::Result<RasterBuffer> pixels(lb::Rgba8&& image, int width, int height);

// Takes the buffer over as an image; fails with "Cannot construct result".
lb::Result<lb::Rgba8> image(RasterBuffer buffer, int width, int height);

// JPEG at the given quality, replacing an existing file; fails with "Cannot save result" when
// the file cannot be placed there, "Cannot finish JPEG" when encoding or writing fails.
lb::Status save(const lb::Rgba8& image, const std::string& path, double quality);

}  // namespace lightgraft
