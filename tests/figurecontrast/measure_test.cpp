// The measure on chosen boxes: mask painting, the letterbox trim, the sums and the status rules.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "answer.h"
#include "contrast.h"
#include "detection.h"

#include "testutil/paint.h"

namespace {

using namespace figurecontrast;
using lb::vision::NormRect;

using Colour = lbtest::Rgb;
constexpr Colour kBlack{0, 0, 0}, kWhite{255, 255, 255};
// (6, 1, 36) is the one colour whose luminance is exactly 0.018; (5, 1, 36) is just below it.
constexpr Colour kAtDarkLimit{6, 1, 36}, kBelowDarkLimit{5, 1, 36};

// A box given in analysis pixels from the top-left, as the detector would report it
// (normalised, origin bottom-left).
NormRect pixelBox(double x, double top, double w, double h, int rows = 128) {
    // The y axis is flipped: the distance from the bottom is what remains under the box. With 128
    // rows, a box at top 0 and 108 high gets y = 20/128. `rows` must equal the row count of the
    // mask it is painted on, or the box lands elsewhere.
    return {x / kColumns, (rows - top - h) / rows, w / kColumns, h / rows};
}

// A failed measurement is reported but doesn't stop the test, which goes on with default sums.
ContrastSums sumsOf(const lb::Rgba8& thumbnail, const std::vector<NormRect>& boxes) {
    auto measured = measureContrast(thumbnail, boxes);
    EXPECT_TRUE(measured.ok());
    return measured ? *measured : ContrastSums{};
}

// Runs the two steps together, measuring and then classifying. The id has no influence on the
// numbers.
Result resultOf(const lb::Rgba8& thumbnail, const std::vector<NormRect>& boxes) {
    return classify("x", sumsOf(thumbnail, boxes));
}

// The rows are 128 x h / w, rounded, but at least 16. For 384 x 512 that is 170.67, so 171. There
// is no upper limit: 1 x 512 gives 65536.
TEST(FigurecontrastMeasure, AnalysisRowsFollowTheAspectWithAMinimumOf16) {
    struct Case {
        int w, h, rows;
    } cases[] = {
        {512, 512, 128}, {512, 384, 96}, {384, 512, 171}, {512, 128, 32}, {512, 64, 16},
        {512, 32, 16},    // not 8
        {256, 33, 17},    // 16.5 rounds away from zero
        {256, 35, 18},    // 17.5 likewise
        {300, 200, 85},   // 85.33
        {1, 512, 65536},
    };
    for (const auto& c : cases) EXPECT_EQ(analysisRows(c.w, c.h), c.rows) << c.w << " x " << c.h;
    // The measure itself must use the same rule, not just the helper.
    EXPECT_EQ(sumsOf(lbtest::paintRgb(512, 512, [](int, int) { return kWhite; }), {}).rows, 128);
    EXPECT_EQ(sumsOf(lbtest::paintRgb(512, 32, [](int, int) { return kWhite; }), {}).rows, 16);
}

TEST(FigurecontrastMeasure, DetectionsBelowTheConfidenceThresholdAreDropped) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The threshold of 0.2 is inclusive. NaN has to be dropped as well; it compares false with
    // everything, so a test written as "drop if below 0.2" would let it through.
    std::vector<lb::vision::HumanObservation> observations = {
        {{0.1, 0.1, 0.2, 0.2}, 0.19f}, {{0.2, 0.2, 0.3, 0.3}, 0.2f},       {{0.3, 0.3, 0.1, 0.1}, nan},
        {{0.4, 0.4, 0.5, 0.5}, 0.9f},  {{0.5, 0.5, 0.1, 0.1}, 0.1999999f},
    };
    std::vector<NormRect> kept = confidentBoxes(observations);
    ASSERT_EQ(kept.size(), 2u);
    // Each box has its own x, which shows which two were kept and that their order is unchanged.
    EXPECT_EQ(kept[0].x, 0.2);
    EXPECT_EQ(kept[1].x, 0.4);
    // A picture whose only detection is at 0.19 has no one in it.
    EXPECT_EQ(confidentBoxes({{{0, 0, 1, 1}, 0.19f}}).size(), 0u);
}

