// cutout-alpha as the application runs it: arguments in, one JSON line out, exit status, PNG file.
#include <gtest/gtest.h>

#include <regex>

#include "image/image.h"
#include "json/json.h"
#include "testutil/testutil.h"

namespace {

const std::string kUsageLine =
    "{\"ok\":false,\"engine\":\"apple-vision\",\"mode\":\"smart\",\"width\":0,\"height\":0,\"coverage\":0,"
    "\"instances\":0,\"darkBoost\":false,\"hiresCrop\":false,\"ms\":0,\"error\":\"Usage: cutout-alpha <input> "
    "<output.png> [--mode smart|subject|person] [--max-edge 2048] [--point nx,ny] [--hires <nativePath>]\"}\n";

std::string loadFailureLine(const std::string& mode) {
    return "{\"ok\":false,\"engine\":\"apple-vision\",\"mode\":\"" + mode +
           "\",\"width\":0,\"height\":0,\"coverage\":0,\"instances\":0,\"darkBoost\":false,\"hiresCrop\":false,"
           "\"ms\":0,\"error\":\"Failed to load input image\"}\n";
}

lbtest::RunResult run(const std::vector<std::string>& args) { return lbtest::runTool("cutout-alpha", args); }

TEST(CutoutCli, FewerThanTwoArgumentsIsUsage) {
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"photo.jpg"}, {"--mode"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kUsageLine);
        EXPECT_EQ(r.err, "");
    }
}

TEST(CutoutCli, UndecodableInputIsALoadFailure) {
    std::string dir = lbtest::makeTempDir();
    lbtest::writeFile(dir + "/notes.jpg", "this is not a picture");
    lbtest::writeFile(dir + "/empty.png", "");
    const struct {
        std::vector<std::string> args;
        std::string mode;
    } cases[] = {
        {{dir + "/missing.jpg", dir + "/out.png"}, "smart"},
        {{dir + "/notes.jpg", dir + "/out.png", "--mode", "PERSON"}, "person"},
        {{dir + "/empty.png", dir + "/out.png", "--mode", "Portrait", "--max-edge", "abc"}, "portrait"},
        {{dir, dir + "/out.png", "--mode"}, "smart"},  // a folder; trailing option skipped
        {{dir + "/notes.jpg", dir + "/out.png", "--mode", "a/b\"c"}, "a\\/b\\\"c"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, loadFailureLine(c.mode));
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(lbtest::exists(dir + "/out.png"));
    }
}

}  // namespace
