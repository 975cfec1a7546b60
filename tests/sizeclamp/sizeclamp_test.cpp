// sizeclamp as the application runs it: a manifest file in, a JSON array or one message out.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "fixtures.h"
#include "image/image.h"
#include "json/json.h"
#include "testutil/image_fixtures.h"
#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;

// Compared as bytes: size() and substr() in expectFailure count bytes, not characters.
const std::string kPrefix = "参考尺寸转换失败: ";

struct Entry {
    std::string input, output;
};

// Items keep the order of the entries, which the tests need when they match answers[k] to
// entries[k].
std::string manifestOf(const std::vector<Entry>& entries) {
    lb::json::Writer w;
    w.beginArray();
    for (const Entry& e : entries) w.beginObject().field("input", e.input).field("output", e.output).endObject();
    w.endArray();
    return *w.result();
}

// Writes the manifest text beside the fixtures and runs the tool on it.
lbtest::RunResult runWith(const std::string& dir, const std::string& manifest) {
    const std::string path = dir + "/manifest.json";
    lbtest::writeFile(path, manifest);
    return lbtest::runTool("sizeclamp", {path});
}

// The width and height are those stored in the file, before any turn. Orientation 0 means that no
// EXIF segment is added at all.
std::string jpegAt(const std::string& dir, const std::string& name, int w, int h, int orientation = 0) {
    auto bytes = fixtures::quadrantJpeg(w, h);
    if (orientation) bytes = fixtures::withOrientation(std::move(bytes), orientation);
    const std::string path = dir + "/" + name;
    fixtures::save(path, bytes);
    return path;
}

// One item of the tool's output. The width and height are the stored ones; the output pair is the
// size of the copy, or the stored size again when resized is false.
struct Answer {
    int64_t width, height;
    bool resized;
    int64_t outputWidth, outputHeight;
};

// Uses EXPECT because ASSERT macros cannot be used in a function that returns a value. Text that
// is not a JSON array records a failure and gives an empty vector, so a caller must assert the
// number of answers before it indexes them.
std::vector<Answer> parseAnswer(const std::string& out) {
    std::vector<Answer> answers;
    auto doc = lb::json::parse(out);
    EXPECT_TRUE(doc && doc->is_array()) << out;
    if (!doc || !doc->is_array()) return answers;
    for (const auto& o : *doc) {
        // Together with the five lookups below, this fails on any additional key as well as on a
        // missing one.
        EXPECT_EQ(o.size(), 5u) << o.dump();
        Answer a{};
        EXPECT_TRUE(lb::json::requireInt(o, "width", a.width));
        EXPECT_TRUE(lb::json::requireInt(o, "height", a.height));
        EXPECT_TRUE(lb::json::requireBool(o, "resized", a.resized));
        EXPECT_TRUE(lb::json::requireInt(o, "outputWidth", a.outputWidth));
        EXPECT_TRUE(lb::json::requireInt(o, "outputHeight", a.outputHeight));
        answers.push_back(a);
    }
    return answers;
}

// A failed run: status 1, nothing on standard output, the prefix and a description without a
// line feed on standard error.
void expectFailure(const lbtest::RunResult& r, const std::string& mentions) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Strictly greater, so some description must follow the prefix. The assertion leaves this
    // helper early, which also keeps back() below from running on an empty string; the calling
    // test itself goes on.
    ASSERT_GT(r.err.size(), kPrefix.size()) << r.err;
    EXPECT_EQ(r.err.substr(0, kPrefix.size()), kPrefix) << r.err;
    EXPECT_NE(r.err.back(), '\n');
    if (!mentions.empty()) {
        EXPECT_NE(r.err.find(mentions), std::string::npos) << r.err;
    }
}

// Adds to the common failure checks that the text names the error domain and holds a space
// followed by the digit 1.
void expectToolError(const lbtest::RunResult& r, const std::string& domain) {
    expectFailure(r, domain);
    EXPECT_NE(r.err.find(" 1"), std::string::npos) << "the description carries code 1: " << r.err;
}

