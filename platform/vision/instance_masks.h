// Pieces shared by the foreground, person-instance and person-segmentation requests: the IS-Net
// soft mask, the split of a soft mask into instances, and the per-person masks.
#pragma once

#include <optional>
#include <vector>

#include "image/image.h"
#include "vision/vision.h"

namespace lb::vision {

// How closely IS-Net looks: `full` runs the 1024 graph; `fast` the 640 graph (about a third of
// the time), for second looks at an image whose first look already ran at full detail.
enum class MaskDetail { full, fast };

// Longest side of the label and soft masks; smaller images keep their own size.
constexpr int kMaskMaxSide = 1024;
// Size of the label and soft masks for an image of width x height.
void maskSizeFor(int width, int height, int& maskWidth, int& maskHeight);

// IS-Net's soft foreground mask (0..255) at maskSizeFor(image). The last image seen by this
// thread is remembered, so the foreground and person requests on one image share one inference.
std::optional<Grey8> salientSoftMask(const Rgba8& image, MaskDetail detail);

// The foreground request at the given detail.
std::optional<std::vector<InstanceMaskObservation>> generateForegroundInstanceMask(const Rgba8& image,
                                                                                  MaskDetail detail);

// Splits a soft mask into instances: connected regions (8-neighbour) of soft >= 128, regions
// smaller than the speck limit dropped (their soft pixels cleared), labels 1..n by decreasing area
// (ties in scan order). Every other pixel is owned by the nearest region, so the soft fringe
// around an instance goes with it. allInstances is empty when no region survives.
InstanceMaskObservation splitInstances(const Grey8& soft);

// True when the instances are only faint specks: together under 1 % of the mask, at a mean soft
// value below 225 (nothing stands out, so the honest answer is no subject).
bool standsOutNowhere(const InstanceMaskObservation& obs);

// Object instances with people who touch split into one instance per person: a region that holds
// most of two or more people's masks is divided among them, its other pixels one instance of
// their own, the fringe going with the nearest; labels by decreasing area again. Unchanged otherwise.
InstanceMaskObservation splitByPeople(const InstanceMaskObservation& objects, const InstanceMaskObservation& people);

// A soft mask made opaque inside and clear outside, soft only within `band` pixels of its 128
// contour (the true edge: hair, fur, motion); edgeBand is that width for a mask of the given size.
void keepSoftnessAtEdges(Grey8& soft, int band);
int edgeBand(int width, int height);

// Labels each pixel with the nearest seed label (chamfer 3-4 distance); seeds are the non-zero
// bytes of `seeds`. Pixels stay 0 only when there is no seed at all.
Grey8 nearestSeedLabels(const Grey8& seeds);

// One detected person: its region (mask pixels, top-left origin) and its soft mask over the
// whole mask plane (0 outside the region).
struct PersonMask {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // region [x0, x1) x [y0, y1)
    Grey8 soft;
};
// Every person that YOLOX finds and that has a mask, largest box first; none when a model fails.
std::optional<std::vector<PersonMask>> personMasks(const Rgba8& image, int maskWidth, int maskHeight);

}  // namespace lb::vision
