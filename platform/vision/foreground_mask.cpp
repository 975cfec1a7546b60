// Foreground instance masks from IS-Net (general use): one soft salient-object mask, split into
// instances by connected regions.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>

#include "vision/dnn.h"
#include "vision/instance_masks.h"

namespace lb::vision {

namespace {

constexpr uint8_t kThreshold = 128;     // soft value at which a pixel counts as inside an instance
constexpr double kSpeckOfFrame = 0.0005;  // regions below this share of the mask are specks...
constexpr double kSpeckOfLargest = 0.02;  // ...and so are those below this share of the largest

struct NetChoice {
    const char* model;
    int size;
};
NetChoice netFor(MaskDetail detail) {
    return detail == MaskDetail::full ? NetChoice{"isnet", 1024} : NetChoice{"isnet640", 640};
}

uint64_t pixelHash(const Rgba8& image) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    mix(uint64_t(image.width) << 32 | uint32_t(image.height));
    const uint8_t* p = image.pixels.data();
    size_t n = image.pixels.size(), i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        mix(v);
    }
    for (; i < n; ++i) mix(p[i]);
    return h;
}

// The last few inferences of this thread, so that one image's foreground, person instance and
// person segmentation requests cost one IS-Net pass, also when a second look at another image
// (a brightened copy, a crop) comes between them.
struct SoftMemo {
    uint64_t hash = 0;
    int width = 0, height = 0;
    MaskDetail detail = MaskDetail::full;
    Grey8 soft;
};
constexpr size_t kMemoEntries = 3;

std::optional<Grey8> runIsNet(const Rgba8& image, MaskDetail detail) {
    const NetChoice choice = netFor(detail);
    Network* net = threadNetwork(choice.model);
    if (!net) return std::nullopt;
    try {
        // The net was trained on images stretched to its square input.
        cv::Mat input = scaledBgr(image, choice.size, choice.size);
        std::optional<std::vector<cv::Mat>> outs =
            runPass(*net, imageTensor(input, 1.0 / 256.0, cv::Scalar(128, 128, 128), true));
        if (!outs || outs->empty()) return std::nullopt;
        cv::Mat out = outs->front();  // the installed graph keeps only the main output
        if (out.total() != size_t(choice.size) * choice.size) return std::nullopt;
        cv::Mat prob(choice.size, choice.size, CV_32F, out.ptr<float>());
        int mw = 0, mh = 0;
        maskSizeFor(image.width, image.height, mw, mh);
        cv::Mat scaled;
        const bool shrinkOut = mw < choice.size || mh < choice.size;
        cv::resize(prob, scaled, cv::Size(mw, mh), 0, 0, shrinkOut ? cv::INTER_AREA : cv::INTER_LINEAR);
        Grey8 soft = makeGrey(mw, mh);
        cv::Mat dst(mh, mw, CV_8U, soft.pixels.data());
        scaled.convertTo(dst, CV_8U, 255.0);  // saturating, rounded
        return soft;
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
}

}  // namespace

void maskSizeFor(int width, int height, int& maskWidth, int& maskHeight) {
    const int longSide = std::max(width, height);
    if (longSide <= kMaskMaxSide) {
        maskWidth = std::max(1, width);
        maskHeight = std::max(1, height);
        return;
    }
    const double s = double(kMaskMaxSide) / longSide;
    maskWidth = std::clamp(int(std::lround(width * s)), 1, kMaskMaxSide);
    maskHeight = std::clamp(int(std::lround(height * s)), 1, kMaskMaxSide);
}

std::optional<Grey8> salientSoftMask(const Rgba8& image, MaskDetail detail) {
    if (image.empty() || image.pixels.size() != size_t(image.width) * image.height * 4) return std::nullopt;
    thread_local std::vector<SoftMemo> memo;  // most recent first
    const uint64_t hash = pixelHash(image);
    for (size_t i = 0; i < memo.size(); ++i) {
        const SoftMemo& m = memo[i];
        // A full-detail look also answers a fast one.
        const bool serves = m.detail == detail || m.detail == MaskDetail::full;
        if (m.hash == hash && m.width == image.width && m.height == image.height && serves) {
            std::rotate(memo.begin(), memo.begin() + long(i), memo.begin() + long(i) + 1);
            return memo.front().soft;
        }
    }
    std::optional<Grey8> soft = runIsNet(image, detail);
    if (!soft) return std::nullopt;
    memo.insert(memo.begin(), SoftMemo{hash, image.width, image.height, detail, *soft});
    if (memo.size() > kMemoEntries) memo.pop_back();
    return soft;
}

