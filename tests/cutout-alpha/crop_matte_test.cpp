#include <gtest/gtest.h>

#include "crop_matte.h"
#include "image/image.h"
#include "testutil/image_fixtures.h"
#include "testutil/testutil.h"

namespace {

TEST(CutoutCrop, TightBBox) {
    lb::Grey8 m = lb::makeGrey(10, 8);
    EXPECT_FALSE(tightBBox(m, 40));
    m.pixels[2 * 10 + 3] = 40;
    m.pixels[6 * 10 + 7] = 200;
    m.pixels[7 * 10 + 9] = 39;  // below the threshold
    auto box = tightBBox(m, 40);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->x0, 3);
    EXPECT_EQ(box->y0, 2);
    EXPECT_EQ(box->x1, 7);
    EXPECT_EQ(box->y1, 6);
}

TEST(CutoutCrop, WhenTheCropRunsAndItsPadding) {
    // 500 x 800 in 1000 x 1000: narrow enough; pads 180 and 176.
    auto r = cropForSubject({250, 100, 749, 899}, 1000, 1000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->x, 250 - 180);
    EXPECT_EQ(r->y, 0);  // clipped at the top
    EXPECT_EQ(r->width, (749 + 180) - (250 - 180) + 1);
    EXPECT_EQ(r->height, 1000);
    // 600 x 700: large in both directions.
    EXPECT_FALSE(cropForSubject({0, 0, 599, 699}, 1000, 1000));
    // 600 x 600: short enough (0.6 < 0.62).
    EXPECT_TRUE(cropForSubject({0, 0, 599, 599}, 1000, 1000));
    // 20 x 300 and 300 x 23: too small to be worth it.
    EXPECT_FALSE(cropForSubject({0, 0, 19, 299}, 1000, 1000));
    EXPECT_FALSE(cropForSubject({0, 0, 299, 22}, 1000, 1000));
    // Minimum pads, clipped at the frame.
    auto small = cropForSubject({10, 10, 39, 39}, 100, 100);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->x, 0);
    EXPECT_EQ(small->y, 0);
    EXPECT_EQ(small->width, 39 + 36 + 1);
    EXPECT_EQ(small->height, 39 + 24 + 1);
}

TEST(CutoutCrop, FeatherWidths) {
    EXPECT_EQ(featherWidth(150, 90), 9);
    EXPECT_EQ(featherWidth(300, 250), 20);
    EXPECT_EQ(featherWidth(80, 50), 6);
    EXPECT_EQ(featherWidth(200, 60), 6);
    EXPECT_EQ(featherWidth(199, 400), 19);
}

TEST(CutoutCrop, FeatheredBlend) {
    lb::Grey8 work = lb::makeGrey(100, 100);
    work.pixels.assign(work.pixels.size(), 100);
    CropRect rect{10, 20, 50, 40};  // f = 6
    lb::Grey8 cm = lb::makeGrey(50, 40);
    cm.pixels.assign(cm.pixels.size(), 250);
    blendCropMask(work, cm, rect);
    auto at = [&](int x, int y) { return work.pixels[y * 100 + x]; };
    EXPECT_EQ(at(10, 20), 100);           // crop corner: alpha 0
    EXPECT_EQ(at(30, 20), 100);           // top border
    EXPECT_EQ(at(30, 40), 250);           // inside
    EXPECT_EQ(at(13, 40), 175);           // j = 3: alpha 0.5 -> 250 * 0.5 + 100 * 0.5
    EXPECT_EQ(at(11, 21), 104);           // alpha 1/36: 100 + 150 / 36 = 104.17
    EXPECT_EQ(at(9, 40), 100);            // outside the crop
    EXPECT_EQ(at(59, 40), 100);           // last crop column: alpha 0
}

