// The manifest: a JSON file holding an array of {"id", "path"} objects.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "records.h"

namespace figurecontrast {

// An error when the file cannot be read, is not JSON, is not an array, or an element lacks a
// string "id" or "path". Other members are ignored.
lb::Result<std::vector<Item>> readManifest(const std::string& path);

}  // namespace figurecontrast
