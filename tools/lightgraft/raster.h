// Image input and output for the run, and how a run ends when something fails.
//
// Every raster here is sRGB, 8-bit R, G, B, A with premultiplied alpha, rows top first: decoded
// images are converted to sRGB by the platform, so no other colour space is ever involved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/image.h"

// The tool's own error. Its one case is `invalid`, carrying a message.
struct Failure {
    std::string message;
};
Failure invalid(std::string message);
// invalid("message"): the form the application reads on standard error.
std::string describe(const Failure& failure);

// Writes the text to standard error without a line feed and ends the process with status 1.
[[noreturn]] void fail(const std::string& text);
[[noreturn]] void fail(const Failure& failure);

// width * height * 4 bytes, R, G, B, A per pixel, rows top first, no padding.
using RasterBuffer = std::vector<uint8_t>;

// Bounded upright decode; none when the file cannot be read or decoded.
std::optional<lb::Rgba8> tryLoad(const std::string& path, int maxPixelSize = 4096);
// The same; fails with "Cannot decode image".
lb::Rgba8 load(const std::string& path, int maxPixelSize = 4096);
// The image drawn at high quality into exactly width x height (stretched when the aspect
// differs); fails with "Cannot allocate image pixels".
RasterBuffer pixels(const lb::Rgba8& image, int width, int height);
// The same for an image that is no longer needed: already at the size, its bytes are taken over.
RasterBuffer pixels(lb::Rgba8&& image, int width, int height);
// Takes the buffer over as an image; fails with "Cannot construct result".
lb::Rgba8 image(RasterBuffer buffer, int width, int height);
// JPEG at the given quality, replacing an existing file; fails with "Cannot save result" when
// the file cannot be placed there, "Cannot finish JPEG" when encoding or writing fails.
void save(const lb::Rgba8& image, const std::string& path, double quality);