TEST(FigurecontrastMeasure, MaskIsTheUnionOfTheBoxesWithSoftEdges) {
    // Bottom-left origin: a box at y = 0 covers the last memory rows.
    lb::Grey8 corner = paintPersonMask(128, {{0, 0, 0.5, 0.25}});
    // A height of 0.25 is 32 of the 128 rows, so with the origin at the bottom the box fills rows
    // 96 to 127.
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            ASSERT_EQ(corner.pixels[y * 128 + x], (x < 64 && y >= 96) ? 255 : 0) << x << ", " << y;

    // Overlapping boxes count once: the overlap stays at 255.
    lb::Grey8 twice = paintPersonMask(128, {{0, 0, 0.5, 1}, {0.25, 0, 0.5, 1}, {0.25, 0, 0.5, 1}});
    // The boxes cover columns 0 to 63 and, twice, 32 to 95. Their union ends before column 96.
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) ASSERT_EQ(twice.pixels[y * 128 + x], x < 96 ? 255 : 0) << x << ", " << y;

    // A box edge halfway through a pixel leaves it half covered.
    lb::Grey8 half = paintPersonMask(16, {pixelBox(10.5, 4, 9.5, 8, 16)});
    // The box runs from x = 10.5 to 20, so column 10 is half covered. The tolerance accepts either
    // rounding, 127 or 128.
    EXPECT_NEAR(half.pixels[5 * 128 + 10], 127.5, 0.5);
    EXPECT_EQ(half.pixels[5 * 128 + 11], 255);
    // Nothing spills over: the column to the left and the rows just above and below the box (4 to
    // 11) stay at 0.
    EXPECT_EQ(half.pixels[5 * 128 + 9], 0);
    EXPECT_EQ(half.pixels[3 * 128 + 12], 0);
    EXPECT_EQ(half.pixels[12 * 128 + 12], 0);
}

TEST(FigurecontrastMeasure, LetterboxRowsAreLeftOutOfTheSums) {
    struct Case {
        const char* name;
        int w, h;
        std::function<Colour(int x, int y)> paint;
        // `top` is the first row kept and `bottom` is one past the last, so bottom - top rows are
        // summed.
        int top, bottom;
    } cases[] = {
        {"rows at exactly 0.018 are kept", 128, 128,
         [](int, int y) { return y == 0 || y == 127 ? kAtDarkLimit : kWhite; }, 0, 128},
        {"rows just below 0.018 are dark", 128, 128,
         [](int, int y) { return y == 0 || y == 127 ? kBelowDarkLimit : kWhite; }, 1, 127},
        {"at most rows / 8 at each end", 128, 128, [](int, int) { return kBlack; }, 16, 112},
        {"the 16-row minimum trims 2", 512, 32, [](int, int) { return kBlack; }, 2, 14},
        {"only leading and trailing rows", 128, 128,
         [](int, int y) { return y > 0 && y < 127 && y % 2 ? kBlack : kWhite; }, 0, 128},
        {"one bright pixel keeps its row", 128, 128,
         [](int x, int y) { return y < 20 && !(y == 5 && x == 77) ? kBlack : kWhite; }, 5, 128},
    };
    // The bright pixel case shows that a row is judged by its brightest pixel. One white pixel in
    // 128 has a mean of 0.0078, below 0.018, so a rule based on the mean would trim row 5 too and
    // go on to the limit of 16.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ContrastSums sums = sumsOf(lbtest::paintRgb(c.w, c.h, c.paint), {});
        EXPECT_EQ(sums.top, c.top);
        EXPECT_EQ(sums.bottom, c.bottom);
        // Without boxes each kept pixel counts as background with weight 1: rows 1 to 126 give 128
        // x 126 = 16128.
        EXPECT_EQ(sums.bgWeight, 128.0 * (c.bottom - c.top));
        EXPECT_EQ(sums.subjWeight, 0);
    }
}

