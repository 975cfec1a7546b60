/*
 * Develops synthetic DNG files with the sensor-unpack tool and compares the result with the camera
 * values that went in. A test writes its DNG with writeDng, runs the tool, checks the JSON status
 * line with parseStatus and loads the output with readHfim. Pixel checks go through halfToFloat,
 * so they rely on the conversion that the HalfFloat tests cover on their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "dng_fixture.h"
#include "hfim.h"
#include "json/json.h"
#include "options.h"
#include "testutil/testutil.h"

using lbtest::runTool;

namespace {

const char* kUsage = "{\"ok\":false,\"error\":\"usage: sensor-unpack <inputRaw> <outputHfim> [--max-edge N]\"}\n";

// A loaded output file: a 24-byte header, then three 16-bit half floats per pixel in row order.
// The sizes stay 0 when readHfim rejects the header. The at method does no bounds check, so it
// needs a file that loaded and a pixel inside it.
struct Hfim {
    uint32_t width = 0, height = 0, natW = 0, natH = 0;
    std::string bytes;
    std::array<float, 3> at(int x, int y) const {
        std::array<float, 3> v{};
        for (int c = 0; c < 3; ++c) {
            // For example, green of pixel (1, 0) is at 24 + 6 + 2 = 32.
            size_t off = 24 + (static_cast<size_t>(y) * width + x) * 6 + c * 2;
            // The low byte comes first. The casts to uint8_t matter because a signed char of 0x80
            // or more would set all the upper bits.
            uint16_t h = static_cast<uint8_t>(bytes[off]) | (static_cast<uint8_t>(bytes[off + 1]) << 8);
            v[c] = halfToFloat(h);
        }
        return v;
    }
};

uint32_t le32(const std::string& b, size_t off) {
    uint32_t v = 0;
    // Starts at the highest byte, so the byte at off ends up lowest: 01 00 00 00 reads as 1.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
    return v;
}

Hfim readHfim(const std::string& path) {
    Hfim h;
    h.bytes = lbtest::readFile(path);
    // The length is tested first so that the header reads stay inside the string. A rejected file
    // keeps its bytes but reports size 0, and the size checks in the tests then fail.
    if (h.bytes.size() < 24 || h.bytes.compare(0, 4, "HFIM") != 0 || le32(h.bytes, 4) != 1) return h;
    h.width = le32(h.bytes, 8);
    h.height = le32(h.bytes, 12);
    h.natW = le32(h.bytes, 16);
    h.natH = le32(h.bytes, 20);
    return h;
}

// Whether text has the shape of pattern: '#' stands for one or more digits, '9' for exactly one,
// '~' for an optional minus sign; every other character for itself. (std::regex draws a false
// -Wmaybe-uninitialized from GCC 12 in the sanitizer build.)
bool hasShape(const std::string& text, const std::string& pattern) {
    const auto digitAt = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    size_t t = 0;
    for (char p : pattern) {
        // Takes as many digits as there are, without backtracking. Against #.99 the text 12.50
        // matches: 12 for the first sign, then the dot, then 5 and 0. A pattern with 9 directly
        // after # could never match.
        if (p == '#') {
            if (!digitAt(t)) return false;
            while (digitAt(t)) ++t;
        } else if (p == '9') {
            if (!digitAt(t++)) return false;
        } else if (p == '~') {
            if (t < text.size() && text[t] == '-') ++t;
        } else if (t >= text.size() || text[t++] != p) {
            return false;
        }
    }
    // Text left over after the pattern is a mismatch, so trailing output is caught too.
    return t == text.size();
}

// Parses the success line and checks its exact shape.
lb::json::Json parseStatus(const std::string& out) {
    // The key order, the three decimals of peak, the two of hdrPct and the final newline are all
    // part of the expected shape.
    EXPECT_TRUE(hasShape(out, R"({"ok":true,"width":#,"height":#,"natW":#,"natH":#,"peak":~#.999,)"
                              R"("hdrPct":#.99,"bytes":#,"ms":#})" "\n"))
        << out;
    auto doc = lb::json::parse(out);
    return doc ? *doc : lb::json::Json();
}

// Four patches on a 0.1 background. With the sRGB matrix the camera values should come out
// unchanged, and several exceed 1.0 to show that nothing clips at the white level. The edges are
// even, so each patch covers whole 2 x 2 mosaic cells.
DngFixture patchSpec() {
    DngFixture s;
    s.colorMatrix = xyzToSrgb();
    s.patches = {
        {16, 16, 64, 64, {0.18, 0.18, 0.18}},
        {80, 16, 128, 64, {1.6, 1.6, 1.6}},
        {144, 16, 192, 64, {2.0, 2.0, 2.0}},
        {16, 72, 64, 120, {1.5, 0.5, 0.25}},
    };
    return s;
}

}  // namespace

TEST(SensorUnpackCli, FailureContract) {
    const std::string dir = lbtest::makeTempDir();
    lbtest::writeFile(dir + "/notraw.dng", "this is not a raw file at all");
    // A folder given as input exists, so it must end as unsupported_raw and not as
    // input_not_found.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, kUsage},
        {{"only-one"}, kUsage},
        {{dir + "/missing.dng", dir + "/o.hfim"}, "{\"ok\":false,\"error\":\"input_not_found\"}\n"},
        {{dir + "/notraw.dng", dir + "/o.hfim"}, "{\"ok\":false,\"error\":\"unsupported_raw\"}\n"},
        {{dir, dir + "/o.hfim"}, "{\"ok\":false,\"error\":\"unsupported_raw\"}\n"},
    };
    for (const auto& c : cases) {
        auto r = runTool("sensor-unpack", c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(lbtest::exists(dir + "/o.hfim"));
}

TEST(SensorUnpackCli, TruncatedRawIsNotASuccess) {
    const std::string dir = lbtest::makeTempDir();
    ASSERT_TRUE(writeDng(dir + "/full.dng", patchSpec()));
    std::string bytes = lbtest::readFile(dir + "/full.dng");
    // The pixel strip follows the header; cut the file in the middle of it.
    lbtest::writeFile(dir + "/cut.dng", bytes.substr(0, bytes.size() / 2));
    auto r = runTool("sensor-unpack", {dir + "/cut.dng", dir + "/o.hfim"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "{\"ok\":false,\"error\":\"unsupported_raw\"}\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(lbtest::exists(dir + "/o.hfim"));
}

TEST(SensorUnpackCli, DevelopsLinearUnclippedValues) {
    const std::string dir = lbtest::makeTempDir();
    ASSERT_TRUE(writeDng(dir + "/p.dng", patchSpec()));
    const std::string out = dir + "/deep/er/p.hfim";  // folder chain does not exist yet
    auto r = runTool("sensor-unpack", {dir + "/p.dng", out, "--max-edge", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto status = parseStatus(r.out);
    Hfim h = readHfim(out);
    ASSERT_EQ(h.width, 256u);
    ASSERT_EQ(h.height, 128u);
    EXPECT_EQ(h.natW, 256u);
    EXPECT_EQ(h.natH, 128u);
    EXPECT_EQ(h.bytes.size(), 24u + 6u * 256 * 128);
    EXPECT_EQ(status["bytes"], h.bytes.size());
    EXPECT_EQ(status["width"], 256);
    EXPECT_EQ(status["natH"], 128);
    // The brightest patch is 2.0; demosaicing may overshoot a little on its hard edges.
    EXPECT_GE(status["peak"].get<double>(), 1.98);
    EXPECT_LE(status["peak"].get<double>(), 2.5);

    // The patch probes sit at patch centres, 24 pixels from the nearest edge, where demosaicing
    // has only flat neighbours. The last one lies outside all patches and expects the background.
    struct Probe {
        int x, y;
        std::array<float, 3> want;
    } probes[] = {{40, 40, {0.18f, 0.18f, 0.18f}}, {104, 40, {1.6f, 1.6f, 1.6f}},
                  {168, 40, {2.0f, 2.0f, 2.0f}},   {40, 96, {1.5f, 0.5f, 0.25f}},
                  {230, 110, {0.1f, 0.1f, 0.1f}}};
    for (const auto& p : probes) {
        auto v = h.at(p.x, p.y);
        // The tolerance is 0.02 up to a value of 1.0 and 2 % above it, so 2.0 may be off by 0.04.
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(v[c], p.want[c], 0.02 * std::max(1.0f, p.want[c])) << p.x << "," << p.y << " c" << c;
    }
}

TEST(SensorUnpackCli, KeepsOutOfGamutNegatives) {
    // A camera with Rec.2020 primaries: its pure green lies outside sRGB, so red and blue go below 0.
    DngFixture s;
    s.colorMatrix = xyzToRec2020();
    s.patches = {{64, 32, 192, 96, {0.1, 0.6, 0.1}}};
    const std::string dir = lbtest::makeTempDir();
    ASSERT_TRUE(writeDng(dir + "/g.dng", s));
    auto r = runTool("sensor-unpack", {dir + "/g.dng", dir + "/g.hfim"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto v = readHfim(dir + "/g.hfim").at(128, 64);
    // Rec.2020 -> sRGB applied to (0.1, 0.6, 0.1).
    const float want[3] = {1.6605f * 0.1f - 0.5876f * 0.6f - 0.0728f * 0.1f,
                           -0.1246f * 0.1f + 1.1329f * 0.6f - 0.0083f * 0.1f,
                           -0.0182f * 0.1f - 0.1006f * 0.6f + 1.1187f * 0.1f};
    // The products come to about (-0.194, 0.666, 0.050), so for this patch only red ends up
    // negative.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(v[c], want[c], 0.02) << c;
    EXPECT_LT(v[0], -0.1f);
}

TEST(SensorUnpackCli, MaxEdgeScanAndSizeControl) {
    const std::string dir = lbtest::makeTempDir();
    ASSERT_TRUE(writeDng(dir + "/p.dng", patchSpec()));
    // Zero and negative values mean no limit. A value that does not parse is skipped and leaves
    // the earlier setting in place, so 64 followed by 12px still gives 64. An edge never shrinks
    // below one pixel: with a limit of 1 the height of 0.5 becomes 1.
    struct Case {
        std::vector<std::string> opts;
        int width, height;
    } cases[] = {
        {{}, 256, 128},                                   // default 1680: already small enough
        {{"--max-edge", "0"}, 256, 128},
        {{"--max-edge", "-40"}, 256, 128},
        {{"--max-edge"}, 256, 128},                       // last argument: ignored
        {{"--max-edge", "64"}, 64, 32},                   // developer scale alone fits
        {{"--max-edge", "abc", "--max-edge", "64"}, 64, 32},
        {{"--max-edge", "", "x", "--max-edge", "+64"}, 64, 32},
        {{"--max-edge", "64", "--max-edge", "12px"}, 64, 32},
        {{"--max-edge", "200"}, 200, 100},
        {{"--max-edge", "255"}, 255, 128},                // 255 x 127.5 rounded outward
        {{"--max-edge", "1"}, 1, 1},                      // scale stops at 5 %, exact fit does the rest
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {dir + "/p.dng", dir + "/o.hfim"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        auto r = runTool("sensor-unpack", args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto st = parseStatus(r.out);
        Hfim h = readHfim(dir + "/o.hfim");
        EXPECT_EQ(static_cast<int>(h.width), c.width) << testing::PrintToString(c.opts);
        EXPECT_EQ(static_cast<int>(h.height), c.height) << testing::PrintToString(c.opts);
        EXPECT_EQ(st["width"], c.width);
        // The natural size describes the unscaled picture, so it stays 256 whatever limit was
        // given.
        EXPECT_EQ(st["natW"], 256);
        EXPECT_EQ(h.bytes.size(), 24u + 6u * c.width * c.height);
    }
}

TEST(SensorUnpackCli, OrientationTurnsTheNaturalSize) {
    DngFixture s = patchSpec();
    // Orientation 6 shows the picture turned a quarter clockwise, so stored pixel (x, y) lands at
    // (127 - y, x). The first patch then covers x 64 to 111 and y 16 to 63.
    s.orientation = 6;
    const std::string dir = lbtest::makeTempDir();
    ASSERT_TRUE(writeDng(dir + "/r.dng", s));
    auto r = runTool("sensor-unpack", {dir + "/r.dng", dir + "/r.hfim"});
    ASSERT_EQ(r.status, 0) << r.err;
    Hfim h = readHfim(dir + "/r.hfim");
    EXPECT_EQ(h.width, 128u);
    EXPECT_EQ(h.height, 256u);
    EXPECT_EQ(h.natW, 128u);
    EXPECT_EQ(h.natH, 256u);
    // Turned clockwise: the stored top-left patch (0.18) moves to the top-right.
    EXPECT_NEAR(h.at(128 - 40, 40)[1], 0.18f, 0.01f);
}

TEST(SensorUnpackCli, BlackFrameAndOneByOne) {
    DngFixture s;
    s.colorMatrix = xyzToSrgb();
    s.background = {0, 0, 0};
    const std::string dir = lbtest::makeTempDir();
    ASSERT_TRUE(writeDng(dir + "/b.dng", s));
    auto r = runTool("sensor-unpack", {dir + "/b.dng", dir + "/b.hfim", "--max-edge", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto st = parseStatus(r.out);
    // One pixel gives 24 + 6 = 30 bytes. The shape check would accept a minus sign before peak,
    // but this exact text does not, so a black frame must not print -0.000.
    EXPECT_NE(r.out.find("\"peak\":0.000,\"hdrPct\":0.00,\"bytes\":30,"), std::string::npos) << r.out;
    EXPECT_EQ(lbtest::readFile(dir + "/b.hfim").size(), 30u);
}

// The decoder never returns infinity or NaN: positive infinity becomes the largest finite half,
// 65504, while negative infinity and NaN become 0. Negative zero compares equal to 0.0f, so its
// sign is not tested.
TEST(HalfFloat, DecodeTable) {
    struct Case {
        uint16_t bits;
        float value;
    } cases[] = {
        {0x0000, 0.0f},     {0x8000, 0.0f},       {0x3c00, 1.0f},          {0xc000, -2.0f},
        {0x7bff, 65504.0f}, {0x7c00, 65504.0f},   {0xfc00, 0.0f},          {0x7e00, 0.0f},
        {0xfe01, 0.0f},     {0x0001, 0x1p-24f},   {0x83ff, -1023 * 0x1p-24f}, {0x3555, 0.333251953125f},
    };
    for (const auto& c : cases) EXPECT_EQ(halfToFloat(c.bits), c.value) << std::hex << c.bits;
}

// Ties go to the even bit pattern: 1 + 2^-11 lies halfway between 0x3c00 and 0x3c01 and goes down,
// while 1 + 3 * 2^-11 goes up to 0x3c02. For the same reason 65520, halfway between 65504 and
// 65536, becomes infinity.
TEST(HalfFloat, EncodeRoundsToNearestEven) {
    struct Case {
        float value;
        uint16_t bits;
    } cases[] = {
        {1.0f, 0x3c00},          {-2.0f, 0xc000},        {65504.0f, 0x7bff}, {65520.0f, 0x7c00},
        {1e9f, 0x7c00},          {0x1p-24f, 0x0001},     {0x1p-25f, 0x0000}, {0x1.8p-25f, 0x0001},
        {1.0f + 0x1p-11f, 0x3c00}, {1.0f + 0x1.8p-11f, 0x3c01}, {1.0f + 0x3p-11f, 0x3c02},
        {INFINITY, 0x7c00},      {-INFINITY, 0xfc00},
    };
    for (const auto& c : cases) EXPECT_EQ(floatToHalf(c.value), c.bits) << c.value;
    EXPECT_EQ(floatToHalf(NAN) & 0x7c00, 0x7c00);
    // With an all-ones exponent, a zero mantissa would mean infinity, so some mantissa bit has to
    // survive.
    EXPECT_NE(floatToHalf(NAN) & 0x3ff, 0);
    // Covers every non-negative finite half. It stops before 0x7c00 because infinity decodes to
    // 65504 and would come back as 0x7bff.
    for (uint32_t b = 0; b < 0x7c00; ++b) EXPECT_EQ(floatToHalf(halfToFloat(static_cast<uint16_t>(b))), b);
}

TEST(Options, DecimalSyntax) {
    EXPECT_EQ(parseDecimal("+12"), 12);
    EXPECT_EQ(parseDecimal("-3"), -3);
    EXPECT_EQ(parseDecimal("9223372036854775807"), INT64_MAX);
    // The whole text must be a number with at most one sign. The last entry is one above INT64_MAX
    // and must be refused, not wrapped or clamped.
    for (const char* bad : {"", "+", "-", "12px", " 1", "1.5", "++1", "+-1", "9223372036854775808"})
        EXPECT_FALSE(parseDecimal(bad)) << bad;
}
