// The records of one run: the manifest's items, the answer's results and the error that marks
// one item as unavailable.
#pragma once

#include <optional>
#include <string>

namespace figurecontrast {

struct Item {
    std::string id;
    std::string path;
};

struct Result {
    std::string id;
    std::string status;  // "measured", "none" or "unavailable"
    std::optional<double> area;
    std::optional<double> subject;
    std::optional<double> background;
    std::optional<double> contrast;
};

// Why one item could not be measured is an lb::Error: a domain ("Unreadable", "Pixels", "Mask",
// the detector's own, or running out of memory) and a readable description naming the domain.

}  // namespace figurecontrast