Grey8 nearestSeedLabels(const Grey8& seeds) {
    const int w = seeds.width, h = seeds.height;
    Grey8 own = seeds;
    if (seeds.empty()) return own;
    constexpr int kFar = 1 << 30;
    std::vector<int> dist(size_t(w) * h);
    for (size_t i = 0; i < dist.size(); ++i) dist[i] = seeds.pixels[i] ? 0 : kFar;
    auto relax = [&](int x, int y, int nx, int ny, int cost) {
        if (nx < 0 || ny < 0 || nx >= w || ny >= h) return;
        const size_t n = size_t(ny) * w + nx, p = size_t(y) * w + x;
        if (dist[n] != kFar && dist[n] + cost < dist[p]) {
            dist[p] = dist[n] + cost;
            own.pixels[p] = own.pixels[n];
        }
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            relax(x, y, x - 1, y, 3);
            relax(x, y, x - 1, y - 1, 4);
            relax(x, y, x, y - 1, 3);
            relax(x, y, x + 1, y - 1, 4);
        }
    for (int y = h - 1; y >= 0; --y)
        for (int x = w - 1; x >= 0; --x) {
            relax(x, y, x + 1, y, 3);
            relax(x, y, x + 1, y + 1, 4);
            relax(x, y, x, y + 1, 3);
            relax(x, y, x - 1, y + 1, 4);
        }
    return own;
}

InstanceMaskObservation splitInstances(const Grey8& soft) {
    InstanceMaskObservation obs;
    const int w = soft.width, h = soft.height;
    obs.instanceMask = makeGrey(w, h);
    obs.ownerMask = makeGrey(w, h);
    obs.softMask = makeGrey(w, h);
    if (soft.empty() || soft.pixels.size() != size_t(w) * h) return obs;

    cv::Mat inside;
    cv::compare(cv::Mat(h, w, CV_8U, const_cast<uint8_t*>(soft.pixels.data())), kThreshold, inside, cv::CMP_GE);
    cv::Mat comp, stats, centroids;
    const int n = cv::connectedComponentsWithStats(inside, comp, stats, centroids, 8, CV_32S);
    if (n <= 1) return obs;

    std::vector<int> order(size_t(n - 1));
    std::iota(order.begin(), order.end(), 1);
    auto area = [&](int c) { return stats.at<int>(c, cv::CC_STAT_AREA); };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return area(a) > area(b); });
    const double minArea = std::max(kSpeckOfFrame * double(w) * h, kSpeckOfLargest * area(order.front()));

    // Seeds for the nearest-region rule: instances by label, specks by a label that is dropped
    // afterwards, so that a speck's fringe is dropped with it.
    constexpr uint8_t kSpeck = 255;
    std::vector<uint8_t> labelOf(size_t(n), kSpeck);
    int next = 1;
    for (int c : order) {
        if (area(c) < minArea || next >= kSpeck) continue;
        labelOf[size_t(c)] = uint8_t(next);
        obs.allInstances.push_back(next);
        ++next;
    }
    if (obs.allInstances.empty()) return obs;

    Grey8 seeds = makeGrey(w, h);
    for (int y = 0; y < h; ++y) {
        const int* row = comp.ptr<int>(y);
        for (int x = 0; x < w; ++x)
            if (row[x]) seeds.pixels[size_t(y) * w + x] = labelOf[size_t(row[x])];
    }
    const Grey8 nearest = nearestSeedLabels(seeds);
    for (size_t i = 0; i < nearest.pixels.size(); ++i) {
        const uint8_t owner = nearest.pixels[i] == kSpeck ? 0 : nearest.pixels[i];
        obs.ownerMask.pixels[i] = owner;
        if (owner == 0) continue;
        obs.softMask.pixels[i] = soft.pixels[i];
        if (seeds.pixels[i] == owner) obs.instanceMask.pixels[i] = owner;
    }
    return obs;
}

std::optional<std::vector<InstanceMaskObservation>> generateForegroundInstanceMask(const Rgba8& image,
                                                                                  MaskDetail detail) {
    std::optional<Grey8> soft = salientSoftMask(image, detail);
    if (!soft) return std::nullopt;
    InstanceMaskObservation obs = splitInstances(*soft);
    if (obs.allInstances.empty()) return std::vector<InstanceMaskObservation>{};
    return std::vector<InstanceMaskObservation>{std::move(obs)};
}

std::optional<std::vector<InstanceMaskObservation>> generateForegroundInstanceMask(const Rgba8& image) {
    return generateForegroundInstanceMask(image, MaskDetail::full);
}

std::optional<Grey8> generateScaledMaskForInstances(const InstanceMaskObservation& observation,
                                                    const std::vector<int>& labels, int imageWidth,
                                                    int imageHeight) {
    const Grey8& soft = observation.softMask;
    const Grey8& owner = observation.ownerMask;
    if (imageWidth <= 0 || imageHeight <= 0 || soft.empty() || owner.width != soft.width ||
        owner.height != soft.height || soft.pixels.size() != size_t(soft.width) * soft.height ||
        owner.pixels.size() != soft.pixels.size())
        return std::nullopt;
    std::array<bool, 256> wanted{};
    for (int l : labels) {
        if (l < 1 || l > 255 ||
            std::find(observation.allInstances.begin(), observation.allInstances.end(), l) ==
                observation.allInstances.end())
            return std::nullopt;  // not a label of this observation
        wanted[size_t(l)] = true;
    }
    Grey8 chosen = makeGrey(soft.width, soft.height);
    for (size_t i = 0; i < soft.pixels.size(); ++i)
        if (wanted[owner.pixels[i]]) chosen.pixels[i] = soft.pixels[i];
    Grey8 scaled = resize(chosen, imageWidth, imageHeight, Interpolation::low);
    if (scaled.empty()) return std::nullopt;
    return scaled;
}

}  // namespace lb::vision
