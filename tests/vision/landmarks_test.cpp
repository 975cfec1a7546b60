// Eye landmarks on real faces: outlines on the lids, pupils on the irises.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include <cmath>
#include <thread>

#include "samples.h"

using namespace lb::vision;
using namespace visiontest;

namespace {

// Averages the points in the region's own units, fractions of the face box with y up. A pupil of
// one point gives that point back. The region needs at least one point, since an empty one divides
// zero by zero.
cv::Point2d mean(const LandmarkRegion& r) {
    cv::Point2d m;
    for (const NormPoint& p : r.normalizedPoints) m += cv::Point2d(p.x, p.y);
    return m / static_cast<double>(r.normalizedPoints.size());
}

// Openness of an outline: spread across its longest chord over the chord's length, in pixels.
double openness(const LandmarkRegion& r, double w, double h) {
    // The points are scaled to pixels first: the face box need not be square, and lengths measured
    // in its fractions would be stretched along one side.
    std::vector<cv::Point2d> p;
    for (const NormPoint& q : r.normalizedPoints) p.push_back({q.x * w, q.y * h});
    // The search for the longest chord tries every pair. It needs two distinct points, otherwise
    // best stays 0 and the divisions below have no meaning.
    size_t a = 0, b = 1;
    double best = 0;
    for (size_t i = 0; i < p.size(); ++i)
        for (size_t j = i + 1; j < p.size(); ++j)
            if (cv::norm(p[i] - p[j]) > best) best = cv::norm(p[i] - p[j]), a = i, b = j;
    double up = 0, down = 0;
    for (const cv::Point2d& q : p) {
        // The cross product of the chord with the vector to q, divided by the chord's length, is
        // q's signed distance from the chord. With a chord from (0, 0) to (30, 0) and q at (15,
        // 6), it is 30 * 6 / 30 = 6.
        double s = ((p[b].x - p[a].x) * (q.y - p[a].y) - (p[b].y - p[a].y) * (q.x - p[a].x)) / best;
        up = std::max(up, s);
        down = std::max(down, -s);
    }
    // The greatest distances on both sides of the chord are added: 6 on one side and 3 on the
    // other over a chord of 30 give 0.3. A side without points adds 0.
    return (up + down) / best;
}

// Is the point inside the outline's bounding box (relative units)?
bool withinOutline(cv::Point2d p, const LandmarkRegion& r) {
    // The limits start inside out, so the first point sets all four of them.
    double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
    for (const NormPoint& q : r.normalizedPoints) {
        x0 = std::min(x0, q.x), x1 = std::max(x1, q.x), y0 = std::min(y0, q.y), y1 = std::max(y1, q.y);
    }
    // The comparisons are strict, so a point on the box's edge counts as outside.
    return p.x > x0 && p.x < x1 && p.y > y0 && p.y < y1;
}

}  // namespace

class EyePhotos : public testing::TestWithParam<const char*> {};

