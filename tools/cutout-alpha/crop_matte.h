// Second look at a small subject: the foreground engine on a padded crop around it (from the
// high-resolution file when the caller gave one), blended back with a feathered border.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "image/image.h"
#include "policy.h"

struct PixelBox {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // inclusive, top-left origin
};

struct CropRect {
    int x = 0, y = 0, width = 0, height = 0;  // in the work region
};

// Normalised rectangle, top-left origin, fractions of the full decoded image.
struct NormRect {
    double x = 0, y = 0, width = 0, height = 0;
};

std::optional<PixelBox> tightBBox(const lb::Grey8& mask, int thr);

// The padded crop around the subject box, or none when the subject is large enough already or
// too small to be worth a second look.
std::optional<CropRect> cropForSubject(const PixelBox& box, int ww, int wh);

int featherWidth(int cw, int ch);

// Blends the crop's cw x ch mask into `work` at the crop rectangle, fading it in over the feather.
void blendCropMask(lb::Grey8& work, const lb::Grey8& cropMask, const CropRect& rect);

// Whether the crop's mask may replace the region it covers (`sub`, the current matte there).
bool acceptCropMask(const lb::Grey8& cropMask, const lb::Grey8& sub);

// Decode bound for a high-resolution crop: the scale at which the crop's shorter side becomes
// maxCropEdge (never above 1) applied to the upright size, limited to 1600...4096. Orientations 5 to
// 8 swap the stored width and height.
int hiresDecodeEdge(int64_t pixelWidth, int64_t pixelHeight, std::optional<int> orientation, const NormRect& r,
                    int maxCropEdge);

lb::Result<lb::Rgba8> loadHiresCrop(const std::string& path, const NormRect& normRect, int maxCropEdge);

struct CropMatteInputs {
    std::string mode;
    std::string hiresPath;
    int fullHeight = 0;  // h of the decoded image
    int topOffset = 0;   // top bar rows above the work region (0 without a band)
};

struct CropMatteOutcome {
    bool usedHiresCrop = false;
    std::string suffix;  // "", "+crop" or "+hires-crop"
};

// May rewrite finalWork (the work-region matte of `work`'s size).
CropMatteOutcome runCropMatte(lb::Grey8& finalWork, const lb::Rgba8& work, const CropMatteInputs& in,
                              const InstanceEngine& foreground);
