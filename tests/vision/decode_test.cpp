// The detector decoders on made-up output tensors.
#include <gtest/gtest.h>

#include <cmath>

#include "vision/decode.h"

using namespace lb::vision;

namespace {

// YuNet outputs for a 640 input with every score near zero.
std::vector<cv::Mat> emptyYuNet() {
    // Fills in the order setFace relies on: out[0..2] take class scores, 3..5 objectness, 6..8
    // boxes and 9..11 keypoints, each run going through strides 8, 16 and 32.
    std::vector<cv::Mat> out;
    const int channels[4] = {1, 1, 4, 10};
    for (int kind = 0; kind < 4; ++kind)
        for (int stride : {8, 16, 32}) {
            // One anchor per grid cell: 80 * 80 = 6400 at stride 8, then 1600 and 400.
            int n = (640 / stride) * (640 / stride);
            int sizes[3] = {1, n, channels[kind]};
            out.emplace_back(3, sizes, CV_32F, cv::Scalar(0));
        }
    return out;
}

// Sets one YuNet anchor: stride index s (0..2), grid cell (row, col).
void setFace(std::vector<cv::Mat>& out, int s, int row, int col, float cls, float obj, cv::Vec4f box) {
    // s of 0, 1 and 2 gives strides 8, 16 and 32, so 80, 40 and 20 columns. The index below is
    // row-major.
    int cols = 640 / (8 << s);
    int i = row * cols + col;
    out[s].ptr<float>()[i] = cls;
    out[3 + s].ptr<float>()[i] = obj;
    for (int k = 0; k < 4; ++k) out[6 + s].ptr<float>()[i * 4 + k] = box[k];
    for (int p = 0; p < 5; ++p) {
        // Every keypoint gets an offset of its own, so a mixed-up order shows: point 3 is at (0.3,
        // -0.3), measured in cells.
        out[9 + s].ptr<float>()[i * 10 + 2 * p] = 0.1f * p;
        out[9 + s].ptr<float>()[i * 10 + 2 * p + 1] = -0.1f * p;
    }
}

}  // namespace

TEST(YuNetDecode, BoxesKeypointsAndScoresFollowTheAnchorGrid) {
    std::vector<cv::Mat> out = emptyYuNet();
    // Stride 16, anchor 10 * 40 + 12 = 412. The expected score is the geometric mean of the two
    // inputs, sqrt(0.81 * 1) = 0.9. Offsets count in cells from the cell's corner, so the centre
    // is (12.5 * 16, 10.25 * 16) = (200, 164). Sizes are logarithms in strides: 4 * 16 = 64 wide
    // and 5 * 16 = 80 high.
    setFace(out, 1, 10, 12, 0.81f, 1.0f, {0.5f, 0.25f, std::log(4.f), std::log(5.f)});
    std::vector<PixelFace> faces = decodeYuNet(out, 640, 0.5f);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_NEAR(faces[0].score, 0.9f, 1e-5);
    EXPECT_NEAR(faces[0].box.x + faces[0].box.width / 2, 12.5f * 16, 1e-3);
    EXPECT_NEAR(faces[0].box.y + faces[0].box.height / 2, 10.25f * 16, 1e-3);
    EXPECT_NEAR(faces[0].box.width, 64, 1e-3);
    EXPECT_NEAR(faces[0].box.height, 80, 1e-3);
    // Point 0 has no offset and lands on the cell's corner at x = 192. Point 3 is moved by 0.3
    // cells each way, to (196.8, 155.2).
    EXPECT_NEAR(faces[0].keypoints[0].x, 12 * 16, 1e-3);
    EXPECT_NEAR(faces[0].keypoints[3].x, (12 + 0.3f) * 16, 1e-3);
    EXPECT_NEAR(faces[0].keypoints[3].y, (10 - 0.3f) * 16, 1e-3);
}

TEST(YuNetDecode, OverlapsAreSuppressedAndLowScoresDropped) {
    std::vector<cv::Mat> out = emptyYuNet();
    setFace(out, 0, 20, 20, 0.9f, 0.9f, {0, 0, std::log(8.f), std::log(8.f)});     // 64 px at (164, 164)
    setFace(out, 0, 20, 21, 0.8f, 0.8f, {0, 0, std::log(8.f), std::log(8.f)});     // same face, one cell over
    setFace(out, 2, 15, 15, 0.95f, 0.95f, {0, 0, std::log(3.f), std::log(3.f)});   // another face
    setFace(out, 2, 2, 2, 0.2f, 0.3f, {0, 0, 0, 0});                                // below threshold
    // The two stride 8 boxes are 64 px wide and 8 px apart, so they share 56 / 72, about 0.78, of
    // their union and the weaker one goes. The last face scores sqrt(0.2 * 0.3), about 0.24, which
    // is under 0.5.
    std::vector<PixelFace> faces = decodeYuNet(out, 640, 0.5f);
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_NEAR(faces[0].score, 0.95f, 1e-5);  // best first
    EXPECT_NEAR(faces[1].score, 0.9f, 1e-5);
}

TEST(YuNetDecode, WrongOutputsGiveNothing) {
    std::vector<cv::Mat> out = emptyYuNet();
    // A face with full scores is present, so an empty result below cannot come from the threshold.
    setFace(out, 1, 3, 3, 1, 1, {0, 0, 1, 1});
    EXPECT_TRUE(decodeYuNet(out, 320, 0.5f).empty());  // grid does not match the tensors
    out.pop_back();
    EXPECT_TRUE(decodeYuNet(out, 640, 0.5f).empty());
}

