// Face rectangles on real photos.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include <opencv2/imgproc.hpp>

#include <fstream>
#include <thread>

#include "photo.h"
#include "vision/dnn.h"
#include "vision/models.h"
#include "vision/vision.h"

using namespace lb::vision;
using visiontest::sample;

namespace {

// Two portraits side by side on one canvas, each scaled to `height` pixels.
lb::Rgba8 twoPersonPhoto(int height) {
    std::vector<cv::Mat> parts;
    for (const char* name : {"skimage/astronaut.png", "matplotlib/grace_hopper.jpg"}) {
        lb::Rgba8 p = sample(name);
        // m only wraps p's pixels, so p has to outlive the resize. scaled gets a buffer of its own
        // and can be kept in parts after p is gone.
        cv::Mat m(p.height, p.width, CV_8UC4, p.pixels.data()), scaled;
        // Multiplying before dividing keeps the integer width from collapsing to a multiple of
        // height. Both parts need the same height, or hconcat throws.
        cv::resize(m, scaled, cv::Size(p.width * height / p.height, height), 0, 0, cv::INTER_AREA);
        parts.push_back(scaled);
    }
    cv::Mat both;
    cv::hconcat(parts, both);
    lb::Rgba8 out;
    out.width = both.cols;
    out.height = both.rows;
    // hconcat allocates its output in one piece, so the rows can be copied as a single run of 4
    // bytes a pixel.
    out.pixels.assign(both.data, both.data + both.total() * 4);
    return out;
}

}  // namespace

struct FaceCase {
    const char* photo;
    // Zero is a real expectation: detection must then succeed with an empty list, not return
    // nullopt.
    size_t faces;
};

class FacePhotos : public testing::TestWithParam<FaceCase> {};

TEST_P(FacePhotos, FindsThePeopleAndNothingElse) {
    lb::Rgba8 photo = sample(GetParam().photo);
    std::optional<std::vector<FaceObservation>> faces = detectFaceRectangles(photo);
    ASSERT_TRUE(faces.has_value());
    EXPECT_EQ(faces->size(), GetParam().faces);
    for (const FaceObservation& f : *faces) {
        EXPECT_GT(f.confidence, 0.8f);
        EXPECT_GE(f.boundingBox.x, 0);
        EXPECT_GE(f.boundingBox.y, 0);
        // The slack absorbs rounding when the two doubles are added for a box that touches the
        // edge.
        EXPECT_LE(f.boundingBox.x + f.boundingBox.width, 1 + 1e-9);
        EXPECT_LE(f.boundingBox.y + f.boundingBox.height, 1 + 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, FacePhotos,
                         testing::Values(FaceCase{"skimage/astronaut.png", 1},
                                         FaceCase{"matplotlib/grace_hopper.jpg", 1},
                                         FaceCase{"opencv/messi5.jpg", 1}, FaceCase{"skimage/chelsea.png", 0},
                                         FaceCase{"skimage/coffee.png", 0}, FaceCase{"opencv/building.jpg", 0}),
                         [](const auto& info) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, and they must be unique. "skimage/astronaut.png" becomes
                             // "astronaut_png", so two photos with one file name in different
                             // folders would clash.
                             std::string name = std::string(info.param.photo);
                             name = name.substr(name.rfind('/') + 1);
                             // isalnum is undefined for negative values, which a plain char can
                             // hold, hence the cast.
                             for (char& c : name) if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(FaceRectangles, BoxSitsOnTheFaceInBottomLeftCoordinates) {
    lb::Rgba8 photo = sample("skimage/astronaut.png");
    ASSERT_FALSE(photo.empty());
    std::optional<std::vector<FaceObservation>> faces = detectFaceRectangles(photo);
    ASSERT_TRUE(faces && faces->size() == 1);
    // The astronaut's face spans about x 185..270, y 60..175 of 512 (top-left origin).
    const NormRect& b = (*faces)[0].boundingBox;
    EXPECT_NEAR(b.x + b.width / 2, 227.0 / 512, 0.04);
    // y runs upwards in the observation, so the centre is flipped before it is compared with the
    // top-left measurement. The tolerance of 0.04 is about 20 px of 512.
    EXPECT_NEAR(1 - (b.y + b.height / 2), 117.0 / 512, 0.04);
    EXPECT_NEAR(b.width, 90.0 / 512, 0.04);
}

TEST(FaceRectangles, BothFacesOfATwoPersonPhoto) {
    // The same scene at two sizes, so faces of quite different pixel heights must both be found.
    for (int height : {300, 900}) {
        lb::Rgba8 photo = twoPersonPhoto(height);
        std::optional<std::vector<FaceObservation>> faces = detectFaceRectangles(photo);
        ASSERT_TRUE(faces.has_value());
        ASSERT_EQ(faces->size(), 2u) << "height " << height;
        double a = (*faces)[0].boundingBox.x, b = (*faces)[1].boundingBox.x;
        // Passes when exactly one box starts in the left half, so the order in which the faces are
        // returned does not matter.
        EXPECT_TRUE((a < 0.5) != (b < 0.5)) << "one face in each half";
    }
}

TEST(FaceRectangles, EmptyImageFails) {
    EXPECT_FALSE(detectFaceRectangles(lb::Rgba8{}).has_value());
}

TEST(FaceRectangles, SameAnswerOnThreeThreadsAtOnce) {
    lb::Rgba8 photo = sample("opencv/messi5.jpg");
    ASSERT_FALSE(photo.empty());
    std::optional<std::vector<FaceObservation>> alone = detectFaceRectangles(photo);
    ASSERT_TRUE(alone && alone->size() == 1);
    // Sized before the threads start, so the vector never reallocates under them and each thread
    // writes only its own element.
    std::vector<std::optional<std::vector<FaceObservation>>> results(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            // Only the last of the three answers is kept. The photo is shared and just read.
            for (int k = 0; k < 3; ++k) results[t] = detectFaceRectangles(photo);
        });
    // The joins come before the checks, so results is read only once all writing has ended.
    for (std::thread& t : threads) t.join();
    for (const auto& r : results) {
        ASSERT_TRUE(r && r->size() == 1);
        EXPECT_NEAR((*r)[0].boundingBox.x, (*alone)[0].boundingBox.x, 1e-6);
        EXPECT_NEAR((*r)[0].confidence, (*alone)[0].confidence, 1e-6);
    }
}

TEST(ModelFiles, MissingOrCorruptModelLoadsNothing) {
    EXPECT_EQ(threadNetwork("no_such_model"), nullptr);
    // The name is looked up after the failed request above, and the message has to contain it.
    EXPECT_NE(networkError("no_such_model").find("no_such_model"), std::string::npos);
    // A missing or corrupt file fails the load with a message naming it.
    const std::string missing = modelPath("missing_model_for_test.onnx");
    const std::string path = modelPath("corrupt_model_for_test.onnx");
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // loadNetwork opens the file.
    std::ofstream(path) << "this is not an onnx graph";
    for (const std::string& file : {missing, path}) {
        auto loaded = loadNetwork(file, {}, Precision::fp32);
        // This has to be an ASSERT: std::get below throws if the variant holds a network.
        ASSERT_TRUE(std::holds_alternative<NetError>(loaded)) << file;
        EXPECT_NE(std::get<NetError>(loaded).message.find(file), std::string::npos) << std::get<NetError>(loaded).message;
    }
    std::remove(path.c_str());
    // A good model must still load after the failures, and its error text must be empty.
    EXPECT_NE(threadNetwork("yunet"), nullptr);
    EXPECT_EQ(networkError("yunet"), "");
}
