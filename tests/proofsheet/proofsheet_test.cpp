/*
 * Runs the proofsheet tool on small generated JPEGs and checks its exit status, its two output
 * streams and the sheet it writes. The tool tests build a manifest with manifestJson, pass it to
 * runSheet, and read pixels or sizes from the decoded result. The remaining tests call the token,
 * layout, text and grey functions directly, so a wrong number there shows up without rendering a
 * sheet.
 */
#include <gtest/gtest.h>

#include "image/image.h"
#include "json/json.h"
#include "layout.h"
#include "manifest.h"
#include "sheet.h"
#include "testutil/testutil.h"
#include "text.h"

using lbtest::runTool;

namespace {

// A solid-colour JPEG candidate.
std::string makeCandidate(const std::string& dir, const std::string& name, int w, int h, uint8_t r, uint8_t g,
                          uint8_t b) {
    lb::Rgba8 img = lb::makeRgba(w, h);
    lb::fill(img, r, g, b);
    const std::string path = dir + "/" + name;
    EXPECT_TRUE(lb::writeJpeg(img, path, 0.95));
    return path;
}

// The detail argument is raw JSON text, not a string value, so a test can pass true, false or
// null. With nullptr the key is left out entirely.
std::string manifestJson(const std::string& title, const std::vector<std::pair<std::string, std::string>>& tiles,
                         const char* detail = nullptr) {
    lb::json::Writer w;
    w.beginObject().field("title", title);
    if (detail) w.key("detail").raw(detail);
    w.key("items").beginArray();
    for (const auto& [token, path] : tiles) w.beginObject().field("token", token).field("path", path).endObject();
    w.endArray().endObject();
    return *w.result();
}

// Outcome of one tool run. The image stays empty when the output file is absent or does not
// decode, which is how the failure tests see that nothing was written.
struct Sheet {
    lbtest::RunResult run;
    std::optional<lb::Rgba8> image;
};

Sheet runSheet(const std::string& dir, const std::string& manifest, const std::string& out = "") {
    lbtest::writeFile(dir + "/m.json", manifest);
    const std::string outPath = out.empty() ? dir + "/sheet.jpg" : out;
    // Cases in one test share a folder, so a sheet left by an earlier run would otherwise be
    // decoded as the result of this one.
    std::remove(outPath.c_str());
    Sheet s;
    s.run = runTool("proofsheet", {dir + "/m.json", outPath});
    if (auto src = lb::openImageFile(outPath))
        if (auto image = lb::decodeFull(*src)) s.image = std::move(*image);
    return s;
}

// First of the four bytes of a pixel in a row-major image, with no bounds check. In a sheet 1581
// wide, (3, 3) starts at byte (3 * 1581 + 3) * 4 = 18984.
const uint8_t* px(const lb::Rgba8& img, int x, int y) { return &img.pixels[(size_t(y) * img.width + x) * 4]; }

}  // namespace

