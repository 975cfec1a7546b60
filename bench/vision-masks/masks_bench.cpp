// Times the mask requests and writes what they see: per photo, the foreground instance mask at
// full and fast detail, the person instance mask and the person segmentation, as overlays.
// Usage: masks_bench [--threads N] [--edge PX] [--out DIR] photo...
//   --edge scales each photo so that its longer side is PX (default: as decoded, at most 2048).
// Columns: full_ms / fast_ms = foreground request at 1024 / 640 (IS-Net pass included);
// person_ms, seg_ms = person instance mask and person segmentation right after the foreground
// request on the same photo (its IS-Net pass is shared, so YOLOX and the mask work only);
// iou_fast_full = IoU at 128 of the fast mask against the full one.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/image.h"
#include "vision/instance_masks.h"
#include "vision/vision.h"

namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The photo darkened where a mask is 0, with label colours over the label mask.
lb::Rgba8 overlay(const lb::Rgba8& photo, const lb::Grey8& mask, const lb::Grey8* labels) {
    static const uint8_t colours[][3] = {{255, 60, 60}, {60, 200, 255}, {255, 220, 0}, {160, 255, 90}, {255, 120, 255}};
    lb::Grey8 m = lb::resize(mask, photo.width, photo.height, lb::Interpolation::low);
    lb::Grey8 l = labels ? lb::resize(*labels, photo.width, photo.height, lb::Interpolation::none) : lb::Grey8{};
    lb::Rgba8 out = photo;
    for (size_t i = 0; i < m.pixels.size(); ++i) {
        const double a = m.pixels[i] / 255.0;
        for (int c = 0; c < 3; ++c) {
            double v = out.pixels[4 * i + c] * (0.25 + 0.75 * a);
            if (labels && l.pixels[i]) v = 0.6 * v + 0.4 * colours[(l.pixels[i] - 1) % 5][c];
            out.pixels[4 * i + c] = uint8_t(v);
        }
    }
    return out;
}

double iou(const lb::Grey8& a, const lb::Grey8& b) {
    size_t inter = 0, uni = 0;
    for (size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i) {
        const bool x = a.pixels[i] >= 128, y = b.pixels[i] >= 128;
        inter += x && y;
        uni += x || y;
    }
    return uni ? double(inter) / uni : 1.0;
}

double coverage(const lb::Grey8& m) {
    double s = 0;
    for (uint8_t v : m.pixels) s += v;
    return m.pixels.empty() ? 0 : s / (255.0 * m.pixels.size());
}

