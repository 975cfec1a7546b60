// Composes the contact sheet in memory.
#pragma once

#include <string>

#include "base/result.h"
#include "image/image.h"
#include "layout.h"
#include "manifest.h"

// A generic grey level (gamma 2.2) converted to an sRGB byte, as the sheet's fills and text use.
uint8_t genericGreyToSrgb(double g);

// Draws the whole sheet; an error with the failure message.
lb::Result<lb::Rgba8> composeSheet(const Manifest& manifest, const Layout& layout);
