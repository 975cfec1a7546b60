// framesift as the application uses it: batches written as lines on standard input, one answer
// line per batch read back from standard output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "image/image.h"
#include "json/json.h"
#include "testutil/paint.h"
#include "testutil/testutil.h"

namespace {

using lb::json::Json;

// The answer for a request whose file gives no preview.
std::string fallback(const std::string& encodedId) {
    return R"({"id":")" + encodedId +
           R"(","width":0,"height":0,"hasFace":false,"anchorKind":"center","eyeX":0.5,"eyeY":0.38,)"
           R"("ear":0.3,"eyeClosed":false,"sharpness":0,"dHash":"0000000000000000"})";
}

std::vector<std::string> splitLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs one session; every run must end with status 0 and print nothing on standard error.
std::vector<std::string> runSession(const std::string& input) {
    const lbtest::RunResult r = lbtest::runTool("framesift", {}, input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << r.out;
    return splitLines(r.out);
}

Json parseLine(const std::string& line) {
    auto j = lb::json::parse(line);
    EXPECT_TRUE(j && j->is_array()) << line;
    return j ? *j : Json::array();
}

std::string jpeg(const lb::Rgba8& image, double quality = 0.95) {
    std::optional<std::vector<uint8_t>> bytes = lb::encodeJpeg(image, quality);
    EXPECT_TRUE(bytes);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A JPEG with an EXIF orientation tag, the APP1 segment right after the start marker.
std::string withExifOrientation(const std::string& jpegBytes, int code) {
    const std::string tiff = std::string("MM\0\x2a\0\0\0\x08", 8) + std::string("\0\x01", 2) +  // one entry
                             std::string("\x01\x12\0\x03\0\0\0\x01\0", 9) + static_cast<char>(code) +
                             std::string("\0\0", 2) + std::string("\0\0\0\0", 4);
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    const size_t length = payload.size() + 2;
    std::string out = jpegBytes.substr(0, 2);
    out.append("\xFF\xE1");
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
    out.append(payload);
    out.append(jpegBytes, 2);
    return out;
}

std::string request(const std::string& id, const std::string& path, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","path":")" + path + "\"" + extra + "}";
}

}  // namespace

TEST(FramesiftProtocol, OneAnswerLinePerNonBlankLine) {
    const std::string missing = "/nonexistent/framesift/missing.jpg";
    struct Case {
        std::string line;
        std::string answer;  // "" = no answer line at all
    } cases[] = {
        {"", ""},
        {" \t  ", ""},
        {"[]", "[]"},
        {"not json", "[]"},
        {request("a", missing), "[]"},  // an object, not an array
        {"[" + request("a", missing) + "]", "[" + fallback("a") + "]"},
        {R"([{"id":"a"}])", "[]"},  // no "path"
        {"[" + request("a", missing) + R"(,{"id":"b"}])", "[]"},
        {"[" + request("a", missing, R"(,"offset":-1,"length":9000)") + "]", "[]"},
        {"[" + request("a", missing, R"(,"offset":0,"length":-1)") + "]", "[" + fallback("a") + "]"},
        {"[" + request("a", missing, R"(,"offset":null,"length":null,"orientation":null)") + "]",
         "[" + fallback("a") + "]"},
        {"[" + request("a", missing, R"(,"orientation":"6")") + "]", "[]"},
        {"[" + request("a", missing, R"(,"camera":{"make":"x"},"rating":5)") + "]", "[" + fallback("a") + "]"},
        {"[" + request("a/b", missing) + "]", "[" + fallback(R"(a\/b)") + "]"},
        {"[" + request("x", missing) + "," + request("x", missing) + "," + request("caf\xC3\xA9", missing) + "]",
         "[" + fallback("x") + "," + fallback("x") + "," + fallback("caf\xC3\xA9") + "]"},
        {"\xC2\xA0[" + request("a", missing) + "]\xE3\x80\x80", "[" + fallback("a") + "]"},  // Unicode spaces
        // Integers beyond 64 bits are out of range, not the nearest value that fits.
        {"[" + request("a", missing, R"(,"length":-9223372036854775809)") + "]", "[]"},
        {"[" + request("a", missing, R"(,"offset":18446744073709551616)") + "]", "[]"},
        {"[" + request("a", missing, R"(,"length":-9223372036854775808)") + "]", "[" + fallback("a") + "]"},
    };
    std::string input;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        input += c.line + "\n";
        if (!c.answer.empty()) expected.push_back(c.answer);
    }
    const std::vector<std::string> lines = runSession(input);
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "answer " << i;

    // A reader gets the slash back.
    EXPECT_EQ(parseLine(lines[11])[0]["id"], "a/b");
}

