// The records of one run: what the manifest names and what the answer holds per image.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace tonescan {

struct Item {
    std::string id;
    std::string path;
};

struct Feature {
    std::string id;
    double aspect = 0;
    std::array<double, 16> grid{};
    std::array<double, 4> rows{};
    std::array<double, 4> cols{};
    double spread = 0;
    double chroma = 0;
    std::optional<std::string> embedding;  // base64 of the feature print; absent without a print
};

}  // namespace tonescan
