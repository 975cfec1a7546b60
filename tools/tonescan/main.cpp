// tonescan <manifest>: a tonal signature and a visual feature print for each image of a list,
// answered as one JSON array on standard output.
#include <cstdio>
#include <string>

#include "answer.h"
#include "base/memory.h"
#include "base/output.h"
#include "featureprint.h"
#include "manifest.h"
#include "thumbnail.h"
#include "tonal.h"
#include "vision/vision.h"

namespace {

constexpr size_t kMaxItems = 101;
constexpr int kExitBadInput = 1;
constexpr int kExitBadCommandLine = 2;

int failInput() {
    std::fputs("Invalid feature input", stderr);
    return kExitBadInput;
}

int failOutput(const lb::Error& error) {
    std::fputs(("Feature answer lost: " + error.message).c_str(), stderr);
    return kExitBadInput;
}

tonescan::Feature makeFeature(const std::string& id, const tonescan::TonalSignature& tone,
                              std::optional<std::string> embedding) {
    return {id, tone.aspect, tone.grid, tone.rows, tone.cols, tone.spread, tone.chroma, std::move(embedding)};
}

// One image's feature, none for an unreadable image; `printFailed` when the print fell back.
struct Measured {
    std::optional<tonescan::Feature> feature;
    bool printFailed = false;
};

lb::Result<Measured> measureItem(const tonescan::Item& item) {
    using namespace tonescan;
    lb::prepareMemory();
    auto thumbnail = loadThumbnail(item.path);
    if (!thumbnail) {
        // A picture that could not get its memory ends the run; an unreadable one is left out.
        if (lb::isOutOfMemory(thumbnail.error())) return lb::outOfMemory();
        return Measured{};
    }
    TonalSignature tone = measureTone(*thumbnail);
    auto print = featurePrint(*thumbnail);
    return Measured{makeFeature(item.id, tone, print.value_or(std::nullopt)), !print.ok()};
}

}  // namespace

int main(int argc, char** argv) {
    lb::vision::restartWithSleepingWaits(argv);
    using namespace tonescan;
    if (argc != 2) return kExitBadCommandLine;
    auto items = readManifest(argv[1]);
    if (!items) return failInput();
    if (items->size() > kMaxItems) return kExitBadCommandLine;

    std::vector<Feature> features;
    for (const Item& item : *items) {
        auto measured = lb::guardMemory([&] { return measureItem(item); });
        if (!measured) return failInput();  // out of memory: no partial answer
        if (measured->printFailed) std::fputs(kFeatureFallbackMessage, stderr);
        // Unreadable images are left out without a message.
        if (measured->feature) features.push_back(std::move(*measured->feature));
    }

    auto answer = encodeFeatures(features);
    if (!answer) return failInput();
    if (lb::Status written = lb::writeAnswer(*answer); !written) return failOutput(written.error());
    return 0;
}
