// cutout-alpha: foreground alpha matte of a photo as an 8-bit grey PNG, plus one JSON result line.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/memory.h"
#include "base/output.h"
#include "crop_matte.h"
#include "engines.h"
#include "load.h"
#include "options.h"
#include "policy.h"
#include "probe_lift.h"
#include "probes.h"
#include "refine.h"
#include "result.h"
#include "vision/vision.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t elapsedMs(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count() / 1'000'000;
}

// The engines, with any answer of the wrong size treated as no answer, so that every mask the
// policy compares has the size it asked for.
Engines visionEngines() {
    Engines e;
    using lb::vision::MaskDetail;
    auto sized = [](auto run) {
        return [run](const lb::Rgba8& image, int w, int h, std::optional<PickPoint> point) -> std::optional<EngineMask> {
            auto r = run(image, w, h, point);
            if (!r || r->mask.width != w || r->mask.height != h) return std::nullopt;
            return r;
        };
    };
    e.foreground = sized([](const lb::Rgba8& i, int w, int h, std::optional<PickPoint> p) {
        return runForegroundInstanceMask(i, w, h, p, MaskDetail::full);
    });
    // Second looks (the probe, the crop) follow a full-detail first look at the same scene.
    e.foregroundProbe = sized([](const lb::Rgba8& i, int w, int h, std::optional<PickPoint> p) {
        return runForegroundInstanceMask(i, w, h, p, MaskDetail::fast);
    });
    e.personInstance = sized(runPersonInstanceMask);
    e.personSegmentation = [](const lb::Rgba8& image, int w, int h) -> std::optional<lb::Grey8> {
        auto r = runPersonSegAccurate(image, w, h);
        if (!r || r->width != w || r->height != h) return std::nullopt;
        return r;
    };
    return e;
}

// Error domains of a run, each with its exit status.
constexpr const char* kInput = "input";
constexpr const char* kOutput = "output";

int exitStatus(const lb::Error& error) { return error.domain == kOutput ? 3 : 2; }

// The run after the command line. `result` is filled in as the run goes, so that a failure still
// reports what was known by then; the error says why the run stopped. A photo without a subject
// is an answer, not an error.
lb::Status cutOut(const RunOptions& opt, Clock::time_point t0, ResultJSON& result) {
    auto image = loadImage(opt.inputPath, opt.maxEdge);
    if (!image && lb::isOutOfMemory(image.error())) return lb::outOfMemory();
    if (!image) return lb::Error{kInput, "Failed to load input image"};
    const int w = image->width, h = image->height;
    result.width = w;
    result.height = h;

    const bool readable = w > 0 && h > 0 && !image->empty();

    Bars bars;
    LumaStats luma;
    if (readable) {
        bars = detectLetterboxBars(*image);
        luma = measureSceneLuma(*image, bars.top, bars.bot);
    }

    WorkRegion work = takeWorkRegion(*image, bars);
    if (readable) lb::vision::preloadMaskNetworks(work.image.width, work.image.height);
    const lb::Rgba8* guide = readable ? &edgeGuide(*image, work) : nullptr;
    const int wh = work.image.height;
    const auto point = workPoint(opt.pickPoint, work.hasBars, h, bars.top, wh);

    // The brightened copy is made when its look comes and dropped after it.
    ProbeSource probe;
    if (isDarkScene(luma)) probe = [&work] { return makeShadowLiftedProbe(work.image); };

    const Engines engines = visionEngines();
    Selection sel = selectMask(opt.mode, work.image, probe, point, engines);

    if (!sel.finalWork) {
        result.engine = sel.usedEngine;
        result.ms = elapsedMs(t0);
        result.error = "No foreground subject detected";
        return {};
    }

    std::string usedEngine = sel.usedEngine;
    bool usedHiresCrop = false;
    if (!opt.pickPoint) {
        // The full look is done: the crop's fast look needs a smaller arena, and the high-resolution
        // copy is decoded meanwhile.
        lb::vision::releasePassBuffers();
        CropMatteInputs in{opt.mode, opt.hiresPath, h, work.hasBars ? bars.top : 0};
        CropMatteOutcome crop = runCropMatte(*sel.finalWork, work.image, in,
                                             engines.foregroundProbe ? engines.foregroundProbe : engines.foreground);
        usedHiresCrop = crop.usedHiresCrop;
        usedEngine += crop.suffix;
    }

    // No network runs after this: their weights and pass buffers make room for the edge refinement.
    lb::vision::releaseThreadNetworks();

    lb::Grey8 fullMask = assembleFullMask(*sel.finalWork, w, h, work.hasBars, bars.top);
    sel.finalWork.reset();

    if (opt.doEdgeRefine && guide) {
        fullMask = refineAlphaEdgeGuided(fullMask, *guide, refineRadius(w, h));
        clearBarRows(fullMask, bars.top, bars.bot);
        usedEngine += "+guided-edge";
    }

    result.engine = usedEngine;
    result.darkBoost = sel.usedDarkBoost;
    result.hiresCrop = usedHiresCrop;
    if (!saveGreyPng(fullMask, opt.outputPath)) return lb::Error{kOutput, "Failed to write PNG"};

    result.ok = true;
    result.ms = elapsedMs(t0);
    result.coverage = reportedCoverage(fullMask.pixels.data(), fullMask.pixels.size());
    result.instances = sel.instCount;
    return {};
}

// Prints the result line; a line that cannot be encoded or written is a failed run.
int finish(const ResultJSON& r, int status) {
    auto line = encodeResult(r);
    if (!line || !lb::writeAnswer(*line)) return status == 0 ? 3 : status;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    lb::vision::restartWithSleepingWaits(argv);
    // YOLOX's preload allocates on its helper thread while this one loads IS-Net: an arena of its
    // own (in one the two took turns on its lock, and IS-Net's import took four times as long).
    // Under a bound on the address space there is no preload, and no third arena to reserve.
    lb::prepareMemory(lb::addressSpaceBounded() ? 2 : 3);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.size() < 2) {
        ResultJSON usage;
        usage.error = kUsageMessage;
        return finish(usage, 1);
    }
    const RunOptions opt = parseOptions(args);
    const Clock::time_point t0 = Clock::now();

    ResultJSON result;
    result.mode = opt.mode;
    // A failed allocation anywhere in the run (a mask engine included) is a failed run, never
    // "no subject".
    lb::Status run = lb::guardMemory([&] { return cutOut(opt, t0, result); });
    if (run) return finish(result, 0);
    if (run.error().domain == lb::kOutOfMemory) {
        result.ok = false;
        result.error = "Not enough memory to process the image";
        return finish(result, 2);
    }
    result.error = run.error().message;
    return finish(result, exitStatus(run.error()));
}
