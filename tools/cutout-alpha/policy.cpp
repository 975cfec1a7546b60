/*
 * Decides which engine mask a run keeps by weighing the candidates on their coverage and on how
 * much of one another's mass they hold. selectMask hands over to one pipeline, which starts from
 * an empty Selection and fills it through set; a finalWork still empty on return means no
 * candidate was accepted. An engine that is unset and one that finds nothing look the same to the
 * pipelines: both are an absent answer. The pick and smart pipelines can also call the probe for a
 * lifted copy of the image and run an engine on that.
 */
#include "policy.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

// Mean value over 255, so the pixels 255 and 0 give 0.5. An empty mask gives 0, which the
// pipelines' minimum coverages reject.
double measureCoverage(const lb::Grey8& mask) {
    const auto& p = mask.pixels;
    if (p.empty()) return 0;
    uint64_t sum = 0;
    for (uint8_t v : p) sum += v;
    return static_cast<double>(sum) / (static_cast<double>(p.size()) * 255.0);
}

// Pixels are paired by index, so both masks need the same width to be compared meaningfully. The
// argument order matters: a = {255, 255} against b = {255, 0} gives 1, the reverse 0.5.
double overlapRatio(const lb::Grey8& a, const lb::Grey8& b) {
    const size_t n = std::min(a.pixels.size(), b.pixels.size());
    if (n == 0) return 0;
    uint64_t both = 0, mass = 0;
    for (size_t i = 0; i < n; ++i) {
        both += std::min(a.pixels[i], b.pixels[i]);
        mass += b.pixels[i];
    }
    // A blank b counts as no overlap instead of dividing by zero.
    if (mass == 0) return 0;
    return static_cast<double>(both) / static_cast<double>(mass);
}

lb::Grey8 unionMax(const lb::Grey8& a, const lb::Grey8& b, double bWeight) {
    lb::Grey8 out = a;
    const size_t n = std::min(a.pixels.size(), b.pixels.size());
    for (size_t i = 0; i < n; ++i) {
        // With a weight of 0.9 a 200 in b counts as 180: it raises a 150 in a, but leaves a 190.
        // The clamp keeps the narrowing to a byte in range for weights above 1.
        double c = std::clamp(std::round(b.pixels[i] * bWeight), 0.0, 255.0);
        out.pixels[i] = std::max(out.pixels[i], static_cast<uint8_t>(c));
    }
    return out;
}

lb::Grey8 minimumMask(const lb::Grey8& a, const lb::Grey8& b) {
    lb::Grey8 out = a;
    const size_t n = std::min(a.pixels.size(), b.pixels.size());
    for (size_t i = 0; i < n; ++i) out.pixels[i] = std::min(a.pixels[i], b.pixels[i]);
    // A shorter b has nothing to allow beyond its end.
    std::fill(out.pixels.begin() + static_cast<std::ptrdiff_t>(n), out.pixels.end(), 0);
    return out;
}

// Leaves usedDarkBoost alone, so branches that keep a mask from the lifted image set the flag
// themselves.
static void set(Selection& s, lb::Grey8 mask, int count, const char* name) {
    s.finalWork = std::move(mask);
    s.instCount = count;
    s.usedEngine = name;
}

// Calling an empty std::function would throw, so an unset engine is turned into no answer here.
static std::optional<EngineMask> runInstance(const InstanceEngine& engine, const lb::Rgba8& image, int w, int h,
                                             std::optional<PickPoint> point) {
    if (!engine) return std::nullopt;
    return engine(image, w, h, point);
}

static std::optional<lb::Grey8> runSegmentation(const SegmentationEngine& engine, const lb::Rgba8& image, int w,
                                                int h) {
    if (!engine) return std::nullopt;
    return engine(image, w, h);
}

// The first engine that answers wins, with no coverage check, so even a blank mask ends the
// search.
Selection pickPipeline(const lb::Rgba8& work, const ProbeSource& probe, PickPoint point, const Engines& e) {
    Selection s;
    const int ww = work.width, wh = work.height;
    if (auto a = runInstance(e.foreground, work, ww, wh, point)) {
        set(s, std::move(a->mask), a->instances, "kt-vision-object-pick");
        return s;
    }
    // The probe is called only after the plain look has failed, which spares the cost of the
    // lifted copy when it succeeds.
    if (std::optional<lb::Rgba8> lifted = probe ? probe() : std::nullopt) {
        auto d = runInstance(e.foregroundProbe ? e.foregroundProbe : e.foreground, *lifted, ww, wh, point);
        // Nothing below reads the lifted image, so it is dropped before the person engine may run.
        lifted.reset();
        if (d) {
            set(s, std::move(d->mask), d->instances, "kt-vision-object-pick+dark");
            s.usedDarkBoost = true;
            return s;
        }
    }
    if (auto p = runInstance(e.personInstance, work, ww, wh, point))
        set(s, std::move(p->mask), p->instances, "kt-vision-person-pick");
    return s;
}

// Takes the foreground answer whatever its coverage; there is no fallback to the person engines.
Selection subjectPipeline(const lb::Rgba8& work, const Engines& e) {
    Selection s;
    if (auto f = runInstance(e.foreground, work, work.width, work.height, std::nullopt))
        set(s, std::move(f->mask), f->instances, "kt-vision-fg");
    return s;
}

