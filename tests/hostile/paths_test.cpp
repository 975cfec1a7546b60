// Paths with spaces, non-ASCII letters and bytes that are not UTF-8 at all: every tool reads and
// writes them like any other path. Manifests and framesift's lines are UTF-8 JSON, so they can
// carry the first two kinds; the raw bytes go in through command-line arguments (a manifest's
// own path, an output path, the RAW and photo paths of sensor-unpack and cutout-alpha).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "image/image.h"
#include "json/json.h"
#include "testutil/testutil.h"

namespace {

using lb::json::Json;
using lbtest::RunResult;
using namespace hostile;

struct Folders {
    std::string utf8;   // spaces and non-ASCII letters
    std::string bytes;  // spaces and bytes that are no UTF-8
};

Folders unusualFolders() {
    const std::string root = lbtest::makeTempDir();
    Folders f{root + "/with space \xC3\xA9 \xE5\x86\x99\xE7\x9C\x9F", root + "/bytes \xFF\xFE\x80 end"};
    mkdir(f.utf8.c_str(), 0755);
    mkdir(f.bytes.c_str(), 0755);
    return f;
}

// A photo at `path`: a sample photo with people, so that cutout-alpha finds a subject and writes
// its matte.
lb::Rgba8 placePhoto(const std::string& path) {
    const Bytes bytes = load(lbtest::samplePhoto("opencv/messi5.jpg"));
    save(path, bytes);
    auto source = lb::openImageBytes(bytes);
    auto image = source ? lb::decodeFull(*source) : std::nullopt;
    if (!image) throw std::runtime_error("cannot decode the sample photo messi5.jpg");
    return *image;
}

std::optional<lb::Rgba8> decodeFile(const std::string& path) {
    auto source = lb::openImageFile(path);
    return source ? lb::decodeFull(*source) : std::nullopt;
}

Json parsed(const std::string& text) {
    auto j = lb::json::parse(text);
    EXPECT_TRUE(j) << text;
    return j ? *j : Json();
}

TEST(UnusualPaths, CutoutAlphaReadsAndWritesThem) {
    const Folders f = unusualFolders();
    const std::string photo = f.bytes + "/photo one.jpg", matte = f.bytes + "/matte \xFF.png";
    const lb::Rgba8 image = placePhoto(photo);
    const RunResult r = runBounded("cutout-alpha", {photo, matte, "--mode", "person", "--no-edge-refine"});
    EXPECT_EQ(r.status, 0) << r.out;
    const Json j = parsed(r.out);
    EXPECT_EQ(j.value("width", 0), image.width);
    EXPECT_EQ(j.value("height", 0), image.height);
    if (j.value("ok", false)) {
        auto written = decodeFile(matte);
        ASSERT_TRUE(written) << "matte missing at the unusual path";
        EXPECT_EQ(written->width, image.width);
    } else {
        EXPECT_EQ(j.value("error", ""), "No foreground subject detected");
        EXPECT_FALSE(lbtest::exists(matte));
    }
}

TEST(UnusualPaths, FramesiftReadsUtf8PathsAndRepairsTheRest) {
    const Folders f = unusualFolders();
    const std::string photo = f.utf8 + "/photo one.jpg";
    const lb::Rgba8 image = placePhoto(photo);
    save(f.bytes + "/photo.jpg", load(photo));
    // The line protocol is UTF-8: raw bytes are repaired to U+FFFD, so that path names no file.
    const std::string line = R"([{"id":"utf8","path":)" + jsonText(photo) + R"(},{"id":"bytes","path":)" +
                             jsonText(f.bytes + "/photo.jpg") + "}]\n";
    const RunResult r = runBounded("framesift", {}, line);
    EXPECT_EQ(r.status, 0);
    const Json j = parsed(r.out);
    ASSERT_TRUE(j.is_array() && j.size() == 2) << r.out;
    EXPECT_EQ(j[0].value("width", 0), std::min(image.width, 2048));
    EXPECT_EQ(j[1].value("width", -1), 0);
    EXPECT_EQ(j[1].value("dHash", ""), "0000000000000000");
}

TEST(UnusualPaths, LightgraftReadsAndWritesThem) {
    const Folders f = unusualFolders();
    const std::string photo = f.utf8 + "/photo one.jpg";
    const lb::Rgba8 image = placePhoto(photo);
    const std::string result = f.utf8 + "/result \xC3\xA9.jpg", preview = f.utf8 + "/preview \xE5\x86\x99.jpg";
    const std::string manifest = f.bytes + "/manifest \xFF.json";
    lbtest::writeFile(manifest, R"({"mode":"protect","source":)" + jsonText(photo) + R"(,"generated":)" +
                                    jsonText(photo) + R"(,"output":)" + jsonText(result) + R"(,"preview":)" +
                                    jsonText(preview) + "}");
    const RunResult r = runBounded("lightgraft", {manifest});
    EXPECT_EQ(r.status, 0) << r.err;
    const Json j = parsed(r.out);
    EXPECT_EQ(j.value("width", 0), image.width);
    auto written = decodeFile(result);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->width, image.width);
    auto small = decodeFile(preview);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, j.value("previewWidth", 0));
}

