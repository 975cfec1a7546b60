// Hostile manifests against every tool that reads one (and framesift's request lines): files that
// are not there or not files, text that is not JSON or not UTF-8, every value of a valid manifest
// turned into the wrong type, deep nesting and huge arrays. Each is refused in the tool's own
// words, with no output file and no hang.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "json/json.h"
#include "testutil/testutil.h"

namespace {

using lb::json::Json;
using lbtest::RunResult;
using namespace hostile;

// Stands for the image path in a manifest's text, so that bytes no JSON writer would produce can
// be put in its place.
const std::string kImageMark = "@IMAGE@";

struct ManifestTool {
    std::string name;
    bool onStandardInput = false;  // framesift: the manifest is one line of its input
    // A valid manifest naming kImageMark as its image, with outputs in `out`.
    std::function<Json(const std::string& out)> valid;
    // A well-formed manifest with `n` items (or boxes) naming `image`, and its answer.
    std::function<std::string(const std::string& image, const std::string& out, size_t n)> hugeList;
    std::function<void(const RunResult&, size_t n)> expectHugeList;
};

// The tool's refusal of a manifest that is unreadable or not the right JSON.
void expectRejected(const std::string& tool, const RunResult& r) {
    if (tool == "framesift") {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "[]\n");
        EXPECT_EQ(r.err, "");
        return;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (tool == "tonescan") {
        EXPECT_EQ(r.err, "Invalid feature input");
    } else if (tool == "figurecontrast") {
        EXPECT_EQ(r.err, "Invalid local contrast input");
    } else {
        // The platform's own description, on one line without a line feed.
        EXPECT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), std::string::npos) << r.err;
        if (tool == "sizeclamp") {
            const std::string prefix = "参考尺寸转换失败: ";
            EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
        }
    }
}

std::string fallbackAnswer(const std::string& id) {
    return R"({"id":")" + id +
           R"(","width":0,"height":0,"hasFace":false,"anchorKind":"center","eyeX":0.5,"eyeY":0.38,)"
           R"("ear":0.3,"eyeClosed":false,"sharpness":0,"dHash":"0000000000000000"})";
}

// "[" item(0) "," item(1) ... "]"
std::string listOf(size_t n, const std::function<std::string(size_t)>& item) {
    std::string text = "[";
    for (size_t i = 0; i < n; ++i) {
        if (i) text += ',';
        text += item(i);
    }
    text += ']';
    return text;
}

