// Which mask engines run for a mode, and which of their masks (or which merge) the run keeps.
// The engines are passed in as callables so that the policy can be exercised with made-up masks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "image/image.h"

using PickPoint = std::pair<double, double>;  // normalised to the image, top-left origin

// One instance-engine answer: a w x h mask and how many instances it holds.
struct EngineMask {
    lb::Grey8 mask;
    int instances = 0;
};

using InstanceEngine =
    std::function<std::optional<EngineMask>(const lb::Rgba8& image, int w, int h, std::optional<PickPoint> point)>;
using SegmentationEngine = std::function<std::optional<lb::Grey8>(const lb::Rgba8& image, int w, int h)>;

struct Engines {
    InstanceEngine foreground;
    // The foreground engine for the second look at the shadow-lifted probe; the plain one when unset.
    InstanceEngine foregroundProbe;
    InstanceEngine personInstance;
    SegmentationEngine personSegmentation;
};

struct Selection {
    std::optional<lb::Grey8> finalWork;
    int instCount = 0;
    std::string usedEngine = "kt-vision";
    bool usedDarkBoost = false;
};

// ---- mask arithmetic ----
double measureCoverage(const lb::Grey8& mask);
// Share of b's mass that a also covers (not symmetric).
double overlapRatio(const lb::Grey8& a, const lb::Grey8& b);
// a, raised to round(b * bWeight) wherever that is larger.
lb::Grey8 unionMax(const lb::Grey8& a, const lb::Grey8& b, double bWeight);
lb::Grey8 minimumMask(const lb::Grey8& a, const lb::Grey8& b);

// The shadow-lifted copy of a dark scene's work image, made only when the pipeline takes that
// look (empty: no such look).
using ProbeSource = std::function<std::optional<lb::Rgba8>()>;

// ---- pipelines (work is ww x wh; every engine is asked for a ww x wh mask) ----
Selection pickPipeline(const lb::Rgba8& work, const ProbeSource& probe, PickPoint point, const Engines& e);
Selection subjectPipeline(const lb::Rgba8& work, const Engines& e);
Selection personPipeline(const lb::Rgba8& work, const Engines& e);
Selection smartPipeline(const lb::Rgba8& work, const ProbeSource& probe, const Engines& e);

// A pick point wins over the mode; then "subject", "person", and the smart pipeline for any other mode.
Selection selectMask(const std::string& mode, const lb::Rgba8& work, const ProbeSource& probe,
                     std::optional<PickPoint> point, const Engines& e);
