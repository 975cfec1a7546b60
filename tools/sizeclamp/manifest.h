// The manifest: a JSON array pairing each reference image with the path of its copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

struct Item {
    std::string input;
    std::string output;
};

// The items in manifest order, or the reader's description. One bad item rejects the whole
// manifest.
lb::Result<std::vector<Item>> decodeManifest(const std::vector<uint8_t>& bytes);