TEST_P(EyePhotos, OutlinesAndPupilsSitOnBothOpenEyes) {
    lb::Rgba8 photo = sample(GetParam());
    std::optional<std::vector<FaceLandmarkObservation>> faces = detectFaceLandmarks(photo);
    ASSERT_TRUE(faces.has_value());
    ASSERT_EQ(faces->size(), 1u);
    const FaceLandmarkObservation& face = (*faces)[0];
    ASSERT_TRUE(face.landmarks.has_value());
    const FaceLandmarks& m = *face.landmarks;
    // All four regions are optional, so they are checked together before the dereferences that
    // follow.
    ASSERT_TRUE(m.leftEye && m.rightEye && m.leftPupil && m.rightPupil);
    EXPECT_EQ(m.leftEye->normalizedPoints.size(), 16u);
    EXPECT_EQ(m.rightEye->normalizedPoints.size(), 16u);
    ASSERT_EQ(m.leftPupil->normalizedPoints.size(), 1u);
    ASSERT_EQ(m.rightPupil->normalizedPoints.size(), 1u);

    cv::Point2d left = mean(*m.leftPupil), right = mean(*m.rightPupil);
    // The subject's left eye is on the image's right; both eyes in the upper half of the face box
    // (y up), level with each other.
    EXPECT_GT(left.x, 0.55);
    // "Right" is the subject's own right eye, which appears on the left of the picture, hence the
    // small x.
    EXPECT_LT(right.x, 0.45);
    EXPECT_GT(left.y, 0.5);
    EXPECT_GT(right.y, 0.5);
    EXPECT_LT(left.y, 0.85);
    EXPECT_NEAR(left.y, right.y, 0.08);
    EXPECT_TRUE(withinOutline(left, *m.leftEye));
    EXPECT_TRUE(withinOutline(right, *m.rightEye));
    // The pupil must also sit near the middle of the outline, within 0.05 of the face box, which
    // is stricter than lying anywhere inside its bounding box.
    EXPECT_NEAR(cv::norm(mean(*m.leftEye) - left), 0, 0.05);
    EXPECT_NEAR(cv::norm(mean(*m.rightEye) - right), 0, 0.05);

    // Open eyes: lid spread over length well above the 0.155 that reads as shut.
    double w = face.boundingBox.width * photo.width, h = face.boundingBox.height * photo.height;
    EXPECT_GT(openness(*m.leftEye, w, h), 0.25);
    EXPECT_GT(openness(*m.rightEye, w, h), 0.18);
    // The upper limit catches an outline that is too round for an eye, which the lower limits
    // would let through.
    EXPECT_LT(openness(*m.leftEye, w, h), 0.5);
}

