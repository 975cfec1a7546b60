/*
 * Finds the subject in the current matte, takes a padded crop around it, runs the foreground
 * engine on that crop and blends the new mask back. runCropMatte drives the steps: bounding box,
 * crop rectangle, crop image, engine, acceptance test, blend. Each step can end the run early, and
 * finalWork is written only by the last one, so an early return leaves the matte as it was.
 * Rectangles are in work-region pixels, except for the high-resolution file, which is addressed by
 * fractions because its size differs.
 */
#include "crop_matte.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "image/fileio.h"
#include "load.h"
#include "policy.h"

std::optional<PixelBox> tightBBox(const lb::Grey8& mask, int thr) {
    const int w = mask.width, h = mask.height;
    // The box starts inside out, so the first pixel at or above thr sets all four sides. If none
    // qualifies, x1 stays -1, which the test after the loops reads as empty.
    PixelBox box{w, h, -1, -1};
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = mask.pixels.data() + static_cast<size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            if (row[x] < thr) continue;
            box.x0 = std::min(box.x0, x);
            box.x1 = std::max(box.x1, x);
            box.y0 = std::min(box.y0, y);
            box.y1 = std::max(box.y1, y);
        }
    }
    if (box.x1 < 0) return std::nullopt;
    return box;
}

std::optional<CropRect> cropForSubject(const PixelBox& box, int ww, int wh) {
    const int bw = box.x1 - box.x0 + 1, bh = box.y1 - box.y0 + 1;
    // One small side is enough: a standing figure filling 90% of the height but 30% of the width
    // still qualifies.
    const bool small = static_cast<double>(bw) / ww < 0.56 || static_cast<double>(bh) / wh < 0.62;
    if (!small || bw < 24 || bh < 24) return std::nullopt;
    // Padding grows with the subject but has a floor. A 210 x 310 box gets 75 columns and 68 rows
    // on each side, so a 360 x 446 crop, unless the work region's edges cut it shorter.
    const int padX = std::max(36, static_cast<int>(bw * 0.36));
    const int padY = std::max(24, static_cast<int>(bh * 0.22));
    const int cx0 = std::max(0, box.x0 - padX), cy0 = std::max(0, box.y0 - padY);
    const int cx1 = std::min(ww - 1, box.x1 + padX), cy1 = std::min(wh - 1, box.y1 + padY);
    return CropRect{cx0, cy0, cx1 - cx0 + 1, cy1 - cy0 + 1};
}

// Gives 6 to 20 pixels, for example 15 for a shorter side of 150. It is never 0, which
// blendCropMask relies on when it divides by it.
int featherWidth(int cw, int ch) {
    const int m = std::min(cw, ch);
    if (m >= 200) return 20;
    if (m < 60) return 6;
    return m / 10;
}

