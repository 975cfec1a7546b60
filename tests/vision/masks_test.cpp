// Foreground and person masks: the instance split on made-up soft masks, then real photos.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include <algorithm>
#include <cstdio>

#include "photo.h"
#include "vision/instance_masks.h"
#include "vision/vision.h"

using namespace lb::vision;
using visiontest::sample;

namespace {

void fillBox(lb::Grey8& m, int x0, int y0, int x1, int y1, uint8_t v) {
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) m.pixels[size_t(y) * m.width + x] = v;
}
uint8_t at(const lb::Grey8& m, int x, int y) {
    return m.pixels[size_t(y) * m.width + x];
}
double coverage(const lb::Grey8& m) {
    double s = 0;
    for (uint8_t v : m.pixels) s += v;
    return m.pixels.empty() ? 0 : s / (255.0 * m.pixels.size());
}

// 200 x 100: a small block on the left, a large one on the right, a speck between them, each
// with a faint fringe.
lb::Grey8 fabricatedSoft() {
    lb::Grey8 soft = lb::makeGrey(200, 100);
    fillBox(soft, 8, 28, 42, 72, 60);    // fringe of the small block
    fillBox(soft, 10, 30, 40, 70, 230);  // 30 x 40
    fillBox(soft, 98, 8, 192, 92, 60);
    fillBox(soft, 100, 10, 190, 90, 250);  // 90 x 80
    fillBox(soft, 60, 50, 64, 54, 60);
    fillBox(soft, 61, 51, 63, 53, 255);  // speck: 4 pixels
    return soft;
}

}  // namespace

TEST(InstanceSplit, LabelsByAreaDropsSpecksAndKeepsFringes) {
    const InstanceMaskObservation o = splitInstances(fabricatedSoft());
    ASSERT_EQ(o.allInstances, (std::vector<int>{1, 2}));
    EXPECT_EQ(at(o.instanceMask, 150, 50), 1);  // the larger block is instance 1
    EXPECT_EQ(at(o.instanceMask, 20, 50), 2);
    EXPECT_EQ(at(o.instanceMask, 62, 52), 0);  // speck dropped...
    EXPECT_EQ(at(o.softMask, 62, 52), 0);      // ...with its soft pixels
    EXPECT_EQ(at(o.softMask, 60, 50), 0);      // and its fringe
    EXPECT_EQ(at(o.instanceMask, 9, 50), 0);   // the fringe is no label...
    EXPECT_EQ(at(o.ownerMask, 9, 50), 2);      // ...but belongs to the nearest instance
    EXPECT_EQ(at(o.ownerMask, 97, 50), 1);
    EXPECT_EQ(at(o.softMask, 99, 50), 60);
}

TEST(InstanceSplit, NothingAboveThresholdMeansNoInstance) {
    lb::Grey8 faint = lb::makeGrey(50, 50);
    fillBox(faint, 10, 10, 40, 40, 127);
    EXPECT_TRUE(splitInstances(faint).allInstances.empty());
    EXPECT_TRUE(splitInstances(lb::makeGrey(8, 8)).allInstances.empty());
}

TEST(ScaledMask, RestrictsToTheChosenInstancesAtTheImageSize) {
    const InstanceMaskObservation o = splitInstances(fabricatedSoft());
    std::optional<lb::Grey8> small = generateScaledMaskForInstances(o, {2}, 200, 100);
    ASSERT_TRUE(small);
    EXPECT_EQ(at(*small, 20, 50), 230);
    EXPECT_EQ(at(*small, 9, 50), 60);  // its fringe comes along
    EXPECT_EQ(at(*small, 150, 50), 0);
    EXPECT_EQ(at(*small, 99, 50), 0);

    std::optional<lb::Grey8> both = generateScaledMaskForInstances(o, {1, 2}, 400, 200);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->width, 400);
    EXPECT_EQ(both->height, 200);
    EXPECT_EQ(at(*both, 300, 100), 250);
    EXPECT_EQ(at(*both, 40, 100), 230);
    EXPECT_EQ(at(*both, 124, 104), 0);  // where the speck was

    EXPECT_FALSE(generateScaledMaskForInstances(o, {3}, 200, 100));  // no such instance
    EXPECT_FALSE(generateScaledMaskForInstances(o, {1}, 0, 100));
}

