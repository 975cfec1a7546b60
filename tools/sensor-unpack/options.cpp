/*
 * Turns the argument list into Options, with parseDecimal as the strict number reader for the edge
 * limit.
 */
#include "options.h"

#include <charconv>

std::optional<int64_t> parseDecimal(const std::string& text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+') {  // from_chars takes "-" but not "+"
        ++begin;
        // Without this check "+-5" would be read as -5.
        if (begin == end || *begin == '-') return std::nullopt;
    }
    int64_t value = 0;
    auto res = std::from_chars(begin, end, value);
    // Rejects empty text, int64 overflow and trailing characters such as "12px".
    if (res.ec != std::errc() || res.ptr != end) return std::nullopt;
    return value;
}

std::optional<Options> parseOptions(const std::vector<std::string>& args) {
    if (args.size() < 3) return std::nullopt;
    Options o;
    o.inPath = args[1];
    o.outPath = args[2];
    size_t i = 3;
    while (i < args.size()) {
        if (args[i] == "--max-edge" && i + 1 < args.size()) {
            if (auto v = parseDecimal(args[i + 1])) {
                // Zero and negatives both mean no limit, and a later valid flag replaces an
                // earlier one. An unparsable value leaves maxEdge as it was.
                o.maxEdge = *v > 0 ? *v : 0;
                i += 2;
                continue;
            }
        }
        ++i;
    }
    return o;
}
