// tonescan <manifest>: a tonal signature and a visual feature print for each image of a list,
// answered as one JSON array on standard output.
#include <cstdio>

#include "answer.h"
#include "featureprint.h"
#include "manifest.h"
#include "thumbnail.h"
#include "tonal.h"

namespace {

constexpr size_t kMaxItems = 101;
constexpr int kExitBadInput = 1;
constexpr int kExitBadCommandLine = 2;

int failInput() {
    std::fputs("Invalid feature input", stderr);
    return kExitBadInput;
}

tonescan::Feature makeFeature(const std::string& id, const tonescan::TonalSignature& tone,
                              std::optional<std::string> embedding) {
    return {id, tone.aspect, tone.grid, tone.rows, tone.cols, tone.spread, tone.chroma, std::move(embedding)};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tonescan;
    if (argc != 2) return kExitBadCommandLine;
    auto items = readManifest(argv[1]);
    if (!items) return failInput();
    if (items->size() > kMaxItems) return kExitBadCommandLine;

    std::vector<Feature> features;
    for (const Item& item : *items) {
        auto thumbnail = loadThumbnail(item.path);
        if (!thumbnail) continue;  // unreadable images are left out without a message
        TonalSignature tone = measureTone(*thumbnail);
        PrintOutcome print = featurePrint(*thumbnail);
        if (print.failed) std::fputs(kFeatureFallbackMessage, stderr);
        features.push_back(makeFeature(item.id, tone, std::move(print.embedding)));
    }

    auto answer = encodeFeatures(features);
    if (!answer) return failInput();
    std::fwrite(answer->data(), 1, answer->size(), stdout);
    std::fflush(stdout);
    return 0;
}
