// One smart run of cutout-alpha, step by step, with the time of each step: the tool's own stages
// (decode, probes, probe, crop blend, refinement, PNG write) apart from the engine calls.
// Usage: cutout_alpha_stages <photo> <out.png> [--max-edge N] [--probe-out probe.jpg] [--hires path]
//        [--crop-info] [--fit N] [--own-only] [--second-look fast|full] [--reference matte.png]
//        [--first-look N]
// --first-look: IS-Net's input side for every full-detail look (the tool's 1024 when not given),
// to compare the first look's sizes on one photo (small_photos.py).
// --second-look: the detail level of the second looks (the dark probe and the crop pass; the
// tool's own choice when not given). --reference: a grey matte of the photo's size to score the
// run's matte against (IoU of the pixels at or above 128).
// --own-only: no engines; an elliptic subject stands in for the engine mask and every own stage runs
// five times (the fastest is reported), for steady numbers on a busy machine.   (enlarge a smaller photo to a longer side of N first and save it as a JPEG, so
//                     that the run sees a photo of that size)
#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "vision/instance_masks.h"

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

Engines timedEngines(std::optional<lb::vision::MaskDetail> secondLook) {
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
    // Without --second-look, the level the tool uses for its second looks (main.cpp).
    e.foregroundProbe = instance(secondLook.value_or(MaskDetail::fast), false);
    e.personInstance = instance(MaskDetail::full, true);
    e.personSegmentation = [](const lb::Rgba8& i, int w, int h) {
        return timedEngine([&] { return runPersonSegAccurate(i, w, h); });
    };
    return e;
}

template <class F>
double fastestMs(F f) {
    double best = 1e300;
    for (int i = 0; i < 5; ++i) {
        auto t = Clock::now();
        f();
        best = std::min(best, msSince(t));
    }
    return best;
}

