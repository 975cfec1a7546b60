// figurecontrast <manifest>: how much of each picture people cover and how bright they are
// against the rest, answered as one JSON array on standard output.
#include <cstdio>
#include <string>

#include "answer.h"
#include "base/memory.h"
#include "base/output.h"
#include "manifest.h"
#include "measure.h"
#include "vision/vision.h"

namespace {

constexpr size_t kMaxItems = 401;
constexpr int kExitBadInput = 1;
constexpr int kExitBadCommandLine = 2;

int failInput() {
    std::fputs("Invalid local contrast input", stderr);
    return kExitBadInput;
}

int failOutput(const lb::Error& error) {
    std::fputs(("Local contrast answer lost: " + error.message).c_str(), stderr);
    return kExitBadInput;
}

}  // namespace

int main(int argc, char** argv) {
    lb::vision::restartWithSleepingWaits(argv);
    using namespace figurecontrast;
    lb::prepareMemory();
    if (argc != 2) return kExitBadCommandLine;
    auto items = readManifest(argv[1]);
    if (!items) return failInput();
    if (items->size() > kMaxItems) return kExitBadCommandLine;

    std::vector<Result> results;
    results.reserve(items->size());
    for (const Item& item : *items) {
        auto measured = lb::guardMemory([&] { return measure(item); });
        if (!measured && measured.error().domain == lb::kOutOfMemory) return failInput();  // no partial answer
        if (!measured) {
            std::fprintf(stderr, "Local person measurement: %s\n", measured.error().message.c_str());
            results.push_back({item.id, "unavailable", {}, {}, {}, {}});  // a failed item never stops the run
            continue;
        }
        results.push_back(std::move(*measured));
    }

    auto answer = encodeResults(results);
    if (!answer) return failInput();
    if (lb::Status written = lb::writeAnswer(*answer); !written) return failOutput(written.error());
    return 0;
}
