// Attention saliency on photos without people, against boxes drawn by hand around the subject.
#include <gtest/gtest.h>

#include "samples.h"

using namespace lb::vision;
using namespace visiontest;

namespace {

struct Subject {
    const char* photo;
    cv::Rect2d box;  // top-left origin, 0..1
};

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
        if (objects.empty()) continue;
        cv::Rect2d best = topDown(objects[0]);
        for (const NormRect& r : objects)
            if (r.width * r.height > best.area()) best = topDown(r);
        EXPECT_GE(best.x, 0);
        EXPECT_LE(best.x + best.width, 1 + 1e-9);
        double inter = (best & s.box).area();
        cv::Point2d centre(best.x + best.width / 2, best.y + best.height / 2);
        if (s.box.contains(centre) && inter >= 0.5 * best.area()) ++onSubject;
        if (inter / (best.area() + s.box.area() - inter) >= 0.5) ++matching;
    }
    // A fixed centre box scores 9 and 1 here.
    EXPECT_GE(onSubject, 8);
    EXPECT_GE(matching, 7);
}

TEST(AttentionSaliency, EmptyImageFails) {
    EXPECT_FALSE(attentionSaliency(lb::Rgba8{}).has_value());
}
