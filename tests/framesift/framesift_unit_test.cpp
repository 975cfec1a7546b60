// In-process tests of framesift's pieces: records, text handling, the batch hand-over, the
// orientation table, the eye ratio and the two picture measures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "analyze.h"
#include "preview.h"
#include "records.h"
#include "sharpness.h"
#include "stream.h"

#include "testutil/paint.h"

using namespace framesift;
using lb::vision::NormPoint;

namespace {

// As in the tool: the library's own thread pool stays unused, so the three workers are the only
// threads that run image and vision code.
const bool singleThreadedLibraries = [] {
    lb::vision::setInferenceThreads(1);
    return true;
}();

const char kFallbackA[] =
    R"({"id":"a","width":0,"height":0,"hasFace":false,"anchorKind":"center","eyeX":0.5,"eyeY":0.38,)"
    R"("ear":0.3,"eyeClosed":false,"sharpness":0,"dHash":"0000000000000000"})";

lb::Grey8 greyRaster(int width, int height, const std::function<uint8_t(int x, int y)>& value) {
    lb::Grey8 raster = lb::makeGrey(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) raster.pixels[static_cast<size_t>(y) * width + x] = value(x, y);
    return raster;
}

}  // namespace

// ---- records ----

TEST(FramesiftRecords, DecodesRequestsAndRejectsWholeBatches) {
    struct Case {
        const char* line;
        bool ok;
    } cases[] = {
        {"[]", true},
        {R"([{"id":"a","path":"/p"}])", true},
        {R"([{"id":"a","path":"/p","offset":null,"length":null,"orientation":null}])", true},
        {R"([{"id":"a","path":"/p","length":-5,"extra":{"x":[1,2]},"id2":3}])", true},
        {R"([{"id":"a","path":"/p","offset":18446744073709551615}])", true},
        {R"({"id":"a","path":"/p"})", false},
        {R"([{"id":"a"}])", false},
        {R"([{"path":"/p"}])", false},
        {R"([{"id":"a","path":"/p"},{"id":"b"}])", false},
        {R"([{"id":1,"path":"/p"}])", false},
        {R"([{"id":"a","path":null}])", false},
        {R"([{"id":"a","path":"/p","offset":-1}])", false},
        {R"([{"id":"a","path":"/p","offset":1.5}])", false},
        {R"([{"id":"a","path":"/p","length":"9000"}])", false},
        {R"([{"id":"a","path":"/p","orientation":true}])", false},
        {R"([1])", false},
        {R"([{"id":"a","path":"/p"})", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(decodeInputItems(c.line).has_value(), c.ok) << c.line;

    auto items = decodeInputItems(
        R"([{"id":"x/y","path":"/a b.jpg","offset":12,"length":-3,"orientation":6},{"id":"x/y","path":"/q"}])");
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0].id, "x/y");
    EXPECT_EQ((*items)[0].path, "/a b.jpg");
    EXPECT_EQ((*items)[0].offset, 12u);
    EXPECT_EQ((*items)[0].length, -3);
    EXPECT_EQ((*items)[0].orientation, 6);
    EXPECT_FALSE((*items)[1].offset || (*items)[1].length || (*items)[1].orientation);
}

TEST(FramesiftRecords, EncodesAnswersCompactlyInKeyOrder) {
    EXPECT_EQ(encodeOutputItems({}), "[]");
    EXPECT_EQ(encodeOutputItems({fallbackAnswer("a")}), std::string("[") + kFallbackA + "]");

    OutputItem answer = fallbackAnswer("dir/file \"1\"");
    answer.width = 2048;
    answer.height = 1365;
    answer.hasFace = true;
    answer.anchorKind = "eye";
    answer.eyeX = 0.4312;
    answer.eyeY = 0.04;
    answer.ear = 0.155;
    answer.eyeClosed = true;
    answer.sharpness = 30;
    answer.dHash = "0f1e2d3c4b5a6978";
    EXPECT_EQ(encodeOutputItems({answer, answer}).value(),
              R"([{"id":"dir\/file \"1\"","width":2048,"height":1365,"hasFace":true,"anchorKind":"eye",)"
              R"("eyeX":0.4312,"eyeY":0.04,"ear":0.155,"eyeClosed":true,"sharpness":30,)"
              R"("dHash":"0f1e2d3c4b5a6978"},)"
              R"({"id":"dir\/file \"1\"","width":2048,"height":1365,"hasFace":true,"anchorKind":"eye",)"
              R"("eyeX":0.4312,"eyeY":0.04,"ear":0.155,"eyeClosed":true,"sharpness":30,)"
              R"("dHash":"0f1e2d3c4b5a6978"}])");

    answer.sharpness = std::nan("");
    EXPECT_FALSE(encodeOutputItems({answer}));
}

