/*
 * Turns a run's record into its line of JSON and computes the coverage figure reported in it.
 */
#include "result.h"

#include <cmath>

#include "json/json.h"

std::optional<std::string> encodeResult(const ResultJSON& r) {
    lb::json::Writer w;
    w.beginObject()
        .field("ok", r.ok)
        .field("engine", r.engine)
        .field("mode", r.mode)
        .field("width", r.width)
        .field("height", r.height)
        .field("coverage", r.coverage)
        .field("instances", r.instances)
        .field("darkBoost", r.darkBoost)
        .field("hiresCrop", r.hiresCrop)
        .key("ms")
        .valueInt(r.ms)
        .field("error", r.error)
        .endObject();
    // The newline is added only to text that was really produced.
    auto text = w.result();
    if (!text) return std::nullopt;
    return *text + "\n";
}

// The bytes 255, 0, 0 sum to 255 of 765 and report 0.3333; no bytes report 0.
double reportedCoverage(const uint8_t* bytes, size_t count) {
    if (count == 0) return 0;
    uint64_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum += bytes[i];
    double cov = static_cast<double>(sum) / (static_cast<double>(count) * 255.0);
    return std::round(cov * 10000.0) / 10000.0;
}
