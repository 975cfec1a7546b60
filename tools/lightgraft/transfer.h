// Light transfer: source face pixels put back into the generated image, re-lit by the ratio of
// the two images' low-frequency linear light on a small analysis grid.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "raster.h"
#include "regions.h"

namespace lightgraft {

constexpr int kGridWidth = 192;
constexpr int kBlurRadius = 4;

// Entry j: the linear value of the 8-bit sRGB code j.
using SrgbTable = std::array<double, 256>;
SrgbTable srgbDecodingTable();
// Linear value (clamped to 0..1 by the caller) back to the sRGB curve, 0..1.
double srgbEncode(double v);

// R, G, B doubles per grid cell, cells row by row: cell (x, y) channel c at (y * width + x) * 3 + c.
using LinearMap = std::vector<double>;
// The colour bytes of every pixel of a raster through the table; alpha is not carried.
LinearMap linearMap(const RasterBuffer& raster, const SrgbTable& table);

// Three rounds of a horizontal then a vertical running-sum box of 2 * radius + 1 samples, edges
// clamped; each pass writes a fresh map.
LinearMap blur(const LinearMap& map, int width, int height, int radius);

// Bilinear value of channel c at grid position (x, y), positions clamped to the map.
double sample(const LinearMap& map, int width, int height, double x, double y, int channel);

// Blends the re-lit source into outBuf (W x H) inside a feathered ellipse around each box, in
// list order; srcLow and genLow are kGridWidth x h. Returns the pixels written, once per box.
int64_t transfer(const RasterBuffer& srcFull, RasterBuffer& outBuf, int W, int H, const LinearMap& srcLow,
                 const LinearMap& genLow, int h, const std::vector<Box>& regionList);

}  // namespace lightgraft