TEST(CutoutCrop, AcceptanceTests) {
    lb::Grey8 sub = lb::makeGrey(100, 100);
    for (int i = 0; i < 2000; ++i) sub.pixels[i] = 255;  // 0.2
    auto mask = [](int n) {
        lb::Grey8 m = lb::makeGrey(100, 100);
        for (int i = 0; i < n; ++i) m.pixels[i] = 255;
        return m;
    };
    EXPECT_TRUE(acceptCropMask(mask(2000), sub));
    EXPECT_TRUE(acceptCropMask(mask(2560), sub));   // 1.28 x, exactly
    EXPECT_FALSE(acceptCropMask(mask(2600), sub));  // more than 1.28 x
    EXPECT_TRUE(acceptCropMask(mask(300), mask(300)));   // 0.03, exactly
    EXPECT_FALSE(acceptCropMask(mask(299), mask(299)));  // below 0.03
    EXPECT_FALSE(acceptCropMask(mask(1439), sub));       // overlap 0.7195 < 0.72
    EXPECT_TRUE(acceptCropMask(mask(1440), sub));        // overlap 0.72
    lb::Grey8 elsewhere = lb::makeGrey(100, 100);
    for (int i = 5000; i < 7000; ++i) elsewhere.pixels[i] = 255;
    EXPECT_FALSE(acceptCropMask(elsewhere, sub));   // no overlap
}

TEST(CutoutCrop, HiresDecodeEdge) {
    // 6000 x 4000 stored, orientation 6: upright 4000 x 6000; a 0.2 x 0.3 crop is 800 x 1800.
    EXPECT_EQ(hiresDecodeEdge(6000, 4000, 6, {0.1, 0.1, 0.2, 0.3}, 1600), 4096);
    // A large crop: scale 1600 / 2000 keeps the shorter side at 1600 -> 3200.
    EXPECT_EQ(hiresDecodeEdge(4000, 3000, 1, {0, 0, 0.5, 0.9}, 1600), 3200);
    // Orientation 5..8 only swaps: with 8 the 0.5 crop side is 1500 of 3000 -> scale 1.
    EXPECT_EQ(hiresDecodeEdge(4000, 3000, 8, {0, 0, 0.5, 0.9}, 1600), 4000);
    // Never below 1600.
    EXPECT_EQ(hiresDecodeEdge(800, 600, std::nullopt, {0, 0, 1, 1}, 1600), 1600);
}

// A fake foreground engine: a solid rectangle in the middle of whatever crop it is given.
struct FakeForeground {
    int calls = 0;
    int lastW = 0, lastH = 0, lastImageW = 0;
    double inset = 0.16;  // margin as a fraction of each side
    InstanceEngine engine() {
        return [this](const lb::Rgba8& img, int w, int h, std::optional<PickPoint>) -> std::optional<EngineMask> {
            ++calls;
            lastW = w;
            lastH = h;
            lastImageW = img.width;
            lb::Grey8 m = lb::makeGrey(w, h);
            int x0 = static_cast<int>(w * inset), y0 = static_cast<int>(h * inset);
            for (int y = y0; y < h - y0; ++y)
                for (int x = x0; x < w - x0; ++x) m.pixels[y * w + x] = 255;
            return EngineMask{m, 1};
        };
    }
};

// Work region 400 x 300 with a 100 x 100 subject at (150, 100).
lb::Grey8 smallSubject() {
    lb::Grey8 m = lb::makeGrey(400, 300);
    for (int y = 100; y < 200; ++y)
        for (int x = 150; x < 250; ++x) m.pixels[y * 400 + x] = 255;
    return m;
}

TEST(CutoutCrop, StepOnTheWorkImage) {
    lb::Rgba8 work = lb::makeRgba(400, 300);
    FakeForeground fg;
    lb::Grey8 matte = smallSubject();
    CropMatteOutcome out = runCropMatte(matte, work, {"smart", "/no/such/file.jpg", 300, 0}, fg.engine());
    EXPECT_EQ(out.suffix, "+crop");
    EXPECT_FALSE(out.usedHiresCrop);
    EXPECT_EQ(fg.calls, 1);
    // Crop: x 150 - 36 ... 249 + 36, y 100 - 24 ... 199 + 24.
    EXPECT_EQ(fg.lastW, 172);
    EXPECT_EQ(fg.lastH, 148);
    EXPECT_EQ(fg.lastImageW, 172);

    // A large subject is left alone.
    lb::Grey8 big = lb::makeGrey(400, 300);
    big.pixels.assign(big.pixels.size(), 255);
    FakeForeground fg2;
    EXPECT_EQ(runCropMatte(big, work, {"smart", "", 300, 0}, fg2.engine()).suffix, "");
    EXPECT_EQ(fg2.calls, 0);

    // A crop mask that disagrees (too large) is rejected.
    FakeForeground fat;
    fat.inset = 0;
    lb::Grey8 kept = smallSubject();
    EXPECT_EQ(runCropMatte(kept, work, {"subject", "", 300, 0}, fat.engine()).suffix, "");
    EXPECT_EQ(kept.pixels, smallSubject().pixels);

    // Person mode never runs the engine on the crop.
    FakeForeground fg3;
    lb::Grey8 person = smallSubject();
    EXPECT_EQ(runCropMatte(person, work, {"person", "", 300, 0}, fg3.engine()).suffix, "");
    EXPECT_EQ(fg3.calls, 0);
}