INSTANTIATE_TEST_SUITE_P(Samples, EyePhotos,
                         testing::Values("skimage/astronaut.png", "matplotlib/grace_hopper.jpg", "opencv/messi5.jpg"),
                         [](const auto& info) {
                             std::string name = std::string(info.param);
                             // The folder is cut off and other signs become underscores, as
                             // GoogleTest test names require: "opencv/messi5.jpg" turns into
                             // "messi5_jpg".
                             name = name.substr(name.rfind('/') + 1);
                             for (char& c : name) if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(FaceLandmarks, PupilsLandWhereTheEyesAreInThePicture) {
    lb::Rgba8 photo = sample("skimage/astronaut.png");
    ASSERT_FALSE(photo.empty());
    std::optional<std::vector<FaceLandmarkObservation>> faces = detectFaceLandmarks(photo);
    ASSERT_TRUE(faces && faces->size() == 1 && (*faces)[0].landmarks);
    const FaceLandmarkObservation& f = (*faces)[0];
    // Image positions (top-left origin, pixels of 512) of the astronaut's pupils, read off the photo.
    auto toImage = [&](const LandmarkRegion& r) {
        cv::Point2d p = mean(r);
        // Maps a point from the face box to the whole picture, then flips y, because the box
        // counts it from the bottom. With a box at y 0.6 and height 0.2, a point at 0.7 lies at
        // 0.74 from the bottom, so at 0.26 * 512, about 133 pixels from the top. The factor 512
        // holds for this photo only.
        return cv::Point2d((f.boundingBox.x + p.x * f.boundingBox.width) * 512,
                           (1 - (f.boundingBox.y + p.y * f.boundingBox.height)) * 512);
    };
    cv::Point2d left = toImage(*f.landmarks->leftPupil), right = toImage(*f.landmarks->rightPupil);
    EXPECT_NEAR(left.x, 245, 5);
    EXPECT_NEAR(left.y, 100, 5);
    EXPECT_NEAR(right.x, 203, 5);
    EXPECT_NEAR(right.y, 98, 5);
}

TEST(FaceLandmarks, NoFacesNoObservations) {
    for (const char* name : {"skimage/chelsea.png", "opencv/building.jpg"}) {
        lb::Rgba8 photo = sample(name);
        ASSERT_FALSE(photo.empty());
        std::optional<std::vector<FaceLandmarkObservation>> faces = detectFaceLandmarks(photo);
        // A photo without faces is a successful run with an empty list; no value at all is kept
        // for input that cannot be processed, such as the empty image below.
        ASSERT_TRUE(faces.has_value());
        EXPECT_TRUE(faces->empty()) << name;
    }
    EXPECT_FALSE(detectFaceLandmarks(lb::Rgba8{}).has_value());
}

// A caller that uses the largest face only asks for its landmarks alone; the others still come.
TEST(FaceLandmarks, OnlyTheLargestFacesAreMeasuredWhenAsked) {
    lb::Rgba8 photo = sample("skimage/astronaut.png");
    ASSERT_FALSE(photo.empty());
    lb::Rgba8 pair = lb::makeRgba(900, 600);
    lb::fill(pair, 90, 90, 90);
    // The same face at two sizes: this copy is half the size of the next one. They cover x 600 to
    // 856 and 0 to 512, so neither hides the other and both fit the 900 x 600 canvas.
    lb::drawImage(pair, photo, lb::RectD{600, 150, 256, 256}, lb::Interpolation::high);
    lb::drawImage(pair, photo, lb::RectD{0, 44, 512, 512}, lb::Interpolation::high);
    for (size_t most : {size_t{1}, size_t{2}, kMostLandmarkFaces}) {
        SCOPED_TRACE(most);
        std::optional<std::vector<FaceLandmarkObservation>> faces = detectFaceLandmarks(pair, most);
        // Both faces are reported whatever the limit is; it governs only who gets landmarks.
        ASSERT_TRUE(faces && faces->size() == 2);
        const double area0 = (*faces)[0].boundingBox.width * (*faces)[0].boundingBox.height;
        const double area1 = (*faces)[1].boundingBox.width * (*faces)[1].boundingBox.height;
        // The order of the results is not relied on, so the larger face is picked by area.
        const size_t larger = area0 >= area1 ? 0 : 1;
        // The copies differ by a factor of 2, and 1.5 leaves room for boxes that do not scale
        // exactly.
        EXPECT_GT((*faces)[larger].boundingBox.width, 1.5 * (*faces)[1 - larger].boundingBox.width);
        ASSERT_TRUE((*faces)[larger].landmarks.has_value());
        EXPECT_TRUE((*faces)[larger].landmarks->leftPupil.has_value());
        // With a limit of 1 the smaller face must come without landmarks; with the higher limits
        // it must have them.
        EXPECT_EQ((*faces)[1 - larger].landmarks.has_value(), most >= 2);
    }
}

TEST(FaceLandmarks, SameAnswerOnThreeThreadsAtOnce) {
    lb::Rgba8 photo = sample("matplotlib/grace_hopper.jpg");
    std::optional<std::vector<FaceLandmarkObservation>> alone = detectFaceLandmarks(photo);
    ASSERT_TRUE(alone && alone->size() == 1 && (*alone)[0].landmarks);
    cv::Point2d expected = mean(*(*alone)[0].landmarks->leftPupil);
    // Sized before the threads start and never resized, so each thread writes its own element
    // without a lock.
    std::vector<cv::Point2d> got(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 2; ++k) {
                auto r = detectFaceLandmarks(photo);
                // An unexpected answer leaves got[t] alone. If both rounds fail, it stays at (0,
                // 0), and the comparison after the join reports it.
                if (r && r->size() == 1 && (*r)[0].landmarks && (*r)[0].landmarks->leftPupil)
                    got[t] = mean(*(*r)[0].landmarks->leftPupil);
            }
        });
    // All threads must be joined before got is read, and before the locals they hold by reference
    // go away.
    for (std::thread& t : threads) t.join();
    for (const cv::Point2d& p : got) EXPECT_NEAR(cv::norm(p - expected), 0, 1e-6);
}
