// Masks from the vision service, brought to the exact size a caller compares them at.
#pragma once

#include <optional>

#include "image/image.h"

// The mask as a targetW x targetH plane, rows top first. It is resampled (linearly) only when
// its width or height differs from the target by more than 0.01 %; otherwise its pixels are
// taken as they are (from the top-left, missing ones 0). None for an empty mask or target.
std::optional<lb::Grey8> toGreyBytes(const lb::Grey8& buffer, int targetW, int targetH);
