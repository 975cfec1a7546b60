// Contact-sheet geometry: the three layouts and every derived size (pixels, top-left origin).
#pragma once

#include "image/image.h"

struct Layout {
    int columns = 0;
    int tileWidth = 0;
    int tileHeight = 0;
    int thumbnailMax = 0;
    int cellWidth = 0;
    int cellHeight = 0;
    int rows = 0;
    int sheetWidth = 0;
    int gridHeight = 0;
    int sheetHeight = 0;
};

Layout chooseLayout(bool detail, int count);

// The tile rectangle of item i, and the baseline of its caption.
lb::RectD tileRect(const Layout& layout, int index);
struct Point {
    double x = 0, y = 0;
};
Point captionBaseline(const Layout& layout, int index);
constexpr Point kTitleBaseline{9, 29};

// Aspect-fit of an image of w x h into the tile, centred, without rounding to whole pixels.
lb::RectD fitRect(const lb::RectD& tile, int imageWidth, int imageHeight);
