// The manifest: a JSON array pairing each reference image with the path of its copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Item {
    std::string input;
    std::string output;
};

// The items in manifest order, or none with the reader's description in *error. One bad item
// rejects the whole manifest.
std::optional<std::vector<Item>> decodeManifest(const std::vector<uint8_t>& bytes, std::string* error);
