// Drawing, cropping, fills and grey conversion on small generated rasters.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "image/image.h"
#include "testutil/paint.h"

namespace {

using lb::Grey8;
using lb::Interpolation;
using lb::RectD;
using lb::Rgba8;

// Rows are packed without padding, four bytes a pixel in R, G, B, A order. The cast makes the
// whole index size_t arithmetic. Nothing checks x and y, and a resize of pixels invalidates the
// pointer.
uint8_t* px(Rgba8& r, int x, int y) { return r.pixels.data() + (static_cast<size_t>(y) * r.width + x) * 4; }
// Same layout with one byte a pixel. It returns the value, not a pointer, so it also works on
// const rasters.
uint8_t grey(const Grey8& g, int x, int y) { return g.pixels[static_cast<size_t>(y) * g.width + x]; }

// Each pixel gets a distinct colour from its position, so a crop's content shows its origin.
Rgba8 positional(int w, int h) {
    // Red holds the column and green the row. Both wrap at 256, so the origin stays readable only
    // on small rasters; the callers here stay within 10x10.
    return lbtest::paintRgb(w, h, [](int x, int y) {
        return lbtest::Rgb{static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(x + y)};
    });
}

// The four values go to fill unchanged. Rasters hold premultiplied colour, so with a below 255 the
// caller must pass r, g and b no larger than a, as in 128, 0, 0, 128 for half-transparent red.
Rgba8 solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    Rgba8 img = lb::makeRgba(w, h);
    lb::fill(img, r, g, b, a);
    return img;
}

// Leaves out none, because nearest neighbour picks single source pixels and so can't meet tests
// that expect averages or in-between values.
constexpr Interpolation kSmoothQualities[] = {Interpolation::low, Interpolation::medium, Interpolation::high};

// Each case lists the pixel box a fractional rectangle must give. For {1.2, 0.5, 2.1, 1.0}, x runs
// from 1.2 to 3.3 and becomes columns 1 to 3, and y runs from 0.5 to 1.5 and becomes rows 0 and 1,
// which is the box 1, 0, 3, 2.
TEST(Crop, RoundsOutwardAndClips) {
    struct Case {
        RectD rect;
        int x, y, w, h;  // expected pixel box; w == 0 means none
    } cases[] = {
        {{2, 3, 4, 5}, 2, 3, 4, 5},             // whole pixels stay as they are
        {{1.2, 0.5, 2.1, 1.0}, 1, 0, 3, 2},     // fractional edges go outward
        {{-3.5, -1, 5, 4}, 0, 0, 2, 3},         // clipped at the top-left
        {{8.5, 9.2, 10, 10}, 8, 9, 2, 1},       // clipped at the bottom-right
        {{0, 0, 10, 10}, 0, 0, 10, 10},         // the whole image
        {{-100, -100, 1000, 1000}, 0, 0, 10, 10},
        {{6, 4, -2, -3}, 4, 1, 2, 3},           // negative size counts back from the origin
        {{3, 3, 0, 4}, 0, 0, 0, 0},             // empty
        {{10, 0, 5, 5}, 0, 0, 0, 0},            // entirely outside
        {{-5, 2, 5, 2}, 0, 0, 0, 0},            // touches the left edge only
        {{std::nan(""), 0, 2, 2}, 0, 0, 0, 0},
        {{0, 0, std::numeric_limits<double>::infinity(), 2}, 0, 0, 0, 0},
    };
    const Rgba8 src = positional(10, 10);
    for (const Case& c : cases) {
        // Adds the rectangle to any failure message below, since the checks alone would not tell
        // which case was running.
        SCOPED_TRACE(testing::Message() << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x" << c.rect.height);
        auto out = lb::crop(src, c.rect);
        // Zero, NaN and infinite sizes must end as no image, not as an image with zero width.
        if (c.w == 0) {
            EXPECT_FALSE(out.has_value());
            continue;
        }
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->width, c.w);
        EXPECT_EQ(out->height, c.h);
        // The two opposite corners are enough to pin down the origin and the extent. In the {1.2,
        // 0.5, 2.1, 1.0} case the first pixel must read red 1, green 0 and the last red 3, green
        // 1.
        EXPECT_EQ(px(*out, 0, 0)[0], c.x);
        EXPECT_EQ(px(*out, 0, 0)[1], c.y);
        EXPECT_EQ(px(*out, c.w - 1, c.h - 1)[0], c.x + c.w - 1);
        EXPECT_EQ(px(*out, c.w - 1, c.h - 1)[1], c.y + c.h - 1);
    }
}

