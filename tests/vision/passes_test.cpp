// Net passes shared between requests on one picture: the memo keys and the inputs fitted to the
// picture's proportions.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cstring>
#include <thread>

#include "samples.h"
#include "vision/dnn.h"
#include "vision/humans.h"
#include "vision/landmarks.h"
#include "vision/net_runner.h"
#include "vision/vision.h"

using namespace lb::vision;
using namespace visiontest;

namespace {

// `photo` resampled into a raster of exactly width x height.
lb::Rgba8 fitted(const lb::Rgba8& photo, int width, int height) {
    return lb::resize(photo, width, height, lb::Interpolation::medium);
}

// Copies a picture of the same size into the raster's own buffer.
void overwrite(lb::Rgba8& frame, const lb::Rgba8& picture) {
    ASSERT_EQ(frame.pixels.size(), picture.pixels.size());
    std::copy(picture.pixels.begin(), picture.pixels.end(), frame.pixels.begin());
}

size_t faceCount(const lb::Rgba8& image) {
    std::optional<std::vector<FaceObservation>> faces = detectFaceRectangles(image);
    return faces ? faces->size() : 99;
}

size_t peopleCount(const lb::Rgba8& image) {
    std::optional<std::vector<HumanObservation>> people = detectHumanRectangles(image, true);
    return people ? people->size() : 99;
}

}  // namespace

TEST(PassMemo, HashCoversEveryPixelAndTheSize) {
    lb::Rgba8 a = lb::makeRgba(64, 48);
    for (size_t i = 0; i < a.pixels.size(); ++i) a.pixels[i] = static_cast<uint8_t>(i * 7);
    const uint64_t h = rasterHash(a);
    EXPECT_EQ(rasterHash(a), h);
    for (size_t at : {size_t(0), a.pixels.size() / 2 + 1, a.pixels.size() - 1}) {
        lb::Rgba8 b = a;
        b.pixels[at] ^= 1;
        EXPECT_NE(rasterHash(b), h) << "byte " << at;
    }
    lb::Rgba8 turned = a;  // the same bytes as a 48 x 64 picture
    std::swap(turned.width, turned.height);
    EXPECT_NE(rasterHash(turned), h);
    lb::Rgba8 rows = a;  // each row its own, then the same rows in another order
    for (size_t i = 0; i < rows.pixels.size(); ++i) rows.pixels[i] = static_cast<uint8_t>(i * 7 + i / 251);
    lb::Rgba8 upsideDown = rows;
    const size_t row = size_t(a.width) * 4;
    for (int y = 0; y < a.height; ++y)
        std::copy_n(rows.pixels.begin() + long(row * size_t(a.height - 1 - y)), row, upsideDown.pixels.begin() + long(row * size_t(y)));
    EXPECT_NE(rasterHash(upsideDown), rasterHash(rows));
}

TEST(PassMemo, AnotherPictureInTheSameRasterIsLookedAtAfresh) {
    // The caller reuses one buffer for picture after picture: every request must see the new one.
    lb::Rgba8 messi = sample("opencv/messi5.jpg"), players = sample("opencv/basketball1.png");
    lb::Rgba8 building = sample("opencv/building.jpg");
    ASSERT_FALSE(messi.empty() || players.empty() || building.empty());
    const int w = messi.width, h = messi.height;
    lb::Rgba8 frame = messi;
    EXPECT_EQ(faceCount(frame), 1u);
    overwrite(frame, fitted(building, w, h));
    EXPECT_EQ(faceCount(frame), 0u);
    EXPECT_EQ(peopleCount(frame), 0u);
    overwrite(frame, fitted(players, w, h));
    EXPECT_EQ(peopleCount(frame), 2u);
    overwrite(frame, messi);
    EXPECT_EQ(faceCount(frame), 1u);
}

TEST(PassMemo, AHeldPictureKeepsItsPassesToItself) {
    lb::Rgba8 messi = sample("opencv/messi5.jpg"), building = sample("opencv/building.jpg");
    ASSERT_FALSE(messi.empty() || building.empty());
    const lb::Rgba8 other = fitted(building, messi.width, messi.height);
    lb::Rgba8 frame = messi;
    {
        const PictureHold hold(frame);
        EXPECT_EQ(faceCount(frame), 1u);
        EXPECT_EQ(faceCount(frame), 1u);  // from the hold's pass
        EXPECT_EQ(faceCount(other), 0u);  // same size, not held: its own pass
        {
            const PictureHold inner(other);
            EXPECT_EQ(faceCount(other), 0u);
            EXPECT_EQ(faceCount(frame), 1u);
        }
        EXPECT_EQ(faceCount(frame), 1u);  // the outer hold again
    }
    // The same buffer with another picture, unheld and then held anew: neither takes the old
    // hold's passes.
    overwrite(frame, other);
    EXPECT_EQ(faceCount(frame), 0u);
    overwrite(frame, messi);
    EXPECT_EQ(faceCount(frame), 1u);
    overwrite(frame, other);
    const PictureHold again(frame);
    EXPECT_EQ(faceCount(frame), 0u);
    EXPECT_EQ(peopleCount(frame), 0u);
}