// ---- text ----

TEST(FramesiftText, RepairsInvalidUtf8AndTrimsUnicodeSpace) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } repairs[] = {
        {"plain [] text", "plain [] text"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"a\xC3", "a" + fffd},
        {"\xE2\x82" "x", fffd + "x"},             // a cut-off sequence is one replacement
        {"\xED\xA0\x80", fffd + fffd + fffd},     // a surrogate: three
        {"\xC0\xAF", fffd + fffd},                // an overlong form
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
    };
    for (const Case& c : repairs) {
        EXPECT_EQ(repairUtf8(c.in), c.out) << c.in;
        EXPECT_TRUE(isValidUtf8(repairUtf8(c.in)));
        EXPECT_EQ(isValidUtf8(c.in), c.in == c.out) << c.in;
    }

    struct Trim {
        std::string in, out;
    } trims[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  [] \t", "[]"},
        {"\xC2\xA0\xE3\x80\x80[1, 2]\xE2\x80\xA8\xC2\x85", "[1, 2]"},  // NBSP, ideographic space, LS, NEL
        {"\xE2\x80\x8A x \xE2\x80\xAF", "x"},
        {"\xEF\xBB\xBF[]", "\xEF\xBB\xBF[]"},  // a byte-order mark is not white space
        {"a b", "a b"},
    };
    for (const Trim& t : trims) EXPECT_EQ(trimLine(t.in), t.out) << t.in;
}

// ---- the batch hand-over ----

TEST(FramesiftBatch, AnswersInRequestOrderWithAtMostThreeAnalysesAtOnce) {
    std::vector<InputItem> requests;
    for (int i = 0; i < 12; ++i) requests.push_back({std::to_string(i), "/p", {}, {}, {}});
    requests.push_back({"5", "/p", {}, {}, {}});  // the same id twice gets two answers

    std::atomic<int> inFlight{0}, mostInFlight{0};
    const auto analyze = [&](const InputItem& request) {
        const int now = ++inFlight;
        int seen = mostInFlight.load();
        while (now > seen && !mostInFlight.compare_exchange_weak(seen, now)) {
        }
        // The first requests are the slowest, so later ones finish first.
        const int index = std::stoi(request.id);
        std::this_thread::sleep_for(std::chrono::milliseconds(index < 2 ? 120 : 5));
        --inFlight;
        OutputItem answer = fallbackAnswer(request.id);
        answer.width = index;
        return answer;
    };
    // More threads than analyses: the admission bound, not the pool, limits the work.
    WorkerPool pool;
    startWorkers(pool, 6);
    for (int batch = 0; batch < 2; ++batch) {
        const std::vector<OutputItem> answers = analyzeBatch(pool, requests, analyze);
        ASSERT_EQ(answers.size(), requests.size());
        for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(answers[i].id, requests[i].id) << i;
        EXPECT_EQ(answers.back().width, 5);
    }
    EXPECT_LE(mostInFlight.load(), kMaxAnalyses);
    EXPECT_GE(mostInFlight.load(), 2);
    EXPECT_TRUE(analyzeBatch(pool, {}, analyze).empty());
    stopWorkers(pool);

    // Without any worker thread the reader answers the batch itself.
    WorkerPool none;
    const std::vector<OutputItem> onReader = analyzeBatch(none, requests, analyze);
    ASSERT_EQ(onReader.size(), requests.size());
    EXPECT_EQ(onReader[7].id, "7");
}

TEST(FramesiftBatch, AnAnalysisThatThrowsAnswersLikeAnUnreadableFile) {
    std::vector<InputItem> requests = {{"a", "/p", {}, {}, {}}, {"b", "/p", {}, {}, {}}};
    const auto analyze = [](const InputItem& request) -> OutputItem {
        if (request.id == "a") throw std::runtime_error("boom");
        OutputItem answer = fallbackAnswer(request.id);
        answer.width = 7;
        return answer;
    };
    WorkerPool pool;
    startWorkers(pool);
    const std::vector<OutputItem> answers = analyzeBatch(pool, requests, analyze);
    stopWorkers(pool);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(encodeOutputItems({answers[0]}).value(), std::string("[") + kFallbackA + "]");
    EXPECT_EQ(answers[1].width, 7);
}

