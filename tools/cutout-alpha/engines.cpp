/*
 * Turns the vision library's results into masks of the requested size. Both instance engines go
 * through runInstanceEngine, which takes the first observation and hands it to
 * maskFromObservation; there a pick point, if given, narrows the instances to one before the mask
 * is generated and resized. Person segmentation has no instances, so it goes straight to the
 * resize. An empty optional at any step is passed up as no result.
 */
#include "engines.h"

#include <algorithm>
#include <cmath>

#include "pixels.h"

namespace {

bool contains(const std::vector<int>& all, int label) {
    return std::find(all.begin(), all.end(), label) != all.end();
}

// Mask pixel index of a normalised coordinate: round((n - 1) * v), halves away from zero, kept
// inside 0..n - 1 (a coordinate that is not a number counts as 0).
int pixelIndex(int n, double v) {
    double p = (n - 1) * v;
    // Written as a negated comparison so that a NaN, which fails every comparison, also becomes 0
    // before it reaches lround.
    if (!(p >= 0)) p = 0;
    if (p > n - 1) p = n - 1;
    return int(std::lround(p));
}

std::optional<EngineMask> runInstanceEngine(
    const std::optional<std::vector<lb::vision::InstanceMaskObservation>>& observations, const lb::Rgba8& image,
    int w, int h, std::optional<std::pair<double, double>> point) {
    if (!observations || observations->empty()) return std::nullopt;
    return maskFromObservation(observations->front(), image.width, image.height, w, h, point);
}

}  // namespace

int pickSearchRadius(int maskWidth) {
    // One 45th of the mask width, held to 4..22: a 640-wide mask gives 14, a 100-wide one 4.
    return std::min(22, std::max(4, maskWidth / 45));
}

std::optional<int> pickInstanceLabel(const lb::Grey8& labels, const std::vector<int>& all, double x, double y) {
    const int mw = labels.width, mh = labels.height;
    if (labels.empty() || labels.pixels.size() != size_t(mw) * size_t(mh)) return std::nullopt;
    const int px = pixelIndex(mw, x), py = pixelIndex(mh, y);
    // Has no bounds check: pixelIndex keeps the first lookup inside the mask, and the search loop
    // skips outside positions before calling it.
    auto at = [&](int cx, int cy) { return int(labels.pixels[size_t(cy) * mw + cx]); };
    int label = at(px, py);
    // Only background starts a search. A point on a label that is missing from `all` is not moved
    // to a neighbour and ends as none.
    if (label == 0) {
        const int r = pickSearchRadius(mw);
        // Larger than any squared distance in the search square, which is at most 2 * 22 * 22 =
        // 968.
        int best = 999999;
        for (int dy = -r; dy <= r; ++dy)
            for (int dx = -r; dx <= r; ++dx) {
                const int cx = px + dx, cy = py + dy;
                if (cx < 0 || cy < 0 || cx >= mw || cy >= mh) continue;
                const int v = at(cx, cy);
                if (v == 0 || !contains(all, v)) continue;
                const int d = dx * dx + dy * dy;
                // The strict comparison keeps the first of equally near pixels. An offset of (-3,
                // 0), distance 9, beats (2, 3), distance 13.
                if (d < best) best = d, label = v;
            }
    }
    if (label == 0 || !contains(all, label)) return std::nullopt;
    return label;
}

std::optional<EngineMask> maskFromObservation(const lb::vision::InstanceMaskObservation& observation,
                                              int imageWidth, int imageHeight, int w, int h,
                                              std::optional<std::pair<double, double>> point) {
    const std::vector<int>& all = observation.allInstances;
    if (all.empty()) return std::nullopt;
    std::vector<int> chosen = all;
    const lb::Grey8& labels = observation.instanceMask;
    const bool labelsReadable = !labels.empty() && labels.pixels.size() == size_t(labels.width) * size_t(labels.height);
    if (point && labelsReadable) {  // without a readable label mask the point has no effect
        std::optional<int> label = pickInstanceLabel(labels, all, point->first, point->second);
        // A point on nothing gives no mask at all, rather than falling back to all instances.
        if (!label) return std::nullopt;
        chosen = {*label};
    }
    // The mask is made at the size of the image the engine saw; toGreyBytes then brings it to w x
    // h, which may differ, as it can for a high-resolution crop.
    std::optional<lb::Grey8> scaled =
        lb::vision::generateScaledMaskForInstances(observation, chosen, imageWidth, imageHeight);
    if (!scaled) return std::nullopt;
    std::optional<lb::Grey8> plane = toGreyBytes(*scaled, w, h);
    if (!plane) return std::nullopt;
    return EngineMask{std::move(*plane), int(chosen.size())};
}

std::optional<EngineMask> runForegroundInstanceMask(const lb::Rgba8& image, int w, int h,
                                                    std::optional<std::pair<double, double>> point,
                                                    lb::vision::MaskDetail detail) {
    return runInstanceEngine(lb::vision::generateForegroundInstanceMask(image, detail), image, w, h, point);
}

std::optional<EngineMask> runPersonInstanceMask(const lb::Rgba8& image, int w, int h,
                                                std::optional<std::pair<double, double>> point) {
    return runInstanceEngine(lb::vision::generatePersonInstanceMask(image), image, w, h, point);
}

std::optional<lb::Grey8> runPersonSegAccurate(const lb::Rgba8& image, int w, int h) {
    std::optional<std::vector<lb::Grey8>> results = lb::vision::generatePersonSegmentation(image);
    if (!results || results->empty()) return std::nullopt;
    return toGreyBytes(results->front(), w, h);
}