TEST(MaskSize, LongerSideBounded) {
    int w = 0, h = 0;
    maskSizeFor(2048, 1365, w, h);
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 683);
    maskSizeFor(500, 333, w, h);
    EXPECT_EQ(w, 500);
    EXPECT_EQ(h, 333);
}

// ---- real photos ----

namespace {

std::optional<lb::Grey8> allInstances(const std::optional<std::vector<InstanceMaskObservation>>& r, int w, int h) {
    if (!r || r->empty()) return std::nullopt;
    return generateScaledMaskForInstances(r->front(), r->front().allInstances, w, h);
}

// Bounding box of the mask pixels >= 128.
struct Extent {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
};
Extent extentOf(const lb::Grey8& m) {
    Extent e;
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x)
            if (at(m, x, y) >= 128) e.x0 = std::min(e.x0, x), e.x1 = std::max(e.x1, x), e.y0 = std::min(e.y0, y), e.y1 = std::max(e.y1, y);
    return e;
}

}  // namespace

struct ForegroundCase {
    const char* photo;
    double minCoverage, maxCoverage;
    int insideX, insideY;  // a pixel of the subject
};

class ForegroundPhotos : public testing::TestWithParam<ForegroundCase> {};

TEST_P(ForegroundPhotos, MasksTheSubject) {
    const ForegroundCase& c = GetParam();
    lb::Rgba8 photo = sample(c.photo);
    auto fg = generateForegroundInstanceMask(photo);
    ASSERT_TRUE(fg);
    ASSERT_EQ(fg->size(), 1u);
    std::optional<lb::Grey8> m = allInstances(fg, photo.width, photo.height);
    ASSERT_TRUE(m);
    EXPECT_GE(coverage(*m), c.minCoverage);
    EXPECT_LE(coverage(*m), c.maxCoverage);
    EXPECT_GE(at(*m, c.insideX, c.insideY), 200);
    EXPECT_LT(at(*m, 2, 2), 64);  // a corner is background in all of these
}

