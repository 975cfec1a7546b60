// Paths with spaces, non-ASCII letters and bytes that are not UTF-8 at all: every tool reads and
// writes them like any other path. Manifests and framesift's lines are UTF-8 JSON, so they can
// carry the first two kinds; the raw bytes go in through command-line arguments (a manifest's
// own path, an output path, the RAW and photo paths of sensor-unpack and cutout-alpha).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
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

// Two sibling folders under one temporary root. A test picks between them by what has to carry the
// path: `utf8` for paths written inside JSON, `bytes` for paths handed over as command-line
// arguments.
struct Folders {
    std::string utf8;   // spaces and non-ASCII letters
    std::string bytes;  // spaces and bytes that are no UTF-8
};

// Both folders exist on return, so a test may save straight into them; the file names are up to
// the test.
Folders unusualFolders() {
    const std::string root = lbtest::makeTempDir();
    // \xC3\xA9 is one two-byte letter, followed by two three-byte characters. FF and FE occur
    // nowhere in UTF-8, and 80 is a continuation byte with nothing to continue. The space after
    // \x80 also ends the escape: an `e` directly behind it would be read as another hex digit.
    Folders f{root + "/with space \xC3\xA9 \xE5\x86\x99\xE7\x9C\x9F", root + "/bytes \xFF\xFE\x80 end"};
    mkdir(f.utf8.c_str(), 0755);
    mkdir(f.bytes.c_str(), 0755);
    return f;
}

// A photo at `path`: a sample photo with people, so that cutout-alpha finds a subject and writes
// its matte.
lb::Rgba8 placePhoto(const std::string& path) {
    // The same bytes are written out and decoded from memory, so the picture handed back is a
    // reference that does not depend on opening the unusual path.
    const Bytes bytes = load(lbtest::samplePhoto("opencv/messi5.jpg"));
    save(path, bytes);
    auto source = lb::openImageBytes(bytes);
    // The function returns a value, which rules out the ASSERT macros here; an exception ends the
    // test as a failure and names the sample that is at fault.
    if (!source) throw std::runtime_error("cannot open the sample photo messi5.jpg");
    auto image = lb::decodeFull(*source);
    if (!image) throw std::runtime_error("cannot decode the sample photo messi5.jpg");
    return *image;
}

// A value means that the file exists under exactly this name and decodes as a picture. Both kinds
// of failure become an empty optional, so callers check once with ASSERT_TRUE before they read the
// size.
std::optional<lb::Rgba8> decodeFile(const std::string& path) {
    auto source = lb::openImageFile(path);
    if (!source) return std::nullopt;
    auto image = lb::decodeFull(*source);
    if (!image) return std::nullopt;
    return std::move(*image);
}

// Text that does not parse is recorded as a failure together with the text itself, and a null Json
// is handed on, because a function with a result cannot leave through ASSERT_TRUE.
Json parsed(const std::string& text) {
    auto j = lb::json::parse(text);
    EXPECT_TRUE(j) << text;
    return j ? *j : Json();
}

TEST(UnusualPaths, CutoutAlphaReadsAndWritesThem) {
    const Folders f = unusualFolders();
    // The matte has a raw byte in its own name as well as in its folder's, so the tool has to
    // create a new entry with such a name, not merely pass through one.
    const std::string photo = f.bytes + "/photo one.jpg", matte = f.bytes + "/matte \xFF.png";
    const lb::Rgba8 image = placePhoto(photo);
    const RunResult r = runBounded("cutout-alpha", {photo, matte, "--mode", "person", "--no-edge-refine"});
    EXPECT_EQ(r.status, 0) << r.out;
    const Json j = parsed(r.out);
    EXPECT_EQ(j.value("width", 0), image.width);
    EXPECT_EQ(j.value("height", 0), image.height);
    // Two answers are accepted, both with status 0: a matte as wide as the photo, or the report
    // that no subject was found, in which case no file may be left behind. The test is about
    // paths, so it does not hang on what the detector finds.
    if (j.value("ok", false)) {
        auto written = decodeFile(matte);
        ASSERT_TRUE(written) << "matte missing at the unusual path";
        EXPECT_EQ(written->width, image.width);
    } else {
        EXPECT_EQ(j.value("error", ""), "No foreground subject detected");
        EXPECT_FALSE(lbtest::exists(matte));
    }
}

