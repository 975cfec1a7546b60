// One IS-Net pass at 1024 and at 640 on the same input: the network runner in its default precision,
// the runner forced to fp32 (with and without its Winograd and narrow convolutions, with 4x4 tiles
// only, with its 2x upsamples made), and OpenCV's DNN module, interleaved run by run so that the machine's
// clock drift hits them alike. Every engine uses the CPUs the process may run on (taskset).
// Usage: vision_runtime_bench <photo> [runs]   (default 5 timed passes per engine, after one warm-up)
#include <sched.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/image.h"
#include "vision/models.h"
#include "vision/net_runner.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

int allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "vision_runtime_bench: %s\n", what.c_str());
    std::exit(1);
}

// The foreground request's input: the photo stretched to size x size, RGB, (v - 128) / 256, NCHW.
std::vector<float> isnetInput(const lb::Rgba8& photo, int size) {
    const lb::Rgba8 s = lb::resize(photo, size, size, lb::Interpolation::medium);
    std::vector<float> v(size_t(3) * size * size);
    const size_t plane = size_t(size) * size;
    for (size_t i = 0; i < plane; ++i)
        for (int c = 0; c < 3; ++c) v[c * plane + i] = (s.pixels[i * 4 + c] - 128.0f) / 256.0f;
    return v;
}

// One engine: a pass on the input, giving the output mask's values.
struct Engine {
    std::string name, precision;
    double loadMs = 0, firstMs = 0;
    std::function<std::vector<float>()> pass;
    std::vector<double> times;
    std::vector<float> output;
};

Engine runnerEngine(const std::string& file, int size, const std::vector<float>& input, lb::vision::Precision asked,
                    const char* name) {
    Engine e;
    e.name = name;
    const Clock::time_point t0 = Clock::now();
    auto loaded = lb::vision::loadNetwork(lb::vision::modelPath(file), {{"input", {1, 3, size, size}}}, asked);
    if (auto* err = std::get_if<lb::vision::NetError>(&loaded)) fail(err->message);
    std::shared_ptr<lb::vision::Network> net = std::get<std::shared_ptr<lb::vision::Network>>(loaded);
    e.loadMs = msSince(t0);
    e.precision = lb::vision::networkPrecision(*net) == lb::vision::Precision::bf16 ? "bf16" : "fp32";
    lb::vision::Tensor t{{1, 3, size, size}, input};
    e.pass = [net, t]() {
        auto ran = lb::vision::runNetwork(*net, {{"input", t}}, {"output"});
        if (auto* err = std::get_if<lb::vision::NetError>(&ran)) fail(err->message);
        return std::get<std::vector<lb::vision::Tensor>>(ran).front().data;
    };
    return e;
}

Engine opencvEngine(const std::string& file, int size, const std::vector<float>& input) {
    Engine e;
    e.name = "OpenCV 4.6 DNN";
    e.precision = "fp32";
    const Clock::time_point t0 = Clock::now();
    auto net = std::make_shared<cv::dnn::Net>(cv::dnn::readNetFromONNX(lb::vision::modelPath(file)));
    if (net->empty()) fail("OpenCV cannot read " + file);
    net->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net->setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    e.loadMs = msSince(t0);
    auto blob = std::make_shared<std::vector<float>>(input);
    e.pass = [net, blob, size]() {
        const int shape[] = {1, 3, size, size};
        net->setInput(cv::Mat(4, shape, CV_32F, blob->data()));
        cv::Mat out = net->forward();
        const float* p = out.ptr<float>();
        return std::vector<float>(p, p + out.total());
    };
    return e;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return INFINITY;
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, double(std::fabs(a[i] - b[i])));
    return worst;
}

double iouAtHalf(const std::vector<float>& a, const std::vector<float>& b) {
    size_t both = 0, either = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        both += a[i] >= 0.5f && b[i] >= 0.5f;
        either += a[i] >= 0.5f || b[i] >= 0.5f;
    }
    return either ? double(both) / double(either) : 1.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) fail("usage: vision_runtime_bench <photo> [runs]");
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    auto photo = lb::loadBoundedUpright(argv[1], 4096);
    if (!photo) fail(std::string("cannot read ") + argv[1]);
    const int cpus = allowedCpus();
    cv::setNumThreads(cpus);
    std::printf("%d CPUs; %d timed passes per engine after one warm-up, interleaved\n\n", cpus, runs);
    std::printf("| IS-Net | engine | precision | load ms | first pass ms | median ms | min ms | speed-up vs OpenCV | "
                "agreement with OpenCV |\n|---|---|---|---|---|---|---|---|---|\n");
    for (const int size : {1024, 640}) {
        const std::string file = size == 1024 ? "isnet_general.onnx" : "isnet_general_640.onnx";
        const std::vector<float> input = isnetInput(*photo, size);
        std::vector<Engine> engines;
        engines.push_back(opencvEngine(file, size, input));
        engines.push_back(runnerEngine(file, size, input, lb::vision::defaultPrecision(), "runner (default)"));
        engines.push_back(runnerEngine(file, size, input, lb::vision::Precision::fp32, "runner (fp32 forced)"));
        // The same without the Winograd and narrow convolutions (which only AVX2 CPUs without
        // AVX-512 run).
        // With 4x4 Winograd tiles only (no 6x6 ones where the transformed weights are kept).
        lb::vision::setWinogradSixTiles(false);
        engines.push_back(runnerEngine(file, size, input, lb::vision::Precision::fp32, "runner (fp32, 4x4 tiles only)"));
        lb::vision::setWinogradSixTiles(true);
        // With every 2x upsample made in the arena (none in the Winograd input transforms).
        lb::vision::setUpsamplesInWinograd(false);
        engines.push_back(runnerEngine(file, size, input, lb::vision::Precision::fp32, "runner (fp32, upsamples made)"));
        lb::vision::setUpsamplesInWinograd(true);
        lb::vision::setWinogradConvolutions(false);
        lb::vision::setNarrowConvolutions(false);
        engines.push_back(runnerEngine(file, size, input, lb::vision::Precision::fp32, "runner (fp32, oneDNN convolutions)"));
        lb::vision::setWinogradConvolutions(true);
        lb::vision::setNarrowConvolutions(true);
        for (Engine& e : engines) {
            const Clock::time_point t0 = Clock::now();
            e.output = e.pass();
            e.firstMs = msSince(t0);
        }
        for (int r = 0; r < runs; ++r)
            for (Engine& e : engines) {
                const Clock::time_point t0 = Clock::now();
                e.pass();
                e.times.push_back(msSince(t0));
            }
        const double base = median(engines[0].times);
        for (const Engine& e : engines) {
            char agreement[96] = "-";
            if (&e != &engines[0])
                std::snprintf(agreement, sizeof agreement, "max abs diff %.1e, IoU at 0.5 %.5f",
                              maxAbsDiff(e.output, engines[0].output), iouAtHalf(e.output, engines[0].output));
            std::printf("| %d | %s | %s | %.0f | %.0f | %.0f | %.0f | %.2fx | %s |\n", size, e.name.c_str(),
                        e.precision.c_str(), e.loadMs, e.firstMs, median(e.times),
                        *std::min_element(e.times.begin(), e.times.end()), base / median(e.times), agreement);
        }
        std::fflush(stdout);
    }
    std::printf("\ngoals: >= 8x in bf16, >= 2.5x in forced fp32\n");
    return 0;
}
