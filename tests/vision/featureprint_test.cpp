// Feature prints: layout of the bytes, distances, and near-duplicates finding each other.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cstring>

#include "samples.h"

using namespace lb::vision;
using namespace visiontest;

namespace {

// Turns images into prints and compares them by distance. printOf folds a failed call, or one that
// does not give exactly one print, into an empty print, so the tests check the data before using
// it. edited makes altered copies of a photo for the last test, which looks for each print's
// nearest neighbour among all the others. That test stores partners side by side, at an even index
// and the odd one after it, and its final check depends on this order.
FeaturePrintObservation printOf(const lb::Rgba8& image) {
    std::optional<std::vector<FeaturePrintObservation>> p = generateFeaturePrint(image);
    if (!p || p->size() != 1) return {};
    return (*p)[0];
}

lb::Rgba8 edited(lb::Rgba8 photo, int kind) {
    cv::Mat m = asMat(photo), out;
    // Cuts a twentieth off the left and top and keeps nine tenths: a 500 px width gives columns 25
    // to 474. clone packs the crop into memory of its own, without the gaps between rows that the
    // view has.
    if (kind == 0) out = m(cv::Rect(m.cols / 20, m.rows / 20, m.cols * 9 / 10, m.rows * 9 / 10)).clone();
    if (kind == 1) {
        // The result saturates at 255: a value of 100 becomes 127, while 220 would be 265 and is
        // clamped.
        m.convertTo(out, -1, 1.15, 12);
        cv::GaussianBlur(out, out, cv::Size(3, 3), 0);
    }
    if (kind == 2) {
        cv::Mat turn = cv::getRotationMatrix2D(cv::Point2f(m.cols / 2.f, m.rows / 2.f), 4, 1.08);
        // Turning by 4 degrees can pull in points from outside the photo, and the mirrored border
        // fills these instead of black corners.
        cv::warpAffine(m, out, turn, m.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    }
    return fromRgbaMat(out);
}

}  // namespace

TEST(FeaturePrint, UnitLengthLittleEndianFloats) {
    lb::Rgba8 photo = sample("skimage/astronaut.png");
    ASSERT_FALSE(photo.empty());
    FeaturePrintObservation p = printOf(photo);
    // 448 floats make 1792 bytes. The loop below indexes that far, so a wrong size must stop the
    // test here.
    ASSERT_EQ(p.data.size(), 448u * 4);
    double norm = 0;
    for (size_t i = 0; i < 448; ++i) {
        // The bytes are joined lowest first, whatever the machine's own order. The top one is cast
        // before its shift because 128 or more shifted by 24 does not fit an int.
        uint32_t bits = p.data[i * 4] | p.data[i * 4 + 1] << 8 | p.data[i * 4 + 2] << 16 |
                        static_cast<uint32_t>(p.data[i * 4 + 3]) << 24;
        float v;
        std::memcpy(&v, &bits, 4);
        norm += v * v;
    }
    EXPECT_NEAR(norm, 1, 1e-4);
    EXPECT_FLOAT_EQ(*computeDistance(p, p), 0);
    FeaturePrintObservation again = printOf(photo);
    EXPECT_EQ(again.data, p.data);
}

TEST(FeaturePrint, DistancesNeedPrintsOfOneKind) {
    FeaturePrintObservation a, b;
    a.data = {0, 0, 128, 63, 0, 0, 0, 0};  // 1.0f, 0.0f
    b.data = {0, 0, 0, 0, 0, 0, 128, 63};  // 0.0f, 1.0f
    // The prints are perpendicular unit vectors, so their Euclidean distance is sqrt(1 + 1).
    EXPECT_NEAR(*computeDistance(a, b), std::sqrt(2.f), 1e-6);
    // Leaves one float against two, and prints of different lengths have no distance.
    b.data.resize(4);
    EXPECT_FALSE(computeDistance(a, b).has_value());
    EXPECT_FALSE(computeDistance(FeaturePrintObservation{}, FeaturePrintObservation{}).has_value());
    EXPECT_FALSE(generateFeaturePrint(lb::Rgba8{}).has_value());
}

TEST(FeaturePrint, NearDuplicatesAreEachOthersNearest) {
    // Real pairs (the same scene shot twice) and edited copies (cropped, brightened, turned).
    std::vector<lb::Rgba8> images;
    for (const char* pair : {"opencv/basketball1.png", "opencv/basketball2.png", "opencv/aloeL.jpg",
                             "opencv/aloeR.jpg", "opencv/rubberwhale1.png", "opencv/rubberwhale2.png",
                             "opencv/leuvenA.jpg", "opencv/leuvenB.jpg", "opencv/Blender_Suzanne1.jpg",
                             "opencv/Blender_Suzanne2.jpg"})
        images.push_back(sample(pair));
    const char* singles[] = {"skimage/astronaut.png", "skimage/chelsea.png", "skimage/coffee.png",
                             "skimage/rocket.jpg",    "opencv/messi5.jpg",   "opencv/HappyFish.jpg",
                             "opencv/fruits.jpg",     "opencv/building.jpg", "opencv/butterfly.jpg"};
    for (size_t i = 0; i < std::size(singles); ++i) {
        images.push_back(sample(singles[i]));
        // edited takes its photo by value, so the copy is made before push_back can move the
        // vector's storage. The ten pair images come first, which puts each original at an even
        // index, and i % 3 uses each edit three times.
        images.push_back(edited(images.back(), static_cast<int>(i % 3)));
    }
    std::vector<FeaturePrintObservation> prints;
    for (const lb::Rgba8& image : images) {
        ASSERT_FALSE(image.empty());
        prints.push_back(printOf(image));
        ASSERT_FALSE(prints.back().data.empty());
    }
    int found = 0;
    for (size_t i = 0; i < prints.size(); ++i) {
        size_t nearest = i;
        float best = 1e9f;
        for (size_t j = 0; j < prints.size(); ++j) {
            if (j == i) continue;
            float d = *computeDistance(prints[i], prints[j]);
            if (d < best) best = d, nearest = j;
        }
        // i ^ 1 flips the lowest bit and so gives the partner: 10 and 11 point to each other.
        found += nearest == (i ^ 1);
    }
    // Of the 28 prints, at least 26 must pick their partner.
    EXPECT_GE(found, static_cast<int>(prints.size()) - 2) << found << " of " << prints.size();
}
