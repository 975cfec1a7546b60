// JPEG fixtures made in the test: a four-colour picture whose quadrants show how it was turned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

// Stored quadrants: top-left red, top-right green, bottom-left blue, bottom-right white.
std::vector<uint8_t> quadrantJpeg(int width, int height);

// The JPEG with an EXIF APP1 segment holding only the orientation tag, after the JFIF header.
std::vector<uint8_t> withOrientation(std::vector<uint8_t> jpeg, int code);

void save(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace fixtures