// Both person engines are asked, and a mask covering less than 0.2 % of the image counts as not
// found.
Selection personPipeline(const lb::Rgba8& work, const Engines& e) {
    Selection s;
    const int ww = work.width, wh = work.height;
    auto p = runInstance(e.personInstance, work, ww, wh, std::nullopt);
    auto seg = runSegmentation(e.personSegmentation, work, ww, wh);
    const double covP = p ? measureCoverage(p->mask) : 0;
    const double covS = seg ? measureCoverage(*seg) : 0;
    if (p && covP >= 0.002) {
        if (seg && covS >= 0.002) {
            // An instance mask much larger than a segmentation it mostly contains is cut back to
            // it; otherwise the two are merged. With covS 0.20 the cut needs covP above 0.284 and
            // at least 78 % of the segmentation's mass inside the instance mask.
            if (covP > 1.42 * covS && overlapRatio(p->mask, *seg) >= 0.78)
                set(s, minimumMask(p->mask, *seg), p->instances, "kt-vision-person-clean");
            else
                set(s, unionMax(p->mask, *seg, 0.9), p->instances, "kt-vision-person");
        } else {
            set(s, std::move(p->mask), p->instances, "kt-vision-person");
        }
    } else if (seg && covS >= 0.002) {
        set(s, std::move(*seg), 1, "kt-vision-person-seg");
    }
    return s;
}

Selection smartPipeline(const lb::Rgba8& work, const ProbeSource& probe, const Engines& e) {
    Selection s;
    const int ww = work.width, wh = work.height;
    auto f = runInstance(e.foreground, work, ww, wh, std::nullopt);
    auto p = runInstance(e.personInstance, work, ww, wh, std::nullopt);
    const double covP = p ? measureCoverage(p->mask) : 0;
    if (f) {
        const double covF = measureCoverage(f->mask);
        // For covP 0.15, a covF of 0.40 passes the size test (limit 0.42) and the masks are
        // merged; a covF of 0.50 also needs 35 % of the person's mass inside the foreground.
        if (p && covP >= 0.002) {
            // The foreground engine sometimes swallows the frame or misses the person: keep the
            // person mask unless the two agree.
            if (covF < 0.88 && (overlapRatio(f->mask, p->mask) >= 0.35 || covF <= 2.8 * covP))
                set(s, unionMax(f->mask, p->mask, 1.0), std::max(f->instances, p->instances),
                    "kt-vision-smart-union");
            else
                set(s, std::move(p->mask), p->instances, "kt-vision-person-guard");
        } else if (covF >= 0.002 && covF <= 0.9) {
            set(s, std::move(f->mask), f->instances, "kt-vision-fg");
        }
    }
    // p is still intact here, because the branch that moves it away also fills finalWork. The
    // lower minimum admits a small person mask that the merge above passed over.
    if (!s.finalWork && p && covP >= 0.0015) set(s, std::move(p->mask), p->instances, "kt-vision-person");

    if (std::optional<lb::Rgba8> lifted = probe ? probe() : std::nullopt) {
        auto d = runInstance(e.foregroundProbe ? e.foregroundProbe : e.foreground, *lifted, ww, wh, std::nullopt);
        lifted.reset();
        if (d) {
            const double covD = measureCoverage(d->mask);
            if (s.finalWork) {
                const double covM = measureCoverage(*s.finalWork);
                // The lifted mask may only extend the kept one moderately. For covM 0.40 it must
                // cover more than 0.412 and at most 0.62; for covM 0.60 the fixed cap of 0.78
                // applies instead of 0.93.
                if (overlapRatio(d->mask, *s.finalWork) >= 0.82 && covD > 1.03 * covM &&
                    covD <= std::min(1.55 * covM, 0.78)) {
                    // The union never lowers a kept pixel, and a lifted 255 enters as 245.
                    s.finalWork = unionMax(*s.finalWork, d->mask, 0.96);
                    s.instCount = std::max(s.instCount, d->instances);
                    s.usedDarkBoost = true;
                    s.usedEngine += "+dark-boost";
                }
            } else if (covD >= 0.002 && covD <= 0.88) {
                set(s, std::move(d->mask), d->instances, "kt-vision-dark-boost");
                s.usedDarkBoost = true;
            }
        }
    }

    // The last resort, run only when no earlier stage kept a mask. Segmentation reports no
    // instance count, so 1 is recorded.
    if (!s.finalWork) {
        auto seg = runSegmentation(e.personSegmentation, work, ww, wh);
        if (seg && measureCoverage(*seg) >= 0.0015) set(s, std::move(*seg), 1, "kt-vision-person-seg");
    }
    return s;
}

Selection selectMask(const std::string& mode, const lb::Rgba8& work, const ProbeSource& probe,
                     std::optional<PickPoint> point, const Engines& e) {
    if (point) return pickPipeline(work, probe, *point, e);
    if (mode == "subject") return subjectPipeline(work, e);
    if (mode == "person") return personPipeline(work, e);
    return smartPipeline(work, probe, e);
}
