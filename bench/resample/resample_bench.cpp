// Timings of the shared resampling paths on a 4096 x 3072 photo.
//   resample_bench resize <photo> [runs]   lb::resize and lb::drawImage to reductions of all kinds
//   resample_bench vision <photo> [runs]   each vision request on the photo at 4096 and 2048 px
// Each figure is the median of `runs` (default 9) in milliseconds; the first call is not timed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "image/image.h"
#include "vision/vision.h"

namespace {

// Stretches the decoded photo to exactly width x height without keeping its aspect ratio, so one
// that is not 4:3 comes out distorted. An unreadable file ends the process here, which is why
// callers use the result unchecked.
lb::Rgba8 photoAt(const std::string& path, int width, int height) {
    auto image = lb::loadBoundedUpright(path, 4096);
    if (!image) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    lb::Rgba8 out = lb::resize(*image, width, height, lb::Interpolation::high);
    // Grain, so that no resampler gets away with smooth input.
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> noise(-6, 6);
    // Steps by whole pixels and leaves alpha alone. The sum is clamped as an int before narrowing:
    // 252 + 6 gives 255, where a bare cast would wrap to 2.
    for (size_t i = 0; i < out.pixels.size(); i += 4)
        for (int c = 0; c < 3; ++c) out.pixels[i + c] = uint8_t(std::clamp(out.pixels[i + c] + noise(rng), 0, 255));
    return out;
}

// Needs runs >= 1, since with no timings the index below would read an empty vector. For an even
// count it returns the upper of the two middle values: 4 runs give times[2], the third smallest.
double medianMs(const std::function<void()>& work, int runs) {
    work();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

int resizeBench(const std::string& path, int runs) {
    const lb::Rgba8 photo = photoAt(path, 4096, 3072);
    struct Size {
        int w, h;
    };
    // 256 x 192 is an exact 16-fold reduction and 1280 x 960 a fractional one (3.2). 192 x 4096
    // mixes directions: the width shrinks about 21 times while the height grows by a third.
    const Size sizes[] = {{256, 192}, {192, 144}, {200, 150}, {640, 480}, {1280, 960},
                          {1000, 750}, {2048, 1536}, {3000, 2250}, {192, 4096}};
    const int threads = cv::getNumThreads();
    std::printf("| 4096 x 3072 to | resize, %d threads (ms) | resize, 1 thread (ms) | drawImage, %d threads (ms) | "
                "drawImage, 1 thread (ms) |\n|---|---|---|---|---|\n", threads, threads);
    for (const Size& s : sizes) {
        // First index: 0 for resize, 1 for drawImage. Second index: 0 for the full thread count, 1
        // for a single thread.
        double ms[2][2];
        // Made once per size, outside the timing, so drawImage is measured without allocating its
        // target, whereas resize returns a new image on each call.
        lb::Rgba8 canvas = lb::makeRgba(s.w, s.h);
        for (int t = 0; t < 2; ++t) {
            cv::setNumThreads(t == 0 ? threads : 1);
            ms[0][t] = medianMs([&] { (void)lb::resize(photo, s.w, s.h, lb::Interpolation::high); }, runs);
            ms[1][t] = medianMs(
                [&] { lb::drawImage(canvas, photo, {0, 0, double(s.w), double(s.h)}, lb::Interpolation::high); }, runs);
        }
        // OpenCV's thread count is process-wide, so the value read before the loop is put back.
        cv::setNumThreads(threads);
        std::printf("| %d x %d | %.1f | %.1f | %.1f | %.1f |\n", s.w, s.h, ms[0][0], ms[0][1], ms[1][0], ms[1][1]);
        std::fflush(stdout);
    }
    return 0;
}

int visionBench(const std::string& path, int runs) {
    using namespace lb::vision;
    struct Request {
        const char* name;
        std::function<void(const lb::Rgba8&)> run;
    };
    const std::vector<Request> requests = {
        {"face rectangles", [](const lb::Rgba8& i) { (void)detectFaceRectangles(i); }},
        {"face landmarks", [](const lb::Rgba8& i) { (void)detectFaceLandmarks(i); }},
        {"humans", [](const lb::Rgba8& i) { (void)detectHumanRectangles(i, false); }},
        {"humans upper body", [](const lb::Rgba8& i) { (void)detectHumanRectangles(i, true); }},
        {"saliency", [](const lb::Rgba8& i) { (void)attentionSaliency(i); }},
        {"feature print", [](const lb::Rgba8& i) { (void)generateFeaturePrint(i); }},
    };
    // Both sizes are scaled from the decoded photo and grained afterwards, so the smaller one has
    // grain of full strength, not grain averaged away by a reduction.
    const lb::Rgba8 big = photoAt(path, 4096, 3072), mid = photoAt(path, 2048, 1536);
    setInferenceThreads(1);
    std::printf("| request (1 thread) | 4096 x 3072 (ms) | 2048 x 1536 (ms) |\n|---|---|---|\n");
    for (const Request& r : requests) {
        // Each size gets its own untimed first call, which keeps one-off setup for that size out
        // of both medians.
        const double a = medianMs([&] { r.run(big); }, runs), b = medianMs([&] { r.run(mid); }, runs);
        std::printf("| %s | %.0f | %.0f |\n", r.name, a, b);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi yields 0 for text that is not a number, and the floor of 1 turns that into a single
    // run, as medianMs requires.
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 9;
    if (argc >= 3 && std::strcmp(argv[1], "resize") == 0) return resizeBench(argv[2], runs);
    if (argc >= 3 && std::strcmp(argv[1], "vision") == 0) return visionBench(argv[2], runs);
    std::fputs("usage: resample_bench resize|vision <photo> [runs]\n", stderr);
    return 2;
}
