// A short framesift soak (the long one is bench/framesift-soak): many batches through one process
// and one batch of 10000 requests; every answer in its place and unchanged from batch to batch,
// and the peak memory the same as for a short session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "json/json.h"
#include "testutil/testutil.h"

namespace {

using lb::json::Json;
using namespace hostile;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

TEST(FramesiftSoak, ManyBatchesAndOneLargeBatchStayBounded) {
    const std::string messi = lbtest::samplePhoto("opencv/messi5.jpg");
    const std::string astronaut = lbtest::samplePhoto("skimage/astronaut.png");
    // Two portraits (the quick face path), a missing file and a damaged one (no preview).
    const std::string dir = lbtest::makeTempDir();
    save(dir + "/damaged.jpg", cut(load(messi), 3000));
    const std::vector<std::string> photos = {messi, astronaut,
                                             dir + "/missing.jpg", dir + "/damaged.jpg"};
    // Request i names photo (i % 4) of the list; a large batch names the portraits only every 50th time.
    auto batch = [&](size_t first, size_t count, bool sparse) {
        std::string line = "[";
        for (size_t i = first; i < first + count; ++i) {
            const size_t photo = sparse && i % 50 != 0 ? 2 + i % 2 : i % 4;
            if (i > first) line += ',';
            line += R"({"id":")" + std::to_string(i) + R"(","path":)" + jsonText(photos[photo]) + "}";
        }
        return line + "]\n";
    };
    auto session = [&](size_t batches, size_t big) {
        std::string input;
        size_t next = 0;
        for (size_t b = 0; b < batches; ++b, next += 3) input += batch(next, 3, false);
        if (big) input += batch(next, big, true);
        return input;
    };

    const lbtest::RunResult shortRun = runBounded("framesift", {}, session(10, 0));
    const lbtest::RunResult soak = runBounded("framesift", {}, session(60, 10000));
    ASSERT_EQ(soak.status, 0);
    EXPECT_EQ(soak.err, "");
    const std::vector<std::string> answers = lines(soak.out);
    ASSERT_EQ(answers.size(), 61u);
    std::vector<Json> firstAnswer(photos.size());
    size_t next = 0;
    for (size_t b = 0; b < answers.size(); ++b) {
        auto j = lb::json::parse(answers[b]);
        ASSERT_TRUE(j && j->is_array()) << answers[b].substr(0, 200);
        const bool big = b == 60;
        ASSERT_EQ(j->size(), big ? 10000u : 3u) << "batch " << b;
        for (Json& item : *j) {
            ASSERT_EQ(item.value("id", ""), std::to_string(next)) << "batch " << b;
            const size_t photo = big && next % 50 != 0 ? 2 + next % 2 : next % 4;
            item.erase("id");
            // Nothing is carried between requests: a photo always gets the same answer.
            if (firstAnswer[photo].is_null()) firstAnswer[photo] = item;
            EXPECT_EQ(item, firstAnswer[photo]) << "request " << next;
            ++next;
        }
    }
    EXPECT_GT(firstAnswer[0].value("width", 0), 0);
    EXPECT_EQ(firstAnswer[3].value("width", -1), 0);
    // At most three analyses at a time, whatever the batch size and however many batches came first.
    EXPECT_LT(soak.peakRssKb, shortRun.peakRssKb + (64 << 10))
        << "peak " << soak.peakRssKb / 1024 << " MB against " << shortRun.peakRssKb / 1024 << " MB for 10 batches";
    std::printf("framesift: peak RSS %ld MB after 10 batches, %ld MB after 60 batches and one of 10000\n",
                shortRun.peakRssKb / 1024, soak.peakRssKb / 1024);
}

}  // namespace