TEST(FramesiftProtocol, LineEndingsAndInvalidUtf8) {
    const std::string missing = "/nonexistent/framesift/m.jpg";
    const std::string input = "[" + request("crlf", missing) + "]\r\n" +     // CR LF
                              "\r\n" +                                      // blank
                              "[" + request("bad\xFF", missing) + "]\n" +   // repaired inside a string
                              "[\xFF]\n" +                                  // and outside one
                              "[" + request("last", missing) + "]";         // no line feed at the end
    const std::vector<std::string> lines = runSession(input);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[" + fallback("crlf") + "]");
    EXPECT_EQ(lines[1], "[" + fallback("bad\xEF\xBF\xBD") + "]");
    EXPECT_EQ(lines[2], "[]");
    EXPECT_EQ(lines[3], "[" + fallback("last") + "]");

    // No input at all, and input that is only blank lines, give no answer and status 0.
    EXPECT_TRUE(runSession("").empty());
    EXPECT_TRUE(runSession("\n \n\r\n").empty());
}

TEST(FramesiftProtocol, BatchesAnswerInRequestOrder) {
    const std::string dir = lbtest::makeTempDir();
    // A large, detailed picture first: it takes longest, the later small ones finish before it.
    lbtest::writeFile(dir + "/big.jpg",
                      jpeg(lbtest::paintGrey(2400, 1600, [](int x, int y) { return static_cast<uint8_t>((x * 7 + y * 13) ^ (x * y)); })));
    lbtest::writeFile(dir + "/small.jpg", jpeg(lbtest::paintGrey(120, 80, [](int x, int) { return static_cast<uint8_t>(x * 2); })));
    const std::string batch1 = "[" + request("big", dir + "/big.jpg") + "," + request("m1", dir + "/none.jpg") + "," +
                               request("s1", dir + "/small.jpg") + "," + request("s2", dir + "/small.jpg") + "," +
                               request("m2", dir + "/none.jpg") + "," + request("s1", dir + "/small.jpg") + "]";
    const std::string batch2 = "[" + request("second", dir + "/small.jpg") + "]";
    const std::vector<std::string> lines = runSession(batch1 + "\n" + batch2 + "\n");
    ASSERT_EQ(lines.size(), 2u);

    const Json first = parseLine(lines[0]);
    ASSERT_EQ(first.size(), 6u);
    const char* ids[] = {"big", "m1", "s1", "s2", "m2", "s1"};
    const int widths[] = {2048, 0, 120, 120, 0, 120};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(first[i]["id"], ids[i]);
        EXPECT_EQ(first[i]["width"], widths[i]) << i;
        EXPECT_EQ(first[i].size(), 11u);
    }
    EXPECT_EQ(first[0]["height"], 1365);
    // The same file gives the same answer; missing files the fallback answer.
    Json s2 = first[3];
    s2["id"] = "s1";
    EXPECT_EQ(first[2], s2);
    EXPECT_EQ(first[1], parseLine("[" + fallback("m1") + "]")[0]);
    EXPECT_EQ(first[4], parseLine("[" + fallback("m2") + "]")[0]);
    const Json second = parseLine(lines[1]);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["id"], "second");
    EXPECT_EQ(second[0]["dHash"], first[2]["dHash"]);
}

// ---- preview loading ----

class FramesiftPreviewRange : public ::testing::Test {
   protected:
    void SetUp() override {
        dir = lbtest::makeTempDir();
        // A container: a 300 x 200 picture, then a 64 x 48 preview at `offset`, then 10000 zero bytes.
        const std::string main = jpeg(lbtest::paintGrey(300, 200, [](int x, int y) { return static_cast<uint8_t>(x + y); }));
        preview = jpeg(lbtest::paintGrey(64, 48, [](int x, int) { return static_cast<uint8_t>(200 - x); }));
        offset = main.size();
        container = dir + "/container.jpg";
        lbtest::writeFile(container, main + preview + std::string(10000, '\0'));
        fileSize = main.size() + preview.size() + 10000;
    }
    std::string dir, container, preview;
    size_t offset = 0, fileSize = 0;
};

