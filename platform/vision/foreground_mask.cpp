// Foreground instance masks from IS-Net (general use): one soft salient-object mask, split into
// instances by connected regions.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>

#include "base/memory.h"
#include "vision/dnn.h"
#include "vision/humans.h"
#include "vision/instance_masks.h"

namespace lb::vision {

namespace {

constexpr uint8_t kThreshold = 128;     // soft value at which a pixel counts as inside an instance
constexpr double kSpeckOfFrame = 0.0005;  // regions below this share of the mask are specks...
constexpr double kSpeckOfLargest = 0.02;  // ...and so are those below this share of the largest
// Width of the soft edge kept around an instance: hair and fur on the labelled photos stay within
// about 1 % of the mask's long side of the 128 contour.
constexpr double kEdgeBandOfSide = 0.012;
constexpr int kMinEdgeBand = 3;
// Outside the contour, values below this are IS-Net's halo over the background rather than an
// edge: on the labelled photos clearing them took the haze around subjects from 1.17 % to 0.97 %
// of the background, while hair and fur kept their soft ramp down to a quarter.
constexpr uint8_t kFaintTail = 64;
// A few faint specks are no subject: on a painting and an aerial view of the labelled set IS-Net
// marked under 0.5 % of the frame at a mean soft value of 205-209, where the subjects it is sure of
// (small ones included) averaged 235 and more.
constexpr double kFaintSubjectOfFrame = 0.01;
constexpr double kConfidentSoft = 225;
// Beside a region IS-Net is sure of, the regions it is unsure of are the setting, not a second
// subject: on the labelled photos the launch towers around a rocket (mean soft 201-211 beside the
// rocket's 234), a kettle beside two men (189), a harness strap in the corner below a horse's head
// (137). The second subjects beside another scored 219 (the fainter of two men) and 245 and more.
constexpr double kSureRegion = 230;
constexpr double kUnsureRegion = 215;
constexpr double kPersonInObject = 0.5;   // share of a person's mask inside an object region...
constexpr double kPersonOfObject = 0.05;  // ...that is also this share of the region: it holds them

std::atomic<int> forcedFullSize{0};

// Both detail levels run the one loaded IS-Net (its weights once in memory), the fast one at 640
// with the net's baked Resize sizes scaled to it: the graph of the installed 640 file.
int inputSize(MaskDetail detail) {
    if (detail == MaskDetail::fast) return 640;
    const int forced = forcedFullSize.load();
    return forced ? forced : 1024;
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
    const int size = inputSize(detail);
    Network* net = threadNetwork("isnet");
    if (!net) return std::nullopt;
    scaleBakedSizes(*net);
    try {
        // The net was trained on images stretched to its square input.
        cv::Mat input = scaledBgr(image, size, size);
        int mw = 0, mh = 0;
        maskSizeFor(image.width, image.height, mw, mh);
        std::optional<Grey8> soft;
        // The mask is scaled to its size from the pass's own buffer.
        runImagePassRead(*net, input, 1.0 / 256.0, cv::Scalar(128, 128, 128), true, [&](const std::vector<TensorView>& outs) {
            // The installed graph keeps only the main output.
            if (outs.empty() || std::accumulate(outs.front().shape.begin(), outs.front().shape.end(), int64_t(1),
                                                std::multiplies<int64_t>()) != int64_t(size) * size)
                return;
            cv::Mat prob(size, size, CV_32F, const_cast<float*>(outs.front().data));
            cv::Mat scaled;
            const bool shrinkOut = mw < size || mh < size;
            cv::resize(prob, scaled, cv::Size(mw, mh), 0, 0, shrinkOut ? cv::INTER_AREA : cv::INTER_LINEAR);
            soft = makeGrey(mw, mh);
            cv::Mat dst(mh, mw, CV_8U, soft->pixels.data());
            scaled.convertTo(dst, CV_8U, 255.0);  // saturating, rounded
        });
        // The nets after a full look (YOLOX, YuNet, IS-Net at 640) need a fraction of its 144 MB
        // arena: it is let go at once, rather than held beside their weights.
        if (detail == MaskDetail::full) releasePassBuffers();
        return soft;
    } catch (const cv::Exception& e) {
        if (detail == MaskDetail::full) releasePassBuffers();
        lb::rethrowOutOfMemory(e);  // running out of memory is not "found nothing"
        return std::nullopt;
    }
}

// Vehicles: IS-Net outlines a truck's white cab but not its red body against a red brick wall
// behind it. YOLOX's car, bus and truck boxes tell where the rest of such a vehicle lies.
constexpr int kVehicleClasses[] = {2, 5, 7};  // COCO car, bus, truck
constexpr float kVehicleScore = 0.6f;
// An instance is part of a vehicle when most of it lies inside the vehicle's box; it leaves the
// vehicle unfinished when it holds under half of the box. (On the labelled photos a truck's cab
// held 0.28 of its box; a bus in front holds 0.79 of its own box, and lies mostly outside the
// boxes of the car and the bus beside it, which are no subject.)
constexpr double kPartInsideBox = 0.8;
constexpr double kUnfinishedBox = 0.5;
// A box may end short of its vehicle (YOLOX ended a truck's box at the tree in front of its cargo
// body): a margin of this share of the box's size beside and above it is probably background,
// which grabCut may yet give to the vehicle; the same width again around that, and the margin
// below the box (the road, which as probable background grabCut took under the truck), are
// surely background.
constexpr double kBoxMargin = 0.1;
constexpr int kGrabCutSide = 400;   // the longer side grabCut works at (about 1 s: smaller sides lose the body)
constexpr uint8_t kSurePart = 250;

struct VehicleBox {
    cv::Rect box;   // in mask pixels
    int label = 0;  // the instance that is part of it
    std::vector<cv::Rect> beside;  // boxes of vehicles IS-Net left out that overlap it
};

std::vector<VehicleBox> unfinishedVehicles(const Rgba8& image, const InstanceMaskObservation& obs) {
    std::vector<VehicleBox> out;
    std::optional<std::vector<PixelDetection>> found = detectPixelObjects(image, kVehicleScore, -1);
    if (!found) return out;
    const Grey8& labels = obs.instanceMask;
    const int w = labels.width, h = labels.height;
    const double sx = double(w) / image.width, sy = double(h) / image.height;
    std::vector<cv::Rect> boxes;
    for (const PixelDetection& d : *found)
        if (std::find(std::begin(kVehicleClasses), std::end(kVehicleClasses), d.classId) != std::end(kVehicleClasses))
            boxes.push_back(cv::Rect(int(std::floor(d.box.x * sx)), int(std::floor(d.box.y * sy)),
                                     int(std::ceil(d.box.width * sx)), int(std::ceil(d.box.height * sy))) &
                            cv::Rect(0, 0, w, h));
    std::vector<size_t> area(256, 0);
    for (uint8_t l : labels.pixels) ++area[l];
    auto labelsIn = [&](const cv::Rect& box) {
        std::vector<size_t> inside(256, 0);
        for (int y = box.y; y < box.y + box.height; ++y)
            for (int x = box.x; x < box.x + box.width; ++x) ++inside[labels.pixels[size_t(y) * w + x]];
        return inside;
    };
    for (const cv::Rect& box : boxes) {
        if (box.area() <= 0) continue;
        const std::vector<size_t> inside = labelsIn(box);
        for (int l : obs.allInstances) {
            if (inside[size_t(l)] < kPartInsideBox * double(area[size_t(l)]) ||
                inside[size_t(l)] >= kUnfinishedBox * double(box.area()))
                continue;
            VehicleBox v{box, l, {}};
            // A vehicle beside it whose box overlaps its box and that IS-Net left out entirely (a car
            // in the same lane behind a truck) belongs to the same scene: it is searched along.
            for (const cv::Rect& other : boxes) {
                if (other == box || (other & box).area() <= 0) continue;
                const std::vector<size_t> held = labelsIn(other);
                bool empty = true;
                for (int k : obs.allInstances) empty &= held[size_t(k)] == 0;
                if (empty) v.beside.push_back(other);
            }
            out.push_back(v);
        }
    }
    return out;
}

// Something standing in front of a vehicle (a tree trunk, a post) is no part of it, though grabCut
// gives it to the vehicle when the vehicle lies on both sides of it (on the labelled photos, the
// tree in front of a truck's body: 16 % of the matte). It is told by its smooth colour, which runs
// on from the sure background above the box to the sure background below it (the vehicle's own
// outline is an edge across every such path), and by its narrowness: followed down from the
// vehicle's top, a band of that smooth colour under a quarter of the box's width in every row,
// most of the box's height long. Smooth is below the region's median colour gradient (Lab units
// per pixel after a blur of one pixel), which stops that far short of the occluder's edges.
constexpr double kOccluderOfBoxWidth = 0.25;
constexpr double kOccluderOfBoxHeight = 0.6;
constexpr int kEdgeReach = 2;

// `box`: the vehicle's box in the crop; `margin`: the rows of probable background above it.
void dropStandingOccluders(const cv::Mat& crop, const cv::Rect& box, int margin, const cv::Mat& seeds, cv::Mat& fg) {
    const int w = crop.cols, h = crop.rows;
    const int topEnd = box.y - margin, bottomStart = box.y + box.height;
    const int widest = int(kOccluderOfBoxWidth * box.width);
    if (topEnd <= 0 || bottomStart >= h || widest < 1) return;
    const cv::Mat gradient = labGradient(crop);
    std::vector<float> values(gradient.begin<float>(), gradient.end<float>());
    std::nth_element(values.begin(), values.begin() + long(values.size() / 2), values.end());
    cv::Mat comp;
    const int n = cv::connectedComponents(gradient < values[values.size() / 2], comp, 4, CV_32S);
    std::vector<uint8_t> reach(size_t(n), 0);  // bit 1: the sure background above, 2: below
    for (int y = 0; y < h; ++y)
        if (y < topEnd || y >= bottomStart)
            for (int x = 0; x < w; ++x)
                if (const int c = comp.at<int>(y, x)) reach[size_t(c)] |= y < topEnd ? 1 : 2;
    auto crossing = [&](int x, int y) { return fg.at<uint8_t>(y, x) && reach[size_t(comp.at<int>(y, x))] == 3; };

    // Each band: its span per row from its first row. In each row a band takes the span of the
    // crossing runs that touch its span in the row above; a narrow crossing run on the vehicle's
    // top (nothing of the vehicle above it) in the box's upper quarter starts a band.
    using Span = std::pair<int, int>;
    struct Band {
        int firstRow;
        std::vector<Span> rows;
    };
    std::vector<Band> bands;
    std::vector<size_t> followed;
    for (int y = 0; y < bottomStart; ++y) {
        std::vector<Span> runs;
        for (int x = 0; x < w; ++x) {
            if (!crossing(x, y)) continue;
            const int start = x;
            while (x + 1 < w && crossing(x + 1, y)) ++x;
            runs.push_back({start, x});
        }
        std::vector<bool> taken(runs.size(), false);
        std::vector<size_t> still;
        for (size_t k : followed) {
            const Span above = bands[k].rows.back();
            Span span{w, -1};
            for (size_t r = 0; r < runs.size(); ++r)
                if (runs[r].second >= above.first - 1 && runs[r].first <= above.second + 1) {
                    span = {std::min(span.first, runs[r].first), std::max(span.second, runs[r].second)};
                    taken[r] = true;
                }
            if (span.second < 0 || span.second - span.first + 1 > widest) continue;
            bands[k].rows.push_back(span);
            still.push_back(k);
        }
        for (size_t r = 0; r < runs.size() && y <= box.y + box.height / 4; ++r) {
            if (taken[r] || runs[r].second - runs[r].first + 1 > widest) continue;
            bool onTop = true;
            for (int x = runs[r].first; x <= runs[r].second && onTop; ++x) onTop = y == 0 || !fg.at<uint8_t>(y - 1, x);
            if (!onTop) continue;
            bands.push_back({y, {runs[r]}});
            still.push_back(bands.size() - 1);
        }
        followed = std::move(still);
    }
    for (const Band& band : bands) {
        if (double(band.rows.size()) < kOccluderOfBoxHeight * box.height) continue;
        for (size_t i = 0; i < band.rows.size(); ++i) {
            const int y = band.firstRow + int(i);
            for (int x = std::max(0, band.rows[i].first - kEdgeReach); x <= std::min(w - 1, band.rows[i].second + kEdgeReach); ++x)
                if (seeds.at<uint8_t>(y, x) != cv::GC_FGD) fg.at<uint8_t>(y, x) = 0;
        }
    }
}

// The vehicle around its known part, by grabCut inside the box: the part's sure pixels are
// foreground, the box and the boxes beside it probably the vehicles, a margin beside and above
// them probably background and the rest of the region surely background. The vehicle joins the
// part's instance, opaque inside and soft only at its edge.
void completeVehicle(const Rgba8& image, InstanceMaskObservation& obs, const VehicleBox& v) {
    const int w = obs.instanceMask.width, h = obs.instanceMask.height;
    const int mx = int(std::lround(kBoxMargin * v.box.width)), my = int(std::lround(kBoxMargin * v.box.height));
    cv::Rect all = v.box;
    for (const cv::Rect& b : v.beside) all |= b;
    const cv::Rect region = cv::Rect(all.x - 2 * mx, all.y - 2 * my, all.width + 4 * mx, all.height + 4 * my) &
                            cv::Rect(0, 0, w, h);
    const double s = std::min(1.0, double(kGrabCutSide) / std::max(region.width, region.height));
    const cv::Size small(std::max(1, int(std::lround(region.width * s))), std::max(1, int(std::lround(region.height * s))));
    cv::Mat bgr = scaledBgr(image, w, h)(region), crop;
    cv::resize(bgr, crop, small, 0, 0, cv::INTER_AREA);
    cv::Mat seeds(region.size(), CV_8U, cv::Scalar(cv::GC_BGD));
    const cv::Rect inBox = v.box - region.tl();
    auto besideAndAbove = [&](const cv::Rect& b) {
        return cv::Rect(b.x - mx, b.y - my, b.width + 2 * mx, b.height + my) & cv::Rect(cv::Point(0, 0), region.size());
    };
    seeds(besideAndAbove(inBox)).setTo(cv::GC_PR_BGD);
    for (const cv::Rect& b : v.beside) seeds(besideAndAbove(b - region.tl())).setTo(cv::GC_PR_BGD);
    seeds(inBox).setTo(cv::GC_PR_FGD);
    for (const cv::Rect& b : v.beside) seeds(b - region.tl()).setTo(cv::GC_PR_FGD);
    for (int y = 0; y < region.height; ++y)
        for (int x = 0; x < region.width; ++x) {
            const size_t i = size_t(y + region.y) * w + x + region.x;
            const uint8_t l = obs.instanceMask.pixels[i];
            if (l == v.label && obs.softMask.pixels[i] >= kSurePart) seeds.at<uint8_t>(y, x) = cv::GC_FGD;
            else if (l != 0 && l != v.label) seeds.at<uint8_t>(y, x) = cv::GC_BGD;
        }
    cv::Mat smallSeeds;
    cv::resize(seeds, smallSeeds, small, 0, 0, cv::INTER_NEAREST);
    // grabCut needs samples of both sides (a box over the whole frame leaves no background).
    if (cv::countNonZero(smallSeeds == cv::GC_BGD) == 0 || cv::countNonZero(smallSeeds != cv::GC_BGD) == 0) return;
    // Its k-means starts from OpenCV's thread RNG: a fixed seed keeps the matte the same whatever
    // ran before on this thread.
    cv::RNG& rng = cv::theRNG();
    const uint64_t saved = rng.state;
    rng.state = 0x5eed;
    cv::Mat bgdModel, fgdModel;
    cv::grabCut(crop, smallSeeds, cv::Rect(), bgdModel, fgdModel, 4, cv::GC_INIT_WITH_MASK);
    rng.state = saved;
    cv::Mat fg = ((smallSeeds == cv::GC_FGD) | (smallSeeds == cv::GC_PR_FGD)), grown;
    const cv::Rect smallBox(int(std::lround(inBox.x * s)), int(std::lround(inBox.y * s)),
                            int(std::lround(inBox.width * s)), int(std::lround(inBox.height * s)));
    dropStandingOccluders(crop, smallBox, int(std::lround(my * s)), smallSeeds, fg);
    cv::resize(fg, grown, region.size(), 0, 0, cv::INTER_LINEAR);
    cv::GaussianBlur(grown, grown, cv::Size(3, 3), 0);
    for (int y = 0; y < region.height; ++y)
        for (int x = 0; x < region.width; ++x) {
            const uint8_t a = grown.at<uint8_t>(y, x);
            if (!a) continue;
            const size_t i = size_t(y + region.y) * w + x + region.x;
            const uint8_t l = obs.instanceMask.pixels[i];
            if (l != 0 && l != v.label) continue;
            obs.softMask.pixels[i] = std::max(obs.softMask.pixels[i], a);
            obs.ownerMask.pixels[i] = uint8_t(v.label);
            if (obs.softMask.pixels[i] >= kThreshold) obs.instanceMask.pixels[i] = uint8_t(v.label);
        }
}

// A photo enlarged four times or more for the 1024 look reaches IS-Net as a blur, which JPEG's
// smoothing makes worse: on the labelled photos scaled to 200 px and saved at quality 75, the 1024
// look kept under 5 % of the frame on a horse's head, a locomotive and a cat's face that fill most
// of it, while the 640 look, less enlarged, outlined each of them at every quality from 60 to 90
// and as PNG (bench/cutout-alpha/small_photos.py --jpeg). So when the 1024 look of such a photo
// keeps that little, the 640 look is taken too, and kept when it finds clearly more and is sure of
// it as of a subject (on a painting without one it kept a third of the frame at a mean of 165).
constexpr int kLongestFarEnlarged = 256;    // long side: 1024 / 4
constexpr double kLittleKept = 0.05;        // share of the mask at soft >= 128
constexpr double kClearlyMoreKept = 0.02;   // more than twice that share, and by this much

// What a soft mask keeps (soft >= 128): its share of the mask and its mean soft value.
struct Kept {
    double share = 0, mean = 0;
};
Kept keptOf(const Grey8& soft) {
    uint64_t sum = 0, count = 0;
    for (uint8_t v : soft.pixels)
        if (v >= 128) {
            sum += v;
            ++count;
        }
    if (count == 0) return {};
    return {double(count) / double(soft.pixels.size()), double(sum) / double(count)};
}

bool standsOutAfterAll(const Kept& fast, const Kept& full) {
    return fast.share > std::max(2 * full.share, full.share + kClearlyMoreKept) && fast.mean >= kUnsureRegion;
}

}  // namespace

void forceFullLookSize(int size) { forcedFullSize.store(size); }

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
    const uint64_t hash = rasterHash(image);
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
    if (detail == MaskDetail::full && forcedFullSize.load() == 0 &&
        std::max(image.width, image.height) <= kLongestFarEnlarged) {
        if (const Kept first = keptOf(*soft); first.share < kLittleKept) {
            std::optional<Grey8> fast = runIsNet(image, MaskDetail::fast);
            if (fast && standsOutAfterAll(keptOf(*fast), first)) soft = std::move(fast);
        }
    }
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
    std::vector<double> softSum(size_t(n), 0);
    for (int y = 0; y < h; ++y) {
        const int* row = comp.ptr<int>(y);
        const uint8_t* v = soft.pixels.data() + size_t(y) * w;
        for (int x = 0; x < w; ++x) softSum[size_t(row[x])] += v[x];
    }
    auto meanSoft = [&](int c) { return softSum[size_t(c)] / std::max(1, area(c)); };
    double surest = 0;
    for (int c : order)
        if (area(c) >= minArea) surest = std::max(surest, meanSoft(c));
    auto isSetting = [&](int c) { return surest >= kSureRegion && meanSoft(c) < kUnsureRegion; };