// One request mixes a path that can be read with one that cannot, which also shows that a bad item
// neither fails the run nor shifts the answers of the others.
TEST(UnusualPaths, FramesiftReadsUtf8PathsAndRepairsTheRest) {
    const Folders f = unusualFolders();
    const std::string photo = f.utf8 + "/photo one.jpg";
    const lb::Rgba8 image = placePhoto(photo);
    // The photo really is in the raw-byte folder, so the empty answer for the second item comes
    // from the changed name and not from a missing file.
    save(f.bytes + "/photo.jpg", load(photo));
    // The line protocol is UTF-8: raw bytes are repaired to U+FFFD, so that path names no file.
    const std::string line = R"([{"id":"utf8","path":)" + jsonText(photo) + R"(},{"id":"bytes","path":)" +
                             jsonText(f.bytes + "/photo.jpg") + "}]\n";
    const RunResult r = runBounded("framesift", {}, line);
    EXPECT_EQ(r.status, 0);
    const Json j = parsed(r.out);
    ASSERT_TRUE(j.is_array() && j.size() == 2) << r.out;
    // The photo's own width is expected, but no more than 2048: a picture 3000 wide would count as
    // 2048, one 800 wide as 800.
    EXPECT_EQ(j[0].value("width", 0), std::min(image.width, 2048));
    // The default is -1, so an answer without a width fails here too: the unreadable item must say
    // 0 itself. Its hash is sixteen zeros, the other mark of an item that was not read.
    EXPECT_EQ(j[1].value("width", -1), 0);
    EXPECT_EQ(j[1].value("dHash", ""), "0000000000000000");
}

TEST(UnusualPaths, LightgraftReadsAndWritesThem) {
    const Folders f = unusualFolders();
    const std::string photo = f.utf8 + "/photo one.jpg";
    const lb::Rgba8 image = placePhoto(photo);
    // Both outputs are named inside the manifest, which is JSON, so they lie in the UTF-8 folder;
    // the manifest's own path is an argument and can hold raw bytes.
    const std::string result = f.utf8 + "/result \xC3\xA9.jpg", preview = f.utf8 + "/preview \xE5\x86\x99.jpg";
    const std::string manifest = f.bytes + "/manifest \xFF.json";
    // The photo serves as both source and generated picture, which gives the tool two inputs of
    // equal size without a second fixture.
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
    // The preview's width is compared with what the tool reported, so this holds whatever size the
    // tool picks for it.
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
    // The file is 24 bytes plus six for each pixel: 24 + 6 * 320 * 200 = 384024. Checking the full
    // length catches an output that was cut short.
    EXPECT_EQ(lbtest::readFile(out).size(), 24u + 6u * 320 * 200);
}

// The manifest tools: the manifest's own path holds raw bytes, the paths inside it are UTF-8.
TEST(UnusualPaths, TonescanAndFigurecontrastReadThem) {
    const Folders f = unusualFolders();
    const std::string photo = f.utf8 + "/photo one.jpg";
    placePhoto(photo);
    const std::string manifest = f.bytes + "/list \xFF.json";
    lbtest::writeFile(manifest, R"([{"id":"one","path":)" + jsonText(photo) + "}]");
    // One manifest does for both tools, as they take the same array of id and path. SCOPED_TRACE
    // names the tool in a failure message.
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
    // The printed size is checked first and the width is then checked again on the decoded sheet,
    // so the report and the file have to agree.
    EXPECT_EQ(r.out, "1581x294\n");
    auto written = decodeFile(sheet);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->width, 1581);
}

TEST(UnusualPaths, SizeclampReadsAndWritesThem) {
    const Folders f = unusualFolders();
    const std::string photo = f.utf8 + "/reference one.jpg", copy = f.utf8 + "/copy \xE5\x86\x99.jpg";
    // 1600 is over the 1536 bound, so a reduced copy has to be written. A picture within the bound
    // would leave the output path untested.
    save(photo, jpegOf(picture(1600, 1000)));
    const std::string manifest = f.bytes + "/refs \xFF.json";
    lbtest::writeFile(manifest, R"([{"input":)" + jsonText(photo) + R"(,"output":)" + jsonText(copy) + "}]");
    const RunResult r = runBounded("sizeclamp", {manifest});
    EXPECT_EQ(r.status, 0) << r.err;
    // The long edge goes from 1600 to 1536 and the short one follows: 1000 * 1536 / 1600 = 960.
    EXPECT_EQ(r.out, R"([{"width":1600,"height":1000,"resized":true,"outputWidth":1536,"outputHeight":960}])");
    auto written = decodeFile(copy);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->width, 1536);
}