TEST(FramesiftBatch, ALargeBatchCompletes) {
    std::vector<InputItem> requests(1000, InputItem{"r", "/p", {}, {}, {}});
    WorkerPool pool;
    startWorkers(pool);
    EXPECT_EQ(analyzeBatch(pool, requests, [](const InputItem& r) { return fallbackAnswer(r.id); }).size(), 1000u);
    stopWorkers(pool);
}

// ---- orientation ----

// Upright pixel (X, Y) shows stored pixel (column, row), for a stored picture of w x h.
struct Stored {
    int column, row;
};
Stored storedPixelFor(int code, int X, int Y, int w, int h) {
    switch (code) {
        case 2: return {w - 1 - X, Y};
        case 3: return {w - 1 - X, h - 1 - Y};
        case 4: return {X, h - 1 - Y};
        case 5: return {Y, X};
        case 6: return {Y, h - 1 - X};
        case 7: return {w - 1 - Y, h - 1 - X};
        case 8: return {w - 1 - Y, X};
        default: return {X, Y};
    }
}

TEST(FramesiftOrientation, EveryCodeFollowsThePixelTable) {
    const int w = 5, h = 3;
    lb::Rgba8 stored = lb::makeRgba(w, h);
    for (int row = 0; row < h; ++row) {
        for (int column = 0; column < w; ++column) {
            uint8_t* p = &stored.pixels[(static_cast<size_t>(row) * w + column) * 4];
            p[0] = static_cast<uint8_t>(column * 40);
            p[1] = static_cast<uint8_t>(row * 40);
            p[2] = 7;
            p[3] = 255;
        }
    }
    for (int code = 0; code <= 9; ++code) {
        const lb::Rgba8 upright = orientPreview(stored, code);
        const bool swapped = code >= 5 && code <= 8;
        ASSERT_EQ(upright.width, swapped ? h : w) << code;
        ASSERT_EQ(upright.height, swapped ? w : h) << code;
        for (int Y = 0; Y < upright.height; ++Y) {
            for (int X = 0; X < upright.width; ++X) {
                const Stored s = storedPixelFor(code, X, Y, w, h);
                const uint8_t* p = &upright.pixels[(static_cast<size_t>(Y) * upright.width + X) * 4];
                EXPECT_EQ(p[0], s.column * 40) << "code " << code << " at " << X << "," << Y;
                EXPECT_EQ(p[1], s.row * 40) << "code " << code << " at " << X << "," << Y;
                EXPECT_EQ(p[2], 7);
                EXPECT_EQ(p[3], 255);
            }
        }
    }
}

// ---- eye aspect ratio ----

TEST(FramesiftEyeAspectRatio, FarthestPairAndSignedSpread) {
    // In pixels: the long axis (0,0)-(40,0), lids 8 above and 4 below: (8 + 4) / 40. Points are
    // given normalised to a face 100 x 50 pixels.
    std::vector<NormPoint> eye = {{0, 0}, {0.4, 0}, {0.1, 0.12}, {0.2, 0.16}, {0.3, 0.12}, {0.2, -0.08}};
    EXPECT_NEAR(computeEyeAspectRatio(eye, 100, 50), 0.3, 1e-12);

    // Five points are too few.
    std::vector<NormPoint> five(eye.begin(), eye.begin() + 5);
    EXPECT_EQ(computeEyeAspectRatio(five, 100, 50), 0.28);

    // Every point on one side: the other side counts 0, never negative.
    std::vector<NormPoint> oneSided = {{0, 0}, {0.4, 0}, {0.1, 0.12}, {0.2, 0.16}, {0.3, 0.12}, {0.25, 0.1}};
    EXPECT_NEAR(computeEyeAspectRatio(oneSided, 100, 50), 0.2, 1e-12);

    // Two pairs at the same largest distance 5: the first found, (0,0)-(5,0), is the axis. With
    // (0,0)-(3,4) the answer would be 0.8.
    std::vector<NormPoint> tie = {{0, 0}, {5, 0}, {3, 4}, {2, 1}, {3, 1}, {2, -0.5}};
    EXPECT_DOUBLE_EQ(computeEyeAspectRatio(tie, 1, 1), 0.9);

    // An outline exactly 2 pixels long is too short; 3 pixels long is measured.
    std::vector<NormPoint> tiny = {{0, 0}, {2, 0}, {1, 0.5}, {1, -0.5}, {0.5, 0.2}, {1.5, -0.2}};
    EXPECT_EQ(computeEyeAspectRatio(tiny, 1, 1), 0.28);
    EXPECT_DOUBLE_EQ(computeEyeAspectRatio(tiny, 1.5, 1.5), 0.5);

    // All points in one place.
    std::vector<NormPoint> same(6, NormPoint{0.5, 0.5});
    EXPECT_EQ(computeEyeAspectRatio(same, 100, 100), 0.28);
}