TEST(UnusualPaths, SensorUnpackReadsAndWritesThem) {
    const Folders f = unusualFolders();
    const std::string raw = f.bytes + "/raw \xC3\xA9.dng";
    save(raw, dngOf(320, 200));
    const std::string out = f.bytes + "/new folder \xFF/out \xE5\x86\x99.hfim";  // the folder does not exist yet
    const RunResult r = runBounded("sensor-unpack", {raw, out});
    EXPECT_EQ(r.status, 0) << r.err;
    const Json j = parsed(r.out);
    EXPECT_EQ(j.value("width", 0), 320);
    EXPECT_EQ(j.value("height", 0), 200);
    EXPECT_EQ(lbtest::readFile(out).size(), 24u + 6u * 320 * 200);
}

// The manifest tools: the manifest's own path holds raw bytes, the paths inside it are UTF-8.
TEST(UnusualPaths, TonescanAndFigurecontrastReadThem) {
    const Folders f = unusualFolders();
    const std::string photo = f.utf8 + "/photo one.jpg";
    placePhoto(photo);
    const std::string manifest = f.bytes + "/list \xFF.json";
    lbtest::writeFile(manifest, R"([{"id":"one","path":)" + jsonText(photo) + "}]");
    for (const char* tool : {"tonescan", "figurecontrast"}) {
        SCOPED_TRACE(tool);
        const RunResult r = runBounded(tool, {manifest});
        EXPECT_EQ(r.status, 0) << r.err;
        const Json j = parsed(r.out);
        ASSERT_TRUE(j.is_array() && j.size() == 1) << r.out;
        EXPECT_EQ(j[0].value("id", ""), "one");
        // A tonal signature, or a measured area: the picture was read.
        EXPECT_TRUE(j[0].contains("grid") || j[0].contains("area")) << r.out;
    }
}

TEST(UnusualPaths, ProofsheetReadsAndWritesThem) {
    const Folders f = unusualFolders();
    const std::string photo = f.utf8 + "/photo one.jpg";
    placePhoto(photo);
    const std::string manifest = f.bytes + "/sheet \xFF.json", sheet = f.bytes + "/sheet \xFE.jpg";
    lbtest::writeFile(manifest, R"({"title":"T \u00e9","items":[{"token":"F1-01","path":)" + jsonText(photo) + "}]}");
    const RunResult r = runBounded("proofsheet", {manifest, sheet});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1581x294\n");
    auto written = decodeFile(sheet);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->width, 1581);
}

TEST(UnusualPaths, SizeclampReadsAndWritesThem) {
    const Folders f = unusualFolders();
    const std::string photo = f.utf8 + "/reference one.jpg", copy = f.utf8 + "/copy \xE5\x86\x99.jpg";
    save(photo, jpegOf(picture(1600, 1000)));
    const std::string manifest = f.bytes + "/refs \xFF.json";
    lbtest::writeFile(manifest, R"([{"input":)" + jsonText(photo) + R"(,"output":)" + jsonText(copy) + "}]");
    const RunResult r = runBounded("sizeclamp", {manifest});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, R"([{"width":1600,"height":1000,"resized":true,"outputWidth":1536,"outputHeight":960}])");
    auto written = decodeFile(copy);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->width, 1536);
}

}  // namespace
