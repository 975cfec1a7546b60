#include <gtest/gtest.h>

#include <cmath>

#include "refine.h"

#include "testutil/paint.h"

namespace {

// Textured opaque photo: the guide has some variance everywhere.
lb::Rgba8 texture(int w, int h) {
    return lbtest::paintRgb(w, h, [](int x, int y) {
        return lbtest::Rgb{static_cast<uint8_t>((x * 37 + y * 11) % 256), static_cast<uint8_t>((x * 13 + y * 53) % 256),
                           static_cast<uint8_t>((x * 7 + y * 29) % 256)};
    });
}

TEST(CutoutRefine, BoxFilterReplicatesEdges) {
    std::vector<float> row{1, 2, 3, 4, 5};
    std::vector<float> out = boxFilter(row, 5, 1, 1);
    const float expected[] = {4.0f / 3, 2, 3, 4, 14.0f / 3};
    for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(out[i], expected[i]) << i;
    // A radius larger than the row: every window is mostly replicated ends.
    std::vector<float> wide = boxFilter({0, 10}, 2, 1, 3);
    EXPECT_FLOAT_EQ(wide[0], 30.0f / 7);  // 0 x 4 + 10 x 3
    EXPECT_FLOAT_EQ(wide[1], 40.0f / 7);  // 0 x 3 + 10 x 4
    // One pixel wide: the horizontal pass keeps each value, so only the vertical mean remains.
    std::vector<float> column{3, 6, 9, 12};
    std::vector<float> col = boxFilter(column, 1, 4, 2);
    EXPECT_FLOAT_EQ(col[0], (3 * 3 + 6 + 9) / 5.0f);
    EXPECT_FLOAT_EQ(col[3], (6 + 9 + 12 * 3) / 5.0f);
    // Separable: a 3 x 3 mean in the middle of a plane.
    std::vector<float> plane(25, 0);
    plane[12] = 9;
    std::vector<float> blurred = boxFilter(plane, 5, 5, 1);
    EXPECT_FLOAT_EQ(blurred[6], 1);
    EXPECT_FLOAT_EQ(blurred[0], 0);
}

TEST(CutoutRefine, RadiusRule) {
    EXPECT_EQ(refineRadius(1024, 768), 3);
    EXPECT_EQ(refineRadius(1365, 2048), 6);
    EXPECT_EQ(refineRadius(2560, 100), 7);
    EXPECT_EQ(refineRadius(720, 480), 3);
    EXPECT_EQ(refineRadius(4000, 3000), 7);
    EXPECT_EQ(refineRadius(1620, 10), 5);  // 4.5 rounds up
}

TEST(CutoutRefine, MatteByteRounding) {
    EXPECT_EQ(toMatteByte(2.6f), 3);
    EXPECT_EQ(toMatteByte(2.4f), 0);
    EXPECT_EQ(toMatteByte(2.5f), 3);
    EXPECT_EQ(toMatteByte(252.5f), 255);
    EXPECT_EQ(toMatteByte(252.4f), 252);
    EXPECT_EQ(toMatteByte(128.5f), 129);
    EXPECT_EQ(toMatteByte(-1.0f), 0);
    EXPECT_EQ(toMatteByte(300.0f), 255);
}

TEST(CutoutRefine, MattesWithoutEdgesAreUnchanged) {
    const int w = 40, h = 30;
    lb::Rgba8 photo = texture(w, h);
    lb::Grey8 full = lb::makeGrey(w, h), empty = lb::makeGrey(w, h), low = lb::makeGrey(w, h), high = lb::makeGrey(w, h);
    full.pixels.assign(full.pixels.size(), 255);
    for (int i = 0; i < w * h; ++i) {
        low.pixels[i] = static_cast<uint8_t>(i % 7);           // 0...6: never an edge
        high.pixels[i] = static_cast<uint8_t>(249 + i % 7);    // 249...255 with no low neighbour
    }
    for (const lb::Grey8* m : {&full, &empty, &low, &high})
        EXPECT_EQ(refineAlphaEdgeGuided(*m, photo, 3).pixels, m->pixels);
}

TEST(CutoutRefine, HardEdgeChangesOnlyNearTheEdge) {
    const int w = 64, h = 48, edgeX = 30, radius = 3;
    lb::Rgba8 photo = texture(w, h);
    lb::Grey8 mask = lb::makeGrey(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = edgeX; x < w; ++x) mask.pixels[y * w + x] = 255;
    lb::Grey8 out = refineAlphaEdgeGuided(mask, photo, radius);
    int changed = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (out.pixels[y * w + x] == mask.pixels[y * w + x]) continue;
            ++changed;
            // The only edge pixels are the 255s in column edgeX; the band reaches max(2, r) columns.
            EXPECT_LE(std::abs(x - edgeX), radius) << x << "," << y;
        }
    EXPECT_GT(changed, 0);
    // Far from the edge the matte stays solid.
    EXPECT_EQ(out.pixels[10 * w + 0], 0);
    EXPECT_EQ(out.pixels[10 * w + w - 1], 255);
}

TEST(CutoutRefine, OnePixelWideImage) {
    const int h = 20;
    lb::Rgba8 photo = texture(1, h);
    lb::Grey8 mask = lb::makeGrey(1, h);
    for (int y = 0; y < h; ++y) mask.pixels[y] = y < h / 2 ? 0 : 200;
    lb::Grey8 out = refineAlphaEdgeGuided(mask, photo, 3);
    ASSERT_EQ(out.pixels.size(), static_cast<size_t>(h));
    EXPECT_EQ(out.pixels[0], 0);
}

TEST(CutoutRefine, BarRowsAreCleared) {
    lb::Grey8 m = lb::makeGrey(3, 6);
    m.pixels.assign(18, 255);
    clearBarRows(m, 2, 1);
    EXPECT_EQ(m.pixels, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0}));
    lb::Grey8 n = lb::makeGrey(2, 2);
    n.pixels.assign(4, 9);
    clearBarRows(n, 0, 0);
    EXPECT_EQ(n.pixels, (std::vector<uint8_t>{9, 9, 9, 9}));
}

}  // namespace