std::vector<ManifestTool> manifestTools() {
    std::vector<ManifestTool> tools;
    auto idPathList = [](const std::string& image, const std::string&, size_t n) {
        const std::string item = R"({"id":"x","path":)" + jsonText(image) + "}";
        return listOf(n, [&](size_t) { return item; });
    };
    auto tooMany = [](const RunResult& r, size_t) {
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    };
    tools.push_back({"tonescan", false, [](const std::string&) { return Json::parse(R"([{"id":"one","path":"@IMAGE@"}])"); },
                     idPathList, tooMany});
    tools.push_back({"figurecontrast", false,
                     [](const std::string&) { return Json::parse(R"([{"id":"one","path":"@IMAGE@"}])"); }, idPathList,
                     tooMany});
    tools.push_back({"proofsheet", false,
                     [](const std::string&) {
                         return Json::parse(R"({"title":"Sheet","detail":false,"items":[{"token":"F1-01","path":"@IMAGE@"}]})");
                     },
                     [](const std::string& image, const std::string&, size_t n) {
                         const std::string item = R"({"token":"F1-01","path":)" + jsonText(image) + "}";
                         return R"({"title":"Sheet","items":)" + listOf(n, [&](size_t) { return item; }) + "}";
                     },
                     [](const RunResult& r, size_t) {
                         EXPECT_EQ(r.status, 1);
                         EXPECT_EQ(r.out, "");
                         EXPECT_EQ(r.err, "Invalid candidate count");
                     }});
    tools.push_back({"sizeclamp", false,
                     [](const std::string& out) {
                         Json j = Json::parse(R"([{"input":"@IMAGE@"}])");
                         j[0]["output"] = out + "/copy.jpg";
                         return j;
                     },
                     [](const std::string&, const std::string& out, size_t n) {
                         // Every item names a missing file: the whole list decodes, the first item fails.
                         const std::string item =
                             R"({"input":"/nonexistent/ref.jpg","output":)" + jsonText(out + "/copy.jpg") + "}";
                         return listOf(n, [&](size_t) { return item; });
                     },
                     [](const RunResult& r, size_t) {
                         EXPECT_EQ(r.status, 1);
                         EXPECT_EQ(r.out, "");
                         EXPECT_NE(r.err.find("UnreadableReference"), std::string::npos) << r.err;
                     }});
    tools.push_back({"lightgraft", false,
                     [](const std::string& out) {
                         Json j = Json::parse(
                             R"({"mode":"protect","source":"@IMAGE@","generated":"@IMAGE@","regions":[[0.1,0.1,0.4,0.4]]})");
                         j["output"] = out + "/result.jpg";
                         j["preview"] = out + "/preview.jpg";
                         return j;
                     },
                     [](const std::string& image, const std::string& out, size_t n) {
                         // n small boxes that never overlap, so none merges into another.
                         const size_t side = 1000;
                         const std::string regions = listOf(n, [&](size_t i) {
                             const double x = double(i % side) / side, y = double(i / side % side) / side;
                             std::string box = "[";
                             for (double v : {x, y, x + 0.5 / side, y + 0.5 / side}) {
                                 if (box.size() > 1) box += ',';
                                 lb::json::appendDouble(box, v);
                             }
                             box += ']';
                             return box;
                         });
                         return R"({"mode":"protect","source":)" + jsonText(image) + R"(,"generated":)" + jsonText(image) +
                                R"(,"output":)" + jsonText(out + "/result.jpg") + R"(,"preview":)" +
                                jsonText(out + "/preview.jpg") + R"(,"regions":)" + regions + "}";
                     },
                     [](const RunResult& r, size_t) {
                         // Only the first 12 kept boxes are protected.
                         EXPECT_EQ(r.status, 0) << r.err;
                         auto j = lb::json::parse(r.out);
                         ASSERT_TRUE(j) << r.out;
                         EXPECT_EQ(j->value("protectedFaces", -1), 12);
                     }});
    tools.push_back({"framesift", true,
                     [](const std::string&) {
                         return Json::parse(R"([{"id":"one","path":"@IMAGE@","offset":0,"length":100,"orientation":1}])");
                     },
                     [](const std::string&, const std::string&, size_t n) {
                         return listOf(n, [](size_t i) {
                             return R"({"id":")" + std::to_string(i) + R"(","path":"/nonexistent/photo.jpg"})";
                         });
                     },
                     [](const RunResult& r, size_t n) {
                         EXPECT_EQ(r.status, 0);
                         auto j = lb::json::parse(r.out);
                         ASSERT_TRUE(j && j->is_array()) << r.out.substr(0, 200);
                         ASSERT_EQ(j->size(), n);
                         for (size_t i = 0; i < n; i += n / 7) EXPECT_EQ((*j)[i].value("id", ""), std::to_string(i));
                     }});
    return tools;
}

// ---- the cases ----

std::string withImage(const std::string& text, const std::string& replacement) {
    std::string out = text;
    for (size_t at = out.find(kImageMark); at != std::string::npos; at = out.find(kImageMark, at + replacement.size()))
        out.replace(at, kImageMark.size(), replacement);
    return out;
}

std::string nested(size_t depth, const std::string& open, const std::string& close, const std::string& core) {
    std::string text;
    text.reserve(depth * (open.size() + close.size()) + core.size());
    for (size_t i = 0; i < depth; ++i) text += open;
    text += core;
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
}

std::string numbers(size_t n) {
    return listOf(n, [](size_t) { return std::string("7"); });
}

// A value of some other JSON type.
Json wrongType(const Json& v) {
    if (v.is_string()) return 7;
    if (v.is_number()) return "7";
    if (v.is_boolean()) return "true";
    if (v.is_array()) return Json::object({{"a", 1}});
    return Json::array({1});
}

