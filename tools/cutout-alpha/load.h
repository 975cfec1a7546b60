// Where images enter the tool and where the matte leaves it.
#pragma once

#include <optional>
#include <string>

#include "image/image.h"

// Upright decode with the longer side bounded by max(256, maxEdge); when the bounded decode fails,
// the stored image unturned and unbounded; an error when neither works. Out of memory is not
// retried.
lb::Result<lb::Rgba8> loadImage(const std::string& path, int maxEdge);

// 8-bit grey PNG of the mask; false when the file cannot be written.
bool saveGreyPng(const lb::Grey8& mask, const std::string& outPath);