TEST(Crop, GreyKeepsRowsAndEmptySourceGivesNone) {
    Grey8 g = lb::makeGrey(5, 4);
    // Each pixel holds its own index, y * 5 + x, so a row copied with the wrong stride gives a
    // wrong number.
    for (size_t i = 0; i < g.pixels.size(); ++i) g.pixels[i] = static_cast<uint8_t>(i);
    // The edges 1.5 and 3.5 go outward to 1 and 4 on both axes, so the result is 3x3 although the
    // rectangle is 2x2.
    auto out = lb::crop(g, {1.5, 1.5, 2, 2});
    ASSERT_TRUE(out.has_value());
    // The size must stop the test when wrong, because the pixel reads below index by it.
    ASSERT_EQ(out->width, 3);
    ASSERT_EQ(out->height, 3);
    EXPECT_EQ(grey(*out, 0, 0), 6);   // (1, 1)
    EXPECT_EQ(grey(*out, 2, 2), 18);  // (3, 3)
    // The rectangle is valid here; it is the source without pixels that leaves nothing to cut.
    EXPECT_FALSE(lb::crop(Grey8{}, {0, 0, 1, 1}).has_value());
}

TEST(Fill, CoverageIsTheOverlapArea) {
    struct Case {
        RectD rect;
        int px, py;
        // Covered share of the unit square at (px, py). The rectangle with width -0.5 starts at x
        // 1 and reaches back to 0.5, so it covers half of pixel 0.
        double cover;
    } cases[] = {
        {{0, 0, 1, 1}, 0, 0, 1.0},   {{0.5, 0, 1, 1}, 0, 0, 0.5},  {{0.5, 0.5, 1, 1}, 0, 0, 0.25},
        {{0.5, 0.5, 1, 1}, 1, 1, 0.25}, {{0.25, 0.25, 0.5, 0.5}, 0, 0, 0.25}, {{-2, -2, 10, 10}, 3, 4, 1.0},
        {{2, 2, 1, 1}, 0, 0, 0.0},   {{1, 0, -0.5, 1}, 0, 0, 0.5},  {{0, 0, 0, 1}, 0, 0, 0.0},
    };
    // The edges and areas used are exact in binary floating point, so no loose tolerance is
    // needed.
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(lb::rectCoverage(c.rect, c.px, c.py), c.cover);
}

// Covers rounding, blending over an old value and repeated fills, in that order; each later part
// first resets the raster with fill.
TEST(Fill, HalfCoveredPixelGetsHalfTheValue) {
    Grey8 g = lb::makeGrey(4, 3);
    lb::fillRect(g, {0.5, 0, 2, 1}, 255);  // x 0.5..2.5 on row 0
    EXPECT_EQ(grey(g, 0, 0), 128);           // 127.5 rounds up
    EXPECT_EQ(grey(g, 1, 0), 255);
    EXPECT_EQ(grey(g, 2, 0), 128);
    EXPECT_EQ(grey(g, 3, 0), 0);
    EXPECT_EQ(grey(g, 1, 1), 0);             // rows outside stay

    // Over an existing value: c * colour + (1 - c) * old.
    lb::fill(g, 100);
    // The rectangle spans x 1.75 to 2.25 and y 1 to 1.5. Each of the two pixels is covered a
    // quarter of its width and half of its height, so c is 0.25 * 0.5 = 0.125.
    lb::fillRect(g, {1.75, 1, 0.5, 0.5}, 200);  // quarter of (1,1) and a quarter of (2,1)
    EXPECT_EQ(grey(g, 1, 1), 113);             // 0.125 * 200 + 0.875 * 100 = 112.5
    EXPECT_EQ(grey(g, 2, 1), 113);
    EXPECT_EQ(grey(g, 0, 1), 100);

    // Overlapping fills never exceed the colour.
    lb::fill(g, 0);
    lb::fillRect(g, {0, 0, 4, 3}, 255);
    // Partly covered edge pixels blend 255 with 255 here, so a rounding loss in the two weights
    // would show as 254.
    lb::fillRect(g, {0.3, 0.3, 2, 2}, 255);
    for (uint8_t v : g.pixels) EXPECT_EQ(v, 255);
}

