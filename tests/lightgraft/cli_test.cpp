// lightgraft as the application runs it: a manifest file in, a JSON line or a message out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/image.h"
#include "testutil/paint.h"
#include "testutil/image_fixtures.h"
#include "testutil/testutil.h"

namespace {

using nlohmann::json;

// Tells the user that the generated picture's frame changed, that this result was not imported and
// that nothing was retried. FrameCheck compares it byte for byte with standard error.
const std::string kFrameChanged = "invalid(\"生成图画幅发生变化，本次结果未导入；没有自动重试\")";

// One run of the tool: the raw process result next to its parsed answer, so that a test can check
// exit status, standard error and JSON together.
struct Outcome {
    lbtest::RunResult r;
    json answer;  // null unless standard output held one JSON line
};

// Every run in a folder overwrites the same manifest.json. The answer is parsed only if the exit
// status is 0 and the sole newline is the last character; output of two lines, or without a final
// newline, leaves it null and the checks on its fields fail.
Outcome runManifest(const std::string& dir, const json& manifest) {
    std::string path = dir + "/manifest.json";
    lbtest::writeFile(path, manifest.dump());
    Outcome run{lbtest::runTool("lightgraft", {path}), nullptr};
    if (run.r.status == 0 && !run.r.out.empty() && run.r.out.back() == '\n' &&
        run.r.out.find('\n') == run.r.out.size() - 1)
        run.answer = json::parse(run.r.out, nullptr, false);
    return run;
}

// Smooth light plus a fine checker, so resampling and JPEG both leave it recognisable.
lb::Rgba8 pattern(int w, int h, int r, int g, int b) {
    // The shade grows to the right and downwards in integer steps. At 160 x 120 the last pixel
    // gets 159 * 40 / 160 = 39 plus 119 * 30 / 120 = 29, so 68 on top of each base colour, clamped
    // to a byte.
    return lbtest::paintRgb(w, h, [&](int x, int y) {
        const int shade = (x * 40) / w + (y * 30) / h;
        return lbtest::Rgb{uint8_t(std::clamp(r + shade, 0, 255)), uint8_t(std::clamp(g + shade, 0, 255)),
                           uint8_t(std::clamp(b + shade, 0, 255))};
    });
}

// EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT; a failed
// write is reported and the path is returned all the same.
std::string writePng(const std::string& dir, const std::string& name, const lb::Rgba8& img) {
    std::string path = dir + "/" + name;
    EXPECT_TRUE(lbtest::writeRgbaPng(img, path)) << path;
    return path;
}

// A file that cannot be opened or decoded gives an empty image, so callers notice it by checking
// the size. The bound of 16384 lies far above the largest side used here, 4000.
lb::Rgba8 decode(const std::string& path) {
    auto source = lb::openImageFile(path);
    if (!source) return {};
    return lb::decodeBoundedUpright(*source, 1 << 14).value_or(lb::Rgba8{});
}

// FF D8 is the marker every JPEG starts with.
bool isJpeg(const std::string& path) {
    std::string bytes = lbtest::readFile(path);
    return bytes.size() > 3 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xD8;
}

// Mean over red, green and blue, leaving alpha out, in the half-open rectangle from (x0, y0) to
// (x1, y1). Each image is indexed with its own width, so both must contain the whole rectangle. An
// empty rectangle gives 0 instead of a division by zero.
double meanAbsDiff(const lb::Rgba8& a, const lb::Rgba8& b, int x0, int y0, int x1, int y1) {
    double sum = 0;
    int64_t n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            for (int c = 0; c < 3; ++c, ++n)
                sum += std::abs(a.pixels[(size_t(y) * a.width + x) * 4 + c] - b.pixels[(size_t(y) * b.width + x) * 4 + c]);
    return n ? sum / n : 0;
}

// The message must match in full, without a trailing newline, and a failed run must print nothing
// on standard output.
void expectFailure(const Outcome& run, const std::string& message) {
    EXPECT_EQ(run.r.status, 1);
    EXPECT_EQ(run.r.err, message);
    EXPECT_EQ(run.r.out, "");
}

// gtest builds a new fixture for each test. Members are initialised in declaration order, so `dir`
// has to stay above the two pictures that are written into it.
class LightgraftCli : public ::testing::Test {
   protected:
    std::string dir = lbtest::makeTempDir();
    std::string source = writePng(dir, "source.png", pattern(160, 120, 90, 80, 70));
    std::string generated = writePng(dir, "generated.png", pattern(160, 120, 30, 60, 120));
    // Returns a new manifest on each call, so a test can change or erase one key without touching
    // the others. It names no regions; tests that want them add them.
    json protect() const {
        return {{"mode", "protect"}, {"source", source}, {"generated", generated},
                {"output", dir + "/out.jpg"}, {"preview", dir + "/preview.jpg"}};
    }
};

}  // namespace

