// cutout-alpha: foreground alpha matte of a photo as an 8-bit grey PNG, plus one JSON result line.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crop_matte.h"
#include "engines.h"
#include "load.h"
#include "options.h"
#include "policy.h"
#include "probe_lift.h"
#include "probes.h"
#include "refine.h"
#include "result.h"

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
    auto instance = [](auto run) {
        return [run](const lb::Rgba8& image, int w, int h, std::optional<PickPoint> point) -> std::optional<EngineMask> {
            auto r = run(image, w, h, point);
            if (!r || r->mask.width != w || r->mask.height != h) return std::nullopt;
            return EngineMask{std::move(r->mask), r->instances};
        };
    };
    e.foreground = instance([](const lb::Rgba8& i, int w, int h, std::optional<PickPoint> p) {
        return runForegroundInstanceMask(i, w, h, p, MaskDetail::full);
    });
    // Second looks (the probe, the crop) follow a full-detail first look at the same scene.
    e.foregroundProbe = instance([](const lb::Rgba8& i, int w, int h, std::optional<PickPoint> p) {
        return runForegroundInstanceMask(i, w, h, p, MaskDetail::fast);
    });
    e.personInstance = instance([](const lb::Rgba8& i, int w, int h, std::optional<PickPoint> p) {
        return runPersonInstanceMask(i, w, h, p);
    });
    e.personSegmentation = [](const lb::Rgba8& image, int w, int h) -> std::optional<lb::Grey8> {
        auto r = runPersonSegAccurate(image, w, h);
        if (!r || r->width != w || r->height != h) return std::nullopt;
        return r;
    };
    return e;
}

int finish(const ResultJSON& r, int status) {
    emit(r);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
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

    auto image = loadCGImage(opt.inputPath, opt.maxEdge);
    if (!image) {
        result.error = "Failed to load input image";
        return finish(result, 2);
    }
    const int w = image->width, h = image->height;
    result.width = w;
    result.height = h;

    auto rgba = cgImageToRgbBytes(*image, w, h);

    Bars bars;
    LumaStats luma;
    if (rgba) {
        bars = detectLetterboxBars(*rgba);
        luma = measureSceneLuma(*rgba, bars.top, bars.bot);
    }

    WorkRegion work = makeWorkRegion(*image, bars);
    const int wh = work.image.height;
    const auto point = workPoint(opt.pickPoint, work.hasBars, h, bars.top, wh);

    std::optional<lb::Rgba8> probe;
    if (isDarkScene(luma)) probe = makeShadowLiftedProbe(work.image);

    const Engines engines = visionEngines();
    Selection sel = selectMask(opt.mode, work.image, probe ? &*probe : nullptr, point, engines);
    probe.reset();

    if (!sel.finalWork) {
        result.engine = sel.usedEngine;
        result.ms = elapsedMs(t0);
        result.error = "No foreground subject detected";
        return finish(result, 0);
    }

    std::string usedEngine = sel.usedEngine;
    bool usedHiresCrop = false;
    if (!opt.pickPoint) {
        CropMatteInputs in{opt.mode, opt.hiresPath, h, work.hasBars ? bars.top : 0};
        CropMatteOutcome crop = runCropMatte(*sel.finalWork, work.image, in,
                                             engines.foregroundProbe ? engines.foregroundProbe : engines.foreground);
        usedHiresCrop = crop.usedHiresCrop;
        usedEngine += crop.suffix;
    }

    lb::Grey8 fullMask = assembleFullMask(*sel.finalWork, w, h, work.hasBars, bars.top);
    sel.finalWork.reset();

    if (opt.doEdgeRefine && rgba) {
        fullMask = refineAlphaEdgeGuided(fullMask, *rgba, refineRadius(w, h));
        clearBarRows(fullMask, bars.top, bars.bot);
        usedEngine += "+guided-edge";
    }

    result.engine = usedEngine;
    result.darkBoost = sel.usedDarkBoost;
    result.hiresCrop = usedHiresCrop;
    if (!saveGrayPng(fullMask, opt.outputPath)) {
        result.error = "Failed to write PNG";
        return finish(result, 3);
    }

    result.ok = true;
    result.ms = elapsedMs(t0);
    result.coverage = reportedCoverage(fullMask.pixels.data(), fullMask.pixels.size());
    result.instances = sel.instCount;
    return finish(result, 0);
}