void collectPointers(const Json& v, const Json::json_pointer& at, std::vector<Json::json_pointer>& out) {
    if (!at.empty()) out.push_back(at);
    if (v.is_object())
        for (auto it = v.begin(); it != v.end(); ++it) collectPointers(*it, at / it.key(), out);
    if (v.is_array())
        for (size_t i = 0; i < v.size(); ++i) collectPointers(v[i], at / i, out);
}

struct TextCase {
    std::string name;
    std::string text;
    bool repairedByFramesift = false;  // invalid UTF-8 inside a string: framesift repairs it and answers
};

std::vector<TextCase> textCases(const Json& valid, const std::string& image) {
    const std::string text = valid.dump();
    std::vector<TextCase> cases;
    cases.push_back({"not JSON", text.substr(0, text.size() / 2)});
    cases.push_back({"a NUL byte inside a string", withImage(text, image + std::string("\0x", 2))});
    cases.push_back({"invalid UTF-8 inside a string", withImage(text, image + "\xFF\xFE"), true});
    cases.push_back({"overlong UTF-8 inside a string", withImage(text, image + "\xC0\xAF"), true});
    cases.push_back({"a UTF-16 surrogate half", withImage(text, image + "\\ud800")});
    cases.push_back({"invalid UTF-8 between values", "\xC3" + withImage(text, image)});
    Json wrapped = valid.is_array() ? Json::object({{"items", valid}}) : Json::array({valid});
    cases.push_back({"wrong top-level type", withImage(wrapped.dump(), image)});
    std::vector<Json::json_pointer> pointers;
    collectPointers(valid, Json::json_pointer(), pointers);
    for (const auto& at : pointers) {
        Json changed = valid;
        changed[at] = wrongType(valid[at]);
        cases.push_back({"wrong type at " + at.to_string(), withImage(changed.dump(), image)});
    }
    const size_t deep = 100000;
    cases.push_back({"100000 nested arrays", nested(deep, "[", "]", "")});
    cases.push_back({"100000 nested objects", nested(deep, R"({"a":)", "}", "1")});
    cases.push_back({"100000 nested arrays unclosed", std::string(deep, '[')});
    // These two put a raw value where the quoted image path was.
    const std::string quoted = "\"" + kImageMark + "\"";
    auto asPath = [&](const std::string& raw) {
        std::string t = text;
        t.replace(t.find(quoted), quoted.size(), raw);
        return withImage(t, image);
    };
    cases.push_back({"100000 nested arrays as the image path", asPath(nested(deep, "[", "]", ""))});
    cases.push_back({"1000000 numbers", numbers(1000000)});
    cases.push_back({"1000000 numbers as the image path", asPath(numbers(1000000))});
    return cases;
}

class HostileManifests : public ::testing::TestWithParam<std::string> {
   protected:
    const ManifestTool& tool() {
        static const std::vector<ManifestTool> tools = manifestTools();
        for (const ManifestTool& t : tools)
            if (t.name == GetParam()) return t;
        throw std::runtime_error("no tool " + GetParam());
    }

    // Runs the tool on a manifest text; the run's outputs go to a fresh folder that must stay empty.
    RunResult runText(const std::string& text, const std::string& out,
                      const lbtest::RunLimits& limits = boundedRun()) {
        const std::string& name = tool().name;
        if (tool().onStandardInput) return runBounded(name, {}, text + "\n", limits);
        const std::string manifest = out + "/../manifest.json";
        lbtest::writeFile(manifest, text);
        return runFile(manifest, out, limits);
    }

    RunResult runFile(const std::string& manifest, const std::string& out,
                      const lbtest::RunLimits& limits = boundedRun()) {
        const std::string& name = tool().name;
        if (name == "proofsheet") return runBounded(name, {manifest, out + "/sheet.jpg"}, "", limits);
        return runBounded(name, {manifest}, "", limits);
    }
};