// ---- output paths ----
//
// What an output path may be: a name of up to 255 bytes is written like any other; an existing
// FIFO, socket or folder is refused with the tool's write error and left as it was; a symbolic
// link is replaced by the new file, and whatever it pointed to is left alone.

struct WritingTool {
    // This has to equal the test parameter, since the test looks its tool up by name.
    std::string name;
    // The dot is part of it. The test appends it to the names it builds and subtracts its length
    // from the 255 bytes of the longest one.
    std::string extension;
    // Runs the tool with its (first) output at `output`; inputs and other outputs go to `work`.
    std::function<RunResult(const std::string& output, const std::string& work)> run;
    // Checks the status and message for an output that cannot be written. They differ by tool:
    // cutout-alpha ends with 3 and JSON on standard output, the others with 1 and a text on
    // standard error.
    std::function<void(const RunResult&)> expectWriteError;
};

// `large` is over sizeclamp's 1536 bound, so that it writes a copy.
std::vector<WritingTool> writingTools(const std::string& photo, const std::string& large, const std::string& raw) {
    // The closures capture their paths by value, because they are called after this function has
    // returned and its reference parameters are gone.
    std::vector<WritingTool> tools;
    tools.push_back({"cutout-alpha", ".png",
                     [photo](const std::string& output, const std::string&) {
                         return runBounded("cutout-alpha", {photo, output, "--mode", "person", "--no-edge-refine"});
                     },
                     [](const RunResult& r) {
                         EXPECT_EQ(r.status, 3);
                         EXPECT_EQ(parsed(r.out).value("error", ""), "Failed to write PNG");
                     }});
    tools.push_back({"sensor-unpack", ".hfim",
                     [raw](const std::string& output, const std::string&) { return runBounded("sensor-unpack", {raw, output}); },
                     [](const RunResult& r) {
                         EXPECT_EQ(r.status, 1);
                         EXPECT_EQ(r.err, "{\"ok\":false,\"error\":\"write_failed\"}\n");
                     }});
    tools.push_back({"proofsheet", ".jpg",
                     [photo](const std::string& output, const std::string& work) {
                         // The manifest goes to `work` and not beside the output, because the test
                         // lists the output's folder and expects nothing there but its own
                         // entries.
                         lbtest::writeFile(work + "/sheet.json",
                                           R"({"title":"T","items":[{"token":"F1-01","path":)" + jsonText(photo) + "}]}");
                         return runBounded("proofsheet", {work + "/sheet.json", output});
                     },
                     [](const RunResult& r) {
                         EXPECT_EQ(r.status, 1);
                         EXPECT_EQ(r.err, "Cannot save contact sheet");
                     }});
    tools.push_back({"sizeclamp", ".jpg",
                     [large](const std::string& output, const std::string& work) {
                         lbtest::writeFile(work + "/refs.json",
                                           R"([{"input":)" + jsonText(large) + R"(,"output":)" + jsonText(output) + "}]");
                         return runBounded("sizeclamp", {work + "/refs.json"});
                     },
                     [](const RunResult& r) {
                         EXPECT_EQ(r.status, 1);
                         // Only the error's name is looked for, as the rest of the message is not
                         // fixed here.
                         EXPECT_NE(r.err.find("ReferenceWrite"), std::string::npos) << r.err;
                     }});
    tools.push_back({"lightgraft", ".jpg",
                     [photo](const std::string& output, const std::string& work) {
                         // The preview is a second output. It goes to `work`, so that `output` is
                         // the one path with a special file behind it and the folder listing stays
                         // exact.
                         lbtest::writeFile(work + "/graft.json",
                                           R"({"mode":"protect","source":)" + jsonText(photo) + R"(,"generated":)" +
                                               jsonText(photo) + R"(,"output":)" + jsonText(output) +
                                               R"(,"preview":)" + jsonText(work + "/preview.jpg") + "}");
                         return runBounded("lightgraft", {work + "/graft.json"});
                     },
                     [](const RunResult& r) {
                         EXPECT_EQ(r.status, 1);
                         EXPECT_EQ(r.err, R"(invalid("Cannot finish JPEG"))");
                     }});
    return tools;
}

class OutputPaths : public ::testing::TestWithParam<std::string> {};

