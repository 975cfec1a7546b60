/*
 * Turns the argument list into RunOptions without ever failing. parseOptions walks the arguments
 * once and leaves the values to small parsers, which answer unreadable text with an empty optional
 * or a default. Numbers are forced into range here, so the rest of the run can use them unchecked.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

const char* const kUsageMessage =
    "Usage: cutout-alpha <input> <output.png> [--mode smart|subject|person] [--max-edge 2048] "
    "[--point nx,ny] [--hires <nativePath>]";

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowerCased(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Optional sign, then one or more decimal digits and nothing else, within int64 range.
static std::optional<int64_t> parseStrictInt(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulate as a negative number so that INT64_MIN is representable.
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. With INT64_MIN ending in
        // 8, a prefix of -922337203685477580 still accepts the digit 8 but refuses 9.
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
        value = -value;
    }
    return value;
}

int parseMaxEdge(const std::string& text) {
    // Unreadable text and numbers beyond int64 give 2048; readable ones are clamped, so "100"
    // becomes 256 and "9999" becomes 2560.
    int64_t value = parseStrictInt(text).value_or(2048);
    return static_cast<int>(std::clamp<int64_t>(value, 256, 2560));
}

// The whole text must read as a number; no leading blanks.
static std::optional<double> parseDouble(const std::string& text) {
    // strtod would skip leading blanks by itself, so they are refused first.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    // NaN cannot be placed anywhere in the frame; treat it like any other unreadable piece.
    if (std::isnan(v)) return std::nullopt;
    return v;
}

std::optional<std::pair<double, double>> parsePoint(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Empty pieces are dropped, so ",0.5,,0.25" still reads as a point, while "0.5," has one
        // piece and does not.
        if (!piece.empty()) pieces.push_back(piece);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (pieces.size() != 2) return std::nullopt;
    auto x = parseDouble(pieces[0]);
    auto y = parseDouble(pieces[1]);
    if (!x || !y) return std::nullopt;
    // Values outside the frame move to its edge: "1.5,-2" becomes (1, 0).
    return std::make_pair(std::clamp(*x, 0.0, 1.0), std::clamp(*y, 0.0, 1.0));
}

RunOptions parseOptions(const std::vector<std::string>& args) {
    RunOptions o;
    if (args.size() >= 1) o.inputPath = args[0];
    if (args.size() >= 2) o.outputPath = args[1];
    size_t i = 2;
    while (i < args.size()) {
        const std::string& a = args[i];
        bool hasValue = i + 1 < args.size();
        // The next argument is taken as the value even if it looks like an option. Without a next
        // argument, the name falls through to the last branch and is skipped.
        if (hasValue && a == "--mode") {
            o.mode = lowerCased(args[i + 1]);
            i += 2;
        } else if (hasValue && a == "--max-edge") {
            o.maxEdge = parseMaxEdge(args[i + 1]);
            i += 2;
        } else if (hasValue && a == "--point") {
            // An unreadable point leaves an earlier valid one in place.
            if (auto p = parsePoint(args[i + 1])) o.pickPoint = p;
            i += 2;
        } else if (hasValue && a == "--hires") {
            o.hiresPath = args[i + 1];
            i += 2;
        } else if (a == "--no-edge-refine") {
            o.doEdgeRefine = false;
            i += 1;
        } else {
            i += 1;
        }
    }
    return o;
}
