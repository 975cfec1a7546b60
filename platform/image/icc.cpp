// Colour stage of the decoders: embedded ICC profiles (and primaries-only descriptions) converted
// to sRGB with LittleCMS, grey and CMYK expanded to RGB, alpha premultiplied.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include <lcms2.h>

#include "image/codec.h"

namespace lb::detail {
namespace {

void silentLog(cmsContext, cmsUInt32Number, const char*) {}

void silenceLcms() {
    // The handler is shared by the whole process, so it is installed once even when several
    // threads build stages together.
    static std::once_flag once;
    std::call_once(once, [] { cmsSetLogErrorHandler(silentLog); });
}

cmsUInt32Number lcmsInputFormat(PixelKind kind) {
    switch (kind) {
        case PixelKind::grey: return TYPE_GRAY_8;
        case PixelKind::greyAlpha: return TYPE_GRAYA_8;
        case PixelKind::rgb: return TYPE_RGB_8;
        case PixelKind::rgba:
        case PixelKind::rgbaPremultiplied: return TYPE_RGBA_8;
        case PixelKind::cmyk: return TYPE_CMYK_8;
        // The reversed format tells LittleCMS that 255 means no ink.
        case PixelKind::cmykInverted: return TYPE_CMYK_8_REV;
    }
    return TYPE_RGB_8;
}

// The colour space a profile must have to fit the samples; transformToSrgb ignores a profile of
// another space, such as a CMYK profile on an RGB picture.
cmsColorSpaceSignature expectedSpace(PixelKind kind) {
    switch (kind) {
        case PixelKind::grey:
        case PixelKind::greyAlpha: return cmsSigGrayData;
        case PixelKind::cmyk:
        case PixelKind::cmykInverted: return cmsSigCmykData;
        default: return cmsSigRgbData;
    }
}

bool describesSrgb(cmsHPROFILE profile) {
    char text[256] = {};
    // A profile without a readable description counts as not sRGB and so goes through a transform,
    // which costs time but loses no correction.
    if (cmsGetProfileInfoASCII(profile, cmsInfoDescription, "en", "US", text, sizeof text) == 0) return false;
    return std::string(text).find("sRGB") != std::string::npos;
}

// Builds the transform from `input` (owned here) to sRGB; none when not needed or not possible.
std::shared_ptr<void> transformToSrgb(cmsHPROFILE input, PixelKind kind) {
    // Callers pass the result of opening or creating a profile unchecked, so a failure arrives
    // here as null.
    if (!input) return nullptr;
    std::shared_ptr<void> transform;
    if (cmsGetColorSpace(input) == expectedSpace(kind) &&
        !(expectedSpace(kind) == cmsSigRgbData && describesSrgb(input))) {
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        if (srgb) {
            const bool alpha = kind == PixelKind::greyAlpha || kind == PixelKind::rgba ||
                               kind == PixelKind::rgbaPremultiplied;
            // The output has four channels for every kind. LittleCMS copies the alpha only when
            // the flag asks for it; otherwise it leaves the fourth byte alone and convertRow has
            // to set it.
            cmsHTRANSFORM t = cmsCreateTransform(
                input, lcmsInputFormat(kind), srgb, TYPE_RGBA_8, INTENT_PERCEPTUAL,
                cmsFLAGS_BLACKPOINTCOMPENSATION | (alpha ? cmsFLAGS_COPY_ALPHA : 0));
            // The deleter frees the transform together with the last shared_ptr that holds it.
            if (t) transform.reset(t, [](void* p) { cmsDeleteTransform(static_cast<cmsHTRANSFORM>(p)); });
            cmsCloseProfile(srgb);
        }
    }
    // Reached whether or not a transform was built; a finished transform no longer needs its
    // profiles.
    cmsCloseProfile(input);
    return transform;
}

// a * b / 255 rounded to nearest: 200 * 90 = 18000 gives 71 (70.6 before rounding). Multiplying by
// 255 returns the other factor unchanged.
inline uint8_t mul255(unsigned a, unsigned b) { return uint8_t((a * b + 127) / 255); }

}  // namespace

// Samples per pixel in a decoded row, matching the steps convertRow takes through its input; the
// RGBA and CMYK kinds have four.
int channelCount(PixelKind kind) {
    switch (kind) {
        case PixelKind::grey: return 1;
        case PixelKind::greyAlpha: return 2;
        case PixelKind::rgb: return 3;
        default: return 4;
    }
}

ColourStage makeColourStage(PixelKind kind, const uint8_t* icc, size_t iccSize) {
    ColourStage stage{kind, nullptr};
    // Without an acceptable profile the stage has no transform and still works: convertRow then
    // takes the samples as sRGB already. The size limit also keeps the cast to 32 bits below
    // exact.
    if (!icc || iccSize < 132 || iccSize > 64u * 1024 * 1024) return stage;
    silenceLcms();
    stage.transform = transformToSrgb(cmsOpenProfileFromMem(icc, cmsUInt32Number(iccSize)), kind);
    return stage;
}

// p holds the x, y pairs of red, green, blue and white, in that order. The samples are taken to
// follow the sRGB tone curve, so only the primaries and white point are converted.
ColourStage makePrimariesStage(PixelKind kind, const double p[8]) {
    ColourStage stage{kind, nullptr};
    if (expectedSpace(kind) != cmsSigRgbData) return stage;
    silenceLcms();
    const cmsCIExyY white{p[6], p[7], 1.0};
    const cmsCIExyYTRIPLE primaries{{p[0], p[1], 1.0}, {p[2], p[3], 1.0}, {p[4], p[5], 1.0}};
    // Parameters g, a, b, c, d of LittleCMS curve type 4: (a * X + b)^g from d upward and c * X
    // below it. An input of 0.5 becomes about 0.214 in linear light.
    const cmsFloat64Number srgbCurve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgbCurve);
    if (!curve) return stage;
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    // The profile keeps its own copy of the curve, so ours is freed here whether or not the
    // profile was created.
    cmsFreeToneCurve(curve);
    stage.transform = transformToSrgb(profile, kind);
    return stage;
}