TEST_F(LightgraftCli, ArgumentCountMustBeOne) {
    // No argument and two arguments are both refused before any file matters: a.json and b.json
    // are never created.
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"a.json", "b.json"}}) {
        auto r = lbtest::runTool("lightgraft", args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Expected manifest");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(LightgraftCli, BadManifestsEndWithOneLineDescription) {
    lbtest::writeFile(dir + "/broken.json", "{\"mode\": \"inspect\", ");
    // The manifest is kept as text because two of the cases could not be built as a proper request
    // object. The wrongly typed "output" and "regions" are refused even in inspect mode, which
    // makes no use of them.
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"not JSON", "{\"mode\": \"inspect\", "},
        {"not an object", "[1, 2]"},
        {"no mode", json{{"source", source}}.dump()},
        {"no source", json{{"mode", "inspect"}}.dump()},
        {"null source", json{{"mode", "inspect"}, {"source", nullptr}}.dump()},
        {"mode a number", json{{"mode", 3}, {"source", source}}.dump()},
        {"output a number", json{{"mode", "inspect"}, {"source", source}, {"output", 1}}.dump()},
        {"regions not an array", json{{"mode", "inspect"}, {"source", source}, {"regions", "face"}}.dump()},
        {"a region not an array", json{{"mode", "inspect"}, {"source", source}, {"regions", {1, 2}}}.dump()},
        {"a string in a region",
         json{{"mode", "inspect"}, {"source", source}, {"regions", {{0.1, "x", 0.2, 0.3}}}}.dump()},
    };
    // The wording is left open here; only a non-empty message without a line break is required.
    for (const auto& c : cases) {
        std::string path = dir + "/m.json";
        lbtest::writeFile(path, c.text);
        auto r = lbtest::runTool("lightgraft", {path});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_FALSE(r.err.empty()) << c.what;
        EXPECT_EQ(r.err.find('\n'), std::string::npos) << c.what;
    }
    // A manifest path that does not exist ends the same way as a malformed manifest.
    auto r = lbtest::runTool("lightgraft", {dir + "/missing.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
}

TEST_F(LightgraftCli, UndecodableImagesFailInEveryMode) {
    lbtest::writeFile(dir + "/text.jpg", "this is not a picture");
    // Three ways to be undecodable: a text file with a picture's extension, a missing file and a
    // folder.
    for (std::string bad : {dir + "/text.jpg", dir + "/missing.png", dir}) {
        // The unknown mode "bogus" gives the decode message as well, which fixes the order: the
        // source is decoded before the mode is judged.
        for (const char* mode : {"inspect", "protect", "bogus"}) {
            json m = protect();
            m["mode"] = mode;
            m["source"] = bad;
            expectFailure(runManifest(dir, m), "invalid(\"Cannot decode image\")");
        }
        // Here the source is good, so the message can only come from the generated picture.
        json m = protect();
        m["generated"] = bad;
        expectFailure(runManifest(dir, m), "invalid(\"Cannot decode image\")");
    }
    EXPECT_FALSE(lbtest::exists(dir + "/out.jpg"));
}

TEST_F(LightgraftCli, InvalidProcessingRequests) {
    std::vector<json> manifests;
    // Modes are matched exactly, so a difference in case is as invalid as an unknown word.
    for (const char* mode : {"Inspect", "PROTECT", "", "repair"}) {
        json m = protect();
        m["mode"] = mode;
        manifests.push_back(m);
    }
    // Each key that protect needs is tried twice, once erased and once null, giving six manifests
    // besides the four with a bad mode.
    for (const char* key : {"generated", "output", "preview"}) {
        json m = protect();
        m.erase(key);
        manifests.push_back(m);
        m[key] = nullptr;  // null is absent
        manifests.push_back(m);
    }
    for (const auto& m : manifests) {
        SCOPED_TRACE(m.dump());
        expectFailure(runManifest(dir, m), "invalid(\"Invalid processing request\")");
        // A refused request must not leave one of its two outputs behind, even when only the other
        // path was missing.
        EXPECT_FALSE(lbtest::exists(dir + "/out.jpg"));
        EXPECT_FALSE(lbtest::exists(dir + "/preview.jpg"));
    }
}

TEST_F(LightgraftCli, InspectNeedsOnlyModeAndSource) {
    // A null "regions" counts as absent and an unknown key is ignored.
    Outcome run = runManifest(dir, {{"mode", "inspect"}, {"source", source}, {"regions", nullptr}, {"extra", {1, 2}}});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_EQ(run.r.err, "");
    ASSERT_TRUE(run.answer.is_object()) << run.r.out;
    // Exactly width, height and faces; the plain gradient contains no face, so the list is empty
    // but still present.
    EXPECT_EQ(run.answer.size(), 3u);
    EXPECT_EQ(run.answer["width"], 160);
    EXPECT_EQ(run.answer["height"], 120);
    EXPECT_EQ(run.answer["faces"], json::array());
    // Inspect ignores the protect keys, however odd they are.
    run = runManifest(dir, {{"mode", "inspect"}, {"source", source}, {"output", dir + "/none/out.jpg"},
                            {"regions", {{5, 5, 5}}}});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_EQ(run.answer["width"], 160);
    EXPECT_FALSE(lbtest::exists(dir + "/out.jpg"));
}

TEST_F(LightgraftCli, FrameCheck) {
    std::string square = writePng(dir, "square.png", pattern(1000, 1000, 100, 100, 100));
    // The generated picture is square, so the source's height over its width is the deviation
    // between the two frames. Above 1000, 3.5 % passes and 3.6 % fails; below, 3.4 % passes and
    // 3.6 % fails.
    struct Case {
        int sourceHeight;
        bool passes;
    } cases[] = {{1036, false}, {1035, true}, {964, false}, {966, true}};
    for (auto c : cases) {
        SCOPED_TRACE(c.sourceHeight);
        json m = protect();
        m["source"] = writePng(dir, "tall.png", pattern(1000, c.sourceHeight, 100, 100, 100));
        m["generated"] = square;
        Outcome run = runManifest(dir, m);
        if (!c.passes) {
            expectFailure(run, kFrameChanged);
            continue;
        }
        ASSERT_EQ(run.r.status, 0) << run.r.err;
        EXPECT_EQ(run.answer["width"], 1000);
        // The result takes the source's proportions, not the square ones of the generated picture.
        EXPECT_EQ(run.answer["height"], c.sourceHeight);
        lb::Rgba8 out = decode(dir + "/out.jpg");
        EXPECT_EQ(out.width, 1000);
        EXPECT_EQ(out.height, c.sourceHeight);
    }
}

TEST_F(LightgraftCli, CanvasAndPreviewSizes) {
    // Source size, generated size, expected canvas, expected preview. The canvas follows the
    // generated picture's scale and the preview's longer side is held to 1280: 2000 x 1500 becomes
    // 1280 x 960, and 2000 x 100 becomes 1280 x 64. A canvas of 300 x 200 is already smaller and
    // stays as it is.
    struct Case {
        int sw, sh, gw, gh;
        int W, H, pw, ph;
    } cases[] = {
        {4000, 3000, 2000, 1500, 2000, 1500, 1280, 960},
        {600, 400, 300, 202, 300, 200, 300, 200},     // canvas at the source's aspect, no preview scaling
        {2000, 100, 2000, 100, 2000, 100, 1280, 64},  // aspect 20: the analysis grid is 192 x 24
        {100, 2000, 100, 2000, 100, 2000, 64, 1280},
    };
    for (auto c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh));
        json m = protect();
        m["source"] = writePng(dir, "s.png", pattern(c.sw, c.sh, 120, 110, 100));
        m["generated"] = writePng(dir, "g.png", pattern(c.gw, c.gh, 60, 70, 80));
        // A region in the middle makes the protecting step run at every size, even though the
        // pattern has no face.
        m["regions"] = {{0.3, 0.3, 0.7, 0.7}};
        Outcome run = runManifest(dir, m);
        ASSERT_EQ(run.r.status, 0) << run.r.err;
        EXPECT_EQ(run.answer["width"], c.W);
        EXPECT_EQ(run.answer["height"], c.H);
        EXPECT_EQ(run.answer["previewWidth"], c.pw);
        EXPECT_EQ(run.answer["previewHeight"], c.ph);
        EXPECT_GT(run.answer["protectedPixels"].get<int64_t>(), 0);
        ASSERT_TRUE(isJpeg(dir + "/out.jpg"));
        ASSERT_TRUE(isJpeg(dir + "/preview.jpg"));
        // The files are measured too, so the sizes in the answer cannot drift from what was
        // written.
        lb::Rgba8 out = decode(dir + "/out.jpg"), pv = decode(dir + "/preview.jpg");
        EXPECT_EQ(out.width, c.W);
        EXPECT_EQ(out.height, c.H);
        EXPECT_EQ(pv.width, c.pw);
        EXPECT_EQ(pv.height, c.ph);
    }
}

