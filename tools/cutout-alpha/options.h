// Command line of cutout-alpha: the run options and their parsing rules.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct RunOptions {
    std::string inputPath;
    std::string outputPath;
    std::string mode = "smart";  // stored lower-cased
    int maxEdge = 2048;          // clamped to 256...2560
    std::optional<std::pair<double, double>> pickPoint;  // normalised, top-left origin, clamped to 0...1
    std::string hiresPath;
    bool doEdgeRefine = true;
};

extern const char* const kUsageMessage;

// `args` are the arguments after the program name; the caller has checked there are at least two.
// Unknown or incomplete options are skipped silently, never reported.
RunOptions parseOptions(const std::vector<std::string>& args);

// Helpers of the parser, exposed for tests.
int parseMaxEdge(const std::string& text);
std::optional<std::pair<double, double>> parsePoint(const std::string& text);
std::string lowerCased(const std::string& text);
