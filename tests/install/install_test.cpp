// The suite as an application ships it: installed into a prefix, the tree moved anywhere, each
// tool run on its smallest real case from there. The vision cases only pass when the tools found
// their models beside themselves (a face, a person, a matte).
//
// install_test --installed-bin DIR runs the same cases against tools installed elsewhere (the
// Debian package's /usr/bin) instead of installing the build.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dng_fixture.h"
#include "testutil/testutil.h"
#include "vision/model_table.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string installedBin;  // --installed-bin: tools already installed there

const std::vector<std::string> kTools = {"cutout-alpha", "figurecontrast", "framesift", "lightgraft",
                                         "proofsheet", "sensor-unpack", "sizeclamp", "tonescan"};

lbtest::RunResult runInstalled(const std::string& bin, const std::string& tool, const std::vector<std::string>& args,
                               const std::string& input = "") {
    // runTool resolves tools against the build's bin folder: reach the installed one from there.
    return lbtest::runTool(fs::relative(fs::path(bin) / tool, LB_BIN_DIR).string(), args, input);
}

json parsed(const std::string& text) { return json::parse(text, nullptr, false); }

std::string astronaut() { return lbtest::samplePhoto("skimage/astronaut.png"); }

// Every tool's smallest case, run from `bin`.
void runEveryTool(const std::string& bin) {
    const std::string photo = astronaut();
    ASSERT_TRUE(lbtest::exists(photo));
    const std::string dir = lbtest::makeTempDir();

    SCOPED_TRACE("tools in " + bin);
    {
        auto r = runInstalled(bin, "cutout-alpha", {photo, dir + "/matte.png", "--mode", "person"});
        EXPECT_EQ(r.status, 0) << r.err;
        json j = parsed(r.out);
        EXPECT_EQ(j.value("ok", false), true) << r.out;
        EXPECT_GT(j.value("coverage", 0.0), 0.05) << "no person found: models missing? " << r.out;
        EXPECT_TRUE(lbtest::exists(dir + "/matte.png"));
    }
    {
        auto r = runInstalled(bin, "framesift", {}, json::array({{{"id", "a"}, {"path", photo}}}).dump() + "\n");
        EXPECT_EQ(r.status, 0) << r.err;
        json j = parsed(r.out);
        ASSERT_TRUE(j.is_array() && j.size() == 1) << r.out;
        EXPECT_EQ(j[0].value("hasFace", false), true) << "no face found: models missing? " << r.out;
    }
    {
        lbtest::writeFile(dir + "/lightgraft.json", json{{"mode", "inspect"}, {"source", photo}}.dump());
        auto r = runInstalled(bin, "lightgraft", {dir + "/lightgraft.json"});
        EXPECT_EQ(r.status, 0) << r.err;
        json j = parsed(r.out);
        EXPECT_GE(j.value("faces", json::array()).size(), 1u) << "no face found: models missing? " << r.out;
    }
    {
        lbtest::writeFile(dir + "/items.json", json::array({{{"id", "a"}, {"path", photo}}}).dump());
        auto r = runInstalled(bin, "figurecontrast", {dir + "/items.json"});
        EXPECT_EQ(r.status, 0) << r.err;
        json j = parsed(r.out);
        ASSERT_TRUE(j.is_array() && j.size() == 1) << r.out;
        EXPECT_EQ(j[0].value("status", ""), "measured") << "no person found: models missing? " << r.out;

        r = runInstalled(bin, "tonescan", {dir + "/items.json"});
        EXPECT_EQ(r.status, 0) << r.err;
        j = parsed(r.out);
        ASSERT_TRUE(j.is_array() && j.size() == 1) << r.out;
        EXPECT_FALSE(j[0].value("embedding", "").empty()) << r.out;
    }
    {
        lbtest::writeFile(dir + "/sheet.json",
                          json{{"title", "t"}, {"items", json::array({{{"token", "F1-01"}, {"path", photo}}})}}.dump());
        auto r = runInstalled(bin, "proofsheet", {dir + "/sheet.json", dir + "/sheet.jpg"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find('x'), std::string::npos) << r.out;
        EXPECT_TRUE(lbtest::exists(dir + "/sheet.jpg"));
    }
    {
        lbtest::writeFile(dir + "/clamp.json", json::array({{{"input", photo}, {"output", dir + "/c.jpg"}}}).dump());
        auto r = runInstalled(bin, "sizeclamp", {dir + "/clamp.json"});
        EXPECT_EQ(r.status, 0) << r.err;
        json j = parsed(r.out);
        ASSERT_TRUE(j.is_array() && j.size() == 1) << r.out;
        EXPECT_EQ(j[0].value("width", 0), 512) << r.out;
    }
    {
        DngFixture dng;
        dng.colorMatrix = xyzToSrgb();
        ASSERT_TRUE(writeDng(dir + "/raw.dng", dng));
        auto r = runInstalled(bin, "sensor-unpack", {dir + "/raw.dng", dir + "/raw.hfim"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lbtest::readFile(dir + "/raw.hfim").substr(0, 4), "HFIM");
    }
}

std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
    return out;
}

TEST(InstalledSuite, EveryToolRunsFromItsMovedTree) {
    if (!installedBin.empty()) {
        runEveryTool(installedBin);
        return;
    }
    const fs::path dir = lbtest::makeTempDir();
    const std::string command = std::string(LB_CMAKE) + " --install " + LB_BUILD_DIR + " --prefix " +
                                (dir / "first").string() + " > " + (dir / "install.log").string() + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << lbtest::readFile((dir / "install.log").string());

    // Eight tools and the table's models, nothing else: no test, benchmark or stamp file.
    EXPECT_EQ(names(dir / "first/bin"), std::set<std::string>(kTools.begin(), kTools.end()));
    std::set<std::string> models;
    for (const auto& row : lb::vision::kModelRows) models.insert(std::string(row.file));
    EXPECT_EQ(names(dir / "first/share/lightbox/models"), models);

    // Moved as a whole, the tools find their models relative to themselves.
    fs::rename(dir / "first", dir / "moved");
    runEveryTool((dir / "moved/bin").string());
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--installed-bin" && i + 1 < argc) installedBin = argv[++i];
    }
    return RUN_ALL_TESTS();
}