// ---- subject cascade ----

namespace {
lb::vision::LandmarkRegion region(std::vector<NormPoint> points) { return {std::move(points)}; }
}  // namespace

TEST(FramesiftSubject, LargestBoxKeepsServiceOrderOnTies) {
    using lb::vision::NormRect;
    EXPECT_EQ(largestBox({{0, 0, 0.2, 0.3}}), 0u);
    EXPECT_EQ(largestBox({{0.5, 0.5, 0.2, 0.3}, {0, 0, 0.3, 0.2}, {0.1, 0.1, 0.1, 0.6}}), 0u);  // equal areas
    EXPECT_EQ(largestBox({{0, 0, 0.1, 0.1}, {0, 0, 0.3, 0.3}, {0.5, 0.5, 0.3, 0.3}}), 1u);
}

TEST(FramesiftSubject, FaceAnchorEyeRatioAndRegion) {
    // Face box (bottom-left origin) x 0.2, y 0.3, 0.4 x 0.5 on a 1000 x 800 preview.
    lb::vision::FaceLandmarkObservation face;
    face.boundingBox = {0.2, 0.3, 0.4, 0.5};

    // Without landmarks: anchor 0.38 down the box, the box itself as region.
    Subject s = faceSubject(face, 1000, 800);
    EXPECT_TRUE(s.hasFace);
    EXPECT_STREQ(s.anchorKind, "eye");
    EXPECT_DOUBLE_EQ(s.ax, 0.4);
    EXPECT_DOUBLE_EQ(s.ay, 0.2 + 0.38 * 0.5);
    EXPECT_DOUBLE_EQ(s.ear, 0.28);
    EXPECT_DOUBLE_EQ(s.roiX, 0.2);
    EXPECT_DOUBLE_EQ(s.roiY, 0.2);
    EXPECT_DOUBLE_EQ(s.roiW, 0.4);
    EXPECT_DOUBLE_EQ(s.roiH, 0.5);

    // Pupils but no eye outlines: ratio 0.28, anchor at the left pupil's mean.
    face.landmarks = lb::vision::FaceLandmarks{};
    face.landmarks->leftPupil = region({{0.2, 0.5}, {0.4, 0.7}});
    face.landmarks->rightPupil = region({{0.8, 0.1}});
    s = faceSubject(face, 1000, 800);
    EXPECT_DOUBLE_EQ(s.ear, 0.28);
    EXPECT_NEAR(s.ax, 0.2 + 0.3 * 0.4, 1e-12);
    EXPECT_NEAR(s.ay, 1 - (0.3 + 0.6 * 0.5), 1e-12);
    EXPECT_NEAR(s.roiX, s.ax - 0.3 * 0.4, 1e-12);
    EXPECT_NEAR(s.roiY, s.ay - 0.24 * 0.5, 1e-12);
    EXPECT_NEAR(s.roiW, 0.24, 1e-12);
    EXPECT_NEAR(s.roiH, 0.24, 1e-12);

    // A first region without points keeps the defaults, even when a later one has points.
    face.landmarks->leftPupil = region({});
    s = faceSubject(face, 1000, 800);
    EXPECT_DOUBLE_EQ(s.ax, 0.4);
    EXPECT_DOUBLE_EQ(s.roiW, 0.4);

    // Eye outlines: the ratio is the mean of both eyes, measured in face pixels (400 x 400).
    const std::vector<NormPoint> open = {{0, 0}, {0.1, 0}, {0.025, 0.01}, {0.05, 0.02}, {0.075, 0.01}, {0.05, -0.01}};
    const std::vector<NormPoint> shut = {{0, 0}, {0.1, 0}, {0.025, 0.002}, {0.05, 0.004}, {0.075, 0.002}, {0.05, -0.002}};
    face.landmarks = lb::vision::FaceLandmarks{};
    face.landmarks->leftEye = region(open);
    face.landmarks->rightEye = region(shut);
    s = faceSubject(face, 1000, 800);
    EXPECT_NEAR(s.ear, (0.3 + 0.06) / 2, 1e-9);
    face.landmarks->rightEye.reset();
    EXPECT_NEAR(faceSubject(face, 1000, 800).ear, 0.3, 1e-9);

    // An eye at the very left edge is held at 0.04, one at the bottom at 0.96.
    lb::vision::FaceLandmarkObservation edge;
    edge.boundingBox = {0.0, 0.0, 0.1, 0.1};
    edge.landmarks = lb::vision::FaceLandmarks{};
    edge.landmarks->leftPupil = region({{0.1, 0.2}});
    s = faceSubject(edge, 1000, 800);
    EXPECT_DOUBLE_EQ(s.ax, 0.04);
    EXPECT_DOUBLE_EQ(s.ay, 0.96);
    EXPECT_DOUBLE_EQ(s.roiX, 0.02);
    EXPECT_NEAR(s.roiY, 0.96 - 0.024, 1e-12);
}

