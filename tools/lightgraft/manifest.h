// The request the application writes for one run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lightgraft {

struct Manifest {
    std::string mode;
    std::string source;
    std::optional<std::string> generated;
    std::optional<std::string> output;
    std::optional<std::string> preview;
    std::vector<std::vector<double>> regions;  // caller's face boxes as given, not yet validated
};

// An error with a one-line description for malformed JSON, a missing required key or a value of
// the wrong type. Unknown keys are ignored; null reads as absent.
lb::Result<Manifest> decodeManifest(std::string_view text);

}  // namespace lightgraft
