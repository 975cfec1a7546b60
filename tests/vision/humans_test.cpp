// Human rectangles on real photos, full body and head-and-torso.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "samples.h"
#include "vision/humans.h"

using namespace lb::vision;
using namespace visiontest;

// One photo and the number of people that both the full-body and the head-and-torso run must find
// in it. Zero marks a photo where the detector has to answer with an empty list rather than with
// no answer.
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
        // A photo without people still gives an engaged optional, so the zero cases pass this line
        // and the size check judges them. It also guards the dereferences below.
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
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique: "opencv/basketball1.png" becomes
                             // "basketball1_png". Two photos with the same file name in different
                             // folders would clash. Without a slash, rfind gives npos, npos + 1
                             // wraps to 0 and the whole name stays.
                             name = name.substr(name.rfind('/') + 1);
                             for (char& c : name) if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(HumanRectangles, ThePersonSeenFromBehindAndHisHeadAndShoulders) {
    lb::Rgba8 photo = sample("opencv/basketball1.png");
    ASSERT_FALSE(photo.empty());
    std::optional<std::vector<HumanObservation>> full = detectHumanRectangles(photo, false);
    std::optional<std::vector<HumanObservation>> upper = detectHumanRectangles(photo, true);
    // Exactly two in each list, because rightmost reads v[0] and v[1] without a check of its own.
    ASSERT_TRUE(full && upper && full->size() == 2 && upper->size() == 2);
    // The man with his back to the camera stands on the right, head at the top of the frame.
    auto rightmost = [](const std::vector<HumanObservation>& v) {
        return topDown(v[0].boundingBox).x > topDown(v[1].boundingBox).x ? topDown(v[0].boundingBox)
                                                                           : topDown(v[1].boundingBox);
    };
    cv::Rect2d body = rightmost(*full), torso = rightmost(*upper);
    // Units are fractions of the frame, with y counted from the top: the box's centre must lie in
    // the right 30 % of the picture.
    EXPECT_GT(body.x + body.width / 2, 0.7);
    EXPECT_LT(body.y, 0.1);
    EXPECT_GT(body.height, 0.8);
    // Head and torso: the top of the same person, well short of the feet.
    EXPECT_NEAR(torso.y, body.y, 0.02);
    // The two height limits work as a pair: for a body 0.9 of the frame high, the torso must come
    // out between 0.225 and 0.54.
    EXPECT_LT(torso.height, 0.6 * body.height);
    EXPECT_GT(torso.height, 0.25 * body.height);
    // The overlap is divided by the torso's own area, not by the union: the torso is meant to be
    // much smaller than the body, so only its share inside the body box says anything.
    EXPECT_GT((torso & body).area(), 0.95 * torso.area());
}

TEST(UpperBodyBox, FromTheFaceOrFromTheBoxAlone) {
    cv::Rect2f person(100, 50, 200, 600);
    cv::Rect2f fromShape = upperBodyBox(person, std::nullopt);
    EXPECT_FLOAT_EQ(fromShape.y, 50);
    EXPECT_FLOAT_EQ(fromShape.width, 200);
    // Without a face, the height comes from the person box alone: between a third and a half of
    // its 600 pixels, with top and width unchanged.
    EXPECT_GT(fromShape.height, 200);
    EXPECT_LT(fromShape.height, 300);
    cv::Rect2f fromFace = upperBodyBox(person, cv::Rect2f(170, 80, 50, 60));
    EXPECT_GE(fromFace.y, 50);
    EXPECT_LT(fromFace.y, 80);
    // The face spans x 170 to 220, centre 195, while the person box is centred on 200. The
    // tolerance of 1 therefore shows that the torso follows the face.
    EXPECT_NEAR(fromFace.x + fromFace.width / 2, 195, 1);
    // The bottom edge lies 3.2 face heights below the top of the face: 80 + 192 = 272, far above
    // the person's own bottom at 650.
    EXPECT_NEAR(fromFace.y + fromFace.height, 80 + 60 * 3.2, 1);
    // A face near the box's edge keeps the torso box inside the person box.
    cv::Rect2f edge = upperBodyBox(person, cv::Rect2f(105, 80, 40, 50));
    // This face is centred on x = 125, only 25 pixels from the person's left edge, so a torso box
    // centred there and wider than 50 has to be cut at 100.
    EXPECT_GE(edge.x, 100);
    EXPECT_LE(edge.x + edge.width, 300.01f);
}

