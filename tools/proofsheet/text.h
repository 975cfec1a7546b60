// Caption text: fontconfig picks the face, HarfBuzz shapes, FreeType rasterises with grey
// anti-aliasing onto the RGBA sheet.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "image/image.h"

struct FontFaceDeleter {
    void operator()(void* face) const;
};

struct Font {
    std::unique_ptr<void, FontFaceDeleter> face;  // FT_Face, with its library
    std::string file;
};

// The face fontconfig matches for `family` (e.g. "Helvetica" gives a metric-compatible face).
std::optional<Font> openFont(const std::string& family);

// Draws `text` with its baseline starting at (x, y) (top-left origin, pixels), size in pixels per
// em, in an opaque grey; returns the advance width drawn.
double drawText(lb::Rgba8& dst, const Font& font, double size, std::string_view text, double x, double y,
                uint8_t grey);

// Advance width of the shaped text, without drawing.
double measureText(const Font& font, double size, std::string_view text);

// The first `count` user-perceived characters (extended grapheme clusters) of UTF-8 text.
std::string firstGraphemes(std::string_view text, size_t count);
