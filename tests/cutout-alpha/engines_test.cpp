#include "engines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "pixels.h"
#include "testutil/testutil.h"

namespace {

// A label mask with single labelled pixels at the given positions.
struct Dot {
    int x, y;
    uint8_t label;
};
lb::Grey8 labelMask(int w, int h, const std::vector<Dot>& dots) {
    lb::Grey8 m = lb::makeGrey(w, h);
    for (const Dot& d : dots) m.pixels[size_t(d.y) * w + d.x] = d.label;
    return m;
}

// Normalised coordinate of a pixel column / row of an n-pixel side.
double norm(int p, int n) {
    return double(p) / (n - 1);
}

TEST(PickSearch, RadiusFollowsMaskWidth) {
    EXPECT_EQ(pickSearchRadius(100), 4);   // 100 / 45 = 2, raised to 4
    EXPECT_EQ(pickSearchRadius(900), 20);
    EXPECT_EQ(pickSearchRadius(2000), 22);  // 44, capped
    EXPECT_EQ(pickSearchRadius(1), 4);
}

TEST(PickSearch, Cases) {
    const std::vector<int> all = {1, 2, 3};
    struct Case {
        const char* what;
        int w, h;
        std::vector<Dot> dots;
        int px, py;
        std::optional<int> want;
    };
    const std::vector<Case> cases = {
        {"on instance 2", 50, 40, {{10, 10, 1}, {20, 20, 2}, {30, 30, 3}}, 20, 20, 2},
        {"10 left of 1 beats 15 below 3 (r = 20)", 900, 100, {{510, 50, 1}, {500, 35, 3}}, 500, 50, 1},
        {"tie on one row: the left one wins", 100, 100, {{53, 50, 1}, {47, 50, 2}}, 50, 50, 2},
        {"window corner is inside", 100, 100, {{54, 54, 3}}, 50, 50, 3},
        {"just outside the window", 100, 100, {{55, 50, 3}}, 50, 50, std::nullopt},
        {"empty window", 100, 100, {}, 50, 50, std::nullopt},
        {"a label outside allInstances is skipped", 100, 100, {{51, 50, 7}, {53, 50, 1}}, 50, 50, 1},
        {"point on a label outside allInstances", 100, 100, {{50, 50, 7}, {51, 50, 1}}, 50, 50, std::nullopt},
        {"search clipped at the border", 100, 100, {{0, 2, 2}}, 0, 0, 2},
    };
    for (const Case& c : cases) {
        const lb::Grey8 m = labelMask(c.w, c.h, c.dots);
        EXPECT_EQ(pickInstanceLabel(m, all, norm(c.px, c.w), norm(c.py, c.h)), c.want) << c.what;
    }
}

TEST(PickSearch, TieGoesToFirstInVisitingOrder) {
    // Both at d = 25 from (50, 50): (53, 54) in row +4 and (46, 47) in row -3, which is visited
    // first whichever label it holds.
    const lb::Grey8 m = labelMask(100, 100, {{53, 54, 1}, {46, 47, 2}});
    EXPECT_EQ(pickInstanceLabel(m, {1, 2}, norm(50, 100), norm(50, 100)), 2);
    const lb::Grey8 m2 = labelMask(100, 100, {{46, 47, 1}, {53, 54, 2}});
    EXPECT_EQ(pickInstanceLabel(m2, {1, 2}, norm(50, 100), norm(50, 100)), 1);
}

TEST(PickSearch, PointRoundsHalfAwayAndClamps) {
    // (101 - 1) * 0.005 = 0.5 rounds to column 1.
    lb::Grey8 m = lb::makeGrey(101, 1);
    m.pixels[0] = 2;
    m.pixels[1] = 1;
    EXPECT_EQ(pickInstanceLabel(m, {1, 2}, 0.005, 0), 1);
    m.pixels[100] = 3;
    EXPECT_EQ(pickInstanceLabel(m, {1, 2, 3}, 1.7, 5.0), 3);  // beyond the edge: last column, last row
    EXPECT_EQ(pickInstanceLabel(m, {1, 2, 3}, -0.3, std::nan("")), 2);
}

// An observation over 40 x 20: instance 1 on the left half, instance 2 on the right half.
lb::vision::InstanceMaskObservation twoHalves() {
    lb::vision::InstanceMaskObservation o;
    o.allInstances = {1, 2};
    o.instanceMask = lb::makeGrey(40, 20);
    o.softMask = lb::makeGrey(40, 20);
    o.ownerMask = lb::makeGrey(40, 20);
    for (int y = 5; y < 15; ++y)
        for (int x = 0; x < 40; ++x) {
            const size_t i = size_t(y) * 40 + x;
            if (x >= 2 && x < 12) o.instanceMask.pixels[i] = o.ownerMask.pixels[i] = 1, o.softMask.pixels[i] = 200;
            if (x >= 26 && x < 38) o.instanceMask.pixels[i] = o.ownerMask.pixels[i] = 2, o.softMask.pixels[i] = 250;
        }
    return o;
}

TEST(MaskFromObservation, PointSelectsOneInstance) {
    const auto o = twoHalves();
    auto r = maskFromObservation(o, 40, 20, 40, 20, std::make_pair(norm(30, 40), norm(10, 20)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->instances, 1);
    EXPECT_EQ(r->mask.pixels[10 * 40 + 30], 250);
    EXPECT_EQ(r->mask.pixels[10 * 40 + 5], 0);  // instance 1 is not in it

    auto all = maskFromObservation(o, 40, 20, 40, 20, std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->instances, 2);
    EXPECT_EQ(all->mask.pixels[10 * 40 + 5], 200);
    EXPECT_EQ(all->mask.pixels[10 * 40 + 30], 250);

    // Background with nothing within 4 pixels: no result.
    EXPECT_FALSE(maskFromObservation(o, 40, 20, 40, 20, std::make_pair(norm(19, 40), norm(10, 20))));
}

TEST(MaskFromObservation, SizesAndFailures) {
    auto o = twoHalves();
    // Scaled to the image (80 x 40), then brought to the caller's 20 x 10.
    auto r = maskFromObservation(o, 80, 40, 20, 10, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->mask.width, 20);
    EXPECT_EQ(r->mask.height, 10);

    // Without a readable label mask the point has no effect.
    auto noLabels = o;
    noLabels.instanceMask = lb::Grey8{};
    auto r2 = maskFromObservation(noLabels, 40, 20, 40, 20, std::make_pair(0.0, 0.0));
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->instances, 2);

    auto none = o;
    none.allInstances.clear();
    EXPECT_FALSE(maskFromObservation(none, 40, 20, 40, 20, std::nullopt));
    EXPECT_FALSE(maskFromObservation(o, 40, 20, 0, 20, std::nullopt));
}

TEST(ToGreyBytes, ResamplesOnlyBeyondATenThousandth) {
    // Exactly the target size: the bytes as they are.
    lb::Grey8 same = lb::makeGrey(3, 2);
    same.pixels = {1, 2, 3, 4, 5, 6};
    auto a = toGreyBytes(same, 3, 2);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->pixels, same.pixels);

