// Median time of each vision request on one thread and on all threads, for photos whose longer
// side is 512, 1024 and 2048 pixels. Usage: vision_bench [runs]  (default 5 runs per cell)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "image/image.h"
#include "vision/vision.h"

namespace {

// Decodes the file afresh on each call and scales it so that the longer side becomes longSide,
// enlarging smaller photos too: 451x300 at 1024 gives a scale of 2.27 and 1024x681. An unreadable
// photo ends the program, so the table stops before that row.
lb::Rgba8 photoAt(const std::string& path, int longSide) {
    auto image = lb::loadBoundedUpright(path, 4096);
    if (!image) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    double scale = static_cast<double>(longSide) / std::max(image->width, image->height);
    // Adding 0.5 before the cast rounds to the nearest pixel, and the floor of 1 keeps a very thin
    // photo from getting a zero side.
    return lb::resize(*image, std::max(1, static_cast<int>(image->width * scale + 0.5)),
                      std::max(1, static_cast<int>(image->height * scale + 0.5)), lb::Interpolation::high);
}

// The first request runs outside the clock and decides success: if it gives false the result is
// -1, which the table then shows as the time. The results of the timed requests are not looked at.
double medianMs(const std::function<bool()>& request, int runs) {
    if (!request()) return -1;  // also loads the nets
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        request();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // With an even number of runs this is the upper of the two middle times: 4 runs give index 2,
    // the third smallest. runs must be at least 1, or there is no element to read.
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace lb::vision;
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string opencv = "/usr/share/doc/opencv-doc/examples/data/";
    const std::string skimage = "/usr/lib/python3/dist-packages/skimage/data/";
    struct Request {
        const char* name;
        std::string photo;
        std::function<bool(const lb::Rgba8&)> run;
    };
    const std::vector<Request> requests = {
        {"face rectangles", skimage + "astronaut.png", [](const lb::Rgba8& i) { return detectFaceRectangles(i).has_value(); }},
        {"face landmarks", skimage + "astronaut.png", [](const lb::Rgba8& i) { return detectFaceLandmarks(i).has_value(); }},
        {"humans", opencv + "basketball1.png", [](const lb::Rgba8& i) { return detectHumanRectangles(i, false).has_value(); }},
        {"humans upper body", opencv + "basketball1.png", [](const lb::Rgba8& i) { return detectHumanRectangles(i, true).has_value(); }},
        {"saliency (objects)", skimage + "chelsea.png", [](const lb::Rgba8& i) { return attentionSaliency(i).has_value(); }},
        {"saliency (mask)", opencv + "HappyFish.jpg", [](const lb::Rgba8& i) { return attentionSaliency(i).has_value(); }},
        {"feature print", skimage + "coffee.png", [](const lb::Rgba8& i) { return generateFeaturePrint(i).has_value(); }},
    };
    const int sizes[] = {512, 1024, 2048};
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("| request | photo | 1 thread 512 / 1024 / 2048 (ms) | %u threads 512 / 1024 / 2048 (ms) |\n", cores);
    std::printf("|---|---|---|---|\n");
    for (const Request& r : requests) {
        double ms[2][3];
        for (int s = 0; s < 3; ++s) {
            lb::Rgba8 photo = photoAt(r.photo, sizes[s]);
            for (int t = 0; t < 2; ++t) {
                // Set before medianMs, so that what a changed thread setting costs at first falls
                // in the untimed request. The second column passes 0 here; cores only labels it.
                setInferenceThreads(t == 0 ? 1 : 0);
                ms[t][s] = medianMs([&] { return r.run(photo); }, runs);
            }
        }
        std::printf("| %s | %s | %.0f / %.0f / %.0f | %.0f / %.0f / %.0f |\n", r.name,
                    r.photo.substr(r.photo.rfind('/') + 1).c_str(), ms[0][0], ms[0][1], ms[0][2], ms[1][0], ms[1][1],
                    ms[1][2]);
        std::fflush(stdout);
    }
    return 0;
}