INSTANTIATE_TEST_SUITE_P(Photos, ForegroundPhotos,
                         testing::Values(ForegroundCase{"opencv/messi5.jpg", 0.08, 0.3, 240, 140},
                                         ForegroundCase{"opencv/HappyFish.jpg", 0.15, 0.6, 80, 100},
                                         ForegroundCase{"skimage/astronaut.png", 0.35, 0.7, 250, 300},
                                         ForegroundCase{"skimage/coffee.png", 0.3, 0.65, 300, 150},
                                         ForegroundCase{"skimage/chelsea.png", 0.5, 0.9, 200, 150}),
                         [](const auto& info) {
                             std::string name = std::string(info.param.photo);
                             name = name.substr(name.rfind('/') + 1);
                             for (char& c : name) if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(PersonMasks, TwoPeopleAreTwoInstances) {
    lb::Rgba8 photo = sample("opencv/basketball1.png");
    auto persons = generatePersonInstanceMask(photo);
    ASSERT_TRUE(persons);
    ASSERT_EQ(persons->size(), 1u);
    const InstanceMaskObservation& o = persons->front();
    ASSERT_EQ(o.allInstances, (std::vector<int>{1, 2}));
    std::optional<lb::Grey8> first = generateScaledMaskForInstances(o, {1}, photo.width, photo.height);
    std::optional<lb::Grey8> second = generateScaledMaskForInstances(o, {2}, photo.width, photo.height);
    ASSERT_TRUE(first && second);
    // The man on the right stands nearer (larger box): instance 1.
    const Extent a = extentOf(*first), b = extentOf(*second);
    EXPECT_GT(a.x0, photo.width / 2);
    EXPECT_LT(b.x1, photo.width / 2);
    EXPECT_GT(coverage(*first), 0.1);
    EXPECT_GT(coverage(*second), 0.04);
    EXPECT_GT(b.y1 - b.y0, photo.height / 2);  // the whole standing figure

    auto seg = generatePersonSegmentation(photo);
    ASSERT_TRUE(seg && seg->size() == 1);
    EXPECT_NEAR(coverage(seg->front()), coverage(*first) + coverage(*second), 0.03);
}

TEST(PersonMasks, NoPersonNoInstanceAndAnEmptySegmentation) {
    for (const char* name : {"skimage/coffee.png", "skimage/chelsea.png"}) {
        lb::Rgba8 photo = sample(name);
        auto persons = generatePersonInstanceMask(photo);
        ASSERT_TRUE(persons) << name;
        EXPECT_TRUE(persons->empty()) << name;
        auto seg = generatePersonSegmentation(photo);
        ASSERT_TRUE(seg && seg->size() == 1) << name;
        EXPECT_LT(coverage(seg->front()), 0.002) << name;
    }
}

TEST(PersonMasks, PortraitAndPlayer) {
    struct Case {
        const char* photo;
        int insideX, insideY;
        double minCoverage, maxCoverage;
    };
    for (const Case& c : {Case{"skimage/astronaut.png", 250, 140, 0.3, 0.6}, Case{"opencv/messi5.jpg", 240, 140, 0.08, 0.25}}) {
        lb::Rgba8 photo = sample(c.photo);
        auto persons = generatePersonInstanceMask(photo);
        ASSERT_TRUE(persons && persons->size() == 1) << c.photo;
        std::optional<lb::Grey8> first = generateScaledMaskForInstances(persons->front(), {1}, photo.width, photo.height);
        ASSERT_TRUE(first);
        EXPECT_GE(at(*first, c.insideX, c.insideY), 200) << c.photo;
        EXPECT_GE(coverage(*first), c.minCoverage) << c.photo;
        EXPECT_LE(coverage(*first), c.maxCoverage) << c.photo;
    }
}

TEST(ForegroundMatte, PlantAgainstItsReferenceMatte) {
    lb::Rgba8 photo = sample("alphamat/input_images/plant.jpg");
    lb::Rgba8 ref = sample("alphamat/output_mattes/plant_result.png");
    std::optional<lb::Grey8> m = allInstances(generateForegroundInstanceMask(photo), photo.width, photo.height);
    ASSERT_TRUE(m);
    ASSERT_EQ(ref.width, m->width);
    ASSERT_EQ(ref.height, m->height);
    size_t inter = 0, uni = 0, ours = 0;
    double absErr = 0;
    for (size_t i = 0; i < m->pixels.size(); ++i) {
        const int r = ref.pixels[4 * i];  // grey matte: R = G = B
        const bool a = m->pixels[i] >= 128, b = r >= 128;
        inter += a && b;
        uni += a || b;
        ours += a;
        absErr += std::abs(int(m->pixels[i]) - r) / 255.0;
    }
    const double iou = uni ? double(inter) / uni : 0, mae = absErr / m->pixels.size();
    std::printf("plant.jpg against its matte: IoU at 128 %.3f, mean absolute error %.3f\n", iou, mae);
    RecordProperty("iou", std::to_string(iou));
    RecordProperty("mae", std::to_string(mae));
    // IS-Net settles on the clothes peg on the plant rather than the plant: what it masks lies on
    // the plant, but it is a small part of it.
    ASSERT_GT(ours, 0u);
    EXPECT_GT(double(inter) / ours, 0.9);
}

TEST(SoftEdges, OpaqueInsideClearOutsideSoftOnlyAlongTheContour) {
    lb::Grey8 soft = lb::makeGrey(100, 100);
    fillBox(soft, 0, 0, 100, 100, 40);    // background haze
    fillBox(soft, 20, 20, 80, 80, 150);   // a half-transparent subject
    fillBox(soft, 78, 20, 80, 80, 200);   // its edge
    fillBox(soft, 80, 20, 82, 80, 90);    // and a fringe outside it
    keepSoftnessAtEdges(soft, 4);
    EXPECT_EQ(at(soft, 50, 50), 255);  // deep inside: opaque
    EXPECT_EQ(at(soft, 5, 5), 0);      // far outside: clear
    EXPECT_EQ(at(soft, 79, 50), 200);  // along the contour the soft values stay
    EXPECT_EQ(at(soft, 81, 50), 90);
    EXPECT_EQ(at(soft, 22, 50), 150);
    EXPECT_EQ(at(soft, 18, 50), 0);  // the faint haze beside it is no edge
    // A subject cut by the frame keeps its soft edge at the frame too.
    lb::Grey8 cut = lb::makeGrey(50, 50);
    fillBox(cut, 0, 0, 50, 50, 150);
    keepSoftnessAtEdges(cut, 4);
    EXPECT_EQ(at(cut, 1, 25), 150);
    EXPECT_EQ(at(cut, 25, 25), 255);
    // Nothing inside: nothing at all.
    lb::Grey8 faint = lb::makeGrey(20, 20);
    fillBox(faint, 0, 0, 20, 20, 100);
    keepSoftnessAtEdges(faint, 4);
    EXPECT_EQ(coverage(faint), 0);
}

TEST(InstanceSplit, PeopleWhoTouchBecomeOneInstanceEach) {
    // One object region (a sofa with two people on it) and a separate object on the right.
    lb::Grey8 soft = lb::makeGrey(200, 100);
    fillBox(soft, 10, 20, 110, 90, 250);
    fillBox(soft, 150, 30, 190, 90, 250);
    const InstanceMaskObservation objects = splitInstances(soft);
    ASSERT_EQ(objects.allInstances.size(), 2u);
    InstanceMaskObservation people;
    people.instanceMask = lb::makeGrey(200, 100);
    fillBox(people.instanceMask, 12, 20, 50, 85, 1);  // the left person
    fillBox(people.instanceMask, 60, 20, 105, 85, 2);  // the right person
    people.allInstances = {1, 2};
    const InstanceMaskObservation split = splitByPeople(objects, people);
    ASSERT_EQ(split.allInstances.size(), 4u);
    const int left = at(split.instanceMask, 30, 50), right = at(split.instanceMask, 80, 50);
    EXPECT_NE(left, 0);
    EXPECT_NE(right, 0);
    EXPECT_NE(left, right);
    const int sofa = at(split.instanceMask, 55, 88);  // the sofa under them is an instance of its own
    EXPECT_NE(sofa, 0);
    EXPECT_NE(sofa, left);
    EXPECT_NE(sofa, right);
    EXPECT_EQ(at(split.instanceMask, 108, 50), sofa);
    EXPECT_NE(at(split.instanceMask, 170, 60), 0);  // the other object stays an instance
    EXPECT_NE(at(split.instanceMask, 170, 60), left);
    EXPECT_NE(at(split.instanceMask, 170, 60), right);
    EXPECT_EQ(split.softMask.pixels, objects.softMask.pixels);
    // One person in a region: nothing to split.
    people.allInstances = {1};
    fillBox(people.instanceMask, 60, 20, 105, 85, 0);
    EXPECT_EQ(splitByPeople(objects, people).allInstances.size(), 2u);
}

TEST(InstanceSplit, FaintSpecksAreNoSubject) {
    // Under 1 % of the frame: faint specks are nothing that stands out; a crisp small subject is.
    lb::Grey8 soft = lb::makeGrey(200, 200);
    fillBox(soft, 50, 50, 62, 62, 205);
    EXPECT_TRUE(standsOutNowhere(splitInstances(soft)));
    fillBox(soft, 50, 50, 62, 62, 245);
    EXPECT_FALSE(standsOutNowhere(splitInstances(soft)));
    // A faint subject that is large enough still counts.
    fillBox(soft, 20, 20, 120, 120, 190);
    EXPECT_FALSE(standsOutNowhere(splitInstances(soft)));
}

TEST(PersonSplit, BorderBetweenPeopleFollowsTheirColours) {
    // Two people side by side in one masked region, their boxes overlapping by 40 pixels: a red
    // one whose clothes reach x = 110 and a blue one from there on. The pixels both masks claim go
    // to the person whose colour they carry, not to the nearer box centre (x = 100). The same
    // scene six times larger is split on a coarser grid, with the same border.
    for (int scale : {1, 6}) {
        const int w = 200 * scale, h = 100 * scale;
        auto s = [scale](int v) { return v * scale; };
        lb::Rgba8 image = lb::makeRgba(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* p = &image.pixels[4 * (size_t(y) * w + x)];
                p[0] = x < s(110) ? 200 : 30, p[1] = 40, p[2] = x < s(110) ? 30 : 200, p[3] = 255;
            }
        auto person = [&](int x0, int x1, int coreX0, int coreX1) {
            PersonMask p{s(x0), 0, s(x1), h, s(coreX0), s(10), s(coreX1), s(50), lb::makeGrey(w, h)};
            fillBox(p.soft, s(x0), s(5), s(x1), s(95), 250);
            return p;
        };
        const std::vector<PersonMask> people = {person(10, 120, 40, 60), person(80, 190, 140, 160)};
        const InstanceMaskObservation split = personInstances(image, people, w, h);
        ASSERT_EQ(split.allInstances.size(), 2u) << scale;
        EXPECT_EQ(at(split.instanceMask, s(50), s(50)), 1) << scale;
        EXPECT_EQ(at(split.instanceMask, s(105), s(50)), 1) << scale;  // red, nearer the blue box's centre
        EXPECT_EQ(at(split.instanceMask, s(115), s(50)), 2) << scale;
        EXPECT_EQ(at(split.instanceMask, s(150), s(50)), 2) << scale;
        // Without a core that reaches the shared pixels (an empty core), the more central box wins.
        const std::vector<PersonMask> blind = {person(10, 120, 0, 0), person(80, 190, 0, 0)};
        const InstanceMaskObservation near = personInstances(image, blind, w, h);
        EXPECT_EQ(at(near.instanceMask, s(95), s(50)), 1) << scale;
        EXPECT_EQ(at(near.instanceMask, s(105), s(50)), 2) << scale;
    }
}

TEST(InstanceSplit, UnsureRegionsBesideASureOneAreTheSetting) {
    // A subject IS-Net is sure of (mean 245) and a tower it is unsure of (200): the tower is no
    // instance, and its fringe goes with it. Without the sure one, the unsure regions all stay.
    lb::Grey8 soft = lb::makeGrey(200, 100);
    fillBox(soft, 10, 20, 60, 90, 245);
    fillBox(soft, 118, 8, 142, 92, 60);
    fillBox(soft, 120, 10, 140, 90, 200);
    const InstanceMaskObservation sure = splitInstances(soft);
    ASSERT_EQ(sure.allInstances.size(), 1u);
    EXPECT_EQ(at(sure.instanceMask, 130, 50), 0);
    EXPECT_EQ(at(sure.softMask, 119, 50), 0);
    EXPECT_EQ(at(sure.instanceMask, 30, 50), 1);
    fillBox(soft, 10, 20, 60, 90, 210);
    EXPECT_EQ(splitInstances(soft).allInstances.size(), 2u);
}

TEST(PersonSplit, AFigurePastTheCutGoesToItsPersonWhereANeighbourClaimsIt) {
    // A red person on the left (region x < 120) and a blue one on the right (region from x = 100),
    // whose blue legs cross to x = 70, past the right one's cut, inside the left one's region.
    // IS-Net's figure past the cut is the right person's where the left one's mask claims it too,
    // and nobody's where no other mask does (the rows below the left one's mask).
    const int w = 200, h = 100;
    lb::Rgba8 image = lb::makeRgba(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &image.pixels[4 * (size_t(y) * w + x)];
            p[0] = x < 70 ? 200 : 30, p[1] = 40, p[2] = x < 70 ? 30 : 200, p[3] = 255;
        }
    PersonMask left{0, 0, 120, h, 20, 10, 40, 50, lb::makeGrey(w, h)};
    fillBox(left.soft, 0, 5, 120, 90, 250);
    PersonMask right{100, 0, w, h, 150, 10, 170, 50, lb::makeGrey(w, h)};
    fillBox(right.soft, 100, 5, w, 98, 250);
    const InstanceMaskObservation cut = personInstances(image, {left, right}, w, h);
    EXPECT_EQ(at(cut.instanceMask, 80, 50), 1);  // the right one's mask ends at its cut
    right.beyond = lb::makeGrey(w, h);
    fillBox(right.beyond, 60, 5, 100, 98, 250);
    const InstanceMaskObservation past = personInstances(image, {left, right}, w, h);
    ASSERT_EQ(past.allInstances.size(), 2u);
    EXPECT_EQ(at(past.instanceMask, 50, 50), 1);
    EXPECT_EQ(at(past.instanceMask, 80, 50), 2);
    EXPECT_EQ(at(past.instanceMask, 110, 50), 2);
    EXPECT_EQ(at(past.ownerMask, 80, 94), 0);  // claimed by the right one's figure alone
    EXPECT_EQ(at(past.instanceMask, 150, 94), 2);
}
