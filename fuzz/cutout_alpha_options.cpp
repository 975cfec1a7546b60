// cutout-alpha's command-line options; the input holds the arguments separated by NUL bytes.
#include "fuzz_util.h"
#include "options.h"

// Parses the input twice: first as a whole command line, whose options must keep the edge and
// point limits and a lower-case mode, then argument by argument, since parseMaxEdge and parsePoint
// must hold the same limits for any text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> args = lbfuzz::splitArguments(data, size);
    // The check after parsing reads args[0] and args[1].
    if (args.size() < 2) return 0;
    const RunOptions o = parseOptions(args);
    LB_FUZZ_CHECK(o.inputPath == args[0] && o.outputPath == args[1]);
    LB_FUZZ_CHECK(o.maxEdge >= 256 && o.maxEdge <= 2560);
    LB_FUZZ_CHECK(o.mode == lowerCased(o.mode));
    if (o.pickPoint)
        LB_FUZZ_CHECK(o.pickPoint->first >= 0 && o.pickPoint->first <= 1 && o.pickPoint->second >= 0 &&
                      o.pickPoint->second <= 1);
    for (const std::string& arg : args) {
        const int edge = parseMaxEdge(arg);
        LB_FUZZ_CHECK(edge >= 256 && edge <= 2560);
        if (const auto p = parsePoint(arg))
            LB_FUZZ_CHECK(p->first >= 0 && p->first <= 1 && p->second >= 0 && p->second <= 1);
    }
    return 0;
}