// Mean colour of a small square around (x, y) of the decoded copy.
std::array<int, 3> colourAt(const lb::Rgba8& img, int x, int y) {
    std::array<int, 3> sum{};
    int n = 0;
    // Covers 9 x 9 = 81 pixels, with n counting them in the inner loop. Nothing is clamped, so the
    // point must lie at least 4 pixels from each edge of the image.
    for (int dy = -4; dy <= 4; ++dy)
        for (int dx = -4; dx <= 4; ++dx, ++n)
            for (int c = 0; c < 3; ++c) sum[c] += img.pixels[(static_cast<size_t>(y + dy) * img.width + x + dx) * 4 + c];
    for (int& v : sum) v /= n;
    return sum;
}

// The tolerance of 24 per channel leaves room for lossy coding of both the input and the copy.
// Sample well inside an area of one colour, since scaling blends the pixels along its borders.
void expectColour(const lb::Rgba8& img, int x, int y, std::array<int, 3> want) {
    auto got = colourAt(img, x, y);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 24) << "at " << x << "," << y << " channel " << c;
}

// One manifest holds all four cases, so this also shows that small and large items can be mixed
// and that the answers come back in manifest order.
TEST(Sizeclamp, ReportsStoredSizesAndCopiesOnlyLargeImages) {
    const std::string dir = lbtest::makeTempDir();
    const std::vector<Entry> entries = {
        {jpegAt(dir, "exact.jpg", 1536, 1024), dir + "/exact-out.jpg"},
        {jpegAt(dir, "over.jpg", 1537, 1000), dir + "/over-out.jpg"},
        {jpegAt(dir, "turned.jpg", 6000, 4000, 6), dir + "/turned-out.jpg"},
        {jpegAt(dir, "turned-small.jpg", 1200, 1500, 6), dir + "/turned-small-out.jpg"},
    };
    auto r = runWith(dir, manifestOf(entries));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The array ends the output, with no line feed after it.
    EXPECT_NE(r.out.back(), '\n');
    EXPECT_EQ(r.out.find(' '), std::string::npos) << "compact";

    auto answers = parseAnswer(r.out);
    ASSERT_EQ(answers.size(), 4u) << r.out;

    // 1536 x 1024: within the limit, left alone.
    EXPECT_EQ(r.out.substr(0, r.out.find('}') + 1),
              R"([{"width":1536,"height":1024,"resized":false,"outputWidth":1536,"outputHeight":1024})");
    // An item that is not resized leaves nothing at its output path, so a caller has to go on
    // using the input.
    EXPECT_FALSE(lbtest::exists(entries[0].output));

    // 1537 x 1000: one pixel over; the copy's longer side is the limit.
    EXPECT_EQ(answers[1].width, 1537);
    EXPECT_EQ(answers[1].height, 1000);
    EXPECT_TRUE(answers[1].resized);
    EXPECT_EQ(answers[1].outputWidth, 1536);
    // 1000 * 1536 / 1537 is about 999.35, so the tolerance of 1 accepts the height whichever way
    // it is rounded.
    EXPECT_NEAR(answers[1].outputHeight, 999, 1);
    auto over = lb::openImageFile(entries[1].output);
    ASSERT_TRUE(over.has_value());
    auto overProps = lb::readProperties(*over);
    ASSERT_TRUE(overProps.has_value());
    // The reported size has to agree with the file on disk, not just with the arithmetic.
    EXPECT_EQ(overProps->pixelWidth, answers[1].outputWidth);
    EXPECT_EQ(overProps->pixelHeight, answers[1].outputHeight);

    // Stored 6000 x 4000 with orientation 6: stored size reported, the copy upright.
    EXPECT_EQ(answers[2].width, 6000);
    EXPECT_EQ(answers[2].height, 4000);
    EXPECT_TRUE(answers[2].resized);
    // Scaling 6000 x 4000 to a longer side of 1536 gives 1536 x 1024, and orientation 6 then swaps
    // the sides. The output size is thus the upright one, while width and height above stay as
    // stored.
    EXPECT_EQ(answers[2].outputWidth, 1024);
    EXPECT_EQ(answers[2].outputHeight, 1536);
    auto turned = lb::openImageFile(entries[2].output);
    ASSERT_TRUE(turned.has_value());
    auto turnedProps = lb::readProperties(*turned);
    ASSERT_TRUE(turnedProps.has_value());
    // The pixels of the copy are already turned. If the orientation tag came along, a viewer would
    // turn them a second time.
    EXPECT_FALSE(turnedProps->orientation.has_value()) << "no metadata is copied";
    auto pixels = lb::decodeFull(*turned);
    ASSERT_TRUE(pixels.has_value());
    ASSERT_EQ(pixels->width, 1024);
    ASSERT_EQ(pixels->height, 1536);
    // Turned a quarter clockwise: stored bottom-left (blue) is now top-left, stored top-left
    // (red) top-right, stored top-right (green) bottom-right, stored bottom-right (white)
    // bottom-left.
    expectColour(*pixels, 256, 384, {0, 0, 255});
    expectColour(*pixels, 768, 384, {255, 0, 0});
    expectColour(*pixels, 768, 1152, {0, 255, 0});
    expectColour(*pixels, 256, 1152, {255, 255, 255});

    // Stored 1200 x 1500 with orientation 6: not copied, the stored values reported.
    EXPECT_EQ(answers[3].width, 1200);
    EXPECT_EQ(answers[3].height, 1500);
    EXPECT_FALSE(answers[3].resized);
    EXPECT_EQ(answers[3].outputWidth, 1200);
    EXPECT_EQ(answers[3].outputHeight, 1500);
    EXPECT_FALSE(lbtest::exists(entries[3].output));
}

