// Human rectangles on real photos, full body and head-and-torso.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "samples.h"
#include "vision/humans.h"

using namespace lb::vision;
using namespace visiontest;

struct HumanCase {
    const char* photo;
    size_t people;
};

class HumanPhotos : public testing::TestWithParam<HumanCase> {};

TEST_P(HumanPhotos, CountsThePeople) {
    lb::Rgba8 photo = sample(GetParam().photo);
    ASSERT_FALSE(photo.empty());
    for (bool upper : {false, true}) {
        std::optional<std::vector<HumanObservation>> people = detectHumanRectangles(photo, upper);
        ASSERT_TRUE(people.has_value());
        EXPECT_EQ(people->size(), GetParam().people) << (upper ? "upper body" : "full body");
        for (const HumanObservation& h : *people) EXPECT_GE(h.confidence, 0.3f);
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, HumanPhotos,
                         testing::Values(HumanCase{"opencv/basketball1.png", 2}, HumanCase{"skimage/astronaut.png", 1},
                                         HumanCase{"skimage/coffee.png", 0}, HumanCase{"skimage/chelsea.png", 0},
                                         HumanCase{"opencv/building.jpg", 0}),
                         [](const auto& info) {
                             std::string name = std::string(info.param.photo);
                             name = name.substr(name.rfind('/') + 1);
                             for (char& c : name) if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(HumanRectangles, ThePersonSeenFromBehindAndHisHeadAndShoulders) {
    lb::Rgba8 photo = sample("opencv/basketball1.png");
    ASSERT_FALSE(photo.empty());
    std::optional<std::vector<HumanObservation>> full = detectHumanRectangles(photo, false);
    std::optional<std::vector<HumanObservation>> upper = detectHumanRectangles(photo, true);
    ASSERT_TRUE(full && upper && full->size() == 2 && upper->size() == 2);
    // The man with his back to the camera stands on the right, head at the top of the frame.
    auto rightmost = [](const std::vector<HumanObservation>& v) {
        return topDown(v[0].boundingBox).x > topDown(v[1].boundingBox).x ? topDown(v[0].boundingBox)
                                                                           : topDown(v[1].boundingBox);
    };
    cv::Rect2d body = rightmost(*full), torso = rightmost(*upper);
    EXPECT_GT(body.x + body.width / 2, 0.7);
    EXPECT_LT(body.y, 0.1);
    EXPECT_GT(body.height, 0.8);
    // Head and torso: the top of the same person, well short of the feet.
    EXPECT_NEAR(torso.y, body.y, 0.02);
    EXPECT_LT(torso.height, 0.6 * body.height);
    EXPECT_GT(torso.height, 0.25 * body.height);
    EXPECT_GT((torso & body).area(), 0.95 * torso.area());
}

TEST(UpperBodyBox, FromTheFaceOrFromTheBoxAlone) {
    cv::Rect2f person(100, 50, 200, 600);
    cv::Rect2f fromShape = upperBodyBox(person, std::nullopt);
    EXPECT_FLOAT_EQ(fromShape.y, 50);
    EXPECT_FLOAT_EQ(fromShape.width, 200);
    EXPECT_GT(fromShape.height, 200);
    EXPECT_LT(fromShape.height, 300);
    cv::Rect2f fromFace = upperBodyBox(person, cv::Rect2f(170, 80, 50, 60));
    EXPECT_GE(fromFace.y, 50);
    EXPECT_LT(fromFace.y, 80);
    EXPECT_NEAR(fromFace.x + fromFace.width / 2, 195, 1);
    EXPECT_NEAR(fromFace.y + fromFace.height, 80 + 60 * 3.2, 1);
    // A face near the box's edge keeps the torso box inside the person box.
    cv::Rect2f edge = upperBodyBox(person, cv::Rect2f(105, 80, 40, 50));
    EXPECT_GE(edge.x, 100);
    EXPECT_LE(edge.x + edge.width, 300.01f);
}
