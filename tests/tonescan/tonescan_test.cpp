// tonescan as the application runs it: a manifest file in, one JSON array out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>

#include "image/image.h"
#include "json/json.h"
#include "testutil/id_path_items.h"
#include "testutil/paint.h"
#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using lb::json::Json;

const std::string kFallback = "Visual feature unavailable; tonal fallback\n";

using Colour = lbtest::Rgb;
constexpr Colour kBlack{0, 0, 0}, kWhite{255, 255, 255}, kGrey{128, 128, 128};
// (20, 0, 40) is the one colour whose luminance is exactly 0.028; (19, 0, 40) is just below it.
constexpr Colour kAtDarkLimit{20, 0, 40}, kBelowDarkLimit{19, 0, 40};

// The weights add up to 1, so a grey keeps its level: 128 gives about 0.502. For (20, 0, 40) the
// sum is (4.252 + 2.888) / 255 = 0.028; with red at 19 it falls to about 0.0272.
double lumOf(Colour c) { return (0.2126 * (c.r / 255.0) + 0.7152 * (c.g / 255.0)) + 0.0722 * (c.b / 255.0); }

lb::Rgba8 solid(int w, int h, Colour c) {
    return lbtest::paintRgb(w, h, [&](int, int) { return c; });
}

using lbtest::Entry;
using lbtest::itemId;
using lbtest::savePng;
using lbtest::writeManifest;

// Standard error without the fallback lines of a build that has no models installed.
std::string errWithoutFallback(std::string err) {
    // Searches again from the start after each removal until no fallback line is left; any other
    // text stays, so a test can still require it to be empty.
    for (size_t at; (at = err.find(kFallback)) != std::string::npos;) err.erase(at, kFallback.size());
    return err;
}

// Runs the tool on a manifest, expects success and one JSON array without a final newline, and
// returns the array. The checks are EXPECTs because a function that returns a value cannot use
// ASSERT; text that does not parse gives an empty array, so callers check the size before
// indexing. `raw` receives the full result, and `tool` is a path below LB_BIN_DIR, as runTool
// takes it.
Json runOk(const std::string& manifest, lbtest::RunResult* raw = nullptr, const std::string& tool = "tonescan") {
    lbtest::RunResult r = lbtest::runTool(tool, {manifest});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(!r.out.empty() && r.out.back() == '\n');
    auto doc = lb::json::parse(r.out);
    EXPECT_TRUE(doc && doc->is_array()) << r.out;
    if (raw) *raw = r;
    return doc ? *doc : Json::array();
}

// The single feature of a one-image run.
Json featureOf(const lb::Rgba8& img) {
    std::string dir = lbtest::makeTempDir();
    Json out = runOk(writeManifest(dir, {{"x", savePng(dir, "x", img)}}));
    EXPECT_EQ(out.size(), 1u);
    // An empty answer has already failed the check above; the empty object avoids indexing an
    // element that is not there.
    return out.empty() ? Json::object() : out[0];
}

std::vector<double> numbers(const Json& array) {
    std::vector<double> v;
    for (const auto& n : array) v.push_back(n.get<double>());
    return v;
}

// The length is asserted first so that the loop cannot run past `expected`. A failed ASSERT leaves
// only this helper, and the calling test goes on. A tolerance of 0 asks for exact equality.
void expectNear(const Json& actual, const std::vector<double>& expected, double tolerance = 1e-12) {
    std::vector<double> a = numbers(actual);
    ASSERT_EQ(a.size(), expected.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], expected[i], tolerance) << "index " << i;
}

// ---- the failure contract ----