TEST(Fill, RgbaFillsAndRectsBlendEveryChannel) {
    Rgba8 img = solid(3, 2, 10, 20, 30, 255);
    EXPECT_EQ(px(img, 2, 1)[2], 30);
    // The edge at x 1.5 covers column 1 by half, so its red becomes 0.5 * 210 + 0.5 * 10 = 110,
    // with green and blue likewise 120 and 130. Column 2 is not reached.
    lb::fillRect(img, {0, 0, 1.5, 2}, 210, 220, 230);
    EXPECT_EQ(px(img, 0, 0)[0], 210);
    EXPECT_EQ(px(img, 1, 1)[0], 110);
    EXPECT_EQ(px(img, 1, 1)[1], 120);
    EXPECT_EQ(px(img, 1, 1)[2], 130);
    EXPECT_EQ(px(img, 1, 1)[3], 255);
    EXPECT_EQ(px(img, 2, 0)[0], 10);
    // Rectangles outside, empty or not finite leave the raster alone.
    Rgba8 before = img;
    // These fills are black while the raster holds no zero byte, so a single wrongly touched pixel
    // would make the comparison fail.
    lb::fillRect(img, {5, 5, 2, 2}, 0, 0, 0);
    lb::fillRect(img, {0, 0, 0, 2}, 0, 0, 0);
    lb::fillRect(img, {std::nan(""), 0, 2, 2}, 0, 0, 0);
    EXPECT_EQ(img.pixels, before.pixels);
}

// Weights are 0.299, 0.587 and 0.114. Pure green gives 0.587 * 255 = 149.685, which rounds to 150;
// cutting off the fraction would give 149.
TEST(Grey, Rec601LumaRounded) {
    struct Case {
        uint8_t r, g, b, luma;
    } cases[] = {
        {255, 255, 255, 255}, {0, 0, 0, 0}, {255, 0, 0, 76}, {0, 255, 0, 150},
        {0, 0, 255, 29},      {10, 20, 30, 18},  // 2.99 + 11.74 + 3.42 = 18.15
        {128, 128, 128, 128},
    };
    Rgba8 img = lb::makeRgba(static_cast<int>(std::size(cases)), 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        uint8_t* p = px(img, static_cast<int>(i), 0);
        // Alpha runs from 0 to 180, often below the colour values. The expected luma holds only if
        // the conversion neither divides by alpha nor blends with it.
        p[0] = cases[i].r, p[1] = cases[i].g, p[2] = cases[i].b, p[3] = static_cast<uint8_t>(i * 30);  // alpha ignored
    }
    Grey8 g = lb::toGrey(img);
    ASSERT_EQ(g.width, img.width);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(g.pixels[i], cases[i].luma) << i;

    // The way back repeats the grey value in the colour channels and sets alpha to opaque,
    // whatever alpha the first image had.
    Rgba8 back = lb::greyToRgba(g);
    ASSERT_EQ(back.width, g.width);
    for (int x = 0; x < back.width; ++x) {
        EXPECT_EQ(px(back, x, 0)[0], g.pixels[x]);
        EXPECT_EQ(px(back, x, 0)[2], g.pixels[x]);
        EXPECT_EQ(px(back, x, 0)[3], 255);
    }
    // An empty raster must come back empty rather than fail.
    EXPECT_TRUE(lb::toGrey(Rgba8{}).empty());
}