    // Seeds for the nearest-region rule: instances by label, specks by a label that is dropped
    // afterwards, so that a speck's fringe is dropped with it.
    constexpr uint8_t kSpeck = 255;
    std::vector<uint8_t> labelOf(size_t(n), kSpeck);
    int next = 1;
    for (int c : order) {
        if (area(c) < minArea || isSetting(c) || next >= kSpeck) continue;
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

bool standsOutNowhere(const InstanceMaskObservation& obs) {
    size_t area = 0;
    double sum = 0;
    for (size_t i = 0; i < obs.instanceMask.pixels.size(); ++i)
        if (obs.instanceMask.pixels[i]) ++area, sum += obs.softMask.pixels[i];
    const double frame = double(obs.instanceMask.width) * obs.instanceMask.height;
    return area < kFaintSubjectOfFrame * frame && (area == 0 || sum / double(area) < kConfidentSoft);
}

int edgeBand(int width, int height) {
    return std::max(kMinEdgeBand, int(std::lround(kEdgeBandOfSide * std::max(width, height))));
}

void keepSoftnessAtEdges(Grey8& soft, int band) {
    if (soft.empty() || band <= 0) return;
    cv::Mat m(soft.height, soft.width, CV_8U, soft.pixels.data());
    cv::Mat inside = m >= kThreshold, outside = m < kThreshold;
    if (cv::countNonZero(inside) == 0) {
        m.setTo(0);
        return;
    }
    // Distances to the other side of the 128 contour (a border counts as outside, so a subject cut
    // by the frame keeps its soft edge there too).
    cv::Mat dIn, dOut;
    cv::Mat padded;
    cv::copyMakeBorder(inside, padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, 0);
    cv::distanceTransform(padded, dIn, cv::DIST_L2, 3);
    dIn = dIn(cv::Rect(1, 1, soft.width, soft.height));
    cv::distanceTransform(outside, dOut, cv::DIST_L2, 3);
    m.setTo(255, dIn > band);
    m.setTo(0, (dOut > band) & outside);
    m.setTo(0, (m < kFaintTail) & outside);
}

InstanceMaskObservation splitByPeople(const InstanceMaskObservation& objects, const InstanceMaskObservation& people) {
    const Grey8& fg = objects.instanceMask;
    const Grey8& pp = people.instanceMask;
    if (fg.empty() || pp.width != fg.width || pp.height != fg.height || people.allInstances.size() < 2) return objects;
    // Where each person's strong pixels lie among the object instances.
    std::vector<std::vector<size_t>> inside(256, std::vector<size_t>(256, 0));  // [person][object]
    std::vector<size_t> personArea(256, 0), objectArea(256, 0);
    for (size_t i = 0; i < fg.pixels.size(); ++i) {
        ++objectArea[fg.pixels[i]];
        ++personArea[pp.pixels[i]];
        ++inside[pp.pixels[i]][fg.pixels[i]];
    }
    // An object instance holds a person when most of the person lies in it.
    std::vector<std::vector<int>> heldBy(256);  // object -> persons
    for (int k : people.allInstances)
        for (int l : objects.allInstances)
            if (inside[k][l] >= kPersonInObject * personArea[k] && inside[k][l] >= kPersonOfObject * objectArea[l])
                heldBy[l].push_back(k);
    bool any = false;
    for (int l : objects.allInstances) any |= heldBy[l].size() >= 2;
    if (!any) return objects;

    // Seeds: a group's pixels by the person they belong to, what else the group's region holds (a
    // sofa, a table between them) as one instance of its own, every other instance as it was.
    std::vector<int> seedOf(256 * 256, 0);  // (object, person or 0) -> seed label
    int next = 1;
    for (int l : objects.allInstances) {
        if (heldBy[l].size() >= 2)
            for (int k : heldBy[l]) seedOf[l * 256 + k] = next++;
        seedOf[l * 256] = next++;
    }
    if (next > 255) return objects;
    Grey8 seeds = makeGrey(fg.width, fg.height);
    for (size_t i = 0; i < fg.pixels.size(); ++i) {
        const int l = fg.pixels[i];
        if (!l) continue;
        const int k = heldBy[l].size() >= 2 ? pp.pixels[i] : 0;
        const int seed = seedOf[l * 256 + k];
        seeds.pixels[i] = uint8_t(seed ? seed : seedOf[l * 256]);
    }
    const Grey8 nearest = nearestSeedLabels(seeds);
    // Labels by decreasing area again.
    std::vector<size_t> area(256, 0);
    for (size_t i = 0; i < fg.pixels.size(); ++i)
        if (fg.pixels[i]) ++area[nearest.pixels[i]];
    std::vector<int> order;
    for (int s = 1; s < next; ++s)
        if (area[s]) order.push_back(s);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return area[a] > area[b]; });
    std::vector<uint8_t> relabel(256, 0);
    InstanceMaskObservation out;
    for (size_t r = 0; r < order.size(); ++r) {
        relabel[order[r]] = uint8_t(r + 1);
        out.allInstances.push_back(int(r + 1));
    }
    out.softMask = objects.softMask;
    out.instanceMask = makeGrey(fg.width, fg.height);
    out.ownerMask = makeGrey(fg.width, fg.height);
    for (size_t i = 0; i < fg.pixels.size(); ++i) {
        const uint8_t label = relabel[nearest.pixels[i]];
        if (fg.pixels[i]) out.instanceMask.pixels[i] = label;
        if (objects.ownerMask.pixels[i]) out.ownerMask.pixels[i] = label;
    }
    return out;
}

