// One item from its path to its Result, or the error that makes it unavailable.
#pragma once

#include "base/result.h"
#include "records.h"

namespace figurecontrast {

constexpr int kThumbnailMaxEdge = 512;

lb::Result<Result> measure(const Item& item);

}  // namespace figurecontrast
