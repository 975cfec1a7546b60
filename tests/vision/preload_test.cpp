// Nets loaded on a helper thread and taken by the thread that asks for them first. Each case runs
// on fresh threads: a thread keeps the nets and passes it had, and would not ask again.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cstring>
#include <string>
#include <thread>

#include "samples.h"
#include "vision/dnn.h"
#include "vision/humans.h"

using namespace lb::vision;
using namespace visiontest;

namespace {

template <class F>
void onFreshThread(F&& f) {
    std::thread t(std::forward<F>(f));
    t.join();
}

// Every float of a YOLOX pass, its outputs one after the other.
std::vector<float> passFloats(const lb::Rgba8& photo) {
    std::vector<float> all;
    std::optional<NetPass> pass = yoloxPass(photo);
    if (!pass) return all;
    for (const cv::Mat& m : pass->outputs) all.insert(all.end(), m.ptr<float>(), m.ptr<float>() + m.total());
    return all;
}

bool bitsEqual(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

// Planned for the photo's size, or for another one (then the pass plans its own): the same floats
// as a net loaded in place.
TEST(Preload, ANetFromTheHelperPassesAsOneLoadedInPlace) {
    const lb::Rgba8 photo = sample("opencv/basketball1.png");
    ASSERT_FALSE(photo.empty());
    std::vector<float> inPlace;
    onFreshThread([&] { inPlace = passFloats(photo); });
    ASSERT_FALSE(inPlace.empty());
    struct Case {
        int width, height;
    };
    for (Case c : {Case{photo.width, photo.height}, Case{200, 300}}) {
        std::vector<float> preloaded;
        Network* net = nullptr;
        onFreshThread([&] {
            preloadYolox(c.width, c.height);
            preloaded = passFloats(photo);
            net = threadNetwork("yolox");
        });
        EXPECT_NE(net, nullptr);
        EXPECT_TRUE(bitsEqual(preloaded, inPlace)) << "preloaded for " << c.width << " x " << c.height;
    }
}

// A helper's load that fails leaves the thread to load the model itself: the same net or the same
// error as without a preload.
TEST(Preload, AFailedPreloadReadsAsNone) {
    onFreshThread([] {
        preloadNetwork("no-such-model", {1, 3, 8, 8});
        EXPECT_EQ(threadNetwork("no-such-model"), nullptr);
        EXPECT_EQ(networkError("no-such-model"), "no model named no-such-model");
        preloadNetwork("yolox", {1, 3, 0, 8});  // no plan for an empty input
        EXPECT_NE(threadNetwork("yolox"), nullptr);
        EXPECT_EQ(networkError("yolox"), "");
    });
}

// Two threads ask at once: one takes the helper's net, the other loads its own; each has a net,
// and they are not the same one (a net holds its pass's state).
TEST(Preload, OneThreadTakesThePreloadedNet) {
    const lb::Rgba8 photo = sample("skimage/astronaut.png");
    ASSERT_FALSE(photo.empty());
    onFreshThread([&] {
        preloadYolox(photo.width, photo.height);
        Network* nets[2] = {nullptr, nullptr};
        std::vector<float> floats[2];
        std::thread a([&] { nets[0] = threadNetwork("yolox"), floats[0] = passFloats(photo); });
        std::thread b([&] { nets[1] = threadNetwork("yolox"), floats[1] = passFloats(photo); });
        a.join();
        b.join();
        EXPECT_TRUE(nets[0] && nets[1] && nets[0] != nets[1]);
        EXPECT_TRUE(!floats[0].empty() && bitsEqual(floats[0], floats[1]));
        releaseThreadNetworks();  // and a preload nobody took goes with this thread's nets
        preloadYolox(photo.width, photo.height);
        releaseThreadNetworks();
    });
}
