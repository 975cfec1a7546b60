// Where one framesift analysis spends its time, stage by stage, on one thread: the bounded decode,
// then the detector cascade as framesift runs it (faces with landmarks; upper bodies only when no
// face; saliency only when neither). Each picture is analysed `runs` times and the median taken
// (between runs two other pictures push it out of the thread's pass memos).
//   framesift_stages <runs> <file>[:offset:length]...
// LB_LANDMARK_FACES sets how many faces get landmarks (framesift: 1, the service's default: 12).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/fileio.h"
#include "image/image.h"
#include "vision/vision.h"

namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::optional<lb::ImageSource> sourceOf(const std::string& arg) {
    const size_t a = arg.find(':');
    if (a == std::string::npos) {
        auto source = lb::openImageFile(arg);
        if (!source) return std::nullopt;
        return std::move(*source);
    }
    const size_t b = arg.find(':', a + 1);
    const std::string path = arg.substr(0, a);
    auto bytes = lb::readFileRange(path, std::stoull(arg.substr(a + 1, b - a - 1)), std::stoull(arg.substr(b + 1)));
    if (!bytes) return std::nullopt;
    return lb::openImageBytes(std::move(*bytes));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: framesift_stages <runs> <file>[:offset:length]...\n");
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    lb::vision::setInferenceThreads(1);
    const char* faces = std::getenv("LB_LANDMARK_FACES");
    const size_t measured = faces ? static_cast<size_t>(std::max(1, std::atoi(faces))) : 1;
    // Two other pictures push this one out of the thread's memos of the last two.
    lb::Rgba8 others[2] = {lb::makeRgba(64, 64), lb::makeRgba(64, 64)};
    lb::fill(others[1], 255, 255, 255);
    std::printf("%-28s %8s %8s %8s %8s %6s  %s\n", "file", "decode", "faces", "bodies", "salient", "faces", "winner");
    double total = 0;
    for (int i = 2; i < argc; ++i) {
        std::vector<double> decode, faces, bodies, salient;
        size_t faceCount = 0;
        std::string winner;
        for (int r = 0; r <= runs; ++r) {  // run 0 loads the nets
            for (const lb::Rgba8& other : others) {
                lb::vision::detectFaceRectangles(other);
                lb::vision::detectHumanRectangles(other, true);
            }
            auto t = Clock::now();
            auto source = sourceOf(argv[i]);
            auto image = source ? lb::decodeBoundedUpright(*source, 2048) : lb::Result<lb::Rgba8>(lb::Error{"bench", "unread"});
            if (!image) {
                std::fprintf(stderr, "cannot read %s\n", argv[i]);
                return 1;
            }
            const double d = msSince(t);
            const lb::vision::PictureHold hold(*image);  // as framesift holds its previews
            t = Clock::now();
            auto f = lb::vision::detectFaceLandmarks(*image, measured);
            const double fm = msSince(t);
            double bm = 0, sm = 0;
            winner = "face";
            faceCount = f ? f->size() : 0;
            if (!faceCount) {
                t = Clock::now();
                auto b = lb::vision::detectHumanRectangles(*image, true);
                bm = msSince(t);
                winner = "body";
                if (!b || b->empty()) {
                    t = Clock::now();
                    auto s = lb::vision::attentionSaliency(*image);
                    sm = msSince(t);
                    winner = s && !s->empty() && !s->front().salientObjects.empty() ? "salient" : "centre";
                }
            }
            if (r == 0) continue;
            decode.push_back(d);
            faces.push_back(fm);
            bodies.push_back(bm);
            salient.push_back(sm);
        }
        const double sum = median(decode) + median(faces) + median(bodies) + median(salient);
        total += sum;
        std::string name = argv[i];
        if (name.size() > 28) name = name.substr(name.size() - 28);
        std::printf("%-28s %8.1f %8.1f %8.1f %8.1f %6zu  %s\n", name.c_str(), median(decode), median(faces),
                    median(bodies), median(salient), faceCount, winner.c_str());
    }
    std::printf("mean %.1f ms per picture\n", total / (argc - 2));
    return 0;
}
