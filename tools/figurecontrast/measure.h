// One item from its path to its Result, or the error that makes it unavailable.
#pragma once

#include <variant>

#include "records.h"

namespace figurecontrast {

constexpr int kThumbnailMaxEdge = 512;

std::variant<Result, MeasureError> measure(const Item& item);

}  // namespace figurecontrast
