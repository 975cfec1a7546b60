// Pieces shared by the foreground, person-instance and person-segmentation requests: the IS-Net
// soft mask, the split of a soft mask into instances, and the per-person masks.
#pragma once

#include <optional>
#include <vector>

#include "image/image.h"
#include "vision/vision.h"

namespace lb::vision {

// Longest side of the label and soft masks; smaller images keep their own size.
constexpr int kMaskMaxSide = 1024;
// Size of the label and soft masks for an image of width x height.
void maskSizeFor(int width, int height, int& maskWidth, int& maskHeight);

// IS-Net's soft foreground mask (0..255) at maskSizeFor(image). The last image seen by this
// thread is remembered, so the foreground and person requests on one image share one inference.
// A photo of 256 px or less whose full-detail look keeps almost nothing may get its fast look
// instead, where that finds clearly more (platform/vision/README.md, "Small JPEGs").
std::optional<Grey8> salientSoftMask(const Rgba8& image, MaskDetail detail);

// Benches only: IS-Net's square input side for every full-detail look instead of 1024 (a
// multiple of 128, which the net's baked sizes scale to; 0: 1024 again), set before the first
// look, to compare the first look's sizes on one photo. Photos of every size keep the 1024 look:
// at 896 and below the labelled photos' mattes lost much of their IoU against the reference
// masks, small photos too (platform/vision/README.md, "The first look's size").
void forceFullLookSize(int size);

// Splits a soft mask into instances: connected regions (8-neighbour) of soft >= 128, regions
// smaller than the speck limit dropped (their soft pixels cleared), and so are regions of a mean
// soft value below 215 when another region's mean is 230 or more; labels 1..n by decreasing area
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
// contour (the true edge: hair, fur, motion), and there outside the contour only from a quarter
// up (fainter values are halo); edgeBand is that width for a mask of the given size.
void keepSoftnessAtEdges(Grey8& soft, int band);
int edgeBand(int width, int height);

// Labels each pixel with the nearest seed label (chamfer 3-4 distance); seeds are the non-zero
// bytes of `seeds`. Pixels stay 0 only when there is no seed at all.
Grey8 nearestSeedLabels(const Grey8& seeds);

// One detected person: its region (mask pixels, top-left origin) and its soft mask over the
// whole mask plane (0 outside the region).
struct PersonMask {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // region [x0, x1) x [y0, y1)
    // The part surely the person's own: a column down the face and the torso below it (without a
    // face, the middle of the box's upper half), [coreX0, coreX1) x [coreY0, coreY1).
    int coreX0 = 0, coreY0 = 0, coreX1 = 0, coreY1 = 0;
    Grey8 soft;
    // The figure IS-Net outlines past the region's cut (empty when there is none): the person's
    // only where another person's `soft` claims the pixel too, as the paths from the cores decide.
    Grey8 beyond{};
};
// Every person that YOLOX finds and that has a mask, largest box first; none when a model fails.
std::optional<std::vector<PersonMask>> personMasks(const Rgba8& image, int maskWidth, int maskHeight);

// The people of `persons` (masks at mw x mh, `image` at any size) as instances: a pixel that
// several masks claim goes to the person whose core reaches it across the fewest colour edges of
// the image (without a core that reaches it, the stronger mask, then the more central region);
// a person's `beyond` counts where another person's `soft` claims the pixel; a person left with
// too little of their box is dropped. Labels follow the order of `persons`.
InstanceMaskObservation personInstances(const Rgba8& image, std::vector<PersonMask> persons, int mw, int mh);

}  // namespace lb::vision
