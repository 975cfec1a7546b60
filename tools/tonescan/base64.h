// Base64 with the standard alphabet, "=" padding and no line breaks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tonescan {

std::string base64Encode(const std::vector<uint8_t>& bytes);

}  // namespace tonescan