    // 10001 wide for a 10000 target is 0.01 % off: read without resampling.
    lb::Grey8 wide = lb::makeGrey(10001, 1);
    for (int x = 0; x < 10001; ++x) wide.pixels[size_t(x)] = uint8_t(x % 7 == 0 ? 255 : 0);
    auto b = toGreyBytes(wide, 10000, 1);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->width, 10000);
    EXPECT_TRUE(std::equal(b->pixels.begin(), b->pixels.end(), wide.pixels.begin()));

    // 9998 wide for 10000 is 0.02 % off: resampled.
    lb::Grey8 narrow = lb::makeGrey(9998, 1);
    for (int x = 0; x < 9998; ++x) narrow.pixels[size_t(x)] = uint8_t(x % 2 ? 255 : 0);
    auto c = toGreyBytes(narrow, 10000, 1);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->width, 10000);
    // Interpolated between 255 and 0 somewhere, which a copy of the bytes never is.
    EXPECT_TRUE(std::any_of(c->pixels.begin(), c->pixels.end(), [](uint8_t v) { return v > 0 && v < 255; }));

    // Half the target size: scaled up by 2 with linear sampling.
    lb::Grey8 half = lb::makeGrey(2, 1);
    half.pixels = {0, 200};
    auto d = toGreyBytes(half, 4, 2);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->pixels.size(), 8u);
    EXPECT_EQ(d->pixels[0], 0);
    EXPECT_EQ(d->pixels[3], 200);
    EXPECT_GT(d->pixels[1], 0);
    EXPECT_LT(d->pixels[1], d->pixels[2]);
    EXPECT_LT(d->pixels[2], 200);
    EXPECT_EQ(d->pixels[4 + 1], d->pixels[1]);  // both rows alike

    EXPECT_FALSE(toGreyBytes(lb::Grey8{}, 4, 4));
    EXPECT_FALSE(toGreyBytes(half, 0, 4));
}

}  // namespace