// Every colour against the formula, eight pixels a round and the last few of a row alike.
TEST(Grey, EveryColourAsTheFormula) {
    // One row holds every green and blue pair, 65536 pixels, and five more. The width 65541 is 8 *
    // 8192 + 5, so a remainder is left after the groups of eight and gets checked too.
    Rgba8 img = lb::makeRgba(256 * 256 + 5, 1);
    for (int r = 0; r < 256; ++r) {
        for (int i = 0; i < img.width; ++i) {
            uint8_t* p = px(img, i, 0);
            // The outer loop fixes red, i / 256 gives green and i % 256 blue. The last five pixels
            // wrap to green 0. Alpha varies as well and must have no effect.
            p[0] = uint8_t(r), p[1] = uint8_t(i / 256 % 256), p[2] = uint8_t(i % 256), p[3] = uint8_t(i * 7);
        }
        const Grey8 g = lb::toGrey(img);
        ASSERT_EQ(g.pixels.size(), size_t(img.width));
        for (int i = 0; i < img.width; ++i) {
            const uint8_t* p = px(img, i, 0);
            // Integer form of the rounded formula: adding 500 before dividing by 1000 rounds to
            // nearest. White gives 255500 / 1000 = 255, so the result fits a byte.
            const unsigned want = (299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u;
            // ASSERT stops at the first wrong colour; EXPECT could print millions of failures, as
            // the loops visit over 16 million pixels.
            ASSERT_EQ(g.pixels[size_t(i)], want) << "r " << r << " g " << int(p[1]) << " b " << int(p[2]);
        }
    }
}

TEST(Draw, SameSizeAtWholePixelsCopiesAndComposites) {
    Rgba8 dst = solid(6, 5, 0, 0, 255);
    Rgba8 src = positional(3, 2);
    // With equal size and whole coordinates, even the high quality must copy exactly. Source pixel
    // (2, 1) lands on (4, 2), which is why red 2 and green 1 are expected there.
    lb::drawImage(dst, src, {2, 1, 3, 2}, Interpolation::high);
    EXPECT_EQ(px(dst, 2, 1)[0], 0);
    EXPECT_EQ(px(dst, 4, 2)[0], 2);
    EXPECT_EQ(px(dst, 4, 2)[1], 1);
    EXPECT_EQ(px(dst, 1, 1)[2], 255);  // outside the rectangle: untouched
    EXPECT_EQ(px(dst, 5, 1)[2], 255);

    // Half-transparent premultiplied red over opaque blue.
    Rgba8 half = solid(2, 2, 128, 0, 0, 128);
    // Source over destination: red is 128 + 0, blue is 255 * (1 - 128 / 255) = 127, and alpha is
    // 128 + 127 = 255. Blue may differ by one for rounding.
    lb::drawImage(dst, half, {0, 3, 2, 2}, Interpolation::low);
    const uint8_t* p = px(dst, 1, 4);
    EXPECT_EQ(p[0], 128);
    EXPECT_NEAR(p[2], 127, 1);
    EXPECT_EQ(p[3], 255);

    // Partly outside the destination: the visible part is drawn, nothing else is touched.
    Rgba8 small = solid(3, 3, 0, 0, 0);
    // Only the source's lower-right 2x2 block falls inside, on pixels (0, 0) to (1, 1). Pixel (2,
    // 1) is the first one past the edge and must stay black.
    lb::drawImage(small, solid(4, 4, 9, 9, 9), {-2, -2, 4, 4}, Interpolation::none);
    EXPECT_EQ(px(small, 1, 1)[0], 9);
    EXPECT_EQ(px(small, 2, 1)[0], 0);
}

TEST(Draw, StretchFillsTheRectangleExactly) {
    for (Interpolation q : {Interpolation::none, Interpolation::low, Interpolation::medium, Interpolation::high}) {
        Rgba8 dst = solid(12, 9, 0, 0, 0);
        // The 2x5 source is enlarged across and reduced down in one call. As it has a single
        // colour, any other value inside means the filter mixed in something from beyond the
        // source's edge.
        lb::drawImage(dst, solid(2, 5, 200, 100, 50), {1, 2, 10, 3}, q);
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 12; ++x) {
                // Right and bottom edges are exclusive: x 1 with width 10 covers columns 1 to 10.
                bool inside = x >= 1 && x < 11 && y >= 2 && y < 5;
                EXPECT_EQ(px(dst, x, y)[0], inside ? 200 : 0) << x << "," << y;
                EXPECT_EQ(px(dst, x, y)[1], inside ? 100 : 0);
            }
    }
}