TEST(FramesiftSubject, BodyAndSalientBranches) {
    // Upper body (bottom-left origin) x 0.3, y 0.1, 0.4 x 0.9: its top is at 0.
    Subject body = bodySubject({0.3, 0.1, 0.4, 0.9});
    EXPECT_FALSE(body.hasFace);
    EXPECT_STREQ(body.anchorKind, "subject");
    EXPECT_DOUBLE_EQ(body.ear, 0.28);
    EXPECT_DOUBLE_EQ(body.ax, 0.5);
    EXPECT_NEAR(body.ay, 0.22 * 0.9, 1e-12);
    EXPECT_NEAR(body.roiX, 0.36, 1e-12);
    EXPECT_NEAR(body.roiY, 0.02, 1e-12);
    EXPECT_NEAR(body.roiW, 0.28, 1e-12);
    EXPECT_NEAR(body.roiH, 0.495, 1e-12);
    // A body filling the frame: clamps and the 0.92 side limit.
    body = bodySubject({-0.1, 0.5, 1.4, 0.5});
    EXPECT_DOUBLE_EQ(body.ax, 0.6);
    EXPECT_DOUBLE_EQ(body.ay, 0.11);
    EXPECT_DOUBLE_EQ(body.roiW, 0.92);
    body = bodySubject({0.95, 0.99, 0.2, 0.01});
    EXPECT_DOUBLE_EQ(body.ax, 0.95);
    EXPECT_DOUBLE_EQ(body.ay, 0.05);

    Subject salient = salientSubject({0.0, 0.0, 1.0, 1.0});
    EXPECT_STREQ(salient.anchorKind, "salient");
    EXPECT_DOUBLE_EQ(salient.ax, 0.5);
    EXPECT_DOUBLE_EQ(salient.ay, 0.38);
    EXPECT_DOUBLE_EQ(salient.roiX, 0.02);
    EXPECT_DOUBLE_EQ(salient.roiY, 0.02);
    EXPECT_DOUBLE_EQ(salient.roiW, 0.94);
    EXPECT_DOUBLE_EQ(salient.roiH, 0.94);
    salient = salientSubject({0.0, 0.9, 0.02, 0.1});
    EXPECT_DOUBLE_EQ(salient.ax, 0.06);
    EXPECT_DOUBLE_EQ(salient.ay, 0.06);

    const Subject centre;
    EXPECT_STREQ(centre.anchorKind, "center");
    EXPECT_EQ(centre.ear, 0.28);
}