TEST(ProofsheetCli, FailureContract) {
    const std::string dir = lbtest::makeTempDir();
    const std::string ok = makeCandidate(dir, "ok.jpg", 64, 48, 200, 30, 30);
    lbtest::writeFile(dir + "/broken.jpg", "not an image");
    // The 41-tile lists are one over the 40 that SheetSizes accepts. The F01-01 case also names a
    // missing file, yet expects the label error, so within a tile the label is checked before the
    // image is opened.
    struct Case {
        std::string manifest;
        std::string err;  // empty: any non-empty message
    } cases[] = {
        {"{\"title\":\"t\",\"items\":[]}", "Invalid candidate count"},
        {manifestJson("t", std::vector<std::pair<std::string, std::string>>(41, {"F1-01", ok})), "Invalid candidate count"},
        {manifestJson("t", std::vector<std::pair<std::string, std::string>>(41, {"F1-01", ok}), "true"),
         "Invalid candidate count"},
        {manifestJson("t", {{"F1-01", ok}, {"P2-02", dir + "/missing.jpg"}}), "Unreadable candidate P2-02"},
        {manifestJson("t", {{"F1-01", dir + "/broken.jpg"}}), "Unreadable candidate F1-01"},
        // The first bad tile decides.
        {manifestJson("t", {{"F01-01", dir + "/missing.jpg"}}), "Invalid label"},
        {manifestJson("t", {{"F1-01", dir + "/missing.jpg"}, {"bad", ok}}), "Unreadable candidate F1-01"},
        {"not json", ""},
        {"{\"items\":[]}", ""},
        {"{\"title\":3,\"items\":[]}", ""},
        {"{\"title\":\"t\",\"items\":[{\"token\":\"F1-01\"}]}", ""},
        {"{\"title\":\"t\",\"items\":[{\"token\":1,\"path\":\"x\"}]}", ""},
        {"{\"title\":\"t\",\"detail\":\"yes\",\"items\":[]}", ""},
        {"[]", ""},
    };
    for (const auto& c : cases) {
        auto s = runSheet(dir, c.manifest);
        EXPECT_EQ(s.run.status, 1) << c.manifest;
        EXPECT_EQ(s.run.out, "");
        if (c.err.empty()) {
            EXPECT_FALSE(s.run.err.empty());
            // These messages come from the parsing side and are not pinned word for word, but each
            // must still be a single line without a newline.
            EXPECT_EQ(s.run.err.find('\n'), std::string::npos) << s.run.err;
        } else {
            EXPECT_EQ(s.run.err, c.err) << c.manifest;
        }
        EXPECT_FALSE(s.image) << "no sheet may be written on failure";
    }
    // Too few and too many arguments fail alike, because the tool takes exactly two.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"a"}, {"a", "b", "c"}}) {
        auto r = runTool("proofsheet", args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Expected manifest and output");
        EXPECT_EQ(r.out, "");
    }
    // The manifest is valid here, so only saving can fail: the output folder does not exist and
    // the tool must not create it.
    auto missingDir = runSheet(dir, manifestJson("t", {{"F1-01", ok}}), dir + "/nope/sheet.jpg");
    EXPECT_EQ(missingDir.run.status, 1);
    EXPECT_EQ(missingDir.run.err, "Cannot save contact sheet");
}

// A valid token is F or P, a number without a leading zero, a dash and exactly two digits. The
// whole string has to match, which is why a leading space or a trailing newline is refused, while
// P9-00 passes because the last two digits may be zeros.
TEST(ProofsheetCli, TokenPattern) {
    struct Case {
        const char* token;
        bool valid;
    } cases[] = {{"F1-01", true},   {"P23-45", true},  {"F100-99", true}, {"F01-01", false}, {"F1-1", false},
                 {"X1-01", false},  {"f1-01", false},  {"F1-012", false}, {"F-01", false},   {"F1-01\n", false},
                 {" F1-01", false}, {"F0-01", false},  {"", false},     {"P1-", false},
                 {"F1-0a", false},  {"F12x-01", false}, {"F1--01", false}, {"P9-00", true}};
    for (const auto& c : cases) EXPECT_EQ(isValidToken(c.token), c.valid) << c.token;
    // The number is far too long for an integer type and would strain a recursive matcher. The
    // second call differs only in its one-digit ending, so the end of a long token is still
    // checked.
    EXPECT_TRUE(isValidToken("F1" + std::string(100000, '0') + "-01"));  // long tokens are fine too
    EXPECT_FALSE(isValidToken("F1" + std::string(100000, '0') + "-1"));
}

TEST(ProofsheetCli, SheetSizes) {
    const std::string dir = lbtest::makeTempDir();
    const std::string img = makeCandidate(dir, "c.jpg", 80, 60, 10, 200, 10);
    // Widths and heights fit a 9 pixel gap and 52 pixels of height outside the rows. Up to 24
    // tiles use four columns, 4 * 384 + 5 * 9 = 1581, with 242 per row, so 24 tiles give 52 + 6 *
    // 242 = 1504. From 25 tiles it is five columns of 256 with 172 per row: 52 + 5 * 172 = 912. A
    // detail of false or null behaves as if absent.
    struct Case {
        int n;
        const char* detail;
        int width, height;
    } cases[] = {{1, nullptr, 1581, 294}, {4, "false", 1581, 294}, {24, nullptr, 1581, 1504},
                 {25, "null", 1334, 912}, {40, nullptr, 1334, 1428}, {3, "true", 1827, 1132}};
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> tiles;
        for (int i = 0; i < c.n; ++i) tiles.push_back({std::string("F").append(std::to_string(i + 1)).append("-01"), img});
        auto s = runSheet(dir, manifestJson("Sizes", tiles, c.detail));
        ASSERT_EQ(s.run.status, 0) << s.run.err;
        EXPECT_EQ(s.run.out, std::to_string(c.width) + "x" + std::to_string(c.height) + "\n");
        ASSERT_TRUE(s.image);
        EXPECT_EQ(s.image->width, c.width);
        EXPECT_EQ(s.image->height, c.height);
    }
    // The largest sheet, by its geometry alone.
    Layout l = chooseLayout(true, 40);
    // Detail sheets have two columns and 540 pixels per row: three tiles give 52 + 2 * 540 = 1132,
    // and 40 tiles give 52 + 20 * 540 = 10852.
    EXPECT_EQ(l.sheetWidth, 1827);
    EXPECT_EQ(l.sheetHeight, 10852);
}

