/*
 * Pins down two ends of the command-line tool: how arguments turn into RunOptions, and how a
 * finished run turns into its one-line JSON report. The option tests go through a small helper
 * that supplies the two leading paths, so what they pass is read purely as options. Bad values are
 * expected to fall back to a default or leave an earlier value alone, not to raise an error. The
 * result tests compare whole strings and exact doubles, so key order, escaping and rounding are
 * all part of the contract. No state is shared between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "options.h"
#include "result.h"

namespace {

// Puts the two positional paths in front, because the first two arguments are consumed as paths
// before option scanning starts.
RunOptions parse(std::vector<std::string> extra) {
    std::vector<std::string> args{"in.jpg", "out.png"};
    args.insert(args.end(), extra.begin(), extra.end());
    return parseOptions(args);
}

TEST(CutoutOptions, DefaultsAndPositionalPaths) {
    RunOptions o = parse({});
    EXPECT_EQ(o.inputPath, "in.jpg");
    EXPECT_EQ(o.outputPath, "out.png");
    EXPECT_EQ(o.mode, "smart");
    EXPECT_EQ(o.maxEdge, 2048);
    EXPECT_FALSE(o.pickPoint);
    EXPECT_EQ(o.hiresPath, "");
    EXPECT_TRUE(o.doEdgeRefine);
    // The paths are taken as they are, even when they look like options.
    RunOptions odd = parseOptions({"--mode", "--no-edge-refine"});
    // Both arguments are used up as paths here, so the second one never reaches option scanning
    // and the refine flag keeps its default.
    EXPECT_EQ(odd.inputPath, "--mode");
    EXPECT_EQ(odd.outputPath, "--no-edge-refine");
    EXPECT_TRUE(odd.doEdgeRefine);
}

TEST(CutoutOptions, ModeIsLowerCased) {
    EXPECT_EQ(parse({"--mode", "PERSON"}).mode, "person");
    EXPECT_EQ(parse({"--mode", "Portrait"}).mode, "portrait");
    // An empty value is stored as it is; it does not bring back the default mode.
    EXPECT_EQ(parse({"--mode", ""}).mode, "");
    EXPECT_EQ(parse({"--mode", "subject", "--mode", "Smart"}).mode, "smart");  // the later one wins
}

// A value counts only if the whole text is a decimal 64-bit integer with an optional sign; it is
// then clamped to 256..2560. Anything else gives 2048. So 9223372036854775807 still parses and
// clamps to 2560, while one more overflows and falls back to 2048.
TEST(CutoutOptions, MaxEdgeTable) {
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"100", 256},   {"9000", 2560}, {"abc", 2048},  {"", 2048},      {"1024", 1024},
        {"+1024", 1024}, {"-5", 256},   {"256", 256},   {"2560", 2560},  {"12a", 2048},
        {" 300", 2048}, {"300 ", 2048}, {"+", 2048},    {"-", 2048},     {"1e3", 2048},
        {"3.5", 2048},  {"9223372036854775807", 2560},  {"9223372036854775808", 2048},
        {"-9223372036854775808", 256},  {"-9223372036854775809", 2048}, {"0x400", 2048},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse({"--max-edge", c.text}).maxEdge, c.expected) << '"' << c.text << '"';
        EXPECT_EQ(parseMaxEdge(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(CutoutOptions, PointTable) {
    using P = std::pair<double, double>;
    // Empty pieces between commas are dropped, then exactly two numbers must remain, and both are
    // clamped to 0..1. So "-3,1.7" gives (0, 1) and infinities land on the borders, but nan has no
    // place in the range and rejects the point.
    const struct {
        const char* text;
        std::optional<P> expected;
    } cases[] = {
        {"0.5,0.25", P{0.5, 0.25}},  {"0.5,,0.25", P{0.5, 0.25}}, {",0.5,0.25,", P{0.5, 0.25}},
        {"-3,1.7", P{0, 1}},         {"1e-1,+0.5", P{0.1, 0.5}},  {"inf,-inf", P{1, 0}},
        {"0.5", std::nullopt},       {"1,2,3", std::nullopt},     {"", std::nullopt},
        {",,", std::nullopt},        {"a,0.5", std::nullopt},     {"0.5,0.5x", std::nullopt},
        {" 0.5,0.5", std::nullopt},  {"nan,0.5", std::nullopt},   {"0.5;0.5", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse({"--point", c.text}).pickPoint;
        // Must be an ASSERT: once both sides agree on having a value, reading c.expected below is
        // valid whenever got is set.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << '"' << c.text << '"';
        if (got) {
            EXPECT_DOUBLE_EQ(got->first, c.expected->first) << c.text;
            EXPECT_DOUBLE_EQ(got->second, c.expected->second) << c.text;
        }
    }
    // An unreadable point leaves an earlier valid one in place.
    auto kept = parse({"--point", "0.2,0.3", "--point", "bad"}).pickPoint;
    ASSERT_TRUE(kept);
    EXPECT_DOUBLE_EQ(kept->first, 0.2);
    EXPECT_DOUBLE_EQ(kept->second, 0.3);
}

TEST(CutoutOptions, ConsumedTrailingAndUnknownArguments) {
    // A value-taking option consumes the next argument whatever it is.
    RunOptions a = parse({"--mode", "--no-edge-refine"});
    EXPECT_EQ(a.mode, "--no-edge-refine");
    EXPECT_TRUE(a.doEdgeRefine);
    // ... but a trailing one is skipped.
    RunOptions b = parse({"--no-edge-refine", "--mode"});
    // With no argument left to consume, the option is dropped and the default stays, while the
    // flag before it still counts.
    EXPECT_EQ(b.mode, "smart");
    EXPECT_FALSE(b.doEdgeRefine);
    EXPECT_EQ(parse({"--max-edge"}).maxEdge, 2048);
    EXPECT_FALSE(parse({"--point"}).pickPoint);
    EXPECT_EQ(parse({"--hires"}).hiresPath, "");
    // Names are case-sensitive; unknown arguments are skipped one at a time, so a value after
    // an unknown name is looked at as an option of its own.
    RunOptions c = parse({"--MODE", "person", "--verbose", "--no-edge-refine", "x", "--hires", "/a/b.heic"});
    EXPECT_EQ(c.mode, "smart");
    EXPECT_FALSE(c.doEdgeRefine);
    EXPECT_EQ(c.hiresPath, "/a/b.heic");
    RunOptions d = parse({"--hires", "--max-edge", "300"});
    // The option name is swallowed as the path, which leaves "300" as an unknown argument, so the
    // edge limit stays at its default.
    EXPECT_EQ(d.hiresPath, "--max-edge");
    EXPECT_EQ(d.maxEdge, 2048);
}

TEST(CutoutResult, LinesAreCompactOrderedAndLeaveOutAbsentError) {
    ResultJSON ok;
    ok.ok = true;
    ok.engine = "kt-vision-fg";
    ok.mode = "subject";
    ok.width = 2048;
    ok.height = 1365;
    ok.coverage = 0.2317;
    ok.instances = 2;
    ok.ms = 412;
    EXPECT_EQ(encodeResult(ok).value(),
              "{\"ok\":true,\"engine\":\"kt-vision-fg\",\"mode\":\"subject\",\"width\":2048,\"height\":1365,"
              "\"coverage\":0.2317,\"instances\":2,\"darkBoost\":false,\"hiresCrop\":false,\"ms\":412}\n");

    ResultJSON fail;
    // A quote and a slash, since both must come out escaped in the JSON string.
    fail.mode = "a\"b/c";
    fail.error = "Failed to write PNG";
    fail.darkBoost = true;
    fail.hiresCrop = true;
    EXPECT_EQ(encodeResult(fail).value(),
              "{\"ok\":false,\"engine\":\"apple-vision\",\"mode\":\"a\\\"b\\/c\",\"width\":0,\"height\":0,"
              "\"coverage\":0,\"instances\":0,\"darkBoost\":true,\"hiresCrop\":true,\"ms\":0,"
              "\"error\":\"Failed to write PNG\"}\n");

    ResultJSON bad;
    // JSON has no way to write NaN, so encoding yields no value at all instead of a broken line.
    bad.coverage = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(encodeResult(bad));
}

TEST(CutoutResult, CoverageIsRoundedToFourDecimals) {
    std::vector<uint8_t> none;
    // A length of zero must give 0, not the NaN of a division by zero.
    EXPECT_EQ(reportedCoverage(none.data(), 0), 0.0);
    std::vector<uint8_t> full(10, 255);
    EXPECT_EQ(reportedCoverage(full.data(), full.size()), 1.0);
    // 1 / 3 of the mass -> 0.3333; 2 / 3 -> 0.6667 (halves and above go up).
    std::vector<uint8_t> third{255, 0, 0};
    EXPECT_EQ(reportedCoverage(third.data(), 3), 0.3333);
    std::vector<uint8_t> twoThirds{255, 255, 0};
    EXPECT_EQ(reportedCoverage(twoThirds.data(), 3), 0.6667);
    // One byte of 51 in 4000 is exactly half of the fourth decimal (0.00005): it goes up.
    std::vector<uint8_t> half(4000, 0);
    // 51 / 255 = 0.2, and 0.2 / 4000 = 0.00005. Scaled by 10 000 that is 0.5, which rounds up to 1
    // and is reported as 0.0001.
    half[0] = 51;
    EXPECT_EQ(reportedCoverage(half.data(), half.size()), 0.0001);
}

}  // namespace
