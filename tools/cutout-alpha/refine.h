// Guided edge refinement of the matte against the photo, and the clearing of the bar rows after it.
#pragma once

#include <cstdint>
#include <vector>

#include "image/image.h"

// Mean over the (2r + 1) x (2r + 1) square around each pixel with edge replication; r >= 1.
// Separable running sums in single precision, so the cost does not grow with r.
std::vector<float> boxFilter(const std::vector<float>& src, int w, int h, int r);

// round(max(w, h) / 360) limited to 3...7.
int refineRadius(int w, int h);

// A refined value v (0...255 scale) as a matte byte: rounded half away from zero, near-black to 0
// and near-white to 255 so that the solid parts stay solid.
uint8_t toMatteByte(float v);

// mask and rgba are the same w x h frame; returns the mask unchanged when it has no edge.
lb::Grey8 refineAlphaEdgeGuided(const lb::Grey8& mask, const lb::Rgba8& rgba, int radius);

// Zeroes the top `top` and bottom `bot` rows.
void clearBarRows(lb::Grey8& mask, int top, int bot);
