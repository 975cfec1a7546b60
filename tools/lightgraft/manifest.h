// The request the application writes for one run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Manifest {
    std::string mode;
    std::string source;
    std::optional<std::string> generated;
    std::optional<std::string> output;
    std::optional<std::string> preview;
    std::vector<std::vector<double>> regions;  // caller's face boxes as given, not yet validated
};

// None, with a one-line description in *error, for malformed JSON, a missing required key or a
// value of the wrong type. Unknown keys are ignored; null reads as absent.
std::optional<Manifest> decodeManifest(std::string_view text, std::string* error);