// Writes width * 4 bytes of premultiplied RGBA. The RGBA kinds may be converted in place; grey,
// grey with alpha and RGB need a separate output, because writing pixel 0 would overwrite samples
// of later pixels that are still unread.
void convertRow(const ColourStage& stage, const uint8_t* in, uint8_t* out, int width) {
    if (width <= 0) return;
    const size_t n = size_t(width);
    const PixelKind kind = stage.kind;
    if (stage.transform) {
        // Alpha passes through the transform when the input has one; otherwise it is set here.
        if (kind == PixelKind::rgba || kind == PixelKind::rgbaPremultiplied) {
            // Copying first puts the alpha bytes in place, and the transform then rewrites the row
            // within out.
            if (in != out) std::memcpy(out, in, n * 4);
            cmsDoTransform(static_cast<cmsHTRANSFORM>(stage.transform.get()), out, out, cmsUInt32Number(width));
        } else {
            cmsDoTransform(static_cast<cmsHTRANSFORM>(stage.transform.get()), in, out, cmsUInt32Number(width));
            if (kind != PixelKind::greyAlpha)
                for (size_t i = 0; i < n; ++i) out[i * 4 + 3] = 255;
        }
    } else {
        switch (kind) {
            case PixelKind::grey:
                for (size_t i = 0; i < n; ++i) {
                    out[i * 4] = out[i * 4 + 1] = out[i * 4 + 2] = in[i];
                    out[i * 4 + 3] = 255;
                }
                break;
            case PixelKind::greyAlpha:
                for (size_t i = 0; i < n; ++i) {
                    out[i * 4] = out[i * 4 + 1] = out[i * 4 + 2] = in[i * 2];
                    out[i * 4 + 3] = in[i * 2 + 1];
                }
                break;
            case PixelKind::rgb:
                for (size_t i = 0; i < n; ++i) {
                    out[i * 4] = in[i * 3];
                    out[i * 4 + 1] = in[i * 3 + 1];
                    out[i * 4 + 2] = in[i * 3 + 2];
                    out[i * 4 + 3] = 255;
                }
                break;
            case PixelKind::rgba:
            case PixelKind::rgbaPremultiplied:
                if (in != out) std::memcpy(out, in, n * 4);
                break;
            case PixelKind::cmyk:
            case PixelKind::cmykInverted: {
                const bool inverted = kind == PixelKind::cmykInverted;
                for (size_t i = 0; i < n; ++i) {
                    const uint8_t* p = in + i * 4;
                    // Both layouts are brought to 255 = no ink, so each colour is the product of
                    // its own remaining light and black's. Plain cyan 55 with black 165 gives 200
                    // and 90, hence red 71.
                    const unsigned k = inverted ? p[3] : 255u - p[3];
                    for (int c = 0; c < 3; ++c) out[i * 4 + c] = mul255(inverted ? p[c] : 255u - p[c], k);
                    out[i * 4 + 3] = 255;
                }
                break;
            }
        }
    }
    // Premultiplying comes after the transform, because a profile describes straight colour
    // values, not ones already scaled by alpha.
    if (kind == PixelKind::greyAlpha || kind == PixelKind::rgba) {
        for (size_t i = 0; i < n; ++i) {
            uint8_t* p = out + i * 4;
            const unsigned a = p[3];
            if (a == 255) continue;
            p[0] = mul255(p[0], a);
            p[1] = mul255(p[1], a);
            p[2] = mul255(p[2], a);
        }
    } else if (kind == PixelKind::rgbaPremultiplied) {
        // Also for stored premultiplied data: a damaged file can hold colour above its alpha.
        for (size_t i = 0; i < n; ++i) {
            uint8_t* p = out + i * 4;
            // Restores the premultiplied rule that no colour exceeds its alpha: with alpha 100, a
            // colour of 120 becomes 100.
            for (int c = 0; c < 3; ++c) p[c] = std::min(p[c], p[3]);
        }
    }
}

}  // namespace lb::detail
