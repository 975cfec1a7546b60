// Two picture measures of an answer: the sharpness of the subject region and a 64-bit difference
// hash of the whole preview.
#pragma once

#include <cstddef>
#include <string>

#include "image/image.h"

namespace framesift {

struct RoiMeasures {
    double sharpness = 30.0;  // 1 to 99 in steps of 0.1; 30 when the region cannot be cut out
    std::string dHash;        // 16 lower-case hex digits
};

// The region is given as shares of the preview's width and height, top-left origin.
RoiMeasures computeRoiSharpnessAndHash(const lb::Rgba8& preview, double roiX, double roiY, double roiW, double roiH);

// The pieces, each a fixed rule of the measure.

// 9 x 8 grey raster -> 16 hex digits: per row from the top, 8 bits "right pixel darker than left".
std::string differenceHash(const lb::Grey8& raster);
// The crop in preview pixels: inside the picture where possible and never under 16 pixels a side.
lb::RectD sharpnessCropRect(int previewWidth, int previewHeight, double roiX, double roiY, double roiW, double roiH);
struct RasterSize {
    int width = 0;
    int height = 0;
};
// Longer side reduced to 320 (never enlarged), then each side at least 24.
RasterSize sharpnessRasterSize(int cropWidth, int cropHeight);
// Laplacian energy plus the strong-edge percentile term, before rounding.
double laplacianScore(const lb::Grey8& raster);
// Index into the sorted strong-edge list of its 90th percentile.
size_t strongEdgeIndex(size_t count);
// The score as reported: 1 below 1, else at most 99, one decimal.
double roundedSharpness(double score);

}  // namespace framesift