TEST_P(HostileManifests, BrokenTextIsRefused) {
    const std::string work = lbtest::makeTempDir();
    const std::string image = work + "/photo.jpg";
    save(image, jpegOf(picture(64, 48)));
    // One output folder for every case, so that the valid manifest's paths stay the same.
    const std::string out = freshFolder(work, "out");
    const Json valid = tool().valid(out);
    std::string fallbackLine = "[";
    fallbackLine += fallbackAnswer("one");
    fallbackLine += "]\n";
    for (const TextCase& c : textCases(valid, image)) {
        SCOPED_TRACE(tool().name + ": " + c.name);
        const RunResult r = runText(c.text, out);
        if (tool().onStandardInput && c.repairedByFramesift) {
            // The bytes become U+FFFD, so the path names no file: the request gets the fallback answer.
            EXPECT_EQ(r.out, fallbackLine);
        } else {
            expectRejected(tool().name, r);
        }
        EXPECT_LT(r.peakRssKb, peakRssBoundKb()) << "peak resident set";
        EXPECT_EQ(folderEntries(out), std::vector<std::string>{}) << "output left by a refused run";
    }
}

// The tools that read their manifest from a named file.
class HostileManifestFiles : public HostileManifests {};

TEST_P(HostileManifestFiles, ManifestThatIsNoReadableFile) {
    const std::string work = lbtest::makeTempDir();
    const std::string out = freshFolder(work, "out");
    mkdir((work + "/folder.json").c_str(), 0755);
    lbtest::writeFile(work + "/empty.json", "");
    makeFifo(work + "/fifo.json");
    makeSocket(work + "/socket.json");
    // A valid manifest padded with white space to just over the 64 MB bound.
    const std::string photo = work + "/photo.jpg";
    save(photo, jpegOf(picture(64, 48)));
    std::string padded = withImage(tool().valid(out).dump(), photo);
    padded.append((64u << 20) + 1 - padded.size(), ' ');
    lbtest::writeFile(work + "/padded.json", padded);
    struct FileCase {
        const char* name;
        std::string path;
    };
    for (const FileCase& c : {FileCase{"missing", work + "/missing.json"}, FileCase{"directory", work + "/folder.json"},
                              FileCase{"zero bytes", work + "/empty.json"}, FileCase{"FIFO", work + "/fifo.json"},
                              FileCase{"socket", work + "/socket.json"}, FileCase{"/dev/zero", "/dev/zero"},
                              FileCase{"/dev/urandom", "/dev/urandom"}, FileCase{"over 64 MB", work + "/padded.json"}}) {
        SCOPED_TRACE(tool().name + ": " + c.name);
        expectRejected(tool().name, runFile(c.path, out));
        EXPECT_EQ(folderEntries(out), std::vector<std::string>{});
    }
}

// A manifest without read permission. As root the permission counts only for another user, so
// the tool runs as "nobody". In the optional group: a root run where "nobody" cannot start the
// tool skips.
class OptionalHostileManifestFiles : public HostileManifests {};

TEST_P(OptionalHostileManifestFiles, ManifestWithoutReadPermission) {
    const std::string work = lbtest::makeTempDir();
    const std::string out = freshFolder(work, "out");
    lbtest::RunLimits limits = boundedRun();
    if (geteuid() == 0) {
        limits.uid = limits.gid = 65534;
        if (lbtest::runToolLimited(tool().name, {}, "", limits).status == 127)
            GTEST_SKIP() << "running as root and the tool cannot be started as user 65534, so the "
                            "permission case cannot be tested";
        chmod(work.c_str(), 0777);
        chmod(out.c_str(), 0777);
    }
    const std::string locked = work + "/locked.json";
    const std::string image = work + "/photo.jpg";
    save(image, jpegOf(picture(64, 48)));
    lbtest::writeFile(locked, withImage(tool().valid(out).dump(), image));
    chmod(locked.c_str(), 0);
    expectRejected(tool().name, runFile(locked, out, limits));
    EXPECT_EQ(folderEntries(out), std::vector<std::string>{});
}