// framesift's nets with their convolutions on a team of two (a batch's last analysis) give the
// floats of one thread: YOLOX's outputs, YuNet's faces, the mesh's and iris model's eye points.
TEST(PassTeam, TwoThreadsGiveTheFloatsOfOne) {
    const lb::Rgba8 photo = sample("skimage/astronaut.png");
    ASSERT_FALSE(photo.empty());
    setInferenceThreads(1);
    int team = 1;
    setPassTeam([&team] { return team; });
    std::vector<double> values[2];
    std::vector<cv::Mat> yolox[2];
    for (int t = 0; t < 2; ++t) {
        team = t + 1;
        const PictureHold hold(photo);  // fresh passes for each team
        std::optional<NetPass> pass = yoloxPass(photo);
        ASSERT_TRUE(pass);
        yolox[t] = pass->outputs;
        std::optional<std::vector<PixelFaceLandmarks>> faces = detectPixelFaceLandmarks(photo);
        ASSERT_TRUE(faces && !faces->empty() && faces->front().measured);
        for (const PixelFaceLandmarks& f : *faces) {
            values[t].insert(values[t].end(), {f.face.box.x, f.face.box.y, f.face.box.width, f.face.score});
            for (const cv::Point2f& k : f.face.keypoints) values[t].insert(values[t].end(), {k.x, k.y});
            for (const std::vector<cv::Point2d>* eye : {&f.leftEye, &f.rightEye})
                for (const cv::Point2d& q : *eye) values[t].insert(values[t].end(), {q.x, q.y});
            if (f.leftPupil) values[t].insert(values[t].end(), {f.leftPupil->x, f.leftPupil->y});
        }
    }
    setPassTeam(nullptr);
    setInferenceThreads(0);
    EXPECT_EQ(values[1], values[0]);
    ASSERT_EQ(yolox[1].size(), yolox[0].size());
    for (size_t k = 0; k < yolox[0].size(); ++k) {
        ASSERT_EQ(yolox[1][k].total(), yolox[0][k].total());
        EXPECT_EQ(std::memcmp(yolox[1][k].data, yolox[0][k].data, yolox[0][k].total() * yolox[0][k].elemSize()), 0) << k;
    }
}

TEST(PassMemo, FeaturePrintFromASharedPassEqualsAFreshOne) {
    lb::Rgba8 photo = sample("opencv/basketball1.png"), other = sample("skimage/coffee.png");
    ASSERT_FALSE(photo.empty() || other.empty());
    std::optional<std::vector<FeaturePrintObservation>> fresh;
    std::thread([&] { fresh = generateFeaturePrint(photo); }).join();  // a thread that saw nothing yet
    ASSERT_TRUE(fresh && fresh->size() == 1);
    ASSERT_TRUE(detectHumanRectangles(photo, false).has_value());
    ASSERT_TRUE(attentionSaliency(other).has_value());
    std::optional<std::vector<FeaturePrintObservation>> shared = generateFeaturePrint(photo);
    ASSERT_TRUE(shared && shared->size() == 1);
    EXPECT_EQ((*shared)[0].data, (*fresh)[0].data);
}

TEST(Letterbox, InputFollowsThePictureProportions) {
    struct Case {
        int width, height, size, multiple, margin, inputWidth, inputHeight;
    };
    const Case cases[] = {
        {1620, 1080, 416, 0, 0, 416, 416},     // square input
        {1620, 1080, 416, 32, 64, 416, 352},   // 277 rows + 64 of border -> 352
        {1080, 1620, 416, 32, 64, 352, 416},   // portrait
        {1620, 1080, 640, 32, 0, 640, 448},    // 427 rows -> 448
        {1000, 1000, 640, 32, 64, 640, 640},   // never past the net's size
        {2000, 10, 416, 32, 0, 416, 32},       // a strip keeps one stride-32 row
    };
    for (const Case& c : cases) {
        lb::Rgba8 image = lb::makeRgba(c.width, c.height);
        lb::fill(image, 200, 100, 50);
        Letterbox box = letterbox(image, c.size, cv::Scalar(114, 114, 114), c.multiple, c.margin);
        EXPECT_EQ(box.input.cols, c.inputWidth) << c.width << " x " << c.height;
        EXPECT_EQ(box.input.rows, c.inputHeight) << c.width << " x " << c.height;
        EXPECT_DOUBLE_EQ(box.scale, std::min(double(c.size) / c.width, double(c.size) / c.height));
        // Picture at the top-left (BGR), padding after it.
        EXPECT_EQ(box.input.at<cv::Vec3b>(0, 0), cv::Vec3b(50, 100, 200));
        const cv::Vec3b corner = box.input.at<cv::Vec3b>(box.input.rows - 1, box.input.cols - 1);
        const bool padded = std::lround(c.width * box.scale) < c.inputWidth || std::lround(c.height * box.scale) < c.inputHeight;
        EXPECT_EQ(corner, padded ? cv::Vec3b(114, 114, 114) : cv::Vec3b(50, 100, 200));
    }
}

// A picture enlarged for a net (converted first, then scaled) has the bytes of the raster
// resized first and converted after, on every channel: noise and a photo, growing along both
// axes or one.
TEST(ScaledBgr, EnlargedAsTheResizedRasterWouldBe) {
    cv::Mat noise(97, 61, CV_8UC4);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(256));
    const lb::Rgba8 photo = sample("skimage/chelsea.png");
    ASSERT_FALSE(photo.empty());
    struct Case {
        lb::Rgba8 picture;
        int width, height;
    };
    const Case cases[] = {
        {fromRgbaMat(noise), 1024, 1024}, {fromRgbaMat(noise), 640, 97}, {fromRgbaMat(noise), 61, 300},
        {fitted(photo, 200, 133), 1024, 1024}, {fitted(photo, 200, 133), 640, 640}, {fitted(photo, 1, 1), 7, 5},
    };
    for (const Case& c : cases) {
        const cv::Mat got = scaledBgr(c.picture, c.width, c.height);
        const cv::Mat want = toBgr(lb::resize(c.picture, c.width, c.height, lb::Interpolation::medium));
        ASSERT_EQ(got.size(), want.size());
        ASSERT_EQ(got.type(), CV_8UC3);
        EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0) << c.picture.width << " x " << c.picture.height << " -> "
                                                         << c.width << " x " << c.height;
    }
}
