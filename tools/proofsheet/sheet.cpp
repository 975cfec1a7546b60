/*
 * Paints the sheet on one canvas: background and title first, then tile, image and caption for
 * each item in manifest order, at positions taken from the Layout. A bad token or unreadable image
 * abandons the whole sheet, whereas a missing font only leaves out the text.
 */
#include "sheet.h"

#include <algorithm>
#include <cmath>

#include "text.h"

// Decodes with gamma 2.2, then encodes with the sRGB curve. The clamp keeps the result within a
// byte. Dark levels land on the linear segment: 0.065 becomes 8 and 0.015 becomes 0.
uint8_t genericGreyToSrgb(double g) {
    const double linear = std::pow(std::clamp(g, 0.0, 1.0), 2.2);
    const double s = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    return static_cast<uint8_t>(std::lround(s * 255));
}

lb::Result<lb::Rgba8> composeSheet(const Manifest& manifest, const Layout& layout) {
    const uint8_t sheetGrey = genericGreyToSrgb(0.065), tileGrey = genericGreyToSrgb(0.015),
                  textGrey = genericGreyToSrgb(0.96);
    lb::Rgba8 sheet = lb::makeRgba(layout.sheetWidth, layout.sheetHeight);
    if (sheet.empty()) return lb::Error{"sheet", "Cannot create contact sheet"};
    lb::fill(sheet, sheetGrey, sheetGrey, sheetGrey);
    auto font = openFont("Helvetica");

    // Cutting by grapheme cluster keeps a combining accent with its letter.
    const std::string title = firstGraphemes(manifest.title, 100);
    if (font && !title.empty()) drawText(sheet, *font, 18, title, kTitleBaseline.x, kTitleBaseline.y, textGrey);

    for (size_t i = 0; i < manifest.items.size(); ++i) {
        const Tile& tile = manifest.items[i];
        // Checked before the path is opened, so the error below and the caption only ever carry a
        // well-formed token.
        if (!isValidToken(tile.token)) return lb::Error{"sheet", "Invalid label"};
        const lb::RectD rect = tileRect(layout, static_cast<int>(i));
        // One candidate at a time, at the layout's thumbnail bound, released after drawing.
        auto thumb = lb::loadBoundedUpright(tile.path, layout.thumbnailMax);
        // Kept apart from the unreadable case so that main can report memory exhaustion with its
        // own message.
        if (!thumb && lb::isOutOfMemory(thumb.error())) return lb::outOfMemory();
        if (!thumb) return lb::Error{"sheet", "Unreadable candidate " + tile.token};
        // Stays visible as bars where the fitted image leaves part of the tile free.
        lb::fillRect(sheet, rect, tileGrey, tileGrey, tileGrey);
        lb::drawImage(sheet, *thumb, fitRect(rect, thumb->width, thumb->height), lb::Interpolation::high);
        const Point caption = captionBaseline(layout, static_cast<int>(i));
        if (font) drawText(sheet, *font, 15, tile.token, caption.x, caption.y, textGrey);
    }
    return sheet;
}
