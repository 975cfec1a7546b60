// How long each installed network takes to become ready in a fresh process: the import (graph,
// weights in the run precision), the first pass at the shape its request feeds (which plans the
// primitives), and a later pass at that shape (median of five), each net in the precision the
// requests run it in. Usage: vision_load_bench [--precision | model...]  (with --precision: only
// "bf16" or "fp32", the default precision of this CPU and environment; with model names from the
// table: only those, so that one net's load can be timed alone in a fresh process)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vision/models.h"
#include "vision/net_runner.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Model {
    const char* name;  // in the model table
    const char* input;
    std::vector<int64_t> shape;  // what the request feeds for a 4:3 photo
    std::vector<std::string> outputs;
};

const char* name(lb::vision::Precision p) { return p == lb::vision::Precision::bf16 ? "bf16" : "fp32"; }

}  // namespace

int main(int argc, char** argv) {
    using namespace lb::vision;
    if (argc > 1 && std::strcmp(argv[1], "--precision") == 0) {
        std::puts(name(defaultPrecision()));
        return 0;
    }
    const std::vector<Model> models = {
        {"yunet", "input", {1, 3, 480, 640}, {"cls_8", "bbox_8", "kps_8"}},
        {"facemesh", "input_1", {1, 3, 192, 192}, {"conv2d_20"}},
        {"iris", "input_1", {1, 3, 64, 64}, {"output_eyes_contours_and_brows", "output_iris"}},
        {"yolox", "images", {1, 3, 384, 416}, {"output"}},
        {"selfie", "input_1:0", {1, 144, 256, 3}, {"segment_back"}},
        {"isnet640", "input", {1, 3, 640, 640}, {"output"}},
        {"isnet", "input", {1, 3, 1024, 1024}, {"output"}},
    };
    std::printf("| network | input | precision | load ms | first pass ms | later pass ms (median of 5) |\n"
                "|---|---|---|---|---|---|\n");
    const std::vector<std::string> only(argv + 1, argv + argc);
    for (const Model& m : models) {
        if (!only.empty() && std::find(only.begin(), only.end(), m.name) == only.end()) continue;
        const std::optional<ModelEntry> entry = modelEntry(m.name);
        if (!entry) {
            std::printf("| %s | not in the model table |\n", m.name);
            continue;
        }
        const Clock::time_point t0 = Clock::now();
        auto loaded = loadNetwork(modelPath(entry->file), {{m.input, m.shape}}, modelPrecision(*entry));
        if (auto* err = std::get_if<NetError>(&loaded)) {
            std::printf("| %s | - | - | %s |\n", entry->file, err->message.c_str());
            continue;
        }
        Network& net = *std::get<std::shared_ptr<Network>>(loaded);
        const double loadMs = msSince(t0);
        Tensor input;
        input.shape = m.shape;
        size_t n = 1;
        for (int64_t d : m.shape) n *= size_t(d);
        input.data.assign(n, 0.25f);
        std::vector<double> times;
        for (int run = 0; run < 6; ++run) {
            const Clock::time_point t1 = Clock::now();
            auto ran = runNetwork(net, {{m.input, input}}, m.outputs);
            times.push_back(msSince(t1));
            if (auto* err = std::get_if<NetError>(&ran)) {
                std::printf("| %s | pass failed: %s |\n", entry->file, err->message.c_str());
                break;
            }
        }
        if (times.size() < 6) continue;
        const double first = times.front();
        times.erase(times.begin());
        std::sort(times.begin(), times.end());
        std::string shape;
        for (int64_t d : m.shape) {
            if (!shape.empty()) shape += 'x';
            shape += std::to_string(d);
        }
        std::printf("| %s | %s | %s | %.1f | %.1f | %.1f |\n", entry->file, shape.c_str(), name(networkPrecision(net)),
                    loadMs, first, times[times.size() / 2]);
        std::fflush(stdout);
    }
    return 0;
}
