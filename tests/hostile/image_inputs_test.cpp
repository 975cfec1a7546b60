// Hostile image files against every tool that reads images: each tool must answer with its own
// refusal, end by itself within bounded memory, and leave no output file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "image/image.h"
#include "json/json.h"
#include "testutil/testutil.h"

namespace {

using lbtest::RunResult;
using namespace hostile;

// What is wrong with an input, as far as the answers differ.
enum class Trouble {
    missing,     // nothing at the path
    empty,       // a zero-byte file
    folder,      // a directory where a file is expected
    unreadable,  // no read permission
    damaged,     // a real file of a known kind, cut short
    oversized,   // a header that claims an enormous picture
    special,     // no regular file: a FIFO (opening it would wait for a writer), a device, a socket
    nulInPath,   // a valid file's path with a NUL and more after it (in JSON only, as "\u0000")
};

struct InputCase {
    std::string name;
    Trouble trouble;
    std::string path;
};

// Base picture: larger than sizeclamp's 1536 limit, so that it decodes the damaged files too.
constexpr int kWidth = 1600, kHeight = 1000;

struct HostileFiles {
    std::string dir;
    std::vector<InputCase> cases;
    std::string heicNote;  // why there are no HEIC cases, when there are none
};

const HostileFiles& hostileFiles() {
    static const HostileFiles files = [] {
        HostileFiles f;
        f.dir = lbtest::makeTempDir();
        auto add = [&](const std::string& name, Trouble trouble, const std::string& file, const Bytes* bytes) {
            const std::string path = f.dir + "/" + file;
            if (bytes) save(path, *bytes);
            f.cases.push_back({name, trouble, path});
        };
        add("missing file", Trouble::missing, "missing.jpg", nullptr);
        const Bytes none;
        add("zero-byte file", Trouble::empty, "empty.jpg", &none);
        mkdir((f.dir + "/folder.jpg").c_str(), 0755);
        add("directory", Trouble::folder, "folder.jpg", nullptr);
        makeFifo(f.dir + "/fifo.jpg");
        add("FIFO", Trouble::special, "fifo.jpg", nullptr);
        makeSocket(f.dir + "/socket.jpg");
        add("socket", Trouble::special, "socket.jpg", nullptr);
        f.cases.push_back({"/dev/zero", Trouble::special, "/dev/zero"});

        const lb::Rgba8 image = picture(kWidth, kHeight);
        struct Format {
            const char* name;
            Bytes bytes;
        };
        std::vector<Format> formats = {{"jpeg", jpegOf(image)}, {"png", pngOf(image)}, {"tiff", tiffOf(image)},
                                       {"webp", webpOf(image)}, {"dng", dngOf(kWidth, kHeight)}};
        Bytes heic = heicOf(image);
        if (heic.empty())
            f.heicNote = "libheif has no HEVC encoder here: no HEIC cases";
        else
            formats.push_back({"heic", heic});
        save(f.dir + "/whole.jpg", formats[0].bytes);
        f.cases.push_back({"path with a NUL", Trouble::nulInPath, f.dir + "/whole.jpg" + std::string(1, '\0') + "NOT-THIS-FILE"});
        for (const Format& format : formats) {
            const std::string n = format.name;
            const Bytes head = cut(format.bytes, 64), half = cut(format.bytes, format.bytes.size() / 2);
            add(n + " cut after 64 bytes", Trouble::damaged, n + "-head." + n, &head);
            add(n + " cut in half", Trouble::damaged, n + "-half." + n, &half);
        }

        const Bytes claims[] = {claimJpeg(formats[0].bytes, 65500, 65500), claimPng(formats[1].bytes, 100000, 100000),
                                claimTiff(100000, 100000), claimWebp(formats[3].bytes, 100000, 100000),
                                claimDng(100000, 100000)};
        add("jpeg claiming 65500 x 65500", Trouble::oversized, "claim.jpg", &claims[0]);
        add("png claiming 100000 x 100000", Trouble::oversized, "claim.png", &claims[1]);
        add("tiff claiming 100000 x 100000", Trouble::oversized, "claim.tif", &claims[2]);
        add("webp claiming 100000 x 100000", Trouble::oversized, "claim.webp", &claims[3]);
        add("dng claiming 100000 x 100000", Trouble::oversized, "claim.dng", &claims[4]);
        if (!heic.empty()) {
            const Bytes claim = claimHeic(heic, 100000, 100000);
            if (!claim.empty()) add("heic claiming 100000 x 100000", Trouble::oversized, "claim.heic", &claim);
        }
        return f;
    }();
    return files;
}

// ---- the tools, each run as the application runs it ----

struct ToolRun {
    RunResult result;
    std::string outDir;  // where the run's output files were to go
};

struct ImageTool {
    std::string name;
    // Runs the tool on one image; manifests go to `work`, outputs to a fresh folder under it.
    std::function<ToolRun(const std::string& image, const std::string& work, const lbtest::RunLimits&)> run;
    // The tool's own answer for an image that cannot be used.
    std::function<void(const RunResult&, Trouble)> expectRefused;
    // The answer for a valid picture of an extreme shape (none for sensor-unpack, which reads RAWs).
    std::function<void(const ToolRun&, const std::string& image)> expectAnswered;
    // The failure status of a run whose answer cannot be written to standard output.
    int lostAnswerStatus = 1;
};

// The upright size that the bounded decode gives a picture at the tool's bound.
std::pair<int, int> boundedSize(const std::string& image, int bound) {
    auto decoded = lb::loadBoundedUpright(image, bound);
    return decoded ? std::pair{decoded->width, decoded->height} : std::pair{-1, -1};
}

// The stored size turned by the orientation, from the header alone.
std::pair<int, int> uprightSize(const std::string& image) {
    auto source = lb::openImageFile(image);
    auto properties = source ? lb::readProperties(*source) : std::nullopt;
    if (!properties) return {-1, -1};
    const bool turned = properties->orientation && *properties->orientation >= 5;
    const int w = int(properties->pixelWidth), h = int(properties->pixelHeight);
    return turned ? std::pair{h, w} : std::pair{w, h};
}

lb::json::Json parsedAnswer(const std::string& text) {
    auto j = lb::json::parse(text);
    EXPECT_TRUE(j) << text;
    return j ? *j : lb::json::Json();
}

std::optional<lb::Rgba8> decodeWritten(const std::string& path) {
    auto source = lb::openImageFile(path);
    auto image = source ? lb::decodeFull(*source) : lb::Result<lb::Rgba8>(source.error());
    if (!image) return std::nullopt;
    return std::move(*image);
}

std::string writeManifest(const std::string& work, const std::string& text) {
    const std::string path = work + "/manifest.json";
    lbtest::writeFile(path, text);
    return path;
}

const char* const kLoadFailure =
    R"({"ok":false,"engine":"apple-vision","mode":"smart","width":0,"height":0,"coverage":0,"instances":0,)"
    R"("darkBoost":false,"hiresCrop":false,"ms":0,"error":"Failed to load input image"})"
    "\n";

const char* const kFallbackAnswer =
    R"([{"id":"hostile","width":0,"height":0,"hasFace":false,"anchorKind":"center","eyeX":0.5,"eyeY":0.38,)"
    R"("ear":0.3,"eyeClosed":false,"sharpness":0,"dHash":"0000000000000000"}])"
    "\n";

const std::string kSizeclampPrefix = "参考尺寸转换失败: ";

std::vector<ImageTool> imageTools() {
    std::vector<ImageTool> tools;
    tools.push_back({"cutout-alpha",
                     [](const std::string& image, const std::string& work, const lbtest::RunLimits& limits) {
                         const std::string out = freshFolder(work, "out");
                         return ToolRun{runBounded("cutout-alpha", {image, out + "/matte.png"}, "", limits), out};
                     },
                     [](const RunResult& r, Trouble) {
                         EXPECT_EQ(r.status, 2);
                         EXPECT_EQ(r.out, kLoadFailure);
                         EXPECT_EQ(r.err, "");
                     },
                     [](const ToolRun& run, const std::string& image) {
                         EXPECT_EQ(run.result.status, 0) << run.result.out;
                         const auto j = parsedAnswer(run.result.out);
                         const auto [w, h] = boundedSize(image, 2048);
                         EXPECT_EQ(j.value("width", 0), w);
                         EXPECT_EQ(j.value("height", 0), h);
                         // A matte when a subject was found, else none.
                         EXPECT_EQ(lbtest::exists(run.outDir + "/matte.png"), j.value("ok", false)) << run.result.out;
                     },
                     3});
    tools.push_back({"framesift",
                     [](const std::string& image, const std::string& work, const lbtest::RunLimits& limits) {
                         const std::string line = R"([{"id":"hostile","path":)" + jsonText(image) + "}]\n";
                         return ToolRun{runBounded("framesift", {}, line, limits), freshFolder(work, "out")};
                     },
                     [](const RunResult& r, Trouble) {
                         EXPECT_EQ(r.status, 0);
                         EXPECT_EQ(r.out, kFallbackAnswer);
                         EXPECT_EQ(r.err, "");
                     },
                     [](const ToolRun& run, const std::string& image) {
                         EXPECT_EQ(run.result.status, 0);
                         const auto j = parsedAnswer(run.result.out);
                         ASSERT_TRUE(j.is_array() && j.size() == 1) << run.result.out;
                         const auto [w, h] = boundedSize(image, 2048);
                         EXPECT_EQ(j[0].value("width", 0), w);
                         EXPECT_EQ(j[0].value("height", 0), h);
                     }});
    tools.push_back({"lightgraft",
                     [](const std::string& image, const std::string& work, const lbtest::RunLimits& limits) {
                         const std::string out = freshFolder(work, "out");
                         // Protect names every output, so a stray write would show; the source is decoded first.
                         const std::string manifest = writeManifest(
                             work, R"({"mode":"protect","source":)" + jsonText(image) + R"(,"generated":)" +
                                       jsonText(image) + R"(,"output":)" + jsonText(out + "/result.jpg") +
                                       R"(,"preview":)" + jsonText(out + "/preview.jpg") + "}");
                         return ToolRun{runBounded("lightgraft", {manifest}, "", limits), out};
                     },
                     [](const RunResult& r, Trouble) {
                         EXPECT_EQ(r.status, 1);
                         EXPECT_EQ(r.out, "");
                         EXPECT_EQ(r.err, R"(invalid("Cannot decode image"))");
                     },
                     [](const ToolRun& run, const std::string& image) {
                         EXPECT_EQ(run.result.status, 0) << run.result.err;
                         const auto j = parsedAnswer(run.result.out);
                         const auto [w, h] = boundedSize(image, 4096);
                         EXPECT_EQ(j.value("width", 0), w);
                         EXPECT_EQ(j.value("height", 0), h);
                         auto result = decodeWritten(run.outDir + "/result.jpg");
                         ASSERT_TRUE(result);
                         EXPECT_EQ(result->width, w);
                         EXPECT_TRUE(decodeWritten(run.outDir + "/preview.jpg"));
                     }});
    tools.push_back({"sensor-unpack",
                     [](const std::string& image, const std::string& work, const lbtest::RunLimits& limits) {
                         const std::string out = freshFolder(work, "out");
                         return ToolRun{runBounded("sensor-unpack", {image, out + "/developed.hfim"}, "", limits), out};
                     },
                     [](const RunResult& r, Trouble trouble) {
                         EXPECT_EQ(r.status, 1);
                         EXPECT_EQ(r.out, "");
                         // Anything that exists but is no RAW the developer can read is unsupported.
                         const char* message = trouble == Trouble::missing ? "input_not_found" : "unsupported_raw";
                         EXPECT_EQ(r.err, std::string(R"({"ok":false,"error":")") + message + "\"}\n");
                     },
                     nullptr});
    tools.push_back({"tonescan",
                     [](const std::string& image, const std::string& work, const lbtest::RunLimits& limits) {
                         const std::string manifest =
                             writeManifest(work, R"([{"id":"hostile","path":)" + jsonText(image) + "}]");
                         return ToolRun{runBounded("tonescan", {manifest}, "", limits), freshFolder(work, "out")};
                     },
                     [](const RunResult& r, Trouble) {
                         // An unreadable item is left out without a word.
                         EXPECT_EQ(r.status, 0);
                         EXPECT_EQ(r.out, "[]");
                         EXPECT_EQ(r.err, "");
                     },
                     [](const ToolRun& run, const std::string&) {
                         EXPECT_EQ(run.result.status, 0);
                         const auto j = parsedAnswer(run.result.out);
                         ASSERT_TRUE(j.is_array() && j.size() == 1) << run.result.out;
                         EXPECT_EQ(j[0].value("id", ""), "hostile");
                         EXPECT_EQ(j[0]["grid"].size(), 16u);
                     }});
    tools.push_back({"figurecontrast",
                     [](const std::string& image, const std::string& work, const lbtest::RunLimits& limits) {
                         const std::string manifest =
                             writeManifest(work, R"([{"id":"hostile","path":)" + jsonText(image) + "}]");
                         return ToolRun{runBounded("figurecontrast", {manifest}, "", limits), freshFolder(work, "out")};
                     },
                     [](const RunResult& r, Trouble) {
                         EXPECT_EQ(r.status, 0);
                         EXPECT_EQ(r.out, R"([{"id":"hostile","status":"unavailable"}])");
                         const std::string prefix = "Local person measurement: ";
                         EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
                         EXPECT_NE(r.err.find("Unreadable"), std::string::npos) << r.err;
                         EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
                     },
                     [](const ToolRun& run, const std::string&) {
                         EXPECT_EQ(run.result.status, 0);
                         const auto j = parsedAnswer(run.result.out);
                         ASSERT_TRUE(j.is_array() && j.size() == 1) << run.result.out;
                         EXPECT_TRUE(j[0].contains("area")) << run.result.out << run.result.err;
                     }});
    tools.push_back({"proofsheet",
                     [](const std::string& image, const std::string& work, const lbtest::RunLimits& limits) {
                         const std::string out = freshFolder(work, "out");
                         const std::string manifest = writeManifest(
                             work, R"({"title":"Hostile","items":[{"token":"F1-01","path":)" + jsonText(image) + "}]}");
                         return ToolRun{runBounded("proofsheet", {manifest, out + "/sheet.jpg"}, "", limits), out};
                     },
                     [](const RunResult& r, Trouble) {
                         EXPECT_EQ(r.status, 1);
                         EXPECT_EQ(r.out, "");
                         EXPECT_EQ(r.err, "Unreadable candidate F1-01");
                     },
                     [](const ToolRun& run, const std::string&) {
                         EXPECT_EQ(run.result.status, 0) << run.result.err;
                         EXPECT_EQ(run.result.out, "1581x294\n");
                         auto sheet = decodeWritten(run.outDir + "/sheet.jpg");
                         ASSERT_TRUE(sheet);
                         EXPECT_EQ(sheet->width, 1581);
                     }});
    tools.push_back({"sizeclamp",
                     [](const std::string& image, const std::string& work, const lbtest::RunLimits& limits) {
                         const std::string out = freshFolder(work, "out");
                         const std::string manifest =
                             writeManifest(work, R"([{"input":)" + jsonText(image) + R"(,"output":)" +
                                                     jsonText(out + "/copy.jpg") + "}]");
                         return ToolRun{runBounded("sizeclamp", {manifest}, "", limits), out};
                     },
                     [](const RunResult& r, Trouble trouble) {
                         EXPECT_EQ(r.status, 1);
                         EXPECT_EQ(r.out, "");
                         EXPECT_EQ(r.err.substr(0, kSizeclampPrefix.size()), kSizeclampPrefix) << r.err;
                         EXPECT_EQ(r.err.find('\n'), std::string::npos) << r.err;
                         const bool unreadable = r.err.find("UnreadableReference error 1") != std::string::npos;
                         const bool unresized = r.err.find("ReferenceResize error 1") != std::string::npos;
                         // A damaged or oversized file whose header still reads fails at the reduction.
                         if (trouble == Trouble::damaged || trouble == Trouble::oversized)
                             EXPECT_TRUE(unreadable || unresized) << r.err;
                         else
                             EXPECT_TRUE(unreadable) << r.err;
                     },
                     [](const ToolRun& run, const std::string& image) {
                         EXPECT_EQ(run.result.status, 0) << run.result.err;
                         const auto j = parsedAnswer(run.result.out);
                         ASSERT_TRUE(j.is_array() && j.size() == 1) << run.result.out;
                         const auto [w, h] = uprightSize(image);
                         const bool resized = std::max(w, h) > 1536;
                         EXPECT_EQ(j[0].value("resized", !resized), resized);
                         EXPECT_EQ(lbtest::exists(run.outDir + "/copy.jpg"), resized);
                         if (resized) {
                             const auto [cw, ch] = boundedSize(image, 1536);
                             EXPECT_EQ(j[0].value("outputWidth", 0), cw);
                             EXPECT_EQ(j[0].value("outputHeight", 0), ch);
                         }
                     }});
    return tools;
}

const ImageTool& toolNamed(const std::string& name) {
    static const std::vector<ImageTool> tools = imageTools();
    for (const ImageTool& t : tools)
        if (t.name == name) return t;
    throw std::runtime_error("no tool " + name);
}

class HostileImages : public ::testing::TestWithParam<std::string> {};

TEST_P(HostileImages, EveryCaseIsRefusedInTheToolsOwnWords) {
    const ImageTool& tool = toolNamed(GetParam());
    const HostileFiles& files = hostileFiles();
    if (!files.heicNote.empty()) std::printf("note: %s\n", files.heicNote.c_str());
    for (const InputCase& c : files.cases) {
        // A command-line argument cannot hold a NUL.
        if (c.trouble == Trouble::nulInPath && (tool.name == "cutout-alpha" || tool.name == "sensor-unpack")) continue;
        SCOPED_TRACE(tool.name + ": " + c.name);
        const std::string work = lbtest::makeTempDir();
        const ToolRun run = tool.run(c.path, work, boundedRun());
        tool.expectRefused(run.result, c.trouble);
        EXPECT_LT(run.result.peakRssKb, peakRssBoundKb()) << "peak resident set";
        EXPECT_EQ(folderEntries(run.outDir), std::vector<std::string>{}) << "output left by a refused run";
    }
}

// A file the tool may not read. Root reads everything, so as root the run switches to the
// unprivileged "nobody" account (the folders are opened up for it). In the optional group: a root
// whose build folder is closed to other users cannot make the case.
class OptionalUnreadableImage : public HostileImages {};

TEST_P(OptionalUnreadableImage, FileWithoutReadPermission) {
    const ImageTool& tool = toolNamed(GetParam());
    lbtest::RunLimits limits = boundedRun();
    const std::string work = lbtest::makeTempDir();
    chmod(work.c_str(), 0777);
    if (geteuid() == 0) {
        limits.uid = limits.gid = 65534;
        const RunResult probe = lbtest::runToolLimited(tool.name, {}, "", limits);
        if (probe.status == 127)
            GTEST_SKIP() << "running as root and the tool cannot be started as user 65534 "
                            "(its build folder is closed to other users), so permissions cannot be tested";
    }
    const std::string image = work + "/locked.jpg";
    save(image, jpegOf(picture(64, 48)));
    chmod(image.c_str(), 0);
    const ToolRun run = tool.run(image, work, limits);
    tool.expectRefused(run.result, Trouble::unreadable);
    EXPECT_EQ(folderEntries(run.outDir), std::vector<std::string>{});
}

// Files that are small on disk but whose decoders must hold the whole stored picture: a
// progressive 12000 x 12000 JPEG (432 MB of coefficients) is refused by every tool, within the
// memory of a refusal; an interlaced 14000 x 14000 PNG (784 MB of rows) is answered from the
// grid of its first passes, within the memory of answering a small plain PNG and the budget.
TEST(WholePictureDecodes, StayWithinTheBudgetInEveryTool) {
    const std::string dir = lbtest::makeTempDir();
    const std::string jpeg = dir + "/progressive.jpg", png = dir + "/interlaced.png", plain = dir + "/plain.png";
    save(jpeg, lbtest::progressiveJpeg12k());
    save(png, lbtest::gradientPng(14000, true));
    save(plain, lbtest::gradientPng(4096, false));  // at or over every tool's bound
    for (const char* name : {"cutout-alpha", "framesift", "lightgraft", "tonescan", "figurecontrast", "proofsheet",
                             "sizeclamp"}) {
        const ImageTool& tool = toolNamed(name);
        {
            SCOPED_TRACE(tool.name + ": progressive JPEG");
            const ToolRun run = tool.run(jpeg, lbtest::makeTempDir(), boundedRun());
            tool.expectRefused(run.result, Trouble::oversized);
            EXPECT_LT(run.result.peakRssKb, peakRssBoundKb()) << "peak resident set";
        }
        SCOPED_TRACE(tool.name + ": interlaced PNG");
        const long usual = tool.run(plain, lbtest::makeTempDir(), boundedRun()).result.peakRssKb;
        const ToolRun run = tool.run(png, lbtest::makeTempDir(), boundedRun());
        tool.expectAnswered(run, png);
        EXPECT_LT(run.result.peakRssKb, usual + lb::kMaxWholeBufferBytes / 1024) << "peak resident set";
    }
}

// framesift's byte ranges read only regular files: a range of a device or a FIFO is refused
// without reading (or waiting for) a byte, and the batch goes on.
TEST(FramesiftRanges, OfFilesThatAreNoRegularFilesAreRefused) {
    const std::string dir = lbtest::makeTempDir();
    makeFifo(dir + "/fifo.jpg");
    save(dir + "/photo.jpg", jpegOf(picture(64, 48)));
    const auto request = [](const std::string& id, const std::string& path, const std::string& length) {
        return R"({"id":")" + id + R"(","path":)" + jsonText(path) + R"(,"offset":0,"length":)" + length + "}";
    };
    // 1.5 GB fits the address limit, so an unbounded read would really take it.
    const std::string line = "[" + request("zero", "/dev/zero", "1500000000") + "," +
                             request("fifo", dir + "/fifo.jpg", "9000") + "," +
                             request("urandom", "/dev/urandom", "9000") + "," + request("photo", dir + "/photo.jpg", "-1") +
                             "]\n";
    const RunResult r = runBounded("framesift", {}, line);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_LT(r.peakRssKb, peakRssBoundKb()) << "peak resident set";
    const auto j = parsedAnswer(r.out);
    ASSERT_TRUE(j.is_array() && j.size() == 4) << r.out;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(j[i].value("width", -1), 0) << j[i].dump();
        EXPECT_EQ(j[i].value("dHash", ""), "0000000000000000");
    }
    EXPECT_EQ(j[3].value("width", 0), 64);
}

