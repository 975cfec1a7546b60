// sensor-unpack's command line; the input holds the arguments separated by NUL bytes.
#include <climits>

#include "fuzz_util.h"
#include "options.h"

namespace {

// Optional sign and decimal digits within int64, checked by hand.
std::optional<int64_t> decimalByHand(const std::string& s) {
    size_t i = s.empty() || (s[0] != '+' && s[0] != '-') ? 0 : 1;
    if (i == s.size()) return std::nullopt;
    __int128 value = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        value = value * 10 + (s[i] - '0');
        if (value > (__int128)INT64_MAX + 1) return std::nullopt;
    }
    if (s[0] == '-') value = -value;
    if (value > INT64_MAX || value < INT64_MIN) return std::nullopt;
    return int64_t(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> args = lbfuzz::splitArguments(data, size);
    for (const std::string& arg : args) LB_FUZZ_CHECK(parseDecimal(arg) == decimalByHand(arg));
    const auto options = parseOptions(args);
    LB_FUZZ_CHECK(bool(options) == (args.size() >= 3));
    if (options) {
        LB_FUZZ_CHECK(options->inPath == args[1] && options->outPath == args[2]);
        LB_FUZZ_CHECK(options->maxEdge >= 0);
    }
    return 0;
}