TEST(Draw, ReductionAveragesTheSourceArea) {
    // One-pixel stripes: skipping pixels would give pure black or white.
    Rgba8 stripes = lb::makeRgba(64, 48);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            // The value alternates along both axes, so any 2x2 block holds two black and two white
            // pixels and averages 127.5.
            uint8_t v = ((x + y) % 2) ? 255 : 0;
            uint8_t* p = px(stripes, x, y);
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    for (Interpolation q : kSmoothQualities) {
        // Covers whole ratios of 8 and 2, uneven ones (64 / 5 = 12.8 across, 48 / 7 down) and the
        // whole image in one pixel. Uneven ratios weigh border pixels in part, hence the tolerance
        // of 3.
        for (RectD r : {RectD{0, 0, 8, 6}, RectD{0, 0, 32, 24}, RectD{0, 0, 5, 7}, RectD{0, 0, 1, 1}}) {
            Rgba8 dst = lb::makeRgba(static_cast<int>(r.width), static_cast<int>(r.height));
            lb::drawImage(dst, stripes, r, q);
            for (size_t i = 0; i < dst.pixels.size(); i += 4) {
                EXPECT_NEAR(dst.pixels[i], 127.5, 3.0) << r.width << "x" << r.height;
                EXPECT_EQ(dst.pixels[i + 3], 255);
            }
        }
    }
    // Nearest neighbour picks source pixels as they are.
    Rgba8 dst = lb::makeRgba(8, 6);
    lb::drawImage(dst, stripes, {0, 0, 8, 6}, Interpolation::none);
    for (size_t i = 0; i < dst.pixels.size(); i += 4) EXPECT_TRUE(dst.pixels[i] == 0 || dst.pixels[i] == 255);
}

TEST(Draw, WholePixelReductionMatchesAreaResampling) {
    // A fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    cv::Mat src(37, 53, CV_8UC4);
    // Alpha is kept at 255 so that random colours are still valid premultiplied pixels.
    for (int y = 0; y < src.rows; ++y)
        for (int x = 0; x < src.cols; ++x) src.at<cv::Vec4b>(y, x) = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 255};
    Rgba8 img = lb::makeRgba(src.cols, src.rows);
    // A newly allocated Mat has no gaps between rows, so one copy moves it all. The channel order
    // doesn't matter, because both resizers treat the four channels alike.
    std::memcpy(img.pixels.data(), src.data, img.pixels.size());
    // The first two sizes reduce both axes by uneven ratios; the last keeps the width and reduces
    // the height alone.
    for (cv::Size size : {cv::Size(10, 7), cv::Size(26, 18), cv::Size(53, 12)}) {
        cv::Mat expected;
        cv::resize(src, expected, size, 0, 0, cv::INTER_AREA);
        Rgba8 dst = lb::makeRgba(size.width, size.height);
        lb::drawImage(dst, img, {0, 0, double(size.width), double(size.height)}, Interpolation::high);
        int worst = 0;
        for (size_t i = 0; i < dst.pixels.size(); ++i) worst = std::max(worst, std::abs(int(dst.pixels[i]) - int(expected.data[i])));
        EXPECT_LE(worst, 1) << size.width << "x" << size.height;
    }
}