TEST_F(LightgraftCli, NoRegionsGivesTheRenditionAtTheCanvasSize) {
    json m = protect();
    // Each region breaks one rule: zero width, five numbers instead of four, an edge beyond 1, an
    // edge below 0. They are dropped without an error, unlike the wrongly typed ones in the
    // manifest test.
    m["regions"] = {{0.2, 0.3, 0.2, 0.5}, {0.1, 0.1, 0.2, 0.2, 0.3}, {0.1, 0.1, 1.2, 0.3}, {-0.1, 0, 0.5, 0.5}};
    Outcome run = runManifest(dir, m);
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_EQ(run.r.err, "");
    EXPECT_EQ(run.answer["protectedFaces"], 0);
    EXPECT_EQ(run.answer["protectedPixels"], 0);
    EXPECT_EQ(run.answer["regions"], json::array());
    EXPECT_EQ(run.answer["method"], "source-detail-low-frequency-light-transfer");
    // The four sizes, the two protected counts, regions and method.
    EXPECT_EQ(run.answer.size(), 8u);
    lb::Rgba8 out = decode(dir + "/out.jpg"), gen = decode(generated);
    ASSERT_EQ(out.width, 160);
    ASSERT_EQ(out.height, 120);
    // The tolerance leaves room for JPEG loss; nothing else may separate the result from the
    // rendition.
    EXPECT_LT(meanAbsDiff(out, gen, 0, 0, 160, 120), 1.5);
}

