#include <gtest/gtest.h>

#include "probe_lift.h"
#include "probes.h"

#include "testutil/paint.h"

namespace {

// Mid-grey picture with `top` and `bot` black rows.
lb::Rgba8 letterboxed(int w, int h, int top, int bot, uint8_t barValue = 0) {
    return lbtest::paintGrey(w, h, [&](int, int y) -> uint8_t { return (y < top || y >= h - bot) ? barValue : 128; });
}

TEST(CutoutProbes, BarsNeedTwoRows) {
    EXPECT_EQ(detectLetterboxBars(letterboxed(300, 200, 1, 0)).top, 0);
    lb::Rgba8 one = letterboxed(300, 200, 1, 0);
    WorkRegion region = makeWorkRegion(one, detectLetterboxBars(one));
    EXPECT_FALSE(region.hasBars);
    EXPECT_EQ(region.image.height, 200);
    Bars two = detectLetterboxBars(letterboxed(300, 200, 2, 3));
    EXPECT_EQ(two.top, 2);
    EXPECT_EQ(two.bot, 3);
    EXPECT_EQ(detectLetterboxBars(letterboxed(300, 3, 1, 1)).top, 0);  // h < 4
}

TEST(CutoutProbes, FilmBarsOn2048x1152) {
    lb::Rgba8 img = letterboxed(2048, 1152, 40, 40);
    Bars bars = detectLetterboxBars(img);
    EXPECT_EQ(bars.top, 40);
    EXPECT_EQ(bars.bot, 40);
    WorkRegion region = makeWorkRegion(img, bars);
    ASSERT_TRUE(region.hasBars);
    EXPECT_EQ(region.image.width, 2048);
    EXPECT_EQ(region.image.height, 1072);
    EXPECT_EQ(region.image.pixels[0], 128);  // first row of the band, not the bar
    auto p = workPoint(std::make_pair(0.3, 0.25), true, 1152, 40, 1072);
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->first, 0.3);
    EXPECT_DOUBLE_EQ(p->second, 248.0 / 1072.0);
    // Inside the top bar: 0; inside the bottom bar: 1.
    EXPECT_EQ(workPoint(std::make_pair(0.5, 0.01), true, 1152, 40, 1072)->second, 0.0);
    EXPECT_EQ(workPoint(std::make_pair(0.5, 0.99), true, 1152, 40, 1072)->second, 1.0);
    // Without bars the point stays; without a point there is none.
    EXPECT_EQ(workPoint(std::make_pair(0.5, 0.01), false, 1152, 40, 1072)->second, 0.01);
    EXPECT_FALSE(workPoint(std::nullopt, true, 1152, 40, 1072));
    // Luma is measured between the bars only.
    LumaStats luma = measureSceneLuma(img, bars.top, bars.bot);
    EXPECT_NEAR(luma.mean, 128 / 255.0, 1e-12);
    EXPECT_EQ(luma.darkFrac, 0.0);
    EXPECT_FALSE(isDarkScene(luma));
}

TEST(CutoutProbes, BarRowMeanAndBrightPixelRules) {
    // w = 96: every pixel is visited.
    EXPECT_EQ(detectLetterboxBars(letterboxed(96, 100, 5, 0, 1)).top, 5);  // mean 1 <= 1.2
    EXPECT_EQ(detectLetterboxBars(letterboxed(96, 100, 5, 0, 2)).top, 0);  // mean 2 > 1.2
    lb::Rgba8 img = letterboxed(96, 100, 5, 5, 0);
    img.pixels[4 * (2 * 96 + 50) + 1] = 9;  // one green value of 9 on row 2
    Bars bars = detectLetterboxBars(img);
    EXPECT_EQ(bars.top, 2);
    EXPECT_EQ(bars.bot, 5);
    // w = 960: step 10, so a bright pixel between visited columns is not seen.
    lb::Rgba8 wide = letterboxed(960, 100, 5, 0, 0);
    wide.pixels[4 * 5] = 200;
    EXPECT_EQ(detectLetterboxBars(wide).top, 5);
}

TEST(CutoutProbes, AllBlackFrameIsDarkAndGetsAProbe) {
    lb::Rgba8 black = letterboxed(400, 301, 301, 0);
    Bars bars = detectLetterboxBars(black);
    EXPECT_EQ(bars.top, 75);
    EXPECT_EQ(bars.bot, 75);
    WorkRegion region = makeWorkRegion(black, bars);
    EXPECT_TRUE(region.hasBars);
    EXPECT_EQ(region.image.height, 301 - 150);
    LumaStats luma = measureSceneLuma(black, bars.top, bars.bot);
    EXPECT_EQ(luma.mean, 0.0);
    EXPECT_EQ(luma.darkFrac, 1.0);
    EXPECT_TRUE(isDarkScene(luma));
    auto probe = makeShadowLiftedProbe(region.image);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->width, 400);
    EXPECT_EQ(probe->height, 151);
}

