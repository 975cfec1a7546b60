// Looks the photo takes before any mask engine runs: letterbox bars, scene brightness, the work
// region between the bars, and putting the work-region matte back into the full frame.
#pragma once

#include <optional>
#include <utility>

#include "image/image.h"

struct Bars {
    int top = 0;  // 0, or 2 ... h / 4
    int bot = 0;
};

struct LumaStats {
    double mean = 0.5;
    double darkFrac = 0;
};

Bars detectLetterboxBars(const lb::Rgba8& rgba);
LumaStats measureSceneLuma(const lb::Rgba8& rgba, int topBar, int botBar);
bool isDarkScene(const LumaStats& luma);

using NormPoint = std::pair<double, double>;

struct WorkRegion {
    bool hasBars = false;  // the work image is the band between the bars
    lb::Rgba8 image;       // ww x wh
};

// Without bars the work image is the decoded one itself (moved in when the caller is done with it).
WorkRegion makeWorkRegion(lb::Rgba8 decoded, const Bars& bars);
// The same, keeping the decoded image where the work image is only its band (it still guides the
// edges): without bars it is moved into the work region, which leaves one copy during the passes.
WorkRegion takeWorkRegion(lb::Rgba8& decoded, const Bars& bars);
// The full-frame picture that guides the edge refinement, after takeWorkRegion.
const lb::Rgba8& edgeGuide(const lb::Rgba8& decoded, const WorkRegion& work);

// The pick point (normalised to the decoded image) in the work image's normalised coordinates.
std::optional<NormPoint> workPoint(const std::optional<NormPoint>& pick, bool hasBars, int h, int top, int wh);

// The w x h matte: the work matte placed below the top bar when the bars were cut off.
lb::Grey8 assembleFullMask(const lb::Grey8& finalWork, int w, int h, bool hasBars, int top);