TEST_F(FramesiftPreviewRange, LengthAndReadThresholds) {
    const auto range = [](uint64_t from, long long length) {
        return R"(,"offset":)" + std::to_string(from) + R"(,"length":)" + std::to_string(length);
    };
    struct Case {
        std::string id, extra;
        int width, height;
    } cases[] = {
        {"whole", "", 300, 200},
        {"length 8192", range(offset, 8192), 300, 200},
        {"length 8193", range(offset, 8193), 64, 48},
        {"negative length", range(offset, -9000), 300, 200},
        {"no offset", R"(,"length":9000)", 300, 200},
        {"past the end", range(fileSize + 100, 9000), 300, 200},
        {"no picture in range", range(offset + preview.size() + 100, 9000), 0, 0},
        {"read of 4096", range(fileSize - 4096, 9000), 300, 200},
        {"read of 4097", range(fileSize - 4097, 9000), 0, 0},
        {"untagged preview turned", range(offset, 9000) + R"(,"orientation":6)", 48, 64},
        {"whole file turned", R"(,"orientation":8)", 200, 300},
        {"code 1", R"(,"orientation":1)", 300, 200},
        {"code 0", R"(,"orientation":0)", 300, 200},
        {"code 9", R"(,"orientation":9)", 300, 200},
    };
    std::string batch = "[";
    for (const Case& c : cases) {
        if (batch.size() > 1) batch += ",";
        batch += request(c.id, container, c.extra);
    }
    const std::vector<std::string> lines = runSession(batch + "]\n");
    ASSERT_EQ(lines.size(), 1u);
    const Json answers = parseLine(lines[0]);
    ASSERT_EQ(answers.size(), std::size(cases));
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i]["id"], cases[i].id);
        EXPECT_EQ(answers[i]["width"], cases[i].width) << cases[i].id;
        EXPECT_EQ(answers[i]["height"], cases[i].height) << cases[i].id;
    }
    EXPECT_EQ(answers[6], parseLine("[" + fallback("no picture in range") + "]")[0]);
}

// The upright test picture, 72 x 64: eight bands of 8 rows whose brightness falls (F) or rises
// (R) from left to right, so its hash reads band by band: ff ff 00 ff 00 00 ff 00.
uint8_t uprightPixel(int x, int y) {
    static const char bands[] = "FFRFRRFR";
    return static_cast<uint8_t>(bands[y / 8] == 'F' ? 230 - 3 * x : 17 + 3 * x);
}
const char kUprightHash[] = "ffff00ff0000ff00";

// The stored picture that code `code` turns into the upright one: upright (X, Y) shows stored
// pixel (column, row) of a w x h stored picture.
lb::Rgba8 storedFor(int code) {
    const int W = 72, H = 64;
    const bool swapped = code >= 5 && code <= 8;
    const int w = swapped ? H : W, h = swapped ? W : H;
    lb::Rgba8 stored = lb::makeRgba(w, h);
    for (int Y = 0; Y < H; ++Y) {
        for (int X = 0; X < W; ++X) {
            int column = X, row = Y;
            switch (code) {
                case 2: column = w - 1 - X; break;
                case 3: column = w - 1 - X; row = h - 1 - Y; break;
                case 4: row = h - 1 - Y; break;
                case 5: column = Y; row = X; break;
                case 6: column = Y; row = h - 1 - X; break;
                case 7: column = w - 1 - Y; row = h - 1 - X; break;
                case 8: column = w - 1 - Y; row = X; break;
                default: break;
            }
            uint8_t* p = &stored.pixels[(static_cast<size_t>(row) * w + column) * 4];
            p[0] = p[1] = p[2] = uprightPixel(X, Y);
            p[3] = 255;
        }
    }
    return stored;
}

TEST(FramesiftPreviewOrientation, CallerCodesTurnUntaggedPictures) {
    const std::string dir = lbtest::makeTempDir();
    std::string batch = "[";
    for (int code = 1; code <= 8; ++code) {
        const std::string path = dir + "/stored" + std::to_string(code) + ".jpg";
        lbtest::writeFile(path, jpeg(storedFor(code)));
        if (code > 1) batch += ",";
        batch += request(std::to_string(code), path, R"(,"orientation":)" + std::to_string(code));
    }
    // Codes out of range leave the stored picture as it is.
    batch += "," + request("0", dir + "/stored6.jpg", R"(,"orientation":0)");
    batch += "," + request("9", dir + "/stored6.jpg", R"(,"orientation":9)");
    const std::vector<std::string> lines = runSession(batch + "]\n");
    ASSERT_EQ(lines.size(), 1u);
    const Json answers = parseLine(lines[0]);
    ASSERT_EQ(answers.size(), 10u);
    for (int code = 1; code <= 8; ++code) {
        const Json& a = answers[code - 1];
        EXPECT_EQ(a["width"], 72) << code;
        EXPECT_EQ(a["height"], 64) << code;
        EXPECT_EQ(a["dHash"], kUprightHash) << code;
    }
    for (int i : {8, 9}) {
        EXPECT_EQ(answers[i]["width"], 64);
        EXPECT_EQ(answers[i]["height"], 72);
        EXPECT_NE(answers[i]["dHash"], kUprightHash);
    }
}