TEST(CutoutProbes, ShortBandIsNotCut) {
    lb::Rgba8 img = letterboxed(300, 120, 30, 30);
    Bars bars = detectLetterboxBars(img);
    EXPECT_EQ(bars.top, 30);
    EXPECT_EQ(bars.bot, 30);
    WorkRegion region = makeWorkRegion(img, bars);
    EXPECT_FALSE(region.hasBars);  // 60 rows < 64
    EXPECT_EQ(region.image.height, 120);
}

TEST(CutoutProbes, LumaSamplingAndDarkRules) {
    // Left half black, right half white: mean 0.5, half the samples dark.
    lb::Rgba8 img = letterboxed(200, 100, 0, 0);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x) {
            uint8_t* p = img.pixels.data() + 4 * (static_cast<size_t>(y) * 200 + x);
            p[0] = p[1] = p[2] = x < 100 ? 0 : 255;
        }
    LumaStats luma = measureSceneLuma(img, 0, 0);
    EXPECT_NEAR(luma.mean, 0.5, 1e-9);
    EXPECT_DOUBLE_EQ(luma.darkFrac, 0.5);
    EXPECT_FALSE(isDarkScene(luma));
    EXPECT_TRUE(isDarkScene({0.2399, 0}));
    EXPECT_FALSE(isDarkScene({0.24, 0.58}));
    EXPECT_TRUE(isDarkScene({0.9, 0.5801}));
    // The green weight: pure green 255 has luma 0.587.
    lb::Rgba8 green = letterboxed(50, 50, 0, 0);
    for (size_t i = 0; i < green.pixels.size(); i += 4) {
        green.pixels[i] = 0;
        green.pixels[i + 1] = 255;
        green.pixels[i + 2] = 0;
    }
    EXPECT_NEAR(measureSceneLuma(green, 0, 0).mean, 0.587, 1e-12);
}

TEST(CutoutProbes, FullMaskAssembly) {
    lb::Grey8 work = lb::makeGrey(4, 3);
    for (size_t i = 0; i < work.pixels.size(); ++i) work.pixels[i] = static_cast<uint8_t>(i + 1);
    lb::Grey8 full = assembleFullMask(work, 4, 7, true, 2);
    ASSERT_EQ(full.width, 4);
    ASSERT_EQ(full.height, 7);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 4; ++x) {
            int expected = (y >= 2 && y < 5) ? (y - 2) * 4 + x + 1 : 0;
            EXPECT_EQ(full.pixels[y * 4 + x], expected) << x << "," << y;
        }
    lb::Grey8 same = assembleFullMask(work, 4, 3, false, 0);
    EXPECT_EQ(same.pixels, work.pixels);
}

TEST(CutoutProbes, ShadowLiftBrightensShadowsAndKeepsHighlightOrder) {
    // Dark left half with a faint gradient, bright right half with a gradient.
    lb::Rgba8 img = letterboxed(256, 64, 0, 0);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 256; ++x) {
            uint8_t v = x < 128 ? static_cast<uint8_t>(x / 8) : static_cast<uint8_t>(200 + (x - 128) * 55 / 127);
            uint8_t* p = img.pixels.data() + 4 * (static_cast<size_t>(y) * 256 + x);
            p[0] = v;
            p[1] = static_cast<uint8_t>(v / 2);
            p[2] = v;
        }
    auto probe = makeShadowLiftedProbe(img);
    ASSERT_TRUE(probe);
    auto at = [&](const lb::Rgba8& im, int x, int c) { return im.pixels[4 * (32 * 256 + x) + c]; };
    // Shadows: clearly brighter, and the gradient is kept (monotonic, steeper).
    EXPECT_GT(at(*probe, 64, 0), at(img, 64, 0) + 30);
    EXPECT_GT(at(*probe, 120, 0) - at(*probe, 8, 0), at(img, 120, 0) - at(img, 8, 0));
    // Hue follows: green stays below red.
    EXPECT_LT(at(*probe, 64, 1), at(*probe, 64, 0));
    // Highlights: not flattened; order and most of the spread survive.
    int spreadIn = at(img, 250, 0) - at(img, 200, 0);
    int spreadOut = at(*probe, 250, 0) - at(*probe, 200, 0);
    EXPECT_GT(spreadOut, spreadIn / 2);
    EXPECT_EQ(at(*probe, 255, 3), 255);
    EXPECT_FALSE(makeShadowLiftedProbe(lb::Rgba8{}));
}

}  // namespace