TEST_P(HostileManifests, HugeListOfWellFormedItems) {
    const std::string work = lbtest::makeTempDir();
    const std::string image = work + "/photo.jpg";
    save(image, jpegOf(picture(64, 48)));
    const std::string out = freshFolder(work, "out");
    // framesift answers every request of the line; 100000 fallback answers make a 20 MB line.
    const size_t n = tool().onStandardInput ? 100000 : 200000;
    // Linear work takes a second or two; work that grows with the square of the list does not end.
    lbtest::RunLimits limits = boundedRun();
    limits.killAfterSeconds = 30;
    const RunResult r = runText(tool().hugeList(image, out, n), out, limits);
    tool().expectHugeList(r, n);
}

// framesift's lines are bounded: one over 16 MB is answered "[]" like any line that is no batch,
// even when it would decode, and reading goes on after its line feed.
TEST(FramesiftLines, OverlongLinesAreAnsweredEmpty) {
    const std::string request = R"({"id":"a","path":"/nonexistent/photo.jpg"})";
    const auto padded = [&](size_t spaces) {
        std::string line = "[";
        line += request;
        line.append(spaces, ' ');
        return line + "]";
    };
    const std::string tooLong = padded(17u << 20);
    std::string input = tooLong + "\n" + padded(15u << 20) + "\n";
    input.append(40u << 20, 'x');
    input += "\n[]\n" + tooLong;
    const RunResult r = runBounded("framesift", {}, input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string expected = "[]\n[";  // (built by appending: GCC 12 misreads "[" + text as overlapping)
    expected += fallbackAnswer("a");
    expected += "]\n[]\n[]\n[]\n";
    EXPECT_EQ(r.out, expected);
}

// Endless input without a line feed: memory stays bounded, nothing is answered or printed, and
// the tool is still reading when it is stopped.
TEST(FramesiftLines, EndlessLineFromDevZero) {
    const std::string dir = lbtest::makeTempDir();
    FileRun run{"/dev/zero", dir + "/out", dir + "/err", 5};
    const FileRunResult r = runWithFiles("framesift", run);
    EXPECT_TRUE(r.killed) << "ended by itself with status " << r.status;
    EXPECT_LT(r.peakRssKb, peakRssBoundKb()) << "peak resident set";
    EXPECT_EQ(lbtest::readFile(dir + "/out"), "");
    EXPECT_EQ(lbtest::readFile(dir + "/err"), "");
}

// When nobody reads the answers any more (standard output a pipe without a reader, SIGPIPE
// ignored), framesift stops at the first answer it cannot write instead of analysing the rest, and
// says by its status that answers were lost.
TEST(FramesiftLines, StopsWhenTheAnswersHaveNoReader) {
    const std::string dir = lbtest::makeTempDir();
    // 200 batches of 100 kB each, so that how far the tool read shows how many it took.
    const std::string batch = R"([{"id":"a","path":"/nonexistent/photo.jpg"})" + std::string(100000, ' ') + "]\n";
    std::string input;
    for (int i = 0; i < 200; ++i) input += batch;
    lbtest::writeFile(dir + "/in", input);
    FileRun run{dir + "/in", "", dir + "/err", 60};
    const FileRunResult r = runWithFiles("framesift", run);
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lbtest::readFile(dir + "/err"), "");
    EXPECT_LT(r.inputRead, 5 * static_cast<long long>(batch.size())) << "of " << input.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Tools, HostileManifests,
                         ::testing::Values("tonescan", "figurecontrast", "proofsheet", "sizeclamp", "lightgraft",
                                           "framesift"),
                         toolTestName);
INSTANTIATE_TEST_SUITE_P(Tools, HostileManifestFiles,
                         ::testing::Values("tonescan", "figurecontrast", "proofsheet", "sizeclamp", "lightgraft"),
                         toolTestName);
INSTANTIATE_TEST_SUITE_P(Tools, OptionalHostileManifestFiles,
                         ::testing::Values("tonescan", "figurecontrast", "proofsheet", "sizeclamp", "lightgraft"),
                         toolTestName);

}  // namespace