TEST(FramesiftSubject, EyesClosedOnTheUnroundedRatio) {
    struct Case {
        bool hasFace;
        double ear, roiW;
        double reportedEar;
        bool closed;
    } cases[] = {
        {true, 0.15, 0.05, 0.15, true},
        {true, 0.15, 0.04, 0.15, false},      // too small a face to judge
        {true, 0.15, 0.045, 0.15, true},
        {true, 0.1549, 0.05, 0.155, true},    // reported rounded, judged unrounded
        {true, 0.155, 0.05, 0.155, false},
        {false, 0.05, 0.5, 0.05, false},      // a body seen from behind is never judged
        {true, 0.28, 0.5, 0.28, false},
    };
    for (const Case& c : cases) {
        Subject s;
        s.hasFace = c.hasFace;
        s.ear = c.ear;
        s.roiW = c.roiW;
        s.ax = 0.123456;
        s.ay = 0.00005;
        const OutputItem a = composeAnswer("id", 640, 480, s, 23.5, "00ff00ff00ff00ff");
        EXPECT_EQ(a.eyeClosed, c.closed) << c.ear << " " << c.roiW;
        EXPECT_DOUBLE_EQ(a.ear, c.reportedEar);
        EXPECT_DOUBLE_EQ(a.eyeX, 0.1235);
        EXPECT_DOUBLE_EQ(a.eyeY, 0.0001);  // halves away from zero
        EXPECT_EQ(a.width, 640);
        EXPECT_EQ(a.height, 480);
    }
}

// ---- sharpness and hash ----

TEST(FramesiftHash, BitsAndDigitsFollowTheRows) {
    EXPECT_EQ(differenceHash(greyRaster(9, 8, [](int, int) { return 128; })), "0000000000000000");
    EXPECT_EQ(differenceHash(greyRaster(9, 8, [](int x, int) { return 200 - 10 * x; })), "ffffffffffffffff");
    EXPECT_EQ(differenceHash(greyRaster(9, 8, [](int x, int) { return 20 + 10 * x; })), "0000000000000000");
    // Row 0 falls everywhere, row 1 only between columns 0 and 1 (the first, most significant bit);
    // row 7 only between columns 7 and 8 (the last bit).
    EXPECT_EQ(differenceHash(greyRaster(9, 8,
                                        [](int x, int y) -> uint8_t {
                                            if (y == 0) return 200 - 10 * x;
                                            if (y == 1) return x == 0 ? 90 : 80;
                                            if (y == 7) return x == 8 ? 70 : 80;
                                            return 80;
                                        })),
              "ff80000000000001");
    // A raster that could not be drawn hashes to zeros.
    EXPECT_EQ(differenceHash(lb::Grey8{}), "0000000000000000");
}

TEST(FramesiftSharpness, CropRectangleAndRasterSize) {
    struct Crop {
        int W, H;
        double x, y, w, h;
        lb::RectD expected;
    } crops[] = {
        {2048, 1365, 1.0, 1.0, 0.5, 0.5, {2032, 1349, 16, 16}},       // pushed back inside, 16 a side
        {2048, 1365, 0.25, 0.5, 0.5, 0.6, {512, 682.5, 1024, 682.5}},  // height cut at the bottom edge
        {2048, 1365, 0.0, 0.0, 0.001, 0.001, {0, 0, 16, 16}},          // never under 16
        {10, 10, 0.5, 0.5, 0.5, 0.5, {0, 0, 16, 16}},                  // a preview under 16 pixels
    };
    for (const Crop& c : crops) {
        const lb::RectD r = sharpnessCropRect(c.W, c.H, c.x, c.y, c.w, c.h);
        EXPECT_DOUBLE_EQ(r.x, c.expected.x);
        EXPECT_DOUBLE_EQ(r.y, c.expected.y);
        EXPECT_DOUBLE_EQ(r.width, c.expected.width);
        EXPECT_DOUBLE_EQ(r.height, c.expected.height);
    }
    struct Size {
        int cw, ch, gw, gh;
    } sizes[] = {
        {16, 16, 24, 24}, {1600, 800, 320, 160}, {320, 200, 320, 200}, {300, 10, 300, 24},
        {641, 100, 320, 50}, {100, 2000, 24, 320},
    };
    for (const Size& s : sizes) {
        const RasterSize r = sharpnessRasterSize(s.cw, s.ch);
        EXPECT_EQ(r.width, s.gw) << s.cw << "x" << s.ch;
        EXPECT_EQ(r.height, s.gh) << s.cw << "x" << s.ch;
    }
}

