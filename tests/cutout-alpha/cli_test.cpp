// cutout-alpha as the application runs it: arguments in, one JSON line out, exit status, PNG file.
#include <gtest/gtest.h>

#include <cmath>

#include "image/image.h"
#include "json/json.h"
#include "testutil/image_fixtures.h"
#include "testutil/testutil.h"

namespace {

// Compared byte for byte with the tool's output, so key order, spacing, the engine name
// "apple-vision" and the closing newline are all part of the expectation. The "ms" value is a
// literal 0 here, so nothing needs masking before the comparison.
const std::string kUsageLine =
    "{\"ok\":false,\"engine\":\"apple-vision\",\"mode\":\"smart\",\"width\":0,\"height\":0,\"coverage\":0,"
    "\"instances\":0,\"darkBoost\":false,\"hiresCrop\":false,\"ms\":0,\"error\":\"Usage: cutout-alpha <input> "
    "<output.png> [--mode smart|subject|person] [--max-edge 2048] [--point nx,ny] [--hires <nativePath>]\"}\n";

// The mode is pasted into the JSON text as it stands, so callers pass it already lower-cased and
// escaped, as it should appear between the quotes.
std::string loadFailureLine(const std::string& mode) {
    return "{\"ok\":false,\"engine\":\"apple-vision\",\"mode\":\"" + mode +
           "\",\"width\":0,\"height\":0,\"coverage\":0,\"instances\":0,\"darkBoost\":false,\"hiresCrop\":false,"
           "\"ms\":0,\"error\":\"Failed to load input image\"}\n";
}

lbtest::RunResult run(const std::vector<std::string>& args) { return lbtest::runTool("cutout-alpha", args); }

TEST(CutoutCli, FewerThanTwoArgumentsIsUsage) {
    // A lone option counts as one argument like any other word, so {"--mode"} falls short of two
    // just as {"photo.jpg"} does.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"photo.jpg"}, {"--mode"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kUsageLine);
        EXPECT_EQ(r.err, "");
    }
}

TEST(CutoutCli, UndecodableInputIsALoadFailure) {
    std::string dir = lbtest::makeTempDir();
    lbtest::writeFile(dir + "/notes.jpg", "this is not a picture");
    lbtest::writeFile(dir + "/empty.png", "");
    // `mode` is the text expected in the output line. The option is echoed in lower case even when
    // it names no listed mode ("Portrait" gives "portrait"), and JSON escaping turns the last
    // case's slash into \/ and its quote into \".
    const struct {
        std::vector<std::string> args;
        std::string mode;
    } cases[] = {
        {{dir + "/missing.jpg", dir + "/out.png"}, "smart"},
        {{dir + "/notes.jpg", dir + "/out.png", "--mode", "PERSON"}, "person"},
        {{dir + "/empty.png", dir + "/out.png", "--mode", "Portrait", "--max-edge", "abc"}, "portrait"},
        {{dir, dir + "/out.png", "--mode"}, "smart"},  // a folder; trailing option skipped
        {{dir + "/notes.jpg", dir + "/out.png", "--mode", "a/b\"c"}, "a\\/b\\\"c"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, loadFailureLine(c.mode));
        EXPECT_EQ(r.err, "");
        // The cases share one folder and one output name, so a file left behind by an early case
        // would fail the later ones too.
        EXPECT_FALSE(lbtest::exists(dir + "/out.png"));
    }
}

// ---- runs with the real engines (a few seconds each) ----

lb::Rgba8 decode(const std::string& path) {
    auto source = lb::openImageFile(path);
    // A file that can't be opened and one that can't be decoded both end as an empty image, so
    // callers check empty() before drawing it.
    if (!source) return {};
    return lb::decodeFull(*source).value_or(lb::Rgba8{});
}