TEST(YoloxDecode, BestClassTimesObjectnessPerClassSuppression) {
    // A 416 input has 52, 26 and 13 cells a side at strides 8, 16 and 32, which makes 3549 rows.
    const int n = 52 * 52 + 26 * 26 + 13 * 13;
    int sizes[3] = {1, n, 85};
    cv::Mat out(3, sizes, CV_32F, cv::Scalar(0));
    auto set = [&](int index, cv::Vec4f box, float obj, int cls, float p) {
        // A row holds four box values, the objectness and then 80 class scores.
        float* a = out.ptr<float>() + static_cast<size_t>(index) * 85;
        for (int k = 0; k < 4; ++k) a[k] = box[k];
        a[4] = obj;
        a[5 + cls] = p;
    };
    // stride 16, cell (row 5, col 7): index 2704 + 5 * 26 + 7
    set(2704 + 5 * 26 + 7, {0.5f, 0.5f, std::log(2.f), std::log(4.f)}, 0.9f, 0, 0.8f);
    set(2704 + 5 * 26 + 8, {-0.5f, 0.5f, std::log(2.f), std::log(4.f)}, 0.8f, 0, 0.8f);  // same person
    set(100, {0, 0, 0, 0}, 0.9f, 16, 0.9f);  // a dog at stride 8
    // With -1 every class is kept, with 0 further down just class 0. The dog leads with 0.9 * 0.9
    // = 0.81 against the person's 0.9 * 0.8 = 0.72. The second person's -0.5 offset from column 8
    // gives the same centre as +0.5 from column 7, so both boxes coincide and the 0.64 one is
    // suppressed.
    std::vector<PixelDetection> all = decodeYolox(out, 416, 0.3f, -1);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].classId, 16);
    EXPECT_EQ(all[1].classId, 0);
    EXPECT_NEAR(all[1].score, 0.72f, 1e-5);
    EXPECT_NEAR(all[1].box.x, 7.5f * 16 - 16, 1e-3);
    EXPECT_NEAR(all[1].box.y, 5.5f * 16 - 32, 1e-3);
    EXPECT_NEAR(all[1].box.width, 32, 1e-3);
    EXPECT_NEAR(all[1].box.height, 64, 1e-3);
    std::vector<PixelDetection> people = decodeYolox(out, 416, 0.3f, 0);
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0].classId, 0);
    // A 640 input would need 8400 rows instead of 3549, so the tensor is refused.
    EXPECT_TRUE(decodeYolox(out, 640, 0.3f, 0).empty());
}

TEST(Decoders, InputsOfThePicturesOwnProportions) {
    // YOLOX on a 416 x 288 input: grids of 52 x 36, 26 x 18 and 13 x 9 cells, row-major.
    const int n = 52 * 36 + 26 * 18 + 13 * 9;
    int sizes[3] = {1, n, 85};
    cv::Mat out(3, sizes, CV_32F, cv::Scalar(0));
    // Row 17, column 25 is the far corner of the 26 x 18 grid. Swapping width and height in the
    // decoder would move its centre away from (408, 280).
    float* a = out.ptr<float>() + static_cast<size_t>(52 * 36 + 17 * 26 + 25) * 85;  // stride 16, last cell
    a[0] = a[1] = 0.5f;
    a[4] = 0.9f;
    a[5] = 0.9f;
    std::vector<PixelDetection> found = decodeYolox(out, cv::Size(416, 288), 0.3f, 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NEAR(found[0].box.x + found[0].box.width / 2, 25.5f * 16, 1e-3);
    EXPECT_NEAR(found[0].box.y + found[0].box.height / 2, 17.5f * 16, 1e-3);
    EXPECT_TRUE(decodeYolox(out, cv::Size(288, 416), 0.3f, 0).size() == 1u);  // same count, other grid
    // A square 416 input needs 3549 rows, and this tensor has 2457.
    EXPECT_TRUE(decodeYolox(out, 416, 0.3f, 0).empty());

    // YuNet on a 640 x 448 input.
    std::vector<cv::Mat> yunet;
    const int channels[4] = {1, 1, 4, 10};
    for (int kind = 0; kind < 4; ++kind)
        for (int stride : {8, 16, 32}) {
            int cells[3] = {1, (640 / stride) * (448 / stride), channels[kind]};
            yunet.emplace_back(3, cells, CV_32F, cv::Scalar(0));
        }
    const int row = 13, col = 19, i = row * 20 + col;  // stride 32: 20 x 14 cells
    // Indices 2 and 5 are the stride 32 class and objectness tensors. The box values stay zero, so
    // the centre is the cell's corner, (19 * 32, 13 * 32) = (608, 416).
    yunet[2].ptr<float>()[i] = 1;
    yunet[5].ptr<float>()[i] = 1;
    std::vector<PixelFace> faces = decodeYuNet(yunet, cv::Size(640, 448), 0.5f);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_NEAR(faces[0].box.x + faces[0].box.width / 2, col * 32, 1e-3);
    EXPECT_NEAR(faces[0].box.y + faces[0].box.height / 2, row * 32, 1e-3);
    EXPECT_TRUE(decodeYuNet(yunet, 640, 0.5f).empty());
}

TEST(NormalisedBox, FlipsToBottomLeftAndClips) {
    // The box spans x -10..50, clipped to 0..50 of 100, hence width 0.5. It spans y 20..60 of 200
    // from the top, so its lower edge is 1 - 0.3 = 0.7 from the bottom.
    NormRect r = normalisedBox(cv::Rect2f(-10, 20, 60, 40), 100, 200);
    EXPECT_DOUBLE_EQ(r.x, 0);
    EXPECT_DOUBLE_EQ(r.width, 0.5);
    EXPECT_DOUBLE_EQ(r.y, 1 - 60.0 / 200);
    EXPECT_DOUBLE_EQ(r.height, 0.2);
}