TEST(FramesiftSharpness, ScoreRoundingAndPercentileIndex) {
    struct Round {
        double score, sharpness;
    } rounds[] = {{120, 99}, {99.04, 99}, {0.4, 1}, {0.999, 1}, {1, 1}, {23.46, 23.5}, {23.44, 23.4}, {0, 1}};
    for (const Round& r : rounds) EXPECT_DOUBLE_EQ(roundedSharpness(r.score), r.sharpness) << r.score;

    struct Index {
        size_t n, k;
    } indices[] = {{1, 0}, {2, 1}, {9, 8}, {10, 9}, {11, 9}, {20, 18}, {100, 90}};
    for (const Index& i : indices) EXPECT_EQ(strongEdgeIndex(i.n), i.k) << i.n;
}

TEST(FramesiftSharpness, LaplacianEnergyAndStrongEdges) {
    // Flat: nothing counts.
    EXPECT_EQ(laplacianScore(greyRaster(40, 30, [](int, int) { return 90; })), 0.0);
    // One pixel 10 levels above a black field: Laplacian 40 there (a strong edge) and -10 at its
    // four neighbours (energy only).
    const lb::Grey8 dot = greyRaster(100, 100, [](int x, int y) { return x == 50 && y == 50 ? 10 : 0; });
    EXPECT_DOUBLE_EQ(laplacianScore(dot), std::sqrt(2000.0 / (98 * 98)) * 1.15 + 40 * 0.55);
    // A step of 5 levels stays below the energy threshold of 6.
    EXPECT_EQ(laplacianScore(greyRaster(40, 30, [](int x, int) { return x < 20 ? 100 : 105; })), 0.0);
    // Ten isolated strong points of 4 * (5..14): the 90th percentile of ten is the largest.
    const lb::Grey8 dots = greyRaster(100, 10, [](int x, int y) -> uint8_t {
        return y == 5 && x % 10 == 5 ? static_cast<uint8_t>(x / 10 + 5) : 0;
    });
    // Neighbours of the points from 6 on add energy; 5 adds only at the centre.
    double energy = 0;
    for (int v = 5; v <= 14; ++v) energy += 16.0 * v * v + (v >= 6 ? 4.0 * v * v : 0.0);
    EXPECT_DOUBLE_EQ(laplacianScore(dots), std::sqrt(energy / (98 * 8)) * 1.15 + 4 * 14 * 0.55);
}

TEST(FramesiftSharpness, MeasuresOnPictures) {
    // Uniform grey: no detail, no hash bits.
    const RoiMeasures flat = computeRoiSharpnessAndHash(lbtest::paintGrey(300, 200, [](int, int) { return 128; }), 0.28,
                                                        0.22, 0.44, 0.44);
    EXPECT_EQ(flat.sharpness, 1.0);
    EXPECT_EQ(flat.dHash, "0000000000000000");

    // Brightness falling left to right gives all f, rising all 0.
    EXPECT_EQ(computeRoiSharpnessAndHash(lbtest::paintGrey(300, 200, [](int x, int) { return 250 - x * 4 / 5; }), 0, 0, 1, 1)
                  .dHash,
              "ffffffffffffffff");
    EXPECT_EQ(computeRoiSharpnessAndHash(lbtest::paintGrey(300, 200, [](int x, int) { return 10 + x * 4 / 5; }), 0, 0, 1, 1)
                  .dHash,
              "0000000000000000");

    // A crop that needs no scaling is measured on its own pixels.
    const lb::Rgba8 dot = lbtest::paintGrey(100, 100, [](int x, int y) { return x == 50 && y == 50 ? 10 : 0; });
    EXPECT_EQ(computeRoiSharpnessAndHash(dot, 0, 0, 1, 1).sharpness, 22.5);

    // Detail only in the bottom-right corner: a region pushed into the corner finds it, the
    // centre region does not, and the hash is the same for both.
    const lb::Rgba8 corner = lbtest::paintGrey(2048, 1365, [](int x, int y) -> uint8_t {
        return x >= 2032 && y >= 1349 ? ((x + y) % 2 ? 255 : 0) : 128;
    });
    const RoiMeasures inCorner = computeRoiSharpnessAndHash(corner, 1.0, 1.0, 0.5, 0.5);
    const RoiMeasures inCentre = computeRoiSharpnessAndHash(corner, 0.28, 0.22, 0.44, 0.44);
    EXPECT_GT(inCorner.sharpness, 20);
    EXPECT_EQ(inCentre.sharpness, 1.0);
    EXPECT_EQ(inCorner.dHash, inCentre.dHash);
}