void blendCropMask(lb::Grey8& work, const lb::Grey8& cropMask, const CropRect& rect) {
    const int cw = rect.width, ch = rect.height;
    const double f = featherWidth(cw, ch);
    for (int i = 0; i < ch; ++i) {
        // The weight is 0 on the outermost row and reaches 1 after f rows. With f = 20, column 5
        // of a middle row has weight 0.25, so a new 200 over an old 100 gives 125. The border thus
        // keeps its old values and no seam shows.
        const double wy = std::min(std::min(ch - 1 - i, i) / f, 1.0);
        uint8_t* row = work.pixels.data() + static_cast<size_t>(rect.y + i) * work.width + rect.x;
        const uint8_t* src = cropMask.pixels.data() + static_cast<size_t>(i) * cw;
        for (int j = 0; j < cw; ++j) {
            const double wx = std::min(std::min(cw - 1 - j, j) / f, 1.0);
            const double alpha = wx * wy;
            const double v = std::round(src[j] * alpha + (1 - alpha) * row[j]);
            row[j] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    }
}

bool acceptCropMask(const lb::Grey8& cropMask, const lb::Grey8& sub) {
    const double covC = measureCoverage(cropMask);
    const double covSub = measureCoverage(sub);
    const double ov = overlapRatio(cropMask, sub);
    // The new mask must largely agree with the old one and may grow only moderately: an old
    // coverage of 0.3 allows up to 0.384, while 0.7 is held to 0.88.
    return covC >= 0.03 && covC <= 0.9 && ov >= 0.72 && covC <= std::min(1.28 * covSub, 0.88);
}

int hiresDecodeEdge(int64_t pixelWidth, int64_t pixelHeight, std::optional<int> orientation, const NormRect& r,
                    int maxCropEdge) {
    const double pw = static_cast<double>(pixelWidth), ph = static_cast<double>(pixelHeight);
    const int o = orientation.value_or(1);
    const bool turned = o >= 5 && o <= 8;
    const double W = turned ? ph : pw, H = turned ? pw : ph;
    const double E = maxCropEdge;
    // Example: 6000 x 4000 with a crop of 0.8 x 0.8 and an edge of 1600 gives max(1600 / 4800,
    // 1600 / 3200) = 0.5, so a decode edge of 3000. The inner floor of 1.0 prevents division by
    // zero.
    const double s = std::min(1.0, std::max(E / std::max(r.width * W, 1.0), E / std::max(r.height * H, 1.0)));
    return static_cast<int>(std::clamp(std::round(std::max(W, H) * s), 1600.0, 4096.0));
}

lb::Result<lb::Rgba8> loadHiresCrop(const std::string& path, const NormRect& r, int maxCropEdge) {
    const lb::Error unusable{lb::kUnreadableImage, "the high-resolution image cannot be used"};
    auto source = lb::openImageFile(path);
    if (!source) return std::move(source).error();
    auto props = lb::readProperties(*source);
    if (!props || props->pixelWidth <= 0 || props->pixelHeight <= 0) return unusable;
    const int edge = hiresDecodeEdge(props->pixelWidth, props->pixelHeight, props->orientation, r, maxCropEdge);
    auto decoded = loadImage(path, edge);
    // The loader's own error is passed on, because runCropMatte must be able to tell out of memory
    // from an unusable file.
    if (!decoded) return decoded;
    const int iw = decoded->width, ih = decoded->height;
    // Fractions are applied to the size actually decoded, which may differ from the requested
    // edge. Stopping at iw - 2 leaves room for the minimum crop of two columns.
    const int x = std::max(0, std::min(iw - 2, static_cast<int>(std::floor(r.x * iw))));
    const int y = std::max(0, std::min(ih - 2, static_cast<int>(std::floor(r.y * ih))));
    const int cw = std::max(2, std::min(iw - x, static_cast<int>(std::ceil(r.width * iw))));
    const int ch = std::max(2, std::min(ih - y, static_cast<int>(std::ceil(r.height * ih))));
    auto cropped = lb::crop(*decoded, lb::RectD{static_cast<double>(x), static_cast<double>(y), static_cast<double>(cw),
                                                static_cast<double>(ch)});
    if (!cropped) return unusable;
    return std::move(*cropped);
}

static lb::Grey8 region(const lb::Grey8& mask, const CropRect& r) {
    lb::Grey8 out = lb::makeGrey(r.width, r.height);
    for (int i = 0; i < r.height; ++i)
        std::copy_n(mask.pixels.data() + static_cast<size_t>(r.y + i) * mask.width + r.x, r.width,
                    out.pixels.data() + static_cast<size_t>(i) * r.width);
    return out;
}

CropMatteOutcome runCropMatte(lb::Grey8& finalWork, const lb::Rgba8& work, const CropMatteInputs& in,
                              const InstanceEngine& foreground) {
    CropMatteOutcome outcome;
    const int ww = finalWork.width, wh = finalWork.height;
    auto box = tightBBox(finalWork, 40);
    if (!box) return outcome;
    auto rect = cropForSubject(*box, ww, wh);
    if (!rect) return outcome;

    std::optional<lb::Rgba8> cropImage;
    if (!in.hiresPath.empty() && lb::fileExists(in.hiresPath)) {
        const double h = std::max(in.fullHeight, 1);
        // Bars take rows only, so y is shifted by topOffset and divided by the full height, while
        // x uses the work width. Row 100 below a 60-row bar in an 800-row image becomes 0.2.
        NormRect nr{static_cast<double>(rect->x) / ww, (rect->y + in.topOffset) / h,
                    static_cast<double>(rect->width) / ww, rect->height / h};
        auto hires = loadHiresCrop(in.hiresPath, nr, 1600);
        // An unusable high-resolution image falls back to the working one; no memory for it ends
        // the run at its memory guard (a lesser matte would pass for the full answer).
        if (!hires && lb::isOutOfMemory(hires.error())) throw std::bad_alloc();
        if (hires) {
            cropImage = std::move(*hires);
            // Records that the high-resolution crop was loaded, so it stays true with an empty
            // suffix if the mask is refused later.
            outcome.usedHiresCrop = true;
        }
    }
    if (!cropImage) {
        cropImage = lb::crop(work, lb::RectD{static_cast<double>(rect->x), static_cast<double>(rect->y),
                                             static_cast<double>(rect->width), static_cast<double>(rect->height)});
    }
    // People already have a dedicated pipeline; a foreground crop would only blur its edges.
    if (in.mode == "person" || !cropImage || !foreground) return outcome;

    auto cm = foreground(*cropImage, rect->width, rect->height, std::nullopt);
    // blendCropMask and region index by the rectangle without checks, so a mask of another size
    // must stop here.
    if (!cm || cm->mask.width != rect->width || cm->mask.height != rect->height) return outcome;
    if (!acceptCropMask(cm->mask, region(finalWork, *rect))) return outcome;
    blendCropMask(finalWork, cm->mask, *rect);
    outcome.suffix = outcome.usedHiresCrop ? "+hires-crop" : "+crop";
    return outcome;
}
