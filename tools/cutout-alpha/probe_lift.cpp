// The probe only has to help the engines see a subject that sits in the dark, so it favours
// separation over faithfulness:
//
// 1. Local luminance L: the Rec. 601 luma of the photo averaged over about 1/40 of the frame
//    (area reduction to at most 160 px, two box passes, smooth enlargement back).
// 2. Shadow lift: where L is dark, luma Y is raised by a per-pixel power curve
//    Y' = Y^(1 / (1 + 1.36 * s)), s = 1 - smoothstep(0, 0.6, L). The curve is monotonic and
//    steepest in the deep shadows, so dark detail gains contrast rather than turning grey; where
//    the neighbourhood is bright s is 0 and nothing changes, so highlights keep their contrast.
// 3. Highlight hold: in bright neighbourhoods (smoothstep(0.55, 1, L)) values above 0.5 are
//    pulled towards 0.5 by at most 8 %, which keeps lifted edges from clipping to white.
// 4. Colour follows the luma gain (hue and saturation kept, channels clipped at 1).
// 5. Gamma 0.76 on linear-light values, which lifts mid-tones without touching black or white.
#include "probe_lift.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "refine.h"

namespace {

constexpr double kShadowAmount = 0.68;
constexpr double kHighlightAmount = 0.92;
constexpr double kGamma = 0.76;

double smoothstep(double e0, double e1, double x) {
    double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

double srgbToLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double linearToSrgb(double c) { return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }

// Target luma for (local luminance byte, pixel luma byte).
std::vector<float> makeToneTable() {
    std::vector<float> table(256 * 256);
    for (int l = 0; l < 256; ++l) {
        double local = l / 255.0;
        double s = 1 - smoothstep(0.0, 0.6, local);
        double exponent = 1 / (1 + 2 * kShadowAmount * s);
        double hold = (1 - kHighlightAmount) * smoothstep(0.55, 1.0, local);
        for (int y = 0; y < 256; ++y) {
            double v = std::pow(y / 255.0, exponent);
            if (v > 0.5) v = 0.5 + (v - 0.5) * (1 - hold);
            table[l * 256 + y] = static_cast<float>(v);
        }
    }
    return table;
}

constexpr int kGammaSteps = 4096;

std::array<uint8_t, kGammaSteps + 1> makeGammaTable() {
    std::array<uint8_t, kGammaSteps + 1> table{};
    for (int i = 0; i <= kGammaSteps; ++i) {
        double c = static_cast<double>(i) / kGammaSteps;
        double out = linearToSrgb(std::pow(srgbToLinear(c), kGamma));
        table[i] = static_cast<uint8_t>(std::lround(std::clamp(out, 0.0, 1.0) * 255));
    }
    return table;
}

lb::Grey8 localLuminance(const lb::Grey8& luma) {
    const int w = luma.width, h = luma.height;
    const double scale = std::min(1.0, 160.0 / std::max(w, h));
    const int sw = std::max(1, static_cast<int>(std::lround(w * scale)));
    const int sh = std::max(1, static_cast<int>(std::lround(h * scale)));
    lb::Grey8 small = lb::resize(luma, sw, sh, lb::Interpolation::high);
    std::vector<float> plane(small.pixels.begin(), small.pixels.end());
    const int r = std::max(1, std::max(sw, sh) / 80);
    plane = boxFilter(boxFilter(plane, sw, sh, r), sw, sh, r);
    for (size_t i = 0; i < plane.size(); ++i)
        small.pixels[i] = static_cast<uint8_t>(std::clamp(std::lround(plane[i]), 0L, 255L));
    return lb::resize(small, w, h, lb::Interpolation::medium);
}

}  // namespace

std::optional<lb::Rgba8> makeShadowLiftedProbe(const lb::Rgba8& image) {
    if (image.empty()) return std::nullopt;
    static const std::vector<float> tone = makeToneTable();
    static const auto gamma = makeGammaTable();

    const lb::Grey8 luma = lb::toGrey(image);
    const lb::Grey8 local = localLuminance(luma);
    lb::Rgba8 out = image;
    const size_t n = luma.pixels.size();
    for (size_t i = 0; i < n; ++i) {
        uint8_t* px = out.pixels.data() + 4 * i;
        const int y = luma.pixels[i];
        const float target = tone[local.pixels[i] * 256 + y];
        const float alpha = px[3] / 255.0f;
        // Colour follows the luma gain; black pixels have no hue to keep and become neutral.
        const float gain = y > 0 ? target / y : 0.0f;
        for (int c = 0; c < 3; ++c) {
            float v = y > 0 ? px[c] * gain : target * alpha;
            v = std::clamp(v, 0.0f, alpha);
            px[c] = std::min(gamma[static_cast<int>(v * kGammaSteps + 0.5f)], px[3]);
        }
    }
    return out;
}