// The tool opens libheif only when a HEIF file comes: such files copy like any other.
TEST(Sizeclamp, HeifFilesAreCopiedLikeAnyOther) {
    const std::string dir = lbtest::makeTempDir();
    lb::Rgba8 picture = lb::makeRgba(2000, 1000);
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) {
            // The left 1000 columns are reddish and the right 1000 bluish, so a mirrored copy or
            // swapped colour channels would show in the samples taken below.
            uint8_t* p = &picture.pixels[(size_t(y) * picture.width + x) * 4];
            p[0] = x < 1000 ? 220 : 20, p[1] = 40, p[2] = x < 1000 ? 20 : 220, p[3] = 255;
        }
    struct Case {
        const char* name;
        heif_compression_format format;
    };
    std::vector<Entry> entries;
    for (const Case& c : {Case{"heic", heif_compression_HEVC}, Case{"avif", heif_compression_AV1}}) {
        const auto bytes = lbtest::writeHeif(picture, c.format, 90);
        // writeHeif gives no bytes when libheif lacks an encoder for the format; the test then
        // goes on with the other format.
        if (bytes.empty()) continue;
        const std::string path = dir + "/in." + c.name;
        fixtures::save(path, bytes);
        entries.push_back({path, dir + "/out-" + c.name + ".jpg"});
    }
    if (entries.empty()) GTEST_SKIP() << "libheif has no HEVC or AV1 encoder here";
    auto r = runWith(dir, manifestOf(entries));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto answers = parseAnswer(r.out);
    ASSERT_EQ(answers.size(), entries.size()) << r.out;
    for (size_t k = 0; k < entries.size(); ++k) {
        SCOPED_TRACE(entries[k].input);
        EXPECT_EQ(answers[k].width, 2000);
        EXPECT_TRUE(answers[k].resized);
        auto copy = lb::openImageFile(entries[k].output);
        ASSERT_TRUE(copy.has_value());
        auto pixels = lb::decodeFull(*copy);
        ASSERT_TRUE(pixels.has_value());
        ASSERT_EQ(pixels->width, 1536);
        // At 1536 / 2000 the colour border moves from column 1000 to 768 and the height becomes
        // 768. Columns 300 and 1200 are therefore well inside their halves, on the middle row.
        expectColour(*pixels, 300, 384, {220, 40, 20});
        expectColour(*pixels, 1200, 384, {20, 40, 220});
    }
}