namespace {

PixelDetection personAt(float x, float y, float w, float h, float score) { return {cv::Rect2f(x, y, w, h), score, 0}; }
// The height follows from the width: faceAt(160, 130, 60) is 72 high and spans y 130 to 202. The
// score is fixed, so cases differ only by the face's place and size.
PixelFace faceAt(float x, float y, float w) {
    PixelFace f;
    f.box = cv::Rect2f(x, y, w, w * 1.2f);
    f.score = 0.9f;
    return f;
}

}  // namespace

TEST(ConfirmPeople, AFaceOrAScoreThatHoldsWithoutOne) {
    const int W = 1000, H = 800;
    struct Case {
        const char* what;
        PixelDetection person;
        std::vector<PixelFace> faces;
        size_t kept;
    };
    // The faceless rows score 0.38, above the 0.32 that passes with a face, so the face decides
    // and not the score. The person box runs from y 100 to 700, middle 400, which puts the face at
    // 600 in the lower half. The 960 x 760 box covers about 91 % of the frame and is dropped
    // without a face even at 0.77, although 0.6 is enough for a smaller box.
    const Case cases[] = {
        {"marginal score, face in the upper half", personAt(100, 100, 200, 600, 0.32f), {faceAt(160, 130, 60)}, 1},
        {"marginal score, no face", personAt(100, 100, 200, 600, 0.38f), {}, 0},
        {"marginal score, face only in the lower half", personAt(100, 100, 200, 600, 0.38f), {faceAt(160, 600, 60)}, 0},
        {"good score, no face (seen from behind)", personAt(100, 100, 200, 600, 0.6f), {}, 1},
        {"box over most of the frame, no face", personAt(10, 10, 960, 760, 0.77f), {}, 0},
        {"box over most of the frame with a face", personAt(10, 10, 960, 760, 0.77f), {faceAt(400, 100, 250)}, 1},
    };
    for (const Case& c : cases) {
        std::vector<ConfirmedPerson> kept = confirmPeople({c.person}, c.faces, W, H);
        EXPECT_EQ(kept.size(), c.kept) << c.what;
        // A person kept on score alone has no face to carry, so the face is asked for only in rows
        // that supply one.
        if (!kept.empty() && !c.faces.empty()) {
            EXPECT_TRUE(kept[0].face.has_value()) << c.what;
        }
    }
}

TEST(ConfirmPeople, OneBoxOverTwoPeopleSideBySideIsSplitBetweenTheirFaces) {
    // Two faces of the same size in one box: two people, parted halfway between the faces.
    std::vector<ConfirmedPerson> two =
        confirmPeople({personAt(0, 50, 500, 700, 0.8f)}, {faceAt(80, 80, 80), faceAt(300, 60, 80)}, 1000, 800);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_FLOAT_EQ(two[0].box.x, 0);
    // The first face ends at x = 160 and the second starts at 300, so the cut falls at 230, and
    // the halves run from 0 to 230 and from 230 to 500, left one first.
    EXPECT_FLOAT_EQ(two[0].box.x + two[0].box.width, (160 + 300) / 2.f);
    EXPECT_FLOAT_EQ(two[1].box.x, (160 + 300) / 2.f);
    EXPECT_FLOAT_EQ(two[1].box.x + two[1].box.width, 500);
    EXPECT_FLOAT_EQ(two[1].box.height, 700);
    // A small face beside a large one (a picture on a shirt, a face far behind): one person.
    EXPECT_EQ(confirmPeople({personAt(0, 50, 500, 700, 0.8f)}, {faceAt(80, 80, 120), faceAt(300, 60, 50)}, 1000, 800).size(), 1u);
    // A face that sits nearer another box's middle belongs to that person, not to the wide box.
    std::vector<ConfirmedPerson> apart = confirmPeople({personAt(0, 50, 500, 700, 0.8f), personAt(420, 60, 300, 700, 0.8f)},
                                                       {faceAt(180, 80, 80), faceAt(440, 80, 80)}, 1000, 800);
    // The second face is centred on x = 480: 230 from the wide box's middle (250), but 90 from the
    // other's (570). It lies partly inside the wide box, yet must not split it, or there would be
    // three people.
    ASSERT_EQ(apart.size(), 2u);
    EXPECT_FLOAT_EQ(apart[0].box.width, 500);
}
