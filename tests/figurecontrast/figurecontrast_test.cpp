// figurecontrast as the application runs it: a manifest file in, one JSON array out.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "image/image.h"
#include "json/json.h"
#include "testutil/id_path_items.h"
#include "testutil/paint.h"
#include "testutil/testutil.h"

namespace {

using lb::json::Json;

const std::string kPrefix = "Local person measurement: ";

using lbtest::Entry;
using lbtest::itemId;
using lbtest::savePng;
using lbtest::writeManifest;

// A failed expectation here doesn't stop the calling test. If the text can't be parsed the result
// is an empty array, so callers that index it assert the size first. Pass `raw` to check stderr or
// the exact text as well.
Json runOk(const std::string& manifest, lbtest::RunResult* raw = nullptr) {
    lbtest::RunResult r = lbtest::runTool("figurecontrast", {manifest});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(!r.out.empty() && r.out.back() == '\n');
    auto doc = lb::json::parse(r.out);
    EXPECT_TRUE(doc && doc->is_array()) << r.out;
    if (raw) *raw = r;
    return doc ? *doc : Json::array();
}

// A final newline adds no empty entry: "a\nb\n" and "a\nb" both give two lines. A test that cares
// about the terminator must look at the text itself. Blank lines in between are kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
    }
    return out;
}

// ---- the failure contract ----

TEST(FigurecontrastCommandLine, WrongArgumentCountExitsTwoWithNothingWritten) {
    std::string dir = lbtest::makeTempDir();
    std::string manifest = writeManifest(dir, {});
    // The manifest itself is valid, so the argument count, zero or two, is the one thing wrong.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {manifest, manifest}}) {
        lbtest::RunResult r = lbtest::runTool("figurecontrast", args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

TEST(FigurecontrastCommandLine, UnreadableOrMalformedManifestIsInvalidInput) {
    std::string tooManyWithBadOne = "[";
    // 402 good items and the bad one make 403, which also breaks the limit of 401. The two
    // failures can be told apart: too many items exit silently, while a decoding error must give
    // the message expected below.
    for (int i = 0; i < 402; ++i) tooManyWithBadOne += R"({"id":"a","path":"b"},)";
    tooManyWithBadOne += R"(7])";  // decoding comes before the item limit
    // In order: an empty file, cut-off JSON, an object instead of an array, an item that is no
    // object, a missing path, a missing id, and then a path and an id of the wrong type.
    const std::vector<std::string> contents = {
        "",
        "[",
        R"({"id":"a","path":"b"})",
        R"([null])",
        R"([{"id":"a"}])",
        R"([{"path":"b"}])",
        R"([{"id":"a","path":3}])",
        R"([{"id":["a"],"path":"b"}])",
        tooManyWithBadOne,
    };
    lbtest::expectManifestsRejected("figurecontrast", contents, "Invalid local contrast input");
}

TEST(FigurecontrastCommandLine, AtMost401Items) {
    std::string dir = lbtest::makeTempDir();
    std::vector<Entry> entries;
    // Missing pictures are enough here: each item still gets an answer and one message on stderr,
    // so 401 lines show that none was skipped.
    for (int i = 0; i < 401; ++i) entries.push_back({itemId(i), dir + "/missing.png"});
    lbtest::RunResult r;
    Json out = runOk(writeManifest(dir, entries), &r);
    ASSERT_EQ(out.size(), 401u);
    // Answers come back in manifest order.
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i]["id"], itemId(i));
    EXPECT_EQ(lines(r.err).size(), 401u);

    // The 402nd item rejects the whole manifest: the first 401 are not answered either, and there
    // are no messages for them.
    entries.push_back({"one-too-many", dir + "/missing.png"});
    r = lbtest::runTool("figurecontrast", {writeManifest(dir, entries)});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(Figurecontrast, EmptyArrayAnswersEmptyArray) {
    std::string dir = lbtest::makeTempDir();
    lbtest::RunResult r = lbtest::runTool("figurecontrast", {writeManifest(dir, {})});
    EXPECT_EQ(r.status, 0);
    // An exact comparison, so a newline after the brackets would fail too.
    EXPECT_EQ(r.out, "[]");
    EXPECT_EQ(r.err, "");
}

TEST(Figurecontrast, UnreadableImagesAreUnavailableWithAMessageEach) {
    std::string dir = lbtest::makeTempDir();
    lbtest::writeFile(dir + "/notes.jpg", "not a picture");
    lbtest::RunResult r;
    // runOk also checks for exit status 0: a bad picture spoils its own item and not the run.
    runOk(writeManifest(dir, {{"missing", dir + "/missing.jpg"},
                              {"text", dir + "/notes.jpg"},
                              {"folder", dir}}),
          &r);
    // Compared as text to show that an item that could not be read has no area member, not even a
    // zero or null.
    EXPECT_EQ(r.out,
              R"([{"id":"missing","status":"unavailable"},{"id":"text","status":"unavailable"},)"
              R"({"id":"folder","status":"unavailable"}])");
    // lines() hides a missing final newline, so it is checked separately.
    ASSERT_EQ(r.err.back(), '\n');
    std::vector<std::string> messages = lines(r.err);
    ASSERT_EQ(messages.size(), 3u) << r.err;
    for (const auto& m : messages) {
        EXPECT_EQ(m.substr(0, kPrefix.size()), kPrefix);
        EXPECT_NE(m.find("Unreadable"), std::string::npos) << m;
    }
}

TEST(Figurecontrast, FailedDetectionMakesTheItemUnavailable) {
    // A copy of the tool without its models beside it: every detection request fails.
    std::string dir = lbtest::makeTempDir();
    std::filesystem::create_directories(dir + "/bin");
    std::filesystem::copy_file(std::string(LB_BIN_DIR) + "/figurecontrast", dir + "/bin/figurecontrast");
    // Item a is a readable picture and gets as far as detection; item b already fails at reading.
    // Both must end with the same status.
    std::string manifest = writeManifest(dir, {{"a", savePng(dir, "a", lbtest::paintGrey(64, 48, [](int, int) { return 90; }))},
                                               {"b", dir + "/missing.png"}});
    // The copy is named relative to LB_BIN_DIR, the directory that holds the regular tool, so that
    // it is the one started.
    lbtest::RunResult r = lbtest::runTool(std::filesystem::relative(dir + "/bin/figurecontrast", LB_BIN_DIR).string(), {manifest});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, R"([{"id":"a","status":"unavailable"},{"id":"b","status":"unavailable"}])");
    std::vector<std::string> messages = lines(r.err);
    ASSERT_EQ(messages.size(), 2u) << r.err;
    for (const auto& m : messages) EXPECT_EQ(m.substr(0, kPrefix.size()), kPrefix);
    // The status is the same for both items, so the word "Unreadable" on stderr is what tells a
    // failed read from a failed detection.
    EXPECT_EQ(messages[0].find("Unreadable"), std::string::npos);
    EXPECT_NE(messages[1].find("Unreadable"), std::string::npos);
}

