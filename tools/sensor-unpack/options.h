// Command line of sensor-unpack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Options {
    std::string inPath;
    std::string outPath;
    int64_t maxEdge = 1680;  // 0 = no limit
};

// Decimal integer: optional sign, digits only, fits int64.
std::optional<int64_t> parseDecimal(const std::string& text);

// None when fewer than two arguments follow the executable path.
std::optional<Options> parseOptions(const std::vector<std::string>& args);
