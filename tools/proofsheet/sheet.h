// Composes the contact sheet in memory.
#pragma once

#include <optional>
#include <string>

#include "image/image.h"
#include "layout.h"
#include "manifest.h"

// A generic grey level (gamma 2.2) converted to an sRGB byte, as the sheet's fills and text use.
uint8_t genericGreyToSrgb(double g);

// Draws the whole sheet; none with the failure message in `error`.
std::optional<lb::Rgba8> composeSheet(const Manifest& manifest, const Layout& layout, std::string& error);