TEST(Draw, SubPixelPlacementAntiAliasesTheEdges) {
    for (Interpolation q : {Interpolation::none, Interpolation::low, Interpolation::high}) {
        Rgba8 dst = solid(4, 4, 0, 0, 0);
        // The image covers 0.5 to 2.5 on both axes. Edge coverage comes from the placement and not
        // from the sampling, so none must give the same soft edges as high.
        lb::drawImage(dst, solid(2, 2, 255, 255, 255), {0.5, 0.5, 2, 2}, q);
        EXPECT_EQ(px(dst, 0, 0)[0], 64);   // a quarter covered (63.75)
        EXPECT_EQ(px(dst, 1, 0)[0], 128);  // half
        EXPECT_EQ(px(dst, 0, 1)[0], 128);
        EXPECT_EQ(px(dst, 1, 1)[0], 255);  // whole
        EXPECT_EQ(px(dst, 2, 2)[0], 64);
        EXPECT_EQ(px(dst, 3, 3)[0], 0);
        EXPECT_EQ(px(dst, 0, 0)[3], 255);  // the destination was opaque already

        // On a transparent destination the edge coverage shows in alpha.
        Rgba8 clear = lb::makeRgba(4, 4);
        // Colour is premultiplied, so on a clear destination it is scaled along with alpha:
        // half-covered white is 128 in both, not 255 with alpha 128.
        lb::drawImage(clear, solid(2, 2, 255, 255, 255), {0.5, 0.5, 2, 2}, q);
        EXPECT_EQ(px(clear, 1, 0)[3], 128);
        EXPECT_EQ(px(clear, 1, 0)[0], 128);
    }
}

TEST(Draw, EnlargementInterpolatesAndStaysPremultiplied) {
    Rgba8 ramp = lb::makeRgba(2, 1);
    px(ramp, 1, 0)[0] = px(ramp, 1, 0)[3] = 255;  // transparent, then opaque red
    for (Interpolation q : kSmoothQualities) {
        Rgba8 dst = lb::makeRgba(8, 1);
        lb::drawImage(dst, ramp, {0, 0, 8, 1}, q);
        for (int x = 0; x < 8; ++x) {
            const uint8_t* p = px(dst, x, 0);
            // In premultiplied data red can't exceed alpha. Filtering red and alpha differently
            // would break this along the ramp.
            EXPECT_LE(p[0], p[3]);
            if (x > 0) {
                EXPECT_GE(p[3] + 2, px(dst, x - 1, 0)[3]);  // rising (cubic may ripple slightly)
            }
        }
        // Pixel 0 has its centre at 0.5 / 4 = 0.125 in source units, outside the first source
        // centre at 0.5, so it stays near transparent; pixel 7 mirrors it. Pixels 3 and 4 lie
        // between the two centres.
        EXPECT_LE(px(dst, 0, 0)[3], 10);
        EXPECT_GE(px(dst, 7, 0)[3], 245);
        EXPECT_GT(px(dst, 4, 0)[3], 60);  // in between, not a hard step
        EXPECT_LT(px(dst, 3, 0)[3], 200);
    }
}

TEST(Draw, DegenerateInputsChangeNothing) {
    Rgba8 dst = solid(4, 4, 1, 2, 3);
    const Rgba8 before = dst;
    const Rgba8 src = solid(2, 2, 200, 200, 200);
    const double inf = std::numeric_limits<double>::infinity();
    // No width, wholly outside, touching the left edge only, NaN, infinite, and a finite position
    // far beyond the range of int, which has to be ruled out before any conversion to whole
    // pixels.
    for (RectD r : {RectD{0, 0, 0, 4}, RectD{10, 10, 2, 2}, RectD{-5, 0, 5, 4}, RectD{std::nan(""), 0, 2, 2},
                    RectD{0, 0, inf, 2}, RectD{1e300, 0, 2, 2}})
        lb::drawImage(dst, src, r, Interpolation::high);
    lb::drawImage(dst, Rgba8{}, {0, 0, 4, 4}, Interpolation::high);
    // A transparent source adds nothing, so even the partly covered edges at 0.3 must leave the
    // bytes as they were.
    lb::drawImage(dst, lb::makeRgba(2, 2), {0.3, 0.3, 3, 3}, Interpolation::high);  // fully transparent
    EXPECT_EQ(dst.pixels, before.pixels);

    // A huge enlargement only touches the visible part.
    lb::drawImage(dst, src, {-1e6, -1e6, 2e6, 2e6}, Interpolation::high);
    for (size_t i = 0; i < dst.pixels.size(); i += 4) EXPECT_EQ(dst.pixels[i], 200);
}

}  // namespace