// Valid pictures of extreme shapes: one pixel, and strips 20000 pixels long. Every tool answers
// as for any photo, in bounded time and memory.
// (Not sensor-unpack: it reads camera RAW files, not pictures.)
class ExtremeShapes : public HostileImages {};

TEST_P(ExtremeShapes, AreAnswered) {
    const ImageTool& tool = toolNamed(GetParam());
    const std::string dir = lbtest::makeTempDir();
    for (auto [w, h] : {std::pair{1, 1}, std::pair{20000, 1}, std::pair{1, 20000}}) {
        const std::string name = std::to_string(w) + " x " + std::to_string(h);
        SCOPED_TRACE(tool.name + ": " + name);
        const std::string image = dir + "/" + name + ".png";
        save(image, pngOf(picture(w, h)));
        const std::string work = lbtest::makeTempDir();
        tool.expectAnswered(tool.run(image, work, boundedRun()), image);
    }
}

// A run whose answer is lost (standard output on a full device, or closed) has failed, although
// its work is done: the tool must say so with its failure status, never exit 0.
TEST_P(HostileImages, LostAnswerIsAFailedRun) {
    const ImageTool& tool = toolNamed(GetParam());
    const std::string dir = lbtest::makeTempDir();
    const std::string input = dir + (tool.name == "sensor-unpack" ? "/camera.dng" : "/photo.png");
    save(input, tool.name == "sensor-unpack" ? dngOf(320, 240) : pngOf(picture(320, 240)));
    using Output = lbtest::RunLimits::Output;
    const std::pair<Output, const char*> outputs[] = {{Output::full, "/dev/full"}, {Output::closed, "closed"}};
    for (const auto& [output, name] : outputs) {
        SCOPED_TRACE(tool.name + ", standard output " + name);
        lbtest::RunLimits limits = boundedRun();
        limits.standardOutput = output;
        const ToolRun run = tool.run(input, lbtest::makeTempDir(), limits);
        EXPECT_EQ(run.result.status, tool.lostAnswerStatus) << run.result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, HostileImages,
                         ::testing::Values("cutout-alpha", "framesift", "lightgraft", "sensor-unpack", "tonescan",
                                           "figurecontrast", "proofsheet", "sizeclamp"),
                         toolTestName);
INSTANTIATE_TEST_SUITE_P(Tools, OptionalUnreadableImage,
                         ::testing::Values("cutout-alpha", "framesift", "lightgraft", "sensor-unpack", "tonescan",
                                           "figurecontrast", "proofsheet", "sizeclamp"),
                         toolTestName);
INSTANTIATE_TEST_SUITE_P(Tools, ExtremeShapes,
                         ::testing::Values("cutout-alpha", "framesift", "lightgraft", "tonescan", "figurecontrast",
                                           "proofsheet", "sizeclamp"),
                         toolTestName);

}  // namespace
