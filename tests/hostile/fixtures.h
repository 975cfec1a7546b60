// Image files for the hostile-input tests, made in the test with the platform encoders and the
// format libraries: valid files to cut short, and headers that claim enormous pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/image.h"
#include "testutil/image_fixtures.h"

namespace hostile {

using lbtest::Bytes;

// An opaque picture with gradients and a few blocks (compresses like a photo, not like a flat fill).
lb::Rgba8 picture(int width, int height);

Bytes jpegOf(const lb::Rgba8& image);
Bytes pngOf(const lb::Rgba8& image);
Bytes tiffOf(const lb::Rgba8& image);
Bytes webpOf(const lb::Rgba8& image);
// Empty when libheif has no HEVC encoder on this machine.
Bytes heicOf(const lb::Rgba8& image);
// A camera-like DNG: an RGGB mosaic of 16-bit samples, uncompressed, one strip.
Bytes dngOf(int width, int height);

// The same files with headers that claim a picture of width x height but hold only the original
// (small) data. JPEG cannot say more than 65535 on a side.
using lbtest::claimJpeg;
using lbtest::claimPng;
using lbtest::claimTiff;
Bytes claimWebp(const Bytes& webp, uint32_t width, uint32_t height);  // through a VP8X canvas
Bytes claimHeic(Bytes heic, uint32_t width, uint32_t height);         // every "ispe" box; empty without one
Bytes claimDng(uint32_t width, uint32_t height);

// The first `size` bytes.
Bytes cut(const Bytes& bytes, size_t size);

void save(const std::string& path, const Bytes& bytes);
Bytes load(const std::string& path);

}  // namespace hostile
