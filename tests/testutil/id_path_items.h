// Fixtures shared by the tools whose manifest is a JSON array of {"id", "path"} items.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "image/image.h"
#include "json/json.h"
#include "testutil/image_fixtures.h"
#include "testutil/testutil.h"

namespace lbtest {

inline std::string savePng(const std::string& dir, const std::string& name, const lb::Rgba8& img) {
    std::string path = dir + "/" + name + ".png";
    if (!lbtest::writeRgbaPng(img, path)) throw std::runtime_error("cannot write " + path);
    return path;
}

// The id of item i (built by appending: GCC 12 warns falsely about "literal" + std::string).
inline std::string itemId(size_t i) {
    std::string id = "i";
    id += std::to_string(i);
    return id;
}

struct Entry {
    std::string id, path;
};

inline std::string writeManifest(const std::string& dir, const std::vector<Entry>& entries) {
    lb::json::Writer w;
    w.beginArray();
    for (const auto& e : entries) w.beginObject().field("id", e.id).field("path", e.path).endObject();
    w.endArray();
    std::string path = dir + "/manifest.json";
    writeFile(path, *w.result());
    return path;
}

// Each manifest text, and a manifest file that does not exist, ends the tool's run with status 1,
// `message` on standard error and nothing on standard output.
inline void expectManifestsRejected(const std::string& tool, const std::vector<std::string>& contents,
                                    const std::string& message) {
    const std::string dir = makeTempDir();
    for (size_t i = 0; i < contents.size(); ++i) {
        std::string path = dir + "/m" + std::to_string(i) + ".json";
        writeFile(path, contents[i]);
        RunResult r = runTool(tool, {path});
        EXPECT_EQ(r.status, 1) << contents[i];
        EXPECT_EQ(r.err, message) << contents[i];
        EXPECT_EQ(r.out, "") << contents[i];
    }
    RunResult missing = runTool(tool, {dir + "/absent.json"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, message);
    EXPECT_EQ(missing.out, "");
}

}  // namespace lbtest
