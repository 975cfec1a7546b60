// A brightened copy of a dark photo for the mask engines to take a second look at.
#pragma once

#include <optional>

#include "image/image.h"

// Shadow lift driven by local luminance, then a gamma of 0.76 in linear light. Same size as the
// input; none for an empty image.
std::optional<lb::Rgba8> makeShadowLiftedProbe(const lb::Rgba8& image);
