// The one JSON line that every run prints, success or failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct ResultJSON {
    bool ok = false;
    std::string engine = "apple-vision";
    std::string mode = "smart";
    int width = 0;
    int height = 0;
    double coverage = 0;
    int instances = 0;
    bool darkBoost = false;
    bool hiresCrop = false;
    int64_t ms = 0;
    std::optional<std::string> error;
};

// The compact line with its trailing newline; none when the record cannot be encoded.
std::optional<std::string> encodeResult(const ResultJSON& r);

// Mean matte value as a fraction of 255, rounded to 4 decimals (halves away from zero).
double reportedCoverage(const uint8_t* bytes, size_t count);