TEST_F(LightgraftCli, CallerRegionsAreProtected) {
    // The first two boxes share a width of 0.2 out of 0.25 at equal height, so 80 % of either one,
    // and merge into 0.25 to 0.55.
    json m = protect();
    // The second box overlaps the first by more than 45 %: one union box; the last is too thin.
    m["regions"] = {{0.25, 0.25, 0.5, 0.75}, {0.3, 0.25, 0.55, 0.75}, {0.6, 0.1, 0.6001, 0.2}};
    Outcome run = runManifest(dir, m);
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_EQ(run.answer["protectedFaces"], 2);
    // The thin box is still counted and reported, though at 160 pixels its width of 0.0001 is only
    // 0.016 of a pixel.
    EXPECT_EQ(run.answer["regions"], (json{{0.25, 0.25, 0.55, 0.75}, {0.6, 0.1, 0.6001, 0.2}}));
    int64_t pixels = run.answer["protectedPixels"];
    // The union's ellipse: radii 0.207 x 160 and 0.36 x 120 pixels, about 4495 pixels.
    EXPECT_GT(pixels, 4400);
    EXPECT_LT(pixels, 4600);
    // The ellipse is centred on (64, 60) and spans about x 31 to 97 and y 17 to 103. Both strips
    // compared next, x from 120 and y below 10, lie clear of it.
    lb::Rgba8 out = decode(dir + "/out.jpg"), gen = decode(generated), src = decode(source);
    // Outside the ellipse the rendition is untouched.
    EXPECT_LT(meanAbsDiff(out, gen, 120, 0, 160, 120), 1.5);
    EXPECT_LT(meanAbsDiff(out, gen, 0, 0, 160, 10), 1.5);
    // Near the centre each source value carries the rendition's light: both images are smooth
    // there, so the low-frequency ratio is the ratio of the two pixels.
    auto linear = [](double code) {
        // The standard sRGB curve to linear light, with its straight piece near black; `encoded`
        // is the inverse.
        double v = code / 255;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    auto encoded = [](double v) { return 255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055); };
    double worst = 0;
    // A window of 12 x 10 pixels around the ellipse's centre, far from its edge.
    for (int y = 55; y < 65; ++y)
        for (int x = 58; x < 70; ++x)
            for (int c = 0; c < 3; ++c) {
                size_t i = (size_t(y) * 160 + x) * 4 + c;
                double s = linear(src.pixels[i]), g = linear(gen.pixels[i]);
                // The source is scaled by the ratio of the two lights, with 0.012 added to both so
                // that dark pixels do not blow the ratio up. For red at (64, 60) the source is 121
                // and the rendition 61, in linear light 0.191 and 0.047; the result is 0.055,
                // which encodes to about 66.
                worst = std::max(worst, std::abs(out.pixels[i] - encoded(s * (g + 0.012) / (s + 0.012))));
            }
    EXPECT_LT(worst, 3);
}