TEST(ProofsheetCli, TilesAreFilledFittedAndCaptioned) {
    const std::string dir = lbtest::makeTempDir();
    // A tall portrait in a 384 x 208 tile: drawn 208 high, centred, dark bars left and right.
    const std::string tall = makeCandidate(dir, "tall.jpg", 100, 400, 250, 250, 250);
    auto s = runSheet(dir, manifestJson("Portrait", {{"P3-10", tall}}));
    ASSERT_EQ(s.run.status, 0) << s.run.err;
    ASSERT_TRUE(s.image);
    const lb::Rgba8& img = *s.image;
    const int tileLeft = 9, tileTop = 43;
    const double drawnW = 100 * 208.0 / 400;  // 52
    const int centreX = tileLeft + 192;
    EXPECT_GT(px(img, centreX, tileTop + 104)[0], 230);                   // the candidate
    EXPECT_LT(px(img, tileLeft + 20, tileTop + 104)[0], 8);               // tile bar (grey 0.015)
    // The portrait ends 26 pixels right of the centre, so this samples 6 pixels beyond its edge,
    // clear of the blur that scaling and JPEG leave there.
    EXPECT_LT(px(img, centreX + int(drawnW / 2) + 6, tileTop + 104)[0], 8);
    EXPECT_NEAR(px(img, 3, 3)[0], genericGreyToSrgb(0.065), 3);          // sheet background
    // Columns repeat every 393 pixels, so x = 1000 lies in the third cell, which starts at 795. It
    // must show the sheet background, not the darker tile grey.
    EXPECT_NEAR(px(img, 1000, 150)[0], genericGreyToSrgb(0.065), 3);     // an unused cell
    // Caption: bright glyph pixels just above its baseline, left of the tile's middle.
    int bright = 0;
    // Counts pixels well above the dark background instead of comparing glyph shapes, so small
    // differences in antialiasing do not matter.
    for (int y = tileTop + 208 + 6; y <= tileTop + 208 + 17; ++y)
        for (int x = tileLeft + 7; x < tileLeft + 60; ++x) bright += px(img, x, y)[0] > 150;
    EXPECT_GT(bright, 20);
    // Title text sits in the top band.
    bright = 0;
    for (int y = 15; y <= 29; ++y)
        for (int x = 9; x < 80; ++x) bright += px(img, x, y)[0] > 150;
    EXPECT_GT(bright, 20);
}

TEST(ProofsheetText, MetricsAndGraphemes) {
    auto font = openFont("Helvetica");
    ASSERT_TRUE(font);
    EXPECT_NEAR(measureText(*font, 15, "F12-03"), 47.5, 0.3);

    EXPECT_EQ(firstGraphemes("abc", 2), "ab");
    EXPECT_EQ(firstGraphemes("abc", 10), "abc");
    EXPECT_EQ(firstGraphemes("e\xcc\x81x", 1), "e\xcc\x81");  // e + combining acute is one character
    const std::string family = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
    EXPECT_EQ(firstGraphemes(family + "z", 1), family);  // a ZWJ sequence is one character
    // Each invalid UTF-8 byte counts as one character and is kept unchanged. The literal is split
    // because the letter a would otherwise be read as part of the hex escape.
    EXPECT_EQ(firstGraphemes("\xff\xfe" "a", 2), "\xff\xfe");
    std::string longTitle(150, 'W');
    EXPECT_EQ(firstGraphemes(longTitle, 100).size(), 100u);
}

TEST(ProofsheetGreys, GenericGreyConversion) {
    // The conversion is not a plain scaling by 255, which would give 17 here and 4 for 0.015.
    EXPECT_EQ(genericGreyToSrgb(0.065), 8);
    EXPECT_EQ(genericGreyToSrgb(0.015), 0);
    EXPECT_EQ(genericGreyToSrgb(0.96), 245);
    EXPECT_EQ(genericGreyToSrgb(1.0), 255);
}