TEST(FramesiftPreviewOrientation, TheFilesOwnTagWins) {
    const std::string dir = lbtest::makeTempDir();
    lbtest::writeFile(dir + "/tagged6.jpg", withExifOrientation(jpeg(storedFor(6)), 6));
    lbtest::writeFile(dir + "/tagged1.jpg", withExifOrientation(jpeg(storedFor(8)), 1));
    const std::string batch = "[" + request("tag 6, asked 8", dir + "/tagged6.jpg", R"(,"orientation":8)") + "," +
                              request("tag 6", dir + "/tagged6.jpg") + "," +
                              request("tag 1, asked 8", dir + "/tagged1.jpg", R"(,"orientation":8)") + "]";
    const std::vector<std::string> lines = runSession(batch + "\n");
    ASSERT_EQ(lines.size(), 1u);
    const Json answers = parseLine(lines[0]);
    ASSERT_EQ(answers.size(), 3u);
    for (const Json& a : answers) {
        EXPECT_EQ(a["width"], 72) << a["id"];
        EXPECT_EQ(a["height"], 64) << a["id"];
        EXPECT_EQ(a["dHash"], kUprightHash) << a["id"];
    }
}

// ---- a real photo ----

TEST(FramesiftRealPhoto, FaceAnchorEyesAndMeasures) {
    lbtest::requireModels();
    const std::string photo = lbtest::samplePhoto("skimage/astronaut.png");
    const std::vector<std::string> lines =
        runSession("[" + request("astronaut", photo) + "," + request("again", photo) + "]\n");
    ASSERT_EQ(lines.size(), 1u);
    const Json answers = parseLine(lines[0]);
    ASSERT_EQ(answers.size(), 2u);
    const Json& a = answers[0];
    EXPECT_EQ(a["width"], 512);
    EXPECT_EQ(a["height"], 512);
    EXPECT_EQ(a["hasFace"], true);
    EXPECT_EQ(a["anchorKind"], "eye");
    // The astronaut's eyes lie a little right of the centre, in the upper third.
    EXPECT_GT(a["eyeX"].get<double>(), 0.35);
    EXPECT_LT(a["eyeX"].get<double>(), 0.65);
    EXPECT_GT(a["eyeY"].get<double>(), 0.15);
    EXPECT_LT(a["eyeY"].get<double>(), 0.35);
    EXPECT_GT(a["ear"].get<double>(), 0.2);
    EXPECT_LT(a["ear"].get<double>(), 0.45);
    EXPECT_EQ(a["eyeClosed"], false);
    EXPECT_GT(a["sharpness"].get<double>(), 1.0);
    EXPECT_EQ(a["dHash"].get<std::string>().size(), 16u);
    // The same photo gives the same answer, whichever worker measured it.
    Json b = answers[1];
    b["id"] = "astronaut";
    EXPECT_EQ(a, b);
}

// Started without an OpenMP wait policy, the tool runs with sleeping waits (spinning ones stall its
// passes beside other busy processes), and starts once: libgomp, asked to show its settings,
// reports them once, with no spinning before a thread sleeps.
TEST(FramesiftStart, RunsWithSleepingWaits) {
    const char* suite = std::getenv("OMP_WAIT_POLICY");  // ctest gives the suite a policy
    const std::string saved = suite ? suite : "";
    unsetenv("OMP_WAIT_POLICY");
    setenv("OMP_DISPLAY_ENV", "VERBOSE", 1);
    const std::string photo = lbtest::samplePhoto("skimage/astronaut.png");
    const lbtest::RunResult r = lbtest::runTool("framesift", {}, R"([{"id":"a","path":")" + photo + "\"}]\n");
    unsetenv("OMP_DISPLAY_ENV");
    if (!saved.empty()) setenv("OMP_WAIT_POLICY", saved.c_str(), 1);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> spins;
    for (size_t at = r.err.find("GOMP_SPINCOUNT"); at != std::string::npos; at = r.err.find("GOMP_SPINCOUNT", at + 1))
        spins.push_back(r.err.substr(at, r.err.find('\n', at) - at));
    EXPECT_EQ(spins, std::vector<std::string>{"GOMP_SPINCOUNT = '0'"}) << r.err;
}