// The line with its "ms" value replaced by "#", and that value.
std::pair<std::string, long> withoutMs(const std::string& line) {
    // Elapsed time differs from run to run; with it masked the rest of the line can be compared
    // exactly. For example, a line ending in "ms":1234} comes back ending in "ms":#} together with
    // 1234.
    const std::string key = "\"ms\":";
    size_t start = line.find(key);
    if (start == std::string::npos) return {line, -1};
    start += key.size();
    size_t end = start;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    // Without a digit after the key (a sign or a quote, say) std::stol would throw. The line is
    // returned unchanged with -1 instead, which fails the callers' checks on the time.
    if (end == start) return {line, -1};
    return {line.substr(0, start) + "#" + line.substr(end), std::stol(line.substr(start, end - start))};
}

lb::json::Json parseLine(const std::string& out) {
    // These are EXPECTs because gtest's ASSERT macros can't be used in a function that returns a
    // value. After a parse failure the caller goes on with an empty object.
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    auto j = lb::json::parse(out);
    EXPECT_TRUE(j);
    return j.value_or(lb::json::Json::object());
}

bool endsWith(const std::string& s, const std::string& tail) {
    // The size test must come first: the sizes are unsigned, so the subtraction would wrap around
    // for a string shorter than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(CutoutRun, LetterboxedPortrait) {
    lb::Rgba8 photo = decode(lbtest::samplePhoto("skimage/astronaut.png"));
    ASSERT_FALSE(photo.empty());
    std::string dir = lbtest::makeTempDir();
    // 64 black rows above and below the picture.
    lb::Rgba8 framed = lb::makeRgba(512, 640);
    lb::fill(framed, 0, 0, 0);
    lb::drawImage(framed, photo, lb::RectD{0, 64, 512, 512}, lb::Interpolation::none);
    ASSERT_TRUE(lbtest::writeRgbaPng(framed, dir + "/framed.png"));

    auto r = run({dir + "/framed.png", dir + "/matte.png"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto j = parseLine(r.out);
    EXPECT_EQ(j["ok"], true);
    std::string engine = j["engine"];
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(engine.rfind("kt-vision-", 0), 0u) << engine;
    EXPECT_TRUE(endsWith(engine, "+guided-edge")) << engine;
    EXPECT_EQ(j["mode"], "smart");
    EXPECT_EQ(j["width"], 512);
    EXPECT_EQ(j["height"], 640);
    EXPECT_GE(j["instances"].get<int>(), 1);
    EXPECT_EQ(j["darkBoost"], false);
    EXPECT_EQ(j["hiresCrop"], false);
    EXPECT_FALSE(j.contains("error"));
    auto [line, ms] = withoutMs(r.out);
    EXPECT_GT(ms, 0);
    // Checked on the raw text, since lookups in the parsed object don't show key order; position 1
    // is just after the opening brace.
    EXPECT_EQ(line.find("\"ok\":true,\"engine\":"), 1u);
    EXPECT_TRUE(endsWith(line, ",\"ms\":#}\n")) << line;

    // The matte: a grey PNG of the decoded size, empty in the bars, whose mean is the coverage.
    auto source = lb::openImageFile(dir + "/matte.png");
    ASSERT_TRUE(source);
    auto matte = lb::decodeFull(*source);
    ASSERT_TRUE(matte);
    ASSERT_EQ(matte->width, 512);
    ASSERT_EQ(matte->height, 640);
    uint64_t sum = 0, inBars = 0;
    for (int y = 0; y < 640; ++y)
        for (int x = 0; x < 512; ++x) {
            // Four bytes per pixel; the first channel is enough because the matte is grey.
            uint8_t v = matte->pixels[4 * (y * 512 + x)];
            sum += v;
            // The picture fills rows 64 to 575 (64 + 512 = 576), leaving 64 rows on either side.
            if (y < 64 || y >= 576) inBars += v;
        }
    EXPECT_EQ(inBars, 0u);
    // The mean as a fraction of full white, rounded to four decimals: 0.43216 becomes 0.4322. The
    // reported value must equal it exactly, so both sides have to round the same way.
    double cov = std::round(static_cast<double>(sum) / (512.0 * 640 * 255) * 10000) / 10000;
    EXPECT_EQ(j["coverage"].get<double>(), cov);
    EXPECT_GT(cov, 0.2);
    // With empty bars the coverage can't exceed 512 / 640 = 0.8, so this also rejects a matte that
    // is solid over the whole picture.
    EXPECT_LT(cov, 0.8);
    // Byte for byte, with the coverage recomputed from the file.
    std::string covText;
    // std::to_string would write six decimals, such as 0.432200, and break the byte comparison.
    ASSERT_TRUE(lb::json::appendDouble(covText, cov));
    // The engine and instance count come from the output itself, so this line pins the order,
    // punctuation and remaining values, not those two.
    EXPECT_EQ(line, "{\"ok\":true,\"engine\":\"" + engine +
                        "\",\"mode\":\"smart\",\"width\":512,\"height\":640,\"coverage\":" + covText +
                        ",\"instances\":" + std::to_string(j["instances"].get<int>()) +
                        ",\"darkBoost\":false,\"hiresCrop\":false,\"ms\":#}\n");
}

TEST(CutoutRun, UnwritableOutputIsAWriteFailure) {
    std::string photo = lbtest::samplePhoto("skimage/astronaut.png");
    std::string dir = lbtest::makeTempDir();
    // With edge refinement off, the engine name carries no "+guided-edge" suffix and can be
    // compared whole below.
    auto r = run({photo, dir + "/no/such/folder/matte.png", "--mode", "Person", "--no-edge-refine"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    auto j = parseLine(r.out);
    std::string engine = j.value("engine", "");
    EXPECT_TRUE(engine == "kt-vision-person" || engine == "kt-vision-person-clean" || engine == "kt-vision-person-seg")
        << engine;
    // The decoded size is still reported after a failed write, while coverage, instances and ms
    // are back to 0.
    EXPECT_EQ(r.out, "{\"ok\":false,\"engine\":\"" + engine +
                         "\",\"mode\":\"person\",\"width\":512,\"height\":512,\"coverage\":0,\"instances\":0,"
                         "\"darkBoost\":false,\"hiresCrop\":false,\"ms\":0,\"error\":\"Failed to write PNG\"}\n");
    // Missing parent folders must not be created, not even the first of them.
    EXPECT_FALSE(lbtest::exists(dir + "/no"));
}

TEST(CutoutRun, FeaturelessFrameHasNoSubject) {
    std::string dir = lbtest::makeTempDir();
    lb::Rgba8 grey = lb::makeRgba(600, 400);
    lb::fill(grey, 128, 128, 128);
    ASSERT_TRUE(lbtest::writeRgbaPng(grey, dir + "/grey.png"));
    // --max-edge 100 still decodes with a bound of 256.
    auto r = run({dir + "/grey.png", dir + "/matte.png", "--mode", "subject", "--max-edge", "100"});
    // Finding no subject still exits with 0; only "ok" and "error" tell it from a success.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto [line, ms] = withoutMs(r.out);
    EXPECT_GE(ms, 0);
    // The longer side is reduced to 256, and 400 * 256 / 600 = 170.67 gives a height of 171.
    EXPECT_EQ(line,
              "{\"ok\":false,\"engine\":\"kt-vision\",\"mode\":\"subject\",\"width\":256,\"height\":171,"
              "\"coverage\":0,\"instances\":0,\"darkBoost\":false,\"hiresCrop\":false,\"ms\":#,"
              "\"error\":\"No foreground subject detected\"}\n");
    EXPECT_FALSE(lbtest::exists(dir + "/matte.png"));
}

TEST(CutoutRun, DarkSceneUsesTheShadowLiftedProbe) {
    std::string photo = lbtest::samplePhoto("skimage/rocket.jpg");
    std::string dir = lbtest::makeTempDir();
    auto r = run({photo, dir + "/matte.png"});
    EXPECT_EQ(r.status, 0);
    auto j = parseLine(r.out);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["width"], 640);
    EXPECT_EQ(j["height"], 427);
    // The probe's mask widened the matte of this night scene (the lit gantries).
    EXPECT_EQ(j["darkBoost"], true);
    std::string engine = j["engine"];
    EXPECT_NE(engine.find("+dark-boost"), std::string::npos) << engine;
}

TEST(CutoutRun, PickPointSelectsAnInstanceAndSkipsTheCrop) {
    std::string photo = lbtest::samplePhoto("opencv/HappyFish.jpg");
    std::string dir = lbtest::makeTempDir();
    // The doubled comma in the point is tolerated: the engine name below shows that the pick took
    // place. The mode is still reported as "person", and the --hires file goes unused.
    auto r = run({photo, dir + "/matte.png", "--point", "0.5,,0.5", "--mode", "person", "--no-edge-refine",
                  "--hires", photo});
    EXPECT_EQ(r.status, 0);
    auto j = parseLine(r.out);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["engine"], "kt-vision-object-pick");
    EXPECT_EQ(j["mode"], "person");
    EXPECT_EQ(j["instances"], 1);
    EXPECT_EQ(j["hiresCrop"], false);
    EXPECT_EQ(j["width"], 259);
    EXPECT_EQ(j["height"], 194);
}

// A small subject in a large frame gets a second look from a crop of the high-resolution file.
TEST(CutoutRun, SmallSubjectIsReMattedFromTheHighResolutionFile) {
    lb::Rgba8 fish = decode(lbtest::samplePhoto("opencv/HappyFish.jpg"));
    ASSERT_FALSE(fish.empty());
    std::string dir = lbtest::makeTempDir();
    // The 259 x 194 drawing on a white 1024 x 768 frame, and the same frame at twice the size.
    lb::Rgba8 frame = lb::makeRgba(1024, 768), frame2x = lb::makeRgba(2048, 1536);
    lb::fill(frame, 255, 255, 255);
    lb::fill(frame2x, 255, 255, 255);
    // The drawing is centred, and every coordinate in the second frame is exactly double, so a
    // crop given as fractions of the frame covers the same scene in both files.
    lb::drawImage(frame, fish, lb::RectD{382, 287, 259, 194}, lb::Interpolation::high);
    lb::drawImage(frame2x, fish, lb::RectD{764, 574, 518, 388}, lb::Interpolation::high);
    ASSERT_TRUE(lbtest::writeRgbaPng(frame, dir + "/frame.png"));
    ASSERT_TRUE(lbtest::writeRgbaPng(frame2x, dir + "/frame2x.png"));

    auto r = run({dir + "/frame.png", dir + "/matte.png", "--hires", dir + "/frame2x.png"});
    EXPECT_EQ(r.status, 0);
    auto j = parseLine(r.out);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["hiresCrop"], true);
    EXPECT_EQ(j["engine"], "kt-vision-fg+hires-crop+guided-edge");
    EXPECT_EQ(j["width"], 1024);
    EXPECT_GT(j["coverage"].get<double>(), 0.02);
    // The box takes 259 * 194 / (1024 * 768) = 0.06389 of the frame, so a matte that spilled far
    // outside the drawing would exceed this.
    EXPECT_LT(j["coverage"].get<double>(), 0.0639);  // inside the drawing's box

    // Without the file (or with a missing one) the crop comes from the work image.
    auto plain = run({dir + "/frame.png", dir + "/matte.png", "--hires", dir + "/missing.png"});
    auto k = parseLine(plain.out);
    EXPECT_EQ(k["hiresCrop"], false);
    std::string engine = k["engine"];
    // Only the absence of "hires" is required; the rest of the engine name is left open.
    EXPECT_EQ(engine.find("hires"), std::string::npos) << engine;
}

}  // namespace
