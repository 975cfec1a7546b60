// Running out of memory is a failed run in the tool's own words. Under a few address-space limits
// every run either gives the answer it gives without a limit or its own failure answer with a
// failure status: never an abort, never a different success.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "json/json.h"
#include "testutil/testutil.h"

namespace {

using lbtest::RunResult;
using namespace hostile;

struct LimitCase {
    std::string tool;
    // Makes the inputs in `dir` and returns the tool's arguments and standard input.
    std::function<std::pair<std::vector<std::string>, std::string>(const std::string& dir)> setUp;
    // The answer a successful run gives, with what differs from run to run (times) left out.
    std::function<std::string(const RunResult&)> answerOf;
    // The tool's own failure answer when memory runs out (status included).
    std::function<void(const RunResult&)> expectFailure;
};

// A JSON object answer without its "ms" member.
std::string withoutTime(const std::string& text) {
    auto j = lb::json::parse(text);
    if (!j || !lb::json::isObject(*j)) return text;
    j->erase("ms");
    return j->dump();
}

std::string astronaut() { return lbtest::samplePhoto("skimage/astronaut.png"); }

std::vector<LimitCase> limitCases() {
    std::vector<LimitCase> cases;
    // A photo with a subject: the mask engines, the crop pass and the edge refinement all allocate.
    cases.push_back({"cutout-alpha",
                     [](const std::string& dir) {
                         return std::pair{std::vector<std::string>{astronaut(), dir + "/matte.png"}, std::string()};
                     },
                     [](const RunResult& r) { return withoutTime(r.out); },
                     [](const RunResult& r) {
                         EXPECT_EQ(r.status, 2);
                         auto j = lb::json::parse(r.out);
                         ASSERT_TRUE(j) << r.out;
                         EXPECT_EQ(j->value("ok", true), false);
                         const std::string error = j->value("error", "");
                         EXPECT_TRUE(error == "Not enough memory to process the image" ||
                                     error == "Failed to load input image")
                             << r.out;
                     }});
    // A 48-megapixel camera RAW developed at the default bound.
    cases.push_back({"sensor-unpack",
                     [](const std::string& dir) {
                         save(dir + "/camera.dng", dngOf(8000, 6000));
                         std::vector<std::string> args{dir + "/camera.dng", dir + "/out.hfim"};
                         return std::pair{args, std::string()};
                     },
                     [](const RunResult& r) { return withoutTime(r.out); },
                     [](const RunResult& r) {
                         EXPECT_EQ(r.status, 1);
                         EXPECT_EQ(r.out, "");
                         EXPECT_EQ(r.err, "{\"ok\":false,\"error\":\"out_of_memory\"}\n");
                     }});
    cases.push_back({"lightgraft",
                     [](const std::string& dir) {
                         const std::string manifest = dir + "/manifest.json";
                         lbtest::writeFile(manifest, R"({"mode":"inspect","source":)" + jsonText(astronaut()) + "}");
                         return std::pair{std::vector<std::string>{manifest}, std::string()};
                     },
                     [](const RunResult& r) { return r.out; },
                     [](const RunResult& r) {
                         EXPECT_EQ(r.status, 1);
                         EXPECT_EQ(r.out, "");
                         EXPECT_TRUE(r.err == R"(invalid("Cannot allocate image pixels"))" ||
                                     r.err == R"(invalid("Cannot decode image"))")
                             << r.err;
                     }});
    // The list tools: a failed allocation fails the whole run, never leaves an item out.
    for (const auto& [tool, sentence] : {std::pair{"tonescan", "Invalid feature input"},
                                         std::pair{"figurecontrast", "Invalid local contrast input"}}) {
        const std::string refusal = sentence;
        cases.push_back({tool,
                         [](const std::string& dir) {
                             const std::string manifest = dir + "/manifest.json";
                             lbtest::writeFile(manifest, R"([{"id":"a","path":)" + jsonText(astronaut()) + "}]");
                             return std::pair{std::vector<std::string>{manifest}, std::string()};
                         },
                         [](const RunResult& r) { return r.out; },
                         [refusal](const RunResult& r) {
                             EXPECT_EQ(r.status, 1);
                             EXPECT_EQ(r.out, "");
                             EXPECT_EQ(r.err, refusal);
                         }});
    }
    cases.push_back({"proofsheet",
                     [](const std::string& dir) {
                         const std::string manifest = dir + "/manifest.json";
                         lbtest::writeFile(manifest, R"({"title":"Limits","items":[{"token":"F1-01","path":)" +
                                                         jsonText(astronaut()) + "}]}");
                         return std::pair{std::vector<std::string>{manifest, dir + "/sheet.jpg"}, std::string()};
                     },
                     [](const RunResult& r) { return r.out; },
                     [](const RunResult& r) {
                         EXPECT_EQ(r.status, 1);
                         EXPECT_EQ(r.out, "");
                         EXPECT_TRUE(r.err == "Cannot create contact sheet: out of memory" ||
                                     r.err == "Unreadable candidate F1-01")
                             << r.err;
                     }});
    // A 24-megapixel reference reduced to a copy.
    cases.push_back({"sizeclamp",
                     [](const std::string& dir) {
                         save(dir + "/big.jpg", jpegOf(picture(6000, 4000)));
                         const std::string manifest = dir + "/manifest.json";
                         lbtest::writeFile(manifest, R"([{"input":)" + jsonText(dir + "/big.jpg") + R"(,"output":)" +
                                                         jsonText(dir + "/copy.jpg") + "}]");
                         return std::pair{std::vector<std::string>{manifest}, std::string()};
                     },
                     [](const RunResult& r) { return r.out; },
                     [](const RunResult& r) {
                         EXPECT_EQ(r.status, 1);
                         EXPECT_EQ(r.out, "");
                         EXPECT_EQ(r.err.rfind("参考尺寸转换失败: ", 0), 0u) << r.err;
                     }});
    return cases;
}

class MemoryLimits : public ::testing::TestWithParam<std::string> {};

TEST_P(MemoryLimits, EachRunAnswersRightOrFailsInItsOwnWords) {
    if (lbtest::sanitizedBuild())
        GTEST_SKIP() << "sanitizer shadow memory reserves terabytes of address space: an address-space limit "
                        "stops every run at start-up";
    const std::vector<LimitCase> cases = limitCases();
    const LimitCase& c =
        *std::find_if(cases.begin(), cases.end(), [](const LimitCase& k) { return k.tool == GetParam(); });
    const std::string dir = lbtest::makeTempDir();
    const auto [args, input] = c.setUp(dir);

    lbtest::RunLimits unlimited;
    const RunResult reference = lbtest::runToolLimited(c.tool, args, input, unlimited);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string answer = c.answerOf(reference);

    for (unsigned long long mb : {512ull, 768ull, 1024ull}) {
        SCOPED_TRACE(c.tool + " under " + std::to_string(mb) + " MB of address space");
        lbtest::RunLimits limits;
        limits.addressSpaceBytes = mb << 20;
        const RunResult r = lbtest::runToolLimited(c.tool, args, input, limits);
        ASSERT_NE(r.status, 127) << "not started";
        EXPECT_LT(r.status, 128) << "ended by signal " << r.status - 128 << "\nstderr: " << r.err;
        if (r.status == 0)
            EXPECT_EQ(c.answerOf(r), answer);
        else
            c.expectFailure(r);
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, MemoryLimits,
                         ::testing::Values("cutout-alpha", "sensor-unpack", "lightgraft", "tonescan", "figurecontrast",
                                           "proofsheet", "sizeclamp"),
                         toolTestName);

}  // namespace
