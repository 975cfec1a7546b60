/*
 * Scores how sharp a region of the preview is and fingerprints the whole picture.
 * computeRoiSharpnessAndHash drives the rest: the hash comes from a 9 by 8 grey reduction, while
 * the region is cropped, scaled to a bounded grey raster, run through a Laplacian and rounded to a
 * score from 1 to 99. A crop or resize that fails gives a fixed score and leaves the hash intact.
 */
#include "sharpness.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace framesift {

namespace {

constexpr int kHashColumns = 9;
constexpr int kHashRows = 8;
constexpr double kMinCropSide = 16;
constexpr double kMaxRasterSide = 320;
constexpr int kMinRasterSide = 24;
constexpr int kEnergyThreshold = 6;
constexpr int kStrongEdgeThreshold = 15;
constexpr double kRmsWeight = 1.15;
constexpr double kPercentile = 0.9;
constexpr double kEdgeWeight = 0.55;
constexpr double kUncutSharpness = 30.0;

}  // namespace

std::string differenceHash(const lb::Grey8& raster) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    unsigned nibble = 0;
    int bits = 0;
    // Eight comparisons in each of eight rows give 64 bits, so 16 hex digits, most significant bit
    // first. A row that darkens at every step yields ff.
    for (int row = 0; row < kHashRows; ++row) {
        for (int column = 0; column + 1 < kHashColumns; ++column) {
            unsigned bit = 0;
            // A raster of any other size is never read; its bits stay 0 and the string keeps its
            // length.
            if (raster.width == kHashColumns && raster.height == kHashRows) {
                const uint8_t* line = raster.pixels.data() + static_cast<size_t>(row) * kHashColumns;
                bit = line[column + 1] < line[column] ? 1 : 0;
            }
            nibble = (nibble << 1) | bit;
            if (++bits == 4) {
                hex.push_back(digits[nibble]);
                nibble = 0;
                bits = 0;
            }
        }
    }
    return hex;
}

lb::RectD sharpnessCropRect(int previewWidth, int previewHeight, double roiX, double roiY, double roiW, double roiH) {
    const double width = previewWidth, height = previewHeight;
    lb::RectD r;
    // The corner is pulled back so that 16 pixels fit: at roiX 1 on a 2048-pixel width, x is 2032
    // and the width 16. On a preview narrower than 16, x is 0 and the rectangle overhangs the
    // picture.
    r.x = std::max(std::min(roiX * width, width - kMinCropSide), 0.0);
    r.y = std::max(std::min(roiY * height, height - kMinCropSide), 0.0);
    r.width = std::max(std::min(roiW * width, width - r.x), kMinCropSide);
    r.height = std::max(std::min(roiH * height, height - r.y), kMinCropSide);
    return r;
}

RasterSize sharpnessRasterSize(int cropWidth, int cropHeight) {
    // Crops are only scaled down, except that each side is raised to at least 24: 1000 by 50 gives
    // scale 0.32 and 320 by 24, not 320 by 16.
    const double scale = std::min(kMaxRasterSide / std::max(cropWidth, cropHeight), 1.0);
    return {std::max(static_cast<int>(std::round(cropWidth * scale)), kMinRasterSide),
            std::max(static_cast<int>(std::round(cropHeight * scale)), kMinRasterSide)};
}

// The count must be at least 1, or count - 1 wraps round. With 20 edges the index is 18.
size_t strongEdgeIndex(size_t count) {
    return std::min(count - 1, static_cast<size_t>(static_cast<double>(count) * kPercentile));
}

double laplacianScore(const lb::Grey8& raster) {
    const int w = raster.width, h = raster.height;
    const uint8_t* p = raster.pixels.data();
    int64_t count = 0;
    double energy = 0;
    std::vector<int> strongEdges;
    strongEdges.reserve(static_cast<size_t>(w) * static_cast<size_t>(h) / 4);
    // The border is skipped because each pixel needs all four neighbours.
    for (int y = 1; y + 1 < h; ++y) {
        const uint8_t* row = p + static_cast<size_t>(y) * w;
        for (int x = 1; x + 1 < w; ++x) {
            const int lap = 4 * row[x] - (row[x - 1] + row[x + 1] + row[x - w] + row[x + w]);
            // Weak responses are counted too, so flat areas lower the mean energy.
            ++count;
            const int magnitude = std::abs(lap);
            if (magnitude >= kEnergyThreshold) {
                energy += static_cast<double>(lap) * lap;
                if (magnitude >= kStrongEdgeThreshold) strongEdges.push_back(magnitude);
            }
        }
    }
    const double rms = count > 0 ? std::sqrt(energy / static_cast<double>(count)) * kRmsWeight : 0.0;
    double edge = 0;
    if (!strongEdges.empty()) {
        // Only the value at the percentile's place in the sorted list matters.
        const size_t k = strongEdgeIndex(strongEdges.size());
        std::nth_element(strongEdges.begin(), strongEdges.begin() + static_cast<std::ptrdiff_t>(k), strongEdges.end());
        edge = strongEdges[k] * kEdgeWeight;
    }
    return rms + edge;
}

double roundedSharpness(double score) {
    // Written as a negation so that NaN also becomes 1.
    if (!(score >= 1)) return 1.0;
    return std::round(std::min(score, 99.0) * 10) / 10;
}

RoiMeasures computeRoiSharpnessAndHash(const lb::Rgba8& preview, double roiX, double roiY, double roiW, double roiH) {
    RoiMeasures measures;
    // The hash always comes first and depends on the whole preview only.
    measures.dHash = differenceHash(lb::toGrey(lb::resize(preview, kHashColumns, kHashRows, lb::Interpolation::low)));

    const lb::RectD rect = sharpnessCropRect(preview.width, preview.height, roiX, roiY, roiW, roiH);
    std::optional<lb::Rgba8> region = lb::crop(preview, rect);
    if (!region || region->empty()) {
        measures.sharpness = kUncutSharpness;
        return measures;
    }
    const RasterSize size = sharpnessRasterSize(region->width, region->height);
    const lb::Grey8 raster = lb::resize(lb::toGrey(*region), size.width, size.height, lb::Interpolation::medium);
    if (raster.width != size.width || raster.height != size.height) {
        measures.sharpness = kUncutSharpness;
        return measures;
    }
    measures.sharpness = roundedSharpness(laplacianScore(raster));
    return measures;
}

}  // namespace framesift
