// Running out of memory is a failed run in the tool's own words. Under a few address-space limits
// every run either gives the answer it gives without a limit or its own failure answer with a
// failure status: never an abort, never a different success. The large-picture rows go further:
// under their limits the process starts but the decode cannot have its buffer, so every run must
// fail as out of memory (not call the picture unreadable, not leave it out).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "json/json.h"
#include "testutil/image_fixtures.h"
#include "testutil/testutil.h"

namespace {

using lbtest::RunResult;
using namespace hostile;

struct LimitCase {
    std::string name;  // the test's parameter
    std::string tool;
    // Makes the inputs in `dir` and returns the tool's arguments and standard input.
    std::function<std::pair<std::vector<std::string>, std::string>(const std::string& dir)> setUp;
    // The answer a successful run gives, with what differs from run to run (times) left out.
    std::function<std::string(const RunResult&)> answerOf;
    // The tool's own failure answer when memory runs out (status included).
    std::function<void(const RunResult&)> expectFailure;
    std::vector<unsigned long long> limitsMb = {512, 768, 1024};
    bool mustFail = false;  // every limited run must end with the failure answer
};

// A JSON object answer without its "ms" member.
std::string withoutTime(const std::string& text) {
    auto j = lb::json::parse(text);
    if (!j || !lb::json::isObject(*j)) return text;
    j->erase("ms");
    return j->dump();
}

std::string astronaut() { return lbtest::samplePhoto("skimage/astronaut.png"); }

// A progressive 9000 x 9000 JPEG (about 0.6 MB): its decoder must hold 243 MB of coefficients,
// within the decode budget, so it decodes without a limit and cannot under 256 or 320 MB of
// address space, where each tool starts and reads a small photo.
const lbtest::Bytes& largeProgressiveJpeg() {
    static const lbtest::Bytes bytes = lbtest::progressiveJpeg(9000);
    return bytes;
}

// The arguments and standard input of a tool run on one picture, its inputs made in `dir`.
using Inputs = std::pair<std::vector<std::string>, std::string>;

Inputs onePicture(const std::string& tool, const std::string& dir, const std::string& picture) {
    const std::string manifest = dir + "/manifest.json";
    if (tool == "cutout-alpha") return {{picture, dir + "/matte.png"}, ""};
    if (tool == "proofsheet") {
        lbtest::writeFile(manifest,
                          R"({"title":"Limits","items":[{"token":"F1-01","path":)" + jsonText(picture) + "}]}");
        return {{manifest, dir + "/sheet.jpg"}, ""};
    }
    if (tool == "sizeclamp") {
        lbtest::writeFile(manifest,
                          R"([{"input":)" + jsonText(picture) + R"(,"output":)" + jsonText(dir + "/copy.jpg") + "}]");
        return {{manifest}, ""};
    }
    if (tool == "lightgraft") {
        lbtest::writeFile(manifest, R"({"mode":"inspect","source":)" + jsonText(picture) + "}");
        return {{manifest}, ""};
    }
    lbtest::writeFile(manifest, R"([{"id":"a","path":)" + jsonText(picture) + "}]");  // tonescan, figurecontrast
    return {{manifest}, ""};
}

// Each tool's answer when memory runs out.
void expectOutOfMemory(const std::string& tool, const RunResult& r) {
    if (tool == "cutout-alpha") {
        EXPECT_EQ(r.status, 2);
        auto j = lb::json::parse(r.out);
        ASSERT_TRUE(j) << r.out;
        EXPECT_EQ(j->value("ok", true), false);
        EXPECT_EQ(j->value("error", ""), "Not enough memory to process the image") << r.out;
        return;
    }
    if (tool == "sensor-unpack") {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "{\"ok\":false,\"error\":\"out_of_memory\"}\n");
        return;
    }
    const std::string expected = tool == "tonescan"         ? "Invalid feature input"
                                 : tool == "figurecontrast" ? "Invalid local contrast input"
                                 : tool == "proofsheet"     ? "Cannot create contact sheet: out of memory"
                                 : tool == "sizeclamp"      ? "参考尺寸转换失败: out of memory"
                                                            : R"(invalid("Cannot allocate image pixels"))";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected);
}

