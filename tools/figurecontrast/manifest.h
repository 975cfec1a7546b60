// The manifest: a JSON file holding an array of {"id", "path"} objects.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records.h"

namespace figurecontrast {

// None when the file cannot be read, is not JSON, is not an array, or an element lacks a string
// "id" or "path". Other members are ignored.
std::optional<std::vector<Item>> readManifest(const std::string& path);

}  // namespace figurecontrast
