/*
 * Derives the pixel geometry of a sheet from the item count and the detail flag. The Layout filled
 * in first is the input for placing tiles, then captions and fitted images within them.
 */
#include "layout.h"

#include <algorithm>

Layout chooseLayout(bool detail, int count) {
    Layout l;
    if (detail) {
        l.columns = 2, l.tileWidth = 900, l.tileHeight = 506, l.thumbnailMax = 1120;
    } else if (count <= 24) {
        l.columns = 4, l.tileWidth = 384, l.tileHeight = 208, l.thumbnailMax = 512;
    } else {
        l.columns = 5, l.tileWidth = 256, l.tileHeight = 138, l.thumbnailMax = 512;
    }
    l.cellWidth = l.tileWidth + 9;
    l.cellHeight = l.tileHeight + 34;
    // Rounds up so that a partly filled last row counts: 25 items in 5 columns give (25 + 4) / 5 =
    // 5 rows, hence a 1334 x 912 sheet.
    l.rows = (count + l.columns - 1) / l.columns;
    l.sheetWidth = l.columns * l.cellWidth + 9;
    l.gridHeight = l.rows * l.cellHeight;
    // The 52 is the 43 above the first tile row, where the title sits, plus 9 below the grid.
    l.sheetHeight = l.gridHeight + 52;
    return l;
}

lb::RectD tileRect(const Layout& l, int index) {
    const int column = index % l.columns, row = index / l.columns;
    return {9.0 + column * l.cellWidth, 43.0 + row * l.cellHeight, double(l.tileWidth), double(l.tileHeight)};
}

Point captionBaseline(const Layout& l, int index) {
    const lb::RectD t = tileRect(l, index);
    return {t.x + 7, t.y + l.tileHeight + 17};
}

// The smaller scale wins, so nothing is cropped, and small images are enlarged. A 1000 x 500 image
// in a 384 x 208 tile gets s = 0.384 and becomes 384 x 192, with 8 pixels free above and below.
// Both image sides must be non-zero.
lb::RectD fitRect(const lb::RectD& tile, int imageWidth, int imageHeight) {
    const double s = std::min(tile.width / imageWidth, tile.height / imageHeight);
    const double dw = imageWidth * s, dh = imageHeight * s;
    return {tile.x + (tile.width - dw) * 0.5, tile.y + (tile.height - dh) * 0.5, dw, dh};
}