TEST(Figurecontrast, PicturesWithoutPeopleAreNone) {
    lbtest::requireModels();
    std::string dir = lbtest::makeTempDir();
    // The strip is a size edge case: 512 x 32 would scale to 8 analysis rows at 128 columns and is
    // raised to the minimum of 16.
    std::vector<Entry> entries = {
        {"gradient", savePng(dir, "gradient", lbtest::paintGrey(512, 320, [](int x, int y) { return (x + y) / 4; }))},
        {"black", savePng(dir, "black", lbtest::paintGrey(300, 200, [](int, int) { return 0; }))},
        {"strip", savePng(dir, "strip", lbtest::paintGrey(512, 32, [](int x, int) { return x / 2; }))},
    };
    entries.push_back({"building", lbtest::samplePhoto("opencv/building.jpg")});
    lbtest::RunResult r;
    Json out = runOk(writeManifest(dir, entries), &r);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(out.size(), entries.size());
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(entries[i].id);
        // The whole object is compared, so a stray subject, background or contrast member would
        // fail. With no boxes the area is exactly 0.
        EXPECT_EQ(out[i], Json::parse(R"({"id":")" + entries[i].id + R"(","status":"none","area":0})"));
    }
}

TEST(Figurecontrast, RealPhotosOfPeopleAreMeasured) {
    lbtest::requireModels();
    const std::vector<Entry> entries = {{"messi", lbtest::samplePhoto("opencv/messi5.jpg")},
                                        {"astronaut", lbtest::samplePhoto("skimage/astronaut.png")}};
    std::string dir = lbtest::makeTempDir();
    lbtest::RunResult r;
    Json out = runOk(writeManifest(dir, entries), &r);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(out.size(), entries.size());
    for (size_t i = 0; i < out.size(); ++i) {
        const Json& m = out[i];
        SCOPED_TRACE(entries[i].id);
        EXPECT_EQ(m["id"], entries[i].id);
        ASSERT_EQ(m["status"], "measured") << m.dump();
        std::vector<std::string> keys;
        for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys.size(), 6u);
        // The measured values depend on what the detector finds, so the test checks their ranges
        // and how they relate, not fixed numbers.
        double area = m["area"], subject = m["subject"], background = m["background"];
        // These are the limits of the measured status: a smaller area gives "none", a larger one
        // "unavailable".
        EXPECT_GE(area, 0.005);
        EXPECT_LE(area, 0.85);
        EXPECT_TRUE(subject >= 0 && subject <= 1 && background >= 0 && background <= 1);
        // Exact equality needs the numbers in the JSON to survive the round trip through text, and
        // the sum here to be done in the same order as in the tool. Keep the brackets as they are.
        EXPECT_EQ(m["contrast"].get<double>(), (subject - background) / ((background + subject) + 0.08));
    }
    // Members in their fixed order in the text itself.
    size_t at = r.out.find(R"({"id":")" + entries[0].id + R"(","status":"measured","area":)");
    ASSERT_NE(at, std::string::npos) << r.out;
    size_t subject = r.out.find(R"(,"subject":)", at), background = r.out.find(R"(,"background":)", at),
           contrast = r.out.find(R"(,"contrast":)", at);
    // The closing brace bounds the search to the first item. If a member were missing there,
    // find() would return one from the second item or npos, and this chain would fail.
    EXPECT_TRUE(subject < background && background < contrast && contrast < r.out.find('}', at));
}

}  // namespace