TEST(FigurecontrastMeasure, BrightPersonOnBlackAndDarkPersonOnWhite) {
    auto square = [](Colour inside, Colour outside) {
        return lbtest::paintRgb(128, 128, [=](int x, int y) { return x >= 32 && x < 96 && y >= 32 && y < 96 ? inside : outside; });
    };
    const NormRect box = pixelBox(32, 32, 64, 64);

    // The black rows above and below the square are letterbox: 16 trimmed at each end.
    ContrastSums bright = sumsOf(square(kWhite, kBlack), {box});
    EXPECT_EQ(bright.top, 16);
    EXPECT_EQ(bright.bottom, 112);
    Result r = classify("b", bright);
    EXPECT_EQ(r.status, "measured");
    // The area is a share of the kept rows, not of the whole picture: 4096 of 128 x 96 is a third.
    EXPECT_DOUBLE_EQ(*r.area, 4096.0 / (128 * 96));
    EXPECT_DOUBLE_EQ(*r.subject, 1);
    EXPECT_DOUBLE_EQ(*r.background, 0);
    // (1 - 0) / (1 + 0 + 0.08). The added 0.08 keeps the divisor above zero when both sides are
    // black.
    EXPECT_DOUBLE_EQ(*r.contrast, 1 / 1.08);

    // With white around the square no row is trimmed, so the same box is now 4096 of 16384 pixels.
    // A subject darker than its background gives a negative contrast.
    r = resultOf(square(kBlack, kWhite), {box});
    EXPECT_EQ(r.status, "measured");
    EXPECT_DOUBLE_EQ(*r.area, 0.25);
    EXPECT_DOUBLE_EQ(*r.subject, 0);
    EXPECT_DOUBLE_EQ(*r.background, 1);
    EXPECT_DOUBLE_EQ(*r.contrast, -1 / 1.08);
}

TEST(FigurecontrastMeasure, StatusFollowsTheArea) {
    // White has no dark rows to trim, so each area below is a share of all 128 x 128 = 16384
    // pixels.
    const lb::Rgba8 white = lbtest::paintRgb(128, 128, [](int, int) { return kWhite; });
    // A box one row high adds a chosen number of whole pixels, which lets the cases step over a
    // limit by a single pixel.
    auto rowOf = [](int pixels, int row) { return pixelBox(0, row, pixels, 1); };
    // The limits lie between neighbouring cases: 81 / 16384 = 0.00494 and 82 / 16384 = 0.00500488
    // around 0.005, then 13926 / 16384 = 0.84998 and 13927 / 16384 = 0.85004 around 0.85. The
    // large areas are 108 full rows (13824 pixels) plus 102 or 103 pixels in the next row.
    struct Case {
        const char* name;
        std::vector<NormRect> boxes;
        const char* status;
        double area;
    } cases[] = {
        {"no one", {}, "none", 0},
        {"81 pixels are below 0.005", {rowOf(81, 40)}, "none", 81.0 / 16384},
        {"82 pixels are enough", {rowOf(82, 40)}, "measured", 82.0 / 16384},
        {"13926 pixels leave background", {pixelBox(0, 0, 128, 108), rowOf(102, 108)}, "measured", 13926.0 / 16384},
        {"13927 pixels are above 0.85", {pixelBox(0, 0, 128, 108), rowOf(103, 108)}, "unavailable", 13927.0 / 16384},
        {"the whole picture", {{0, 0, 1, 1}}, "unavailable", 1},
        {"beyond the picture", {{-0.5, -0.5, 2, 2}}, "unavailable", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = resultOf(white, c.boxes);
        EXPECT_EQ(r.status, c.status);
        // The area is present for all three statuses here, even when it is too large to measure.
        // The other three values belong to "measured" alone.
        ASSERT_TRUE(r.area);
        EXPECT_DOUBLE_EQ(*r.area, c.area);
        const bool measured = r.status == "measured";
        EXPECT_EQ(r.subject.has_value(), measured);
        EXPECT_EQ(r.background.has_value(), measured);
        EXPECT_EQ(r.contrast.has_value(), measured);
        if (measured) {
            EXPECT_NEAR(*r.contrast, 0, 1e-12);  // white on white
        }
    }
}

TEST(FigurecontrastMeasure, EachStatusCarriesItsOwnMembersInOrder) {
    // An empty `{}` is a value that is absent. The last two differ in this: one has an area that
    // is too large, the other has none at all.
    std::vector<Result> results = {
        {"m/1", "measured", 0.25, 0, 1, -0.5},
        {"n", "none", 0, {}, {}, {}},
        {"u", "unavailable", 1, {}, {}, {}},
        {"f", "unavailable", {}, {}, {}, {}},
    };
    // Absent values are left out, not written as null. Whole numbers have no decimal point, and
    // the slash in an id is escaped.
    EXPECT_EQ(encodeResults(results),
              R"([{"id":"m\/1","status":"measured","area":0.25,"subject":0,"background":1,"contrast":-0.5},)"
              R"({"id":"n","status":"none","area":0},{"id":"u","status":"unavailable","area":1},)"
              R"({"id":"f","status":"unavailable"}])");
    EXPECT_EQ(encodeResults({}), "[]");
}

}  // namespace
