// One smart run of cutout-alpha, step by step, with the time of each step: the tool's own stages
// (decode, probes, probe, crop blend, refinement, PNG write) apart from the engine calls.
// Usage: cutout_alpha_stages <photo> <out.png> [--max-edge N] [--probe-out probe.png] [--hires path]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "crop_matte.h"
#include "engines.h"
#include "load.h"
#include "policy.h"
#include "probe_lift.h"
#include "probes.h"
#include "refine.h"

namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double engineMs = 0;
int engineCalls = 0;

template <class F>
auto timedEngine(F f) {
    auto t = Clock::now();
    auto r = f();
    engineMs += msSince(t);
    ++engineCalls;
    return r;
}

Engines timedEngines() {
    using lb::vision::MaskDetail;
    auto instance = [](MaskDetail detail, bool person) {
        return [=](const lb::Rgba8& i, int w, int h, std::optional<PickPoint> p) -> std::optional<EngineMask> {
            auto r = timedEngine([&] {
                return person ? runPersonInstanceMask(i, w, h, p) : runForegroundInstanceMask(i, w, h, p, detail);
            });
            if (!r || r->mask.width != w || r->mask.height != h) return std::nullopt;
            return EngineMask{std::move(r->mask), r->instances};
        };
    };
    Engines e;
    e.foreground = instance(MaskDetail::full, false);
    e.foregroundProbe = instance(MaskDetail::fast, false);
    e.personInstance = instance(MaskDetail::full, true);
    e.personSegmentation = [](const lb::Rgba8& i, int w, int h) {
        return timedEngine([&] { return runPersonSegAccurate(i, w, h); });
    };
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s photo out.png [--max-edge N] [--probe-out p.png] [--hires path]\n", argv[0]);
        return 2;
    }
    int maxEdge = 2048;
    std::string probeOut, hires;
    for (int i = 3; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--max-edge") maxEdge = std::stoi(argv[i + 1]);
        if (a == "--probe-out") probeOut = argv[i + 1];
        if (a == "--hires") hires = argv[i + 1];
    }
    const auto start = Clock::now();
    double own = 0;
    auto stage = [&](const char* name, Clock::time_point t) {
        double ms = msSince(t);
        own += ms;
        std::printf("%-22s %8.1f ms\n", name, ms);
    };

    auto t = Clock::now();
    auto image = loadCGImage(argv[1], maxEdge);
    if (!image) return 1;
    auto rgba = cgImageToRgbBytes(*image, image->width, image->height);
    stage("decode + rgba", t);
    const int w = image->width, h = image->height;

    t = Clock::now();
    Bars bars = detectLetterboxBars(*rgba);
    LumaStats luma = measureSceneLuma(*rgba, bars.top, bars.bot);
    WorkRegion work = makeWorkRegion(*image, bars);
    stage("bars, luma, region", t);

    t = Clock::now();
    std::optional<lb::Rgba8> probe;
    // Always made here so that its cost is known; the tool makes it for dark scenes only.
    probe = makeShadowLiftedProbe(work.image);
    stage("shadow-lifted probe", t);
    if (!probeOut.empty() && probe) lb::writeRgbaPng(*probe, probeOut);
    const bool dark = isDarkScene(luma);
    std::printf("scene mean %.3f dark %.3f -> %s\n", luma.mean, luma.darkFrac, dark ? "dark" : "bright");

    Engines engines = timedEngines();
    t = Clock::now();
    const double engineBefore = engineMs;
    Selection sel = smartPipeline(work.image, dark ? &*probe : nullptr, engines);
    std::printf("%-22s %8.1f ms (engines %.1f ms)\n", "selection", msSince(t), engineMs - engineBefore);
    own += msSince(t) - (engineMs - engineBefore);
    if (!sel.finalWork) {
        std::printf("no subject\n");
        return 0;
    }

    t = Clock::now();
    const double engineBeforeCrop = engineMs;
    CropMatteOutcome crop = runCropMatte(*sel.finalWork, work.image, {"smart", hires, h, work.hasBars ? bars.top : 0},
                                         engines.foregroundProbe);
    std::printf("%-22s %8.1f ms (engines %.1f ms) %s\n", "crop matte", msSince(t), engineMs - engineBeforeCrop,
                crop.suffix.c_str());
    own += msSince(t) - (engineMs - engineBeforeCrop);

    t = Clock::now();
    lb::Grey8 full = assembleFullMask(*sel.finalWork, w, h, work.hasBars, bars.top);
    full = refineAlphaEdgeGuided(full, *rgba, refineRadius(w, h));
    clearBarRows(full, bars.top, bars.bot);
    stage("assemble + refine", t);

    t = Clock::now();
    if (!saveGrayPng(full, argv[2])) return 1;
    stage("png write", t);

    std::printf("%s %dx%d engine calls %d: %.1f ms; own stages %.1f ms; total %.1f ms\n",
                (sel.usedEngine + crop.suffix).c_str(), w, h, engineCalls, engineMs, own, msSince(start));
    return 0;
}