// An empty array is a valid manifest with nothing to do, unlike an empty file, which is rejected
// as a bad manifest.
TEST(Sizeclamp, EmptyManifestAnswersAnEmptyArray) {
    const std::string dir = lbtest::makeTempDir();
    auto r = runWith(dir, "[]");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[]");
    EXPECT_EQ(r.err, "");
}

TEST(Sizeclamp, ExtraKeysAndArgumentsAreIgnoredAndCopiesReplaceFiles) {
    const std::string dir = lbtest::makeTempDir();
    const std::string input = jpegAt(dir, "wide.jpg", 2000, 500);
    const std::string output = dir + "/copy.jpg";
    // Something already stands at the output path, so the size checks on the copy pass only if the
    // tool replaced it.
    lbtest::writeFile(output, "an older file");
    // Written by hand because manifestOf cannot add other keys. One of them, input2, begins like a
    // real key, and its null must not disturb the item. The paths are pasted in unescaped, so they
    // must hold no quotes or backslashes.
    const std::string manifest =
        R"([{"note":"first","input":")" + input + R"(","output":")" + output + R"(","size":[1,2],"input2":null}])";
    lbtest::writeFile(dir + "/m.json", manifest);
    auto r = lbtest::runTool("sizeclamp", {dir + "/m.json", "extra", "--more"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, R"([{"width":2000,"height":500,"resized":true,"outputWidth":1536,"outputHeight":384}])");
    auto copy = lb::openImageFile(output);
    ASSERT_TRUE(copy.has_value());
    auto props = lb::readProperties(*copy);
    ASSERT_TRUE(props.has_value());
    EXPECT_EQ(props->pixelWidth, 1536);
    EXPECT_EQ(props->pixelHeight, 384);
    // A name that starts with a dot is taken for a temporary file of the copy; none may remain
    // once the run has succeeded.
    for (auto& e : fs::directory_iterator(dir))
        EXPECT_NE(e.path().filename().string().front(), '.') << "left-over temporary " << e.path();
}

// Items are handled in order and the first failure ends the run. The copy already made stays on
// disk, but standard output remains empty, so the finished item is not reported.
TEST(Sizeclamp, MissingSecondInputStopsTheRunAfterTheFirstCopy) {
    const std::string dir = lbtest::makeTempDir();
    const std::vector<Entry> entries = {
        {jpegAt(dir, "big.jpg", 1537, 1000), dir + "/big-out.jpg"},
        {dir + "/missing.jpg", dir + "/missing-out.jpg"},
        {jpegAt(dir, "later.jpg", 1800, 900), dir + "/later-out.jpg"},
    };
    auto r = runWith(dir, manifestOf(entries));
    expectToolError(r, "UnreadableReference");
    EXPECT_TRUE(lbtest::exists(entries[0].output)) << "the earlier copy stays";
    EXPECT_FALSE(lbtest::exists(entries[1].output));
    EXPECT_FALSE(lbtest::exists(entries[2].output)) << "later items are not handled";
}

TEST(Sizeclamp, InputsThatAreNotImagesAreUnreadable) {
    const std::string dir = lbtest::makeTempDir();
    lbtest::writeFile(dir + "/text.jpg", "this is not a picture");
    lbtest::writeFile(dir + "/empty.jpg", "");
    auto jpeg = fixtures::quadrantJpeg(64, 64);
    jpeg.resize(20);  // cut before the frame header: no pixel size to read
    fixtures::save(dir + "/cut.jpg", jpeg);
    // A folder exists at the path but has no image bytes to read; it must fail just as a broken
    // file does.
    fs::create_directory(dir + "/folder.jpg");
    for (const char* name : {"text.jpg", "empty.jpg", "cut.jpg", "folder.jpg"}) {
        SCOPED_TRACE(name);
        auto r = runWith(dir, manifestOf({{dir + "/" + name, dir + "/out.jpg"}}));
        expectToolError(r, "UnreadableReference");
        EXPECT_FALSE(lbtest::exists(dir + "/out.jpg"));
    }
}

TEST(Sizeclamp, ALargeImageWhosePixelsCannotBeDecodedFailsToResize) {
    // A PNG with a valid 3000 x 2000 header and no image data: the size reads, the pixels do not.
    const std::string dir = lbtest::makeTempDir();
    auto png = lb::encodeGreyPng(lb::makeGrey(3000, 2000));
    ASSERT_TRUE(png.has_value());
    // The signature takes 8 bytes and IHDR 25: length 4, type 4, data 13 and CRC 4. That makes 33.
    std::string headerOnly(reinterpret_cast<const char*>(png->data()), 33);  // signature and IHDR
    // The explicit count of 12 is needed because the literal starts with zero bytes, at which a
    // plain C string would end.
    headerOnly += std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
    lbtest::writeFile(dir + "/hollow.png", headerOnly);
    auto r = runWith(dir, manifestOf({{dir + "/hollow.png", dir + "/out.jpg"}}));
    expectToolError(r, "ReferenceResize");
    EXPECT_FALSE(lbtest::exists(dir + "/out.jpg"));
}

TEST(Sizeclamp, ACopyThatCannotBeWrittenFailsCleanly) {
    const std::string dir = lbtest::makeTempDir();
    // Over the limit, so the tool has to attempt a write in both cases.
    const std::string input = jpegAt(dir, "big.jpg", 1600, 1600);
    fs::create_directory(dir + "/taken");
    for (const std::string& output : {dir + "/no/such/folder/out.jpg", dir + "/taken"}) {
        SCOPED_TRACE(output);
        auto r = runWith(dir, manifestOf({{input, output}}));
        expectToolError(r, "ReferenceWrite");
    }
    // The tool may neither create the missing parent folders nor leave a partial file inside the
    // folder that occupies the output path.
    EXPECT_FALSE(lbtest::exists(dir + "/no"));
    EXPECT_TRUE(fs::is_empty(dir + "/taken"));
}

TEST(Sizeclamp, BadManifestsFailBeforeAnyItemIsHandled) {
    const std::string dir = lbtest::makeTempDir();
    const std::string big = jpegAt(dir, "big.jpg", 1600, 1200);
    const std::string small = jpegAt(dir, "small.jpg", 100, 100);
    const std::string out = dir + "/out.jpg";
    // Most cases put this valid, oversized item first. If items were handled as they were read,
    // its copy would exist by the time the bad part was found; its absence shows that the whole
    // manifest is checked beforehand.
    const std::string bigItem = R"({"input":")" + big + R"(","output":")" + out + R"("})";
    struct Case {
        const char* what;
        std::string manifest;
    } cases[] = {
        {"not JSON", "[{\"input\":"},
        {"empty file", ""},
        {"an object, not an array", bigItem},
        {"an item that is not an object", "[" + bigItem + ",\"x.jpg\"]"},
        {"an item without output, even one that needs no copy",
         "[" + bigItem + R"(,{"input":")" + small + R"("}])"},
        {"an input that is not text", "[" + bigItem + R"(,{"input":5,"output":"a.jpg"}])"},
        {"a null output", "[" + bigItem + R"(,{"input":")" + small + R"(","output":null}])"},
        {"invalid UTF-8", "[{\"input\":\"\xff\xfe\",\"output\":\"a.jpg\"}]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = runWith(dir, c.manifest);
        // The description differs from case to case, so the empty string skips the search for a
        // particular text.
        expectFailure(r, "");
        EXPECT_FALSE(lbtest::exists(out)) << "nothing is written";
    }
}

TEST(Sizeclamp, UnreadableManifestAndMissingArgument) {
    const std::string dir = lbtest::makeTempDir();
    auto r = lbtest::runTool("sizeclamp", {dir + "/absent.json"});
    expectFailure(r, "absent.json");
    // Here the path exists but is a folder, so it cannot be read as a manifest.
    r = lbtest::runTool("sizeclamp", {dir});
    expectFailure(r, "");

    // A call without arguments is a usage error: the test asks only for a non-zero status and the
    // tool's name, not for status 1 or the prefix.
    r = lbtest::runTool("sizeclamp", {});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("sizeclamp"), std::string::npos) << "a usage line: " << r.err;
}

}  // namespace