TEST_P(OutputPaths, LongNamesSpecialFilesAndLinks) {
    const std::string work = lbtest::makeTempDir();
    const std::string photo = work + "/photo.jpg", large = work + "/large.jpg", raw = work + "/raw.dng";
    placePhoto(photo);
    save(large, jpegOf(picture(1600, 1000)));
    save(raw, dngOf(320, 200));
    WritingTool tool;
    // The table is a temporary that ends with this loop, so the matching entry is copied. A
    // parameter that matches no entry would leave `tool` empty, and calling its `run` would throw.
    for (const WritingTool& t : writingTools(photo, large, raw))
        if (t.name == GetParam()) tool = t;

    // The longest name a folder entry can have; its temporary name must fit all the same.
    {
        const std::string out = freshFolder(work, "long");
        // For .png this is 251 letters and 4 bytes of extension, for .hfim 250 and 5: 255 bytes
        // either way.
        const std::string name = std::string(255 - tool.extension.size(), 'n') + tool.extension;
        const RunResult r = tool.run(out + "/" + name, work);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // cutout-alpha also ends with status 0 when it finds no subject and writes nothing.
        // Checking `ok` tells that apart from a name that could not be written.
        if (tool.name == "cutout-alpha") {
            ASSERT_TRUE(parsed(r.out).value("ok", false)) << "no subject found: " << r.out;
        }
        // The listing must hold this one name, which also shows that no temporary file was left.
        EXPECT_EQ(folderEntries(out), std::vector<std::string>{name});
    }

    enum class Kind { fifo, socket, folder };
    for (Kind kind : {Kind::fifo, Kind::socket, Kind::folder}) {
        // Indexed by the enum's value, so the order here must follow the order of Kind.
        const char* names[] = {"FIFO", "socket", "folder"};
        SCOPED_TRACE(tool.name + " writing over a " + names[int(kind)]);
        const std::string out = freshFolder(work, names[int(kind)]);
        const std::string path = out + "/output" + tool.extension;
        // Opening a FIFO for writing normally waits for a reader, and there is none here, so a
        // tool that simply opened its output would hang instead of reporting an error.
        if (kind == Kind::fifo) makeFifo(path);
        if (kind == Kind::socket) makeSocket(path);
        if (kind == Kind::folder) mkdir(path.c_str(), 0755);
        tool.expectWriteError(tool.run(path, work));
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << "the special file is gone";
        EXPECT_TRUE(kind == Kind::fifo ? S_ISFIFO(st.st_mode) : kind == Kind::socket ? S_ISSOCK(st.st_mode)
                                                                                      : S_ISDIR(st.st_mode))
            << "replaced by mode " << std::oct << st.st_mode;
        // A refused write must clean up as well: a leftover temporary file would show as a second
        // entry.
        EXPECT_EQ(folderEntries(out), std::vector<std::string>{"output" + tool.extension});
    }

    // Links to a file and to a FIFO: the link becomes the new file, its target stays as it was.
    for (bool toFifo : {false, true}) {
        SCOPED_TRACE(tool.name + (toFifo ? " writing over a link to a FIFO" : " writing over a link to a file"));
        const std::string out = freshFolder(work, toFifo ? "link-fifo" : "link-file");
        const std::string target = out + "/target", path = out + "/output" + tool.extension;
        if (toFifo)
            makeFifo(target);
        else
            lbtest::writeFile(target, "target");
        // The link's text is relative, so it resolves within `out`, the folder that holds the
        // link.
        ASSERT_EQ(symlink("target", path.c_str()), 0);
        const RunResult r = tool.run(path, work);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        struct stat st {};
        // lstat looks at the entry itself. stat would follow a link that was still there and
        // report the regular file behind it, so the check would pass wrongly.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "still a link";
        ASSERT_EQ(lstat(target.c_str(), &st), 0);
        if (toFifo)
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
        else
            EXPECT_EQ(lbtest::readFile(target), "target");
        // The outer parentheses keep the comma inside the braces from splitting the macro's
        // arguments. Link and target are both still present, with nothing beside them.
        EXPECT_EQ(folderEntries(out), (std::vector<std::string>{"output" + tool.extension, "target"}));
    }
}

// Each value must be a name from writingTools. toolTestName makes the test's name from it, since
// googletest accepts no hyphen there.
INSTANTIATE_TEST_SUITE_P(Tools, OutputPaths,
                         ::testing::Values("cutout-alpha", "sensor-unpack", "proofsheet", "sizeclamp", "lightgraft"),
                         toolTestName);

}  // namespace
