// Attention saliency on photos without people, against boxes drawn by hand around the subject.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "samples.h"

using namespace lb::vision;
using namespace visiontest;

namespace {

// Runs attentionSaliency on photos and drawn pictures and compares its boxes with known
// rectangles. Vision boxes have a bottom-left origin, so topDown flips each one before it meets a
// rectangle with a top-left origin. Photos are scored as a group, so single misses are tolerated,
// while each drawn picture must pass by itself.
struct Subject {
    const char* photo;
    cv::Rect2d box;  // top-left origin, 0..1
};

// Turns two opposite corners into origin and size: the rocket's (0.45, 0.28, 0.55, 1.0) becomes a
// box 0.1 wide and 0.72 high.
cv::Rect2d corners(double x0, double y0, double x1, double y1) { return {x0, y0, x1 - x0, y1 - y0}; }

const Subject kSubjects[] = {
    {"skimage/chelsea.png", corners(0.0, 0.0, 0.9, 1.0)},
    {"skimage/coffee.png", corners(0.12, 0.05, 0.98, 0.95)},
    {"skimage/rocket.jpg", corners(0.45, 0.28, 0.55, 1.0)},
    {"opencv/HappyFish.jpg", corners(0.2, 0.05, 0.98, 0.95)},
    {"opencv/butterfly.jpg", corners(0.0, 0.28, 0.98, 0.88)},
    {"opencv/apple.jpg", corners(0.08, 0.05, 0.92, 0.95)},
    {"opencv/orange.jpg", corners(0.1, 0.1, 0.9, 0.95)},
    {"opencv/squirrel_cls.jpg", corners(0.25, 0.25, 0.75, 0.85)},
    {"skimage/horse.png", corners(0.03, 0.02, 0.98, 0.95)},
    {"skimage/motorcycle_left.png", corners(0.15, 0.22, 0.95, 0.92)},
};

}  // namespace

TEST(AttentionSaliency, TheLargestBoxLiesOnTheSubject) {
    int onSubject = 0, matching = 0;
    for (const Subject& s : kSubjects) {
        lb::Rgba8 photo = sample(s.photo);
        ASSERT_FALSE(photo.empty()) << s.photo;
        std::optional<std::vector<SaliencyObservation>> result = attentionSaliency(photo);
        ASSERT_TRUE(result.has_value()) << s.photo;
        ASSERT_EQ(result->size(), 1u);
        const std::vector<NormRect>& objects = (*result)[0].salientObjects;
        // A photo without objects stays in the total and counts as a miss for both scores.
        if (objects.empty()) continue;
        cv::Rect2d best = topDown(objects[0]);
        for (const NormRect& r : objects)
            if (r.width * r.height > best.area()) best = topDown(r);
        EXPECT_GE(best.x, 0);
        EXPECT_LE(best.x + best.width, 1 + 1e-9);
        double inter = (best & s.box).area();
        cv::Point2d centre(best.x + best.width / 2, best.y + best.height / 2);
        // The area condition rejects oversized boxes: one covering the whole rocket photo has its
        // centre on the subject, but only 0.072 of its area.
        if (s.box.contains(centre) && inter >= 0.5 * best.area()) ++onSubject;
        // Intersection over union also rejects a box much smaller than the subject, which the line
        // above would accept.
        if (inter / (best.area() + s.box.area() - inter) >= 0.5) ++matching;
    }
    // A fixed centre box scores 9 and 1 here.
    EXPECT_GE(onSubject, 8);
    EXPECT_GE(matching, 7);
}

// Pictures no detector knows: the regions that stand out from the border, or none at all.
TEST(AttentionSaliency, PlainPicturesWithoutDetections) {
    struct Case {
        const char* name;
        int width, height;
        cv::Rect patch;  // drawn in another colour; empty for none
        bool found;
    };
    const Case cases[] = {
        {"flat grey", 640, 480, {}, false},
        {"off-centre square", 640, 480, {380, 80, 160, 160}, true},
        {"wide bar", 900, 300, {100, 120, 500, 60}, true},
        {"tall strip", 4, 2000, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lb::Rgba8 picture = lb::makeRgba(c.width, c.height);
        lb::fill(picture, 120, 140, 160);
        // asMat wraps the picture's own pixels, so this draws into the picture itself.
        if (!c.patch.empty()) cv::rectangle(asMat(picture), c.patch, cv::Scalar(230, 40, 30, 255), cv::FILLED);
        std::optional<std::vector<SaliencyObservation>> result = attentionSaliency(picture);
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ(result->size(), 1u);
        const std::vector<NormRect>& objects = (*result)[0].salientObjects;
        // Must be fatal, since objects[0] is read below.
        ASSERT_EQ(!objects.empty(), c.found);
        if (!c.found) continue;
        // Pixels to fractions: the square at x 380 of 640 starts at 0.59375 and is 0.25 wide.
        const cv::Rect2d truth(double(c.patch.x) / c.width, double(c.patch.y) / c.height,
                               double(c.patch.width) / c.width, double(c.patch.height) / c.height);
        const cv::Rect2d box = topDown(objects[0]);
        const double inter = (box & truth).area();
        // A box of the right size shifted sideways by a quarter of its width scores 0.75 / 1.25 =
        // 0.6, right at the limit.
        EXPECT_GE(inter / (box.area() + truth.area() - inter), 0.6)
            << box.x << " " << box.y << " " << box.width << " " << box.height;
    }
}

// No pixels gives no result at all, unlike a flat picture, which gives one observation without
// objects.
TEST(AttentionSaliency, EmptyImageFails) {
    EXPECT_FALSE(attentionSaliency(lb::Rgba8{}).has_value());
}