std::vector<LimitCase> limitCases() {
    std::vector<LimitCase> cases;
    const auto sameOutput = [](const RunResult& r) { return r.out; };
    // A photo with a subject: the mask engines, the crop pass and the edge refinement all allocate.
    cases.push_back({"cutout-alpha", "cutout-alpha",
                     [](const std::string& dir) { return onePicture("cutout-alpha", dir, astronaut()); },
                     [](const RunResult& r) { return withoutTime(r.out); },
                     [](const RunResult& r) { expectOutOfMemory("cutout-alpha", r); }});
    // A 48-megapixel camera RAW developed at the default bound.
    cases.push_back({"sensor-unpack", "sensor-unpack",
                     [](const std::string& dir) {
                         save(dir + "/camera.dng", dngOf(8000, 6000));
                         return Inputs{{dir + "/camera.dng", dir + "/out.hfim"}, ""};
                     },
                     [](const RunResult& r) { return withoutTime(r.out); },
                     [](const RunResult& r) { expectOutOfMemory("sensor-unpack", r); }});
    // The list tools: a failed allocation fails the whole run, never leaves an item out.
    for (const std::string tool : {"lightgraft", "tonescan", "figurecontrast", "proofsheet"})
        cases.push_back({tool, tool, [tool](const std::string& dir) { return onePicture(tool, dir, astronaut()); },
                         sameOutput, [tool](const RunResult& r) { expectOutOfMemory(tool, r); }});
    // A 24-megapixel reference reduced to a copy.
    cases.push_back({"sizeclamp", "sizeclamp",
                     [](const std::string& dir) {
                         save(dir + "/big.jpg", jpegOf(picture(6000, 4000)));
                         return onePicture("sizeclamp", dir, dir + "/big.jpg");
                     },
                     sameOutput, [](const RunResult& r) { expectOutOfMemory("sizeclamp", r); }});
    // A picture whose decode cannot have its buffer: out of memory, not an unreadable picture.
    for (const std::string tool :
         {"tonescan", "figurecontrast", "sizeclamp", "proofsheet", "lightgraft", "cutout-alpha"}) {
        LimitCase large{tool + "-large-picture", tool,
                        [tool](const std::string& dir) {
                            save(dir + "/large.jpg", largeProgressiveJpeg());
                            return onePicture(tool, dir, dir + "/large.jpg");
                        },
                        [](const RunResult& r) { return withoutTime(r.out); },
                        [tool](const RunResult& r) { expectOutOfMemory(tool, r); }};
        large.limitsMb = {256, 320};
        large.mustFail = true;
        cases.push_back(std::move(large));
    }
    return cases;
}

class MemoryLimits : public ::testing::TestWithParam<std::string> {};

TEST_P(MemoryLimits, EachRunAnswersRightOrFailsInItsOwnWords) {
    if (lbtest::sanitizedBuild())
        GTEST_SKIP() << "sanitizer shadow memory reserves terabytes of address space: an address-space limit "
                        "stops every run at start-up";
    const std::vector<LimitCase> cases = limitCases();
    const LimitCase& c =
        *std::find_if(cases.begin(), cases.end(), [](const LimitCase& k) { return k.name == GetParam(); });
    const std::string dir = lbtest::makeTempDir();
    const auto [args, input] = c.setUp(dir);

    lbtest::RunLimits unlimited;
    const RunResult reference = lbtest::runToolLimited(c.tool, args, input, unlimited);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string answer = c.answerOf(reference);

    for (unsigned long long mb : c.limitsMb) {
        SCOPED_TRACE(c.tool + " under " + std::to_string(mb) + " MB of address space");
        lbtest::RunLimits limits;
        limits.addressSpaceBytes = mb << 20;
        const RunResult r = lbtest::runToolLimited(c.tool, args, input, limits);
        ASSERT_NE(r.status, 127) << "not started";
        EXPECT_LT(r.status, 128) << "ended by signal " << r.status - 128 << "\nstderr: " << r.err;
        if (r.status == 0 && !c.mustFail)
            EXPECT_EQ(c.answerOf(r), answer);
        else
            c.expectFailure(r);
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, MemoryLimits,
                         ::testing::Values("cutout-alpha", "sensor-unpack", "lightgraft", "tonescan", "figurecontrast",
                                           "proofsheet", "sizeclamp", "tonescan-large-picture",
                                           "figurecontrast-large-picture", "sizeclamp-large-picture",
                                           "proofsheet-large-picture", "lightgraft-large-picture",
                                           "cutout-alpha-large-picture"),
                         toolTestName);

}  // namespace