// ---- the engines on real photos ----

namespace {

// A sample photo (lbtest::samplePhoto's name), decoded; none when it cannot be decoded.
std::optional<lb::Rgba8> decodeSample(const std::string& name) {
    auto image = lb::loadBoundedUpright(lbtest::samplePhoto(name), 4096);
    if (!image) return std::nullopt;
    return std::move(*image);
}

double coverage(const lb::Grey8& m) {
    double s = 0;
    for (uint8_t v : m.pixels) s += v;
    return m.pixels.empty() ? 0 : s / (255.0 * m.pixels.size());
}

}  // namespace

TEST(Engines, ForegroundPickOnAPhoto) {
    lbtest::requireModels();
    auto photo = decodeSample("opencv/messi5.jpg");
    ASSERT_TRUE(photo);
    const int w = photo->width / 2, h = photo->height / 2;  // the caller's size, not the image's

    auto all = runForegroundInstanceMask(*photo, w, h, std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->instances, 2);  // the player and the ball
    EXPECT_EQ(all->mask.width, w);
    EXPECT_EQ(all->mask.height, h);

    auto ball = runForegroundInstanceMask(*photo, w, h, std::make_pair(0.66, 0.91));
    ASSERT_TRUE(ball);
    EXPECT_EQ(ball->instances, 1);
    EXPECT_GT(coverage(ball->mask), 0.005);
    EXPECT_LT(coverage(ball->mask), 0.03);

    auto player = runForegroundInstanceMask(*photo, w, h, std::make_pair(0.44, 0.41));
    ASSERT_TRUE(player);
    EXPECT_GT(coverage(player->mask), 0.1);
    EXPECT_NEAR(coverage(player->mask) + coverage(ball->mask), coverage(all->mask), 0.01);

    // The crowd in the top-left corner: nothing within reach of the point.
    EXPECT_FALSE(runForegroundInstanceMask(*photo, w, h, std::make_pair(0.05, 0.05)));
    // The fast second look still finds the player.
    auto fast = runForegroundInstanceMask(*photo, w, h, std::make_pair(0.44, 0.41), lb::vision::MaskDetail::fast);
    ASSERT_TRUE(fast);
    EXPECT_GT(coverage(fast->mask), 0.1);
}

TEST(Engines, PersonEnginesOnPhotos) {
    lbtest::requireModels();
    auto people = decodeSample("opencv/basketball1.png");
    auto cup = decodeSample("skimage/coffee.png");
    ASSERT_TRUE(people && cup);
    const int w = people->width, h = people->height;

    auto both = runPersonInstanceMask(*people, w, h, std::nullopt);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->instances, 2);
    auto left = runPersonInstanceMask(*people, w, h, std::make_pair(0.14, 0.62));  // the man on the left
    ASSERT_TRUE(left);
    EXPECT_EQ(left->instances, 1);
    EXPECT_LT(coverage(left->mask), coverage(both->mask) * 0.6);
    EXPECT_EQ(left->mask.pixels[size_t(h) * w / 2 + w - 30], 0);  // not the man on the right

    auto seg = runPersonSegAccurate(*people, w, h);
    ASSERT_TRUE(seg);
    EXPECT_NEAR(coverage(*seg), coverage(both->mask), 0.03);

    // No one in the picture: the instance engine has no result, the segmentation an empty mask.
    EXPECT_FALSE(runPersonInstanceMask(*cup, cup->width, cup->height, std::nullopt));
    auto none = runPersonSegAccurate(*cup, 300, 200);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->width, 300);
    EXPECT_LT(coverage(*none), 0.002);
}