std::optional<std::vector<InstanceMaskObservation>> generateForegroundInstanceMask(const Rgba8& image,
                                                                                  MaskDetail detail) {
    std::optional<Grey8> soft = salientSoftMask(image, detail);
    if (!soft) return std::nullopt;
    InstanceMaskObservation obs = splitInstances(*soft);
    if (obs.allInstances.empty() || standsOutNowhere(obs)) return std::vector<InstanceMaskObservation>{};
    // IS-Net leaves people and objects half transparent where it is unsure and a light haze over
    // the background: an instance is opaque inside and clear outside, soft only along its edge.
    keepSoftnessAtEdges(obs.softMask, edgeBand(obs.softMask.width, obs.softMask.height));
    // A vehicle IS-Net finds only in part (a cab without its cargo body) is completed inside its
    // detection box. (At full detail only, as below.)
    if (detail == MaskDetail::full) {
        try {
            for (const VehicleBox& v : unfinishedVehicles(image, obs)) completeVehicle(image, obs, v);
        } catch (const cv::Exception& e) {
            lb::rethrowOutOfMemory(e);  // otherwise the instances stay as IS-Net drew them
        }
    }
    // People who touch make one region; each is an instance of their own, so that a point picks one
    // person of a group. (At full detail only: a second, fast look keeps the regions.)
    if (detail == MaskDetail::full) {
        std::optional<std::vector<InstanceMaskObservation>> people = generatePersonInstanceMask(image);
        if (people && !people->empty()) obs = splitByPeople(obs, people->front());
    }
    return std::vector<InstanceMaskObservation>{std::move(obs)};
}

std::optional<std::vector<InstanceMaskObservation>> generateForegroundInstanceMask(const Rgba8& image) {
    return generateForegroundInstanceMask(image, MaskDetail::full);
}

void preloadMaskNetworks(int width, int height) { preloadYolox(width, height); }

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