int ownStagesOnly(const std::string& photo, const std::string& out, int maxEdge) {
    std::optional<lb::Rgba8> image;
    double total = 0;
    auto report = [&](const char* name, double ms) {
        total += ms;
        std::printf("%-22s %8.1f ms\n", name, ms);
    };
    report("decode", fastestMs([&] {
               auto loaded = loadImage(photo, maxEdge);
               if (loaded) image = std::move(*loaded);
           }));
    const int w = image->width, h = image->height;
    Bars bars;
    LumaStats luma;
    WorkRegion work;
    report("bars, luma, region", fastestMs([&] {
               bars = detectLetterboxBars(*image);
               luma = measureSceneLuma(*image, bars.top, bars.bot);
               work = makeWorkRegion(*image, bars);  // a copy: the stage is timed again
           }));
    std::printf("%-22s %8.1f ms (dark scenes only; not in the sum)\n", "shadow-lifted probe",
                fastestMs([&] { makeShadowLiftedProbe(work.image); }));
    // A soft-edged ellipse over a third of the frame stands in for the engine mask.
    lb::Grey8 mask = lb::makeGrey(work.image.width, work.image.height);
    for (int y = 0; y < mask.height; ++y)
        for (int x = 0; x < mask.width; ++x) {
            double dx = (x - mask.width * 0.5) / (mask.width * 0.18), dy = (y - mask.height * 0.5) / (mask.height * 0.3);
            double d = std::sqrt(dx * dx + dy * dy);
            mask.pixels[static_cast<size_t>(y) * mask.width + x] =
                static_cast<uint8_t>(std::clamp((1.05 - d) * 2550.0, 0.0, 255.0));
        }
    const CropRect rect = cropForSubject(*tightBBox(mask, 40), mask.width, mask.height).value();
    lb::Grey8 cm = *lb::crop(mask, lb::RectD{double(rect.x), double(rect.y), double(rect.width), double(rect.height)});
    report("crop blend", fastestMs([&] {
               lb::Grey8 m = mask;
               blendCropMask(m, cm, rect);
           }));
    lb::Grey8 full;
    report("assemble + refine", fastestMs([&] {
               full = assembleFullMask(mask, w, h, work.hasBars, bars.top);
               full = refineAlphaEdgeGuided(full, *image, refineRadius(w, h));
               clearBarRows(full, bars.top, bars.bot);
           }));
    report("png write", fastestMs([&] { saveGreyPng(full, out); }));
    std::printf("own stages at %dx%d: %.1f ms (goal 250 ms on one core)\n", w, h, total);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s photo out.png [--max-edge N] [--probe-out p.jpg] [--hires path] [--crop-info] [--fit N]\n",
                     argv[0]);
        return 2;
    }
    int maxEdge = 2048;
    std::string probeOut, hires, reference, photo = argv[1];
    std::optional<lb::vision::MaskDetail> secondLook;
    int fit = 0;
    bool cropInfo = false, ownOnly = false;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--crop-info") cropInfo = true;
        if (a == "--own-only") ownOnly = true;
        if (i + 1 >= argc || a == "--crop-info" || a == "--own-only") continue;
        if (a == "--max-edge") maxEdge = std::stoi(argv[i + 1]);
        if (a == "--probe-out") probeOut = argv[i + 1];
        if (a == "--hires") hires = argv[i + 1];
        if (a == "--fit") fit = std::stoi(argv[i + 1]);
        if (a == "--reference") reference = argv[i + 1];
        if (a == "--first-look") lb::vision::forceFullLookSize(std::stoi(argv[i + 1]));
        if (a == "--second-look")
            secondLook = std::string(argv[i + 1]) == "full" ? lb::vision::MaskDetail::full : lb::vision::MaskDetail::fast;
        ++i;
    }
    if (fit > 0) {
        auto src = loadImage(photo, 8192);
        if (!src) return 1;
        double s = static_cast<double>(fit) / std::max(src->width, src->height);
        lb::Rgba8 big = lb::resize(*src, static_cast<int>(std::lround(src->width * s)),
                                   static_cast<int>(std::lround(src->height * s)), lb::Interpolation::high);
        photo = std::string(argv[2]) + ".fit.jpg";
        if (!lb::writeJpeg(big, photo, 0.92)) return 1;
    }
    if (ownOnly) return ownStagesOnly(photo, argv[2], maxEdge);
    const auto start = Clock::now();
    double own = 0;
    auto stage = [&](const char* name, Clock::time_point t) {
        double ms = msSince(t);
        own += ms;
        std::printf("%-22s %8.1f ms\n", name, ms);
    };

    auto t = Clock::now();
    auto image = loadImage(photo, maxEdge);
    if (!image) return 1;
    stage("decode", t);
    const int w = image->width, h = image->height;

    t = Clock::now();
    Bars bars = detectLetterboxBars(*image);
    LumaStats luma = measureSceneLuma(*image, bars.top, bars.bot);
    WorkRegion work = takeWorkRegion(*image, bars);  // as the tool: one copy of the picture
    const lb::Rgba8& guide = edgeGuide(*image, work);
    stage("bars, luma, region", t);

    t = Clock::now();
    std::optional<lb::Rgba8> probe;
    // Always made here so that its cost is known; the tool makes it for dark scenes only.
    probe = makeShadowLiftedProbe(work.image);
    stage("shadow-lifted probe", t);
    if (!probeOut.empty() && probe) lb::writeJpeg(*probe, probeOut, 0.95);
    const bool dark = isDarkScene(luma);
    std::printf("scene mean %.3f dark %.3f -> %s\n", luma.mean, luma.darkFrac, dark ? "dark" : "bright");

    Engines engines = timedEngines(secondLook);
    t = Clock::now();
    const double engineBefore = engineMs;
    ProbeSource probeSource;
    if (dark) probeSource = [&probe] { return std::move(probe); };  // as the tool, dropped after its look
    Selection sel = smartPipeline(work.image, probeSource, engines);
    std::printf("%-22s %8.1f ms (engines %.1f ms)\n", "selection", msSince(t), engineMs - engineBefore);
    own += msSince(t) - (engineMs - engineBefore);
    if (!sel.finalWork) {
        std::printf("no subject\n");
        return 0;
    }

    // The crop step's acceptance values, for tuning (one extra engine call, not counted).
    const double engineBeforeInfo = engineMs;
    const int callsBeforeInfo = engineCalls;
    if (!cropInfo) {
    } else if (auto box = tightBBox(*sel.finalWork, 40)) {
        if (auto rect = cropForSubject(*box, work.image.width, work.image.height)) {
            auto cropImage = lb::crop(work.image, lb::RectD{double(rect->x), double(rect->y), double(rect->width),
                                                            double(rect->height)});
            auto cm = cropImage ? engines.foregroundProbe(*cropImage, rect->width, rect->height, std::nullopt)
                                : std::nullopt;
            if (cm) {
                lb::Grey8 sub = *lb::crop(*sel.finalWork, lb::RectD{double(rect->x), double(rect->y),
                                                                   double(rect->width), double(rect->height)});
                std::printf("crop %dx%d at %d,%d: covC %.4f covSub %.4f overlap %.4f\n", rect->width,
                            rect->height, rect->x, rect->y, measureCoverage(cm->mask), measureCoverage(sub),
                            overlapRatio(cm->mask, sub));
            }
        }
    }
    engineMs = engineBeforeInfo;
    engineCalls = callsBeforeInfo;

    t = Clock::now();
    const double engineBeforeCrop = engineMs;
    CropMatteOutcome crop = runCropMatte(*sel.finalWork, work.image, {"smart", hires, h, work.hasBars ? bars.top : 0},
                                         engines.foregroundProbe);
    std::printf("%-22s %8.1f ms (engines %.1f ms) %s\n", "crop matte", msSince(t), engineMs - engineBeforeCrop,
                crop.suffix.c_str());
    own += msSince(t) - (engineMs - engineBeforeCrop);

    t = Clock::now();
    lb::Grey8 full = assembleFullMask(*sel.finalWork, w, h, work.hasBars, bars.top);
    full = refineAlphaEdgeGuided(full, guide, refineRadius(w, h));
    clearBarRows(full, bars.top, bars.bot);
    stage("assemble + refine", t);

    t = Clock::now();
    if (!saveGreyPng(full, argv[2])) return 1;
    stage("png write", t);

    std::printf("%s %dx%d engine calls %d: %.1f ms; own stages %.1f ms; total %.1f ms\n",
                (sel.usedEngine + crop.suffix).c_str(), w, h, engineCalls, engineMs, own, msSince(start));
    if (!reference.empty()) {
        auto ref = loadImage(reference, maxEdge);
        if (!ref || ref->width != w || ref->height != h) {
            std::printf("reference %s is not a %dx%d matte\n", reference.c_str(), w, h);
            return 1;
        }
        size_t both = 0, either = 0;
        for (size_t i = 0; i < full.pixels.size(); ++i) {
            const bool a = full.pixels[i] >= 128, b = ref->pixels[i * 4] >= 128;
            both += a && b;
            either += a || b;
        }
        std::printf("IoU against the reference at 128: %.4f\n", either ? double(both) / double(either) : 1.0);
    }
    return 0;
}