TEST(CutoutCrop, StepOnAHighResolutionFile) {
    std::string dir = lbtest::makeTempDir();
    std::string hires = dir + "/hires.png";
    // The same scene at 4x: a 1600 x 1200 file.
    lb::Rgba8 big = lb::makeRgba(1600, 1200);
    lb::fill(big, 90, 90, 90);
    ASSERT_TRUE(lbtest::writeRgbaPng(big, hires));
    lb::Rgba8 work = lb::makeRgba(400, 300);

    FakeForeground fg;
    lb::Grey8 matte = smallSubject();
    CropMatteOutcome out = runCropMatte(matte, work, {"smart", hires, 300, 0}, fg.engine());
    EXPECT_TRUE(out.usedHiresCrop);
    EXPECT_EQ(out.suffix, "+hires-crop");
    EXPECT_EQ(fg.lastW, 172);            // the mask comes back at crop size
    EXPECT_EQ(fg.lastImageW, 172 * 4);   // from a crop of the 1600-wide file

    // Rejected mask: the file was loaded, but no suffix.
    FakeForeground fat;
    fat.inset = 0;
    lb::Grey8 kept = smallSubject();
    out = runCropMatte(kept, work, {"smart", hires, 300, 0}, fat.engine());
    EXPECT_TRUE(out.usedHiresCrop);
    EXPECT_EQ(out.suffix, "");

    // Person mode: loaded, then dropped.
    FakeForeground fg3;
    lb::Grey8 person = smallSubject();
    out = runCropMatte(person, work, {"person", hires, 300, 0}, fg3.engine());
    EXPECT_TRUE(out.usedHiresCrop);
    EXPECT_EQ(out.suffix, "");
    EXPECT_EQ(fg3.calls, 0);
    EXPECT_EQ(person.pixels, smallSubject().pixels);
}

TEST(CutoutCrop, HiresCropRegionWithBarsAndBounds) {
    std::string dir = lbtest::makeTempDir();
    std::string path = dir + "/rows.png";
    // 200 x 100 file whose row y has red = y, column x has green = x.
    lb::Rgba8 img = lb::makeRgba(200, 100);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x) {
            uint8_t* p = img.pixels.data() + 4 * (y * 200 + x);
            p[0] = static_cast<uint8_t>(y);
            p[1] = static_cast<uint8_t>(x);
            p[3] = 255;
        }
    ASSERT_TRUE(lbtest::writeRgbaPng(img, path));
    auto crop = loadHiresCrop(path, {0.25, 0.5, 0.5, 0.25}, 1600);
    ASSERT_TRUE(crop);
    EXPECT_EQ(crop->width, 100);
    EXPECT_EQ(crop->height, 25);
    EXPECT_EQ(crop->pixels[0], 50);  // first row y = 50
    EXPECT_EQ(crop->pixels[1], 50);  // first column x = 50
    // Out of range: at least 2 x 2 at the last pixels.
    auto corner = loadHiresCrop(path, {1.5, 1.5, 0.0, 0.0}, 1600);
    ASSERT_TRUE(corner);
    EXPECT_EQ(corner->width, 2);
    EXPECT_EQ(corner->height, 2);
    EXPECT_EQ(corner->pixels[0], 98);
    EXPECT_FALSE(loadHiresCrop(dir + "/missing.png", {0, 0, 1, 1}, 1600));
    lbtest::writeFile(dir + "/text.png", "not an image");
    EXPECT_FALSE(loadHiresCrop(dir + "/text.png", {0, 0, 1, 1}, 1600));
}

}  // namespace