std::string baseName(const std::string& path) {
    std::string b = path.substr(path.find_last_of('/') + 1);
    return b.substr(0, b.find_last_of('.'));
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 0, edge = 0;
    std::string outDir;
    std::vector<std::string> photos;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (a == "--edge" && i + 1 < argc) edge = std::atoi(argv[++i]);
        else if (a == "--out" && i + 1 < argc) outDir = argv[++i];
        else photos.push_back(a);
    }
    if (photos.empty()) {
        std::fprintf(stderr, "usage: masks_bench [--threads N] [--edge PX] [--out DIR] photo...\n");
        return 2;
    }
    if (threads > 0) lb::vision::setInferenceThreads(threads);
    {
        // Loading the nets is paid once per process (and so once per run of a tool): timed apart.
        lb::Rgba8 tiny = lb::makeRgba(64, 48);
        lb::fill(tiny, 128, 128, 128);
        auto t0 = Clock::now();
        lb::vision::generateForegroundInstanceMask(tiny, lb::vision::MaskDetail::full);
        const double fullLoad = msSince(t0);
        t0 = Clock::now();
        lb::vision::generateForegroundInstanceMask(tiny, lb::vision::MaskDetail::fast);
        const double fastLoad = msSince(t0);
        t0 = Clock::now();
        lb::vision::generatePersonInstanceMask(tiny);
        std::printf("first call on a 64 x 48 image (net load + one pass): full %.0f ms, fast %.0f ms, person %.0f ms\n",
                    fullLoad, fastLoad, msSince(t0));
    }
    std::printf("photo\tsize\tfull_ms\tfast_ms\tperson_ms\tseg_ms\tinstances\tpersons\tcov_full\tcov_person\tcov_seg\tiou_fast_full\n");
    for (const std::string& path : photos) {
        auto photo = lb::loadBoundedUpright(path, 2048);
        if (!photo) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            continue;
        }
        if (edge > 0) {
            const double s = double(edge) / std::max(photo->width, photo->height);
            photo = lb::resize(*photo, int(photo->width * s + 0.5), int(photo->height * s + 0.5), lb::Interpolation::high);
        }
        const int w = photo->width, h = photo->height;
        auto t0 = Clock::now();
        auto fg = lb::vision::generateForegroundInstanceMask(*photo, lb::vision::MaskDetail::full);
        const double fullMs = msSince(t0);
        t0 = Clock::now();
        auto person = lb::vision::generatePersonInstanceMask(*photo);
        const double personMs = msSince(t0);
        t0 = Clock::now();
        auto seg = lb::vision::generatePersonSegmentation(*photo);
        const double segMs = msSince(t0);
        t0 = Clock::now();
        lb::Rgba8 other = *photo;  // one byte off, so that the full pass is not reused
        other.pixels[0] ^= 1;
        auto fast = lb::vision::generateForegroundInstanceMask(other, lb::vision::MaskDetail::fast);
        const double fastMs = msSince(t0);

        auto allOf = [&](const std::optional<std::vector<lb::vision::InstanceMaskObservation>>& r) {
            if (!r || r->empty()) return lb::makeGrey(w, h);
            return *lb::vision::generateScaledMaskForInstances(r->front(), r->front().allInstances, w, h);
        };
        lb::Grey8 fgMask = allOf(fg), fastMask = allOf(fast), personMask = allOf(person);
        lb::Grey8 segMask = seg && !seg->empty() ? lb::resize(seg->front(), w, h, lb::Interpolation::low) : lb::makeGrey(w, h);
        const int instances = fg && !fg->empty() ? int(fg->front().allInstances.size()) : 0;
        const int persons = person && !person->empty() ? int(person->front().allInstances.size()) : 0;
        std::printf("%s\t%dx%d\t%.0f\t%.0f\t%.0f\t%.0f\t%d\t%d\t%.4f\t%.4f\t%.4f\t%.3f\n", baseName(path).c_str(), w, h,
                    fullMs, fastMs, personMs, segMs, instances, persons, coverage(fgMask), coverage(personMask),
                    coverage(segMask), iou(fastMask, fgMask));
        if (person && !person->empty())
            for (int label : person->front().allInstances) {
                auto one = lb::vision::generateScaledMaskForInstances(person->front(), {label}, w, h);
                std::printf("\tperson %d: coverage %.4f\n", label, one ? coverage(*one) : 0.0);
            }
        std::fflush(stdout);
        if (!outDir.empty()) {
            const std::string b = outDir + "/" + baseName(path);
            lb::writeJpeg(overlay(*photo, fgMask, fg && !fg->empty() ? &fg->front().instanceMask : nullptr), b + "_fg.jpg", 0.95);
            lb::writeJpeg(overlay(*photo, fastMask, fast && !fast->empty() ? &fast->front().instanceMask : nullptr), b + "_fast.jpg", 0.95);
            lb::writeJpeg(overlay(*photo, personMask, person && !person->empty() ? &person->front().instanceMask : nullptr), b + "_person.jpg", 0.95);
            lb::writeJpeg(overlay(*photo, segMask, nullptr), b + "_seg.jpg", 0.95);
            lb::writeGreyPng(fgMask, b + "_fg_mask.png");
        }
    }
    return 0;
}