TEST(TonescanCommandLine, WrongArgumentCountExitsTwoWithNothingWritten) {
    std::string dir = lbtest::makeTempDir();
    std::string manifest = writeManifest(dir, {});
    // The same valid manifest is given twice, so the count of arguments is the only thing wrong.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {manifest, manifest}}) {
        lbtest::RunResult r = lbtest::runTool("tonescan", args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

TEST(TonescanCommandLine, UnreadableOrMalformedManifestIsInvalidInput) {
    // 102 good items and one without a path make 103, over the limit of 101. The answer must still
    // be the invalid input message, not the silent exit that AtMost101Items expects for too many
    // items.
    std::string tooManyWithBadOne = "[";
    for (int i = 0; i < 102; ++i) tooManyWithBadOne += R"({"id":"a","path":"b"},)";
    tooManyWithBadOne += R"({"id":"a"}])";  // decoding comes before the item limit
    const std::vector<std::string> contents = {
        "",
        "not json",
        R"({"id":"a","path":"b"})",
        R"(["a"])",
        R"([{"id":"a"}])",
        R"([{"path":"b"}])",
        R"([{"id":1,"path":"b"}])",
        R"([{"id":"a","path":null}])",
        R"([{"id":"a","path":"b"},{"id":"c","path":false}])",
        tooManyWithBadOne,
    };
    lbtest::expectManifestsRejected("tonescan", contents, "Invalid feature input");
}

TEST(TonescanCommandLine, AtMost101Items) {
    std::string dir = lbtest::makeTempDir();
    std::string picture = savePng(dir, "grey", solid(32, 32, kGrey));
    std::vector<Entry> entries;
    for (int i = 0; i < 101; ++i)  // every tenth names a real picture, the rest are missing
        entries.push_back({itemId(i), i % 10 == 0 ? picture : dir + "/missing.png"});
    // Items 0, 10, ... 100 name the real picture, which makes 11 answers; the k-th answer must
    // carry the id of item 10k, so the order is checked too.
    Json out = runOk(writeManifest(dir, entries));
    ASSERT_EQ(out.size(), 11u);
    for (size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k]["id"], itemId(k * 10));

    // The 102nd entry crosses the limit. It names a readable picture, so only the count can be the
    // reason for the refusal.
    entries.push_back({"one-too-many", picture});
    lbtest::RunResult r = lbtest::runTool("tonescan", {writeManifest(dir, entries)});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(Tonescan, EmptyArrayAnswersEmptyArray) {
    std::string dir = lbtest::makeTempDir();
    lbtest::RunResult r = lbtest::runTool("tonescan", {writeManifest(dir, {})});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[]");
    EXPECT_EQ(r.err, "");
}

TEST(Tonescan, UnreadableImagesAreLeftOutSilentlyInOrder) {
    std::string dir = lbtest::makeTempDir();
    lbtest::writeFile(dir + "/notes.png", "this is not an image");
    // A PNG signature and header chunk take 33 bytes, so the first 60 bytes still announce a 40 x
    // 40 picture but break off after that.
    lbtest::writeFile(dir + "/truncated.png", lbtest::readFile(savePng(dir, "whole", solid(40, 40, kGrey))).substr(0, 60));
    lbtest::RunResult r;
    Json out = runOk(writeManifest(dir, {{"a", savePng(dir, "a", solid(20, 20, kWhite))},
                                         {"b", dir + "/missing.png"},
                                         {"c", dir + "/notes.png"},
                                         {"d", dir},
                                         {"e", dir + "/truncated.png"},
                                         {"f", savePng(dir, "f", solid(20, 20, kBlack))}}),
                     &r);
    // Only the first and last items are readable. The four between them, a missing file, a text
    // file, a folder and a cut-off picture, must leave no entry and no message.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["id"], "a");
    EXPECT_EQ(out[1]["id"], "f");
    EXPECT_EQ(errWithoutFallback(r.err), "");
}

// ---- the tonal measures on pictures with known answers ----

TEST(Tonescan, FlatColours) {
    // The aspect is width / height x 48 / kept rows. Black keeps 48 - 12 = 36 rows, so 2 x 48 / 36
    // = 2.67. The two colours around the dark limit show that the comparison is strict: at 0.028
    // all 48 rows stay and the aspect is 1, just below it 12 go and the aspect is 1.33. The chroma
    // values agree with the largest minus the smallest channel, 40 / 255 for both of these.
    struct Case {
        const char* name;
        Colour colour;
        int w, h;
        double aspect, chroma;
    } cases[] = {
        // Every row of a black picture is dark: six set aside at each end.
        {"black", kBlack, 64, 32, (2.0 * 48) / 36, 0},
        {"grey", kGrey, 40, 40, 1, 0},
        {"white", kWhite, 30, 60, 0.5, 0},
        {"red", {255, 0, 0}, 32, 32, 1, 1},
        {"at dark limit", kAtDarkLimit, 48, 48, 1, 40 / 255.0},
        {"below dark limit", kBelowDarkLimit, 48, 48, 48.0 / 36, 40 / 255.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json f = featureOf(solid(c.w, c.h, c.colour));
        EXPECT_DOUBLE_EQ(f["aspect"].get<double>(), c.aspect);
        EXPECT_NEAR(f["chroma"].get<double>(), c.chroma, 1e-12);  // a sum of 2304 terms
        // No spread: every value sits at p10, so the normalised grid is all zeros.
        EXPECT_EQ(f["spread"].get<double>(), 0);
        expectNear(f["grid"], std::vector<double>(16, 0), 0);
        expectNear(f["rows"], std::vector<double>(4, 0), 0);
        expectNear(f["cols"], std::vector<double>(4, 0), 0);
    }
}

TEST(Tonescan, GridIsRowMajorWithRowAndColumnProfiles) {
    // Quadrants: black top-left, white top-right, grey bottom-left, white bottom-right.
    Json f = featureOf(lbtest::paintRgb(480, 480, [](int x, int y) {
        // The top half is black only on its left, so no row is dark throughout, none is set aside
        // and the aspect stays 1.
        if (y < 240) return x < 240 ? kBlack : kWhite;
        return x < 240 ? kGrey : kWhite;
    }));
    const double g = lumOf(kGrey);  // p10 is black and p90 white, so grey keeps its luminance
    EXPECT_NEAR(f["spread"].get<double>(), 1, 1e-12);
    // Sixteen cells read from left to right and then downwards, each quadrant covering 2 x 2 of
    // them; an answer stored by columns would put the grey cells elsewhere.
    expectNear(f["grid"], {0, 0, 1, 1, 0, 0, 1, 1, g, g, 1, 1, g, g, 1, 1});
    // Each profile value is the mean of four grid cells. With g about 0.502, the lower rows give
    // (2g + 2) / 4, about 0.751, and the left columns (0 + 0 + g + g) / 4, about 0.251.
    expectNear(f["rows"], {0.5, 0.5, (2 * g + 2) / 4, (2 * g + 2) / 4});
    expectNear(f["cols"], {g / 2, g / 2, 1, 1});
    EXPECT_DOUBLE_EQ(f["aspect"].get<double>(), 1);
    EXPECT_NEAR(f["chroma"].get<double>(), 0, 1e-12);
}

TEST(Tonescan, QuarterHeightBarsSetAsideOnlySixRowsEachEnd) {
    // 640 x 480 with black bars 120 rows high: 12 of the 48 analysis rows at each end.
    Json f = featureOf(lbtest::paintRgb(640, 480, [](int, int y) { return y < 120 || y >= 360 ? kBlack : kWhite; }));
    // Of the 12 dark rows at each end only six are set aside: 48 - 12 = 36 kept, and 1.333 x 48 /
    // 36 = 1.778.
    EXPECT_DOUBLE_EQ(f["aspect"].get<double>(), ((640.0 / 480) * 48) / 36);  // kept = 36
    // The six remaining bar rows at each end fall into the outer bands of nine rows each.
    const double outer = 3.0 / 9;
    std::vector<double> grid;
    // The picture does not change from left to right, so the four cells of a band share one value.
    for (double band : {outer, 1.0, 1.0, outer}) grid.insert(grid.end(), 4, band);
    expectNear(f["grid"], grid);
    expectNear(f["rows"], {outer, 1, 1, outer});
    // Every column crosses all four bands: (1/3 + 1 + 1 + 1/3) / 4 = 2/3.
    expectNear(f["cols"], std::vector<double>(4, (2 * outer + 2) / 4));
    EXPECT_NEAR(f["spread"].get<double>(), 1, 1e-12);
}

TEST(Tonescan, DarkRowsAtTheEnds) {
    // `kept` is 48 less the rows set aside. Two dark rows at each end leave 44; seven at the top
    // or eight at the bottom still lose only six, leaving 42. In the last two cases a white row
    // lies outside the dark ones, so the count from that edge stops at once and all 48 remain.
    struct Case {
        const char* name;
        std::function<Colour(int y)> row;
        int kept;
    } cases[] = {
        {"rows at exactly 0.028 are kept", [](int y) { return y < 2 || y > 45 ? kAtDarkLimit : kWhite; }, 48},
        {"rows just below 0.028 are dark", [](int y) { return y < 2 || y > 45 ? kBelowDarkLimit : kWhite; }, 44},
        {"top only", [](int y) { return y < 3 ? kBlack : kWhite; }, 45},
        {"bottom only", [](int y) { return y > 46 ? kBlack : kWhite; }, 47},
        {"at most six at the top", [](int y) { return y < 7 ? kBlack : kWhite; }, 42},
        {"at most six at the bottom", [](int y) { return y >= 40 ? kBlack : kWhite; }, 42},
        {"only leading dark rows count", [](int y) { return y == 1 || y == 2 ? kBlack : kWhite; }, 48},
        {"only trailing dark rows count", [](int y) { return y == 45 ? kBlack : kWhite; }, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 48 x 48 pictures map one to one onto the analysis bitmap.
        Json f = featureOf(lbtest::paintRgb(48, 48, [&](int, int y) { return c.row(y); }));
        // The pictures are square, so the aspect shows the number of kept rows directly: 44 rows
        // give 48 / 44, about 1.09.
        EXPECT_DOUBLE_EQ(f["aspect"].get<double>(), 48.0 / c.kept);
    }
}

TEST(Tonescan, PercentilesTakeIntegerIndicesOfTheSortedValues) {
    // 2304 values: p10 is element 230 and p90 element 2073 once sorted. k black pixels, the rest
    // white, with a white first column so that no row is dark.
    struct Case {
        // Black sorts first, so k black pixels fill elements 0 to k - 1. With 230, element 230 is
        // already white, both percentiles are white and the spread is 0; with 231, p10 turns black
        // and the spread is 1. With 2073, element 2073 is still white; with 2074, p90 is black as
        // well and the spread is 0 again.
        int black;
        double spread;
    } cases[] = {{230, 0}, {231, 1}, {2073, 1}, {2074, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.black);
        int placed = 0;
        // paintRgb goes row by row, so `placed` counts the black pixels in that order. The test of
        // x comes first, so the white column uses up none of them; the other 47 x 48 = 2256 places
        // are enough for the largest case.
        lb::Rgba8 img = lbtest::paintRgb(48, 48, [&](int x, int) { return x > 0 && placed++ < c.black ? kBlack : kWhite; });
        EXPECT_EQ(featureOf(img)["spread"].get<double>(), c.spread);
    }
}

TEST(Tonescan, PortraitThumbnailKeepsItsAspect) {
    std::string dir = lbtest::makeTempDir();
    std::string path = dir + "/portrait.jpg";
    // The long side shrinks from 4000 to 512 and the short one to 3000 x 512 / 4000 = 384, a whole
    // number, so the aspect is exactly 0.75 with no rounding of the thumbnail's size.
    ASSERT_TRUE(lb::writeJpeg(solid(3000, 4000, {150, 140, 130}), path, 0.9));
    Json out = runOk(writeManifest(dir, {{"p", path}}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_DOUBLE_EQ(out[0]["aspect"].get<double>(), 0.75);  // a 384 x 512 thumbnail
}

// ---- the answer's text ----

TEST(Tonescan, MembersInOrderCompactWithEscapedSlashes) {
    std::string dir = lbtest::makeTempDir();
    lbtest::RunResult r;
    runOk(writeManifest(dir, {{"shots/1", savePng(dir, "g", solid(40, 40, kGrey))}}), &r);
    // Compared as text, because a parsed document would no longer show the order of the members,
    // the spacing, the escaped slash or whole numbers written without a decimal point.
    const std::string head =
        R"([{"id":"shots\/1","aspect":1,"grid":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"rows":[0,0,0,0],)"
        R"("cols":[0,0,0,0],"spread":0,"chroma":0)";
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    const std::string tail = r.out.substr(head.size());
    // With no print the object closes right after the chroma. Otherwise the embedding must be the
    // last member, its text running up to the closing quote and brackets.
    if (tail != "}]") {
        ASSERT_EQ(tail.substr(0, 14), R"(,"embedding":")");
        ASSERT_EQ(tail.substr(tail.size() - 3), R"("}])");
    }
}

// ---- the feature print ----

// Decodes standard base64 as the application would read the "embedding" text.
std::optional<std::vector<uint8_t>> base64Decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 4) {
        // Four letters of six bits fill 24 bits, which are then cut into three bytes, less one for
        // each pad. For "Zg==" the letters are 25 and 32, v becomes 0x660000, and two pads leave
        // the single byte 0x66, "f".
        uint32_t v = 0;
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            char ch = text[i + k];
            // Padding counts only in the last two places of the last group. Elsewhere "=" is not
            // found in the alphabet and the text is refused, as is a letter that follows a pad.
            if (ch == '=' && i + 4 == text.size() && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            size_t at = alphabet.find(ch);
            if (at == std::string::npos || pad) return std::nullopt;
            v = (v << 6) | static_cast<uint32_t>(at);
        }
        out.push_back(static_cast<uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// Copies the bytes instead of casting the pointer, which avoids alignment and aliasing trouble.
// The floats are taken in this machine's byte order, and bytes beyond a multiple of four are
// dropped; the caller checks the length first.
std::vector<float> floatsOf(const std::vector<uint8_t>& bytes) {
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

TEST(TonescanFeaturePrint, RealPhotosCarryABase64Print) {
    lbtest::requireModels();
    std::vector<Entry> entries;
    for (const char* name : {"messi5.jpg", "HappyFish.jpg", "building.jpg"})
        entries.push_back({name, lbtest::samplePhoto(std::string("opencv/") + name)});
    entries.push_back({"astronaut", lbtest::samplePhoto("skimage/astronaut.png")});
    // The first photo again under another id, to be compared with the first answer at the end.
    entries.push_back({"again", entries[0].path});

    std::string dir = lbtest::makeTempDir();
    lbtest::RunResult r;
    Json out = runOk(writeManifest(dir, entries), &r);
    // With the models installed every photo must get its print, so even the fallback line is not
    // accepted here.
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(out.size(), entries.size());
    // Base64 text holds "/" often; the writer puts a backslash before every one.
    for (size_t at = r.out.find('/'); at != std::string::npos; at = r.out.find('/', at + 1))
        ASSERT_EQ(r.out[at - 1], '\\') << r.out.substr(at > 20 ? at - 20 : 0, 40);

    std::vector<std::vector<float>> prints;
    for (size_t i = 0; i < out.size(); ++i) {
        const Json& f = out[i];
        SCOPED_TRACE(entries[i].id);
        EXPECT_EQ(f["id"], entries[i].id);
        ASSERT_TRUE(f.contains("embedding"));
        auto bytes = base64Decode(f["embedding"].get<std::string>());
        ASSERT_TRUE(bytes);
        ASSERT_GT(bytes->size(), 0u);
        ASSERT_EQ(bytes->size() % 4, 0u);  // float32 elements
        for (float v : floatsOf(*bytes)) ASSERT_TRUE(std::isfinite(v));
        prints.push_back(floatsOf(*bytes));
        for (double v : numbers(f["grid"])) EXPECT_TRUE(v >= 0 && v <= 1);
        EXPECT_GT(f["spread"].get<double>(), 0);
        EXPECT_GE(f["chroma"].get<double>(), 0);
        EXPECT_LE(f["chroma"].get<double>(), 1);
    }
    Json again = out.back();
    // The id is the one member meant to differ, so it is made equal and the whole objects can be
    // compared.
    again["id"] = out[0]["id"];
    EXPECT_EQ(again, out[0]);  // the same photo twice gives the same answer
    // Stops before the last print, which belongs to the repeated photo and equals the first; the
    // three others must differ from it.
    for (size_t i = 1; i + 1 < prints.size(); ++i) EXPECT_NE(prints[i], prints[0]);
}

TEST(TonescanFeaturePrint, RefusedPrintFallsBackToTheToneAlone) {
    // A copy of the tool without its models beside it: every print request fails.
    std::string dir = lbtest::makeTempDir();
    fs::create_directories(dir + "/bin");
    fs::copy_file(std::string(LB_BIN_DIR) + "/tonescan", dir + "/bin/tonescan");
    std::string manifest = writeManifest(dir, {{"a", savePng(dir, "a", solid(40, 30, kGrey))},
                                               {"gone", dir + "/missing.png"},
                                               {"b", savePng(dir, "b", solid(30, 40, {255, 0, 0}))}});
    lbtest::RunResult r;
    // runTool puts LB_BIN_DIR in front of the tool's name, so the copy has to be named by a path
    // relative to that folder.
    Json out = runOk(manifest, &r, fs::relative(dir + "/bin/tonescan", LB_BIN_DIR).string());
    // One line for each readable picture, "a" and "b"; the missing file is left out before a print
    // could be reported as unavailable.
    EXPECT_EQ(r.err, kFallback + kFallback);
    ASSERT_EQ(out.size(), 2u);
    for (const auto& f : out) EXPECT_FALSE(f.contains("embedding"));
    EXPECT_DOUBLE_EQ(out[0]["aspect"].get<double>(), 40.0 / 30);
    EXPECT_DOUBLE_EQ(out[1]["chroma"].get<double>(), 1);

    // Everything but the print is what the full tool answers.
    Json full = runOk(manifest);
    ASSERT_EQ(full.size(), 2u);
    // Without the print, both answers must match in every member, which shows that a failed print
    // does not disturb the tonal measures.
    for (auto& f : full) f.erase("embedding");
    EXPECT_EQ(full, out);
}

}  // namespace