TEST_F(LightgraftCli, OutputsInMissingFolders) {
    json m = protect();
    m["regions"] = {{0.3, 0.3, 0.7, 0.7}};
    // The missing folders are not created for the caller. With the result unsaved, no preview may
    // appear either.
    m["output"] = dir + "/no/such/folder/out.jpg";
    expectFailure(runManifest(dir, m), "invalid(\"Cannot save result\")");
    EXPECT_FALSE(lbtest::exists(dir + "/preview.jpg"));

    // A preview that cannot be written leaves the finished result in place.
    m = protect();
    // This fixes the order of writing: the result is saved first, so it survives a failing preview
    // although the run itself reports an error.
    m["preview"] = dir + "/no/such/folder/preview.jpg";
    expectFailure(runManifest(dir, m), "invalid(\"Cannot save result\")");
    EXPECT_TRUE(isJpeg(dir + "/out.jpg"));

    // An existing result is replaced.
    lbtest::writeFile(dir + "/out.jpg", "old");
    Outcome run = runManifest(dir, protect());
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_TRUE(isJpeg(dir + "/out.jpg"));
}

// A real portrait: the face is found, reported in inspect, and protected with its detail while the
// rendition's light carries over.
TEST(LightgraftPortrait, AstronautFaceIsFoundAndProtected) {
    lbtest::requireModels();
    std::string dir = lbtest::makeTempDir();
    std::string source = lbtest::samplePhoto("skimage/astronaut.png");
    lb::Rgba8 src = decode(source);
    // The loops below index with a fixed stride of 512, so a different width has to stop the test
    // here.
    ASSERT_EQ(src.width, 512);

    Outcome inspect = runManifest(dir, {{"mode", "inspect"}, {"source", source}});
    ASSERT_EQ(inspect.r.status, 0) << inspect.r.err;
    EXPECT_EQ(inspect.answer["width"], 512);
    EXPECT_EQ(inspect.answer["height"], 512);
    // Boxes are left, top, right, bottom as fractions of the frame. The reference points into
    // `inspect`, which stays unchanged and is needed again for the comparison with the protect
    // run.
    const json& faces = inspect.answer["faces"];
    ASSERT_GE(faces.size(), 1u) << inspect.r.out;
    // Her face: left of centre, in the upper half.
    double x0 = faces[0][0], y0 = faces[0][1], x1 = faces[0][2], y1 = faces[0][3];
    EXPECT_LT(x0, 0.45);
    EXPECT_GT(x1, 0.45);
    EXPECT_GT(x0, 0.2);
    EXPECT_LT(x1, 0.7);
    EXPECT_LT(y0, 0.25);
    EXPECT_GT(y1, 0.3);
    EXPECT_LT(y1, 0.55);

    // Rendition: a cooler, darker, softened copy (box-blurred 5 x 5, blue up, red down).
    lb::Rgba8 gen = src;
    // Each output sample is the mean of 25 source samples times the channel's gain, with
    // coordinates clamped at the borders. A flat 200 becomes 140 in red, 170 in green and 220 in
    // blue; a blue of 240 would reach 264 and is capped at 255. Alpha stays as copied from the
    // source.
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x)
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx)
                        sum += src.pixels[(size_t(std::clamp(y + dy, 0, 511)) * 512 + std::clamp(x + dx, 0, 511)) * 4 + c];
                const double gain[3] = {0.7, 0.85, 1.1};
                gen.pixels[(size_t(y) * 512 + x) * 4 + c] = uint8_t(std::min(255.0, std::round(sum / 25.0 * gain[c])));
            }
    std::string generated = writePng(dir, "rendition.png", gen);
    // The manifest names no regions, so whatever is protected was found by the tool itself.
    Outcome run = runManifest(dir, {{"mode", "protect"}, {"source", source}, {"generated", generated},
                                {"output", dir + "/out.jpg"}, {"preview", dir + "/pv.jpg"}});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_EQ(run.answer["protectedFaces"], run.answer["regions"].size());
    ASSERT_GE(run.answer["regions"].size(), 1u);
    // Both modes must find the same face: the box inspect reports is exactly the one protect uses.
    EXPECT_EQ(run.answer["regions"][0], faces[0]);
    EXPECT_GT(run.answer["protectedPixels"].get<int64_t>(), 2000);
    // The picture is below the preview limit of 1280, so it is not enlarged.
    EXPECT_EQ(run.answer["previewWidth"], 512);

    lb::Rgba8 out = decode(dir + "/out.jpg");
    ASSERT_EQ(out.width, 512);
    // Inside the face the source's detail is back: the result's local contrast matches the
    // source's rather than the softened rendition's; its mean colour follows the rendition.
    int fx0 = int(x0 * 512 + (x1 - x0) * 512 * 0.3), fx1 = int(x1 * 512 - (x1 - x0) * 512 * 0.3);
    // Cuts 30 % off each side of the face box and keeps the middle 40 %, away from the ellipse's
    // edge where source and rendition meet. With y0 = 0.1 and y1 = 0.4 the rows run from 97 up to
    // 158.
    int fy0 = int(y0 * 512 + (y1 - y0) * 512 * 0.3), fy1 = int(y1 * 512 - (y1 - y0) * 512 * 0.3);
    // Sums the steps in green between horizontal neighbours, a measure of fine detail that
    // blurring lowers. The inner loop stops one column early so that x + 1 stays inside the
    // window.
    auto detail = [&](const lb::Rgba8& img) {
        double sum = 0;
        for (int y = fy0; y < fy1; ++y)
            for (int x = fx0; x < fx1 - 1; ++x)
                sum += std::abs(img.pixels[(size_t(y) * 512 + x + 1) * 4 + 1] - img.pixels[(size_t(y) * 512 + x) * 4 + 1]);
        return sum;
    };
    // Mean of one channel over the same window, so detail and colour are judged on the same
    // pixels.
    auto mean = [&](const lb::Rgba8& img, int c) {
        double sum = 0;
        for (int y = fy0; y < fy1; ++y)
            for (int x = fx0; x < fx1; ++x) sum += img.pixels[(size_t(y) * 512 + x) * 4 + c];
        return sum / ((fy1 - fy0) * (fx1 - fx0));
    };
    EXPECT_GT(detail(out), 0.7 * detail(src));  // green carries the 0.85 gain
    // A result that merely copied the softened rendition would score about 1.0 times here and
    // fail.
    EXPECT_GT(detail(out), 1.5 * detail(gen));
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean(out, c), mean(gen, c), 6) << c;
    // Far from the face the rendition is kept.
    EXPECT_LT(meanAbsDiff(out, gen, 0, 400, 512, 512), 2);
}
