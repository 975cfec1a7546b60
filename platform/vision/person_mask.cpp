// Person instance masks: one instance per person that YOLOX finds, each the person's soft mask
// inside its own region.
//
// A person's mask is IS-Net's soft mask (the pass the foreground request already made) inside the
// person's box, kept to the regions that make up the figure. Where IS-Net did not separate the
// person from the background (nothing under the box, or the whole box filled), the MediaPipe
// selfie model is run on the box and its coarse mask is refined against the photo; where IS-Net
// holds a person with a face only thinly, the selfie model's mask joins its own.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>

#include "base/memory.h"
#include "vision/dnn.h"
#include "vision/humans.h"
#include "vision/instance_masks.h"

namespace lb::vision {

namespace {

constexpr int kMaxPersonInstances = 4;
constexpr double kMarginX = 0.06, kMarginY = 0.04;  // box growth for hair and hands the box clips
constexpr double kMinPersonOfBox = 0.05;  // a mask smaller than this share of its box is no person
constexpr double kFilledBox = 0.9;        // IS-Net covering this share of the region did not separate
constexpr double kPartOfLargest = 0.2;    // regions kept beside the largest one in the box
constexpr double kWideGrowth = 0.35;      // the window a cut figure region may be followed into
constexpr double kOutsideOfInside = 0.3;  // most of a cut region outside the box, against inside
constexpr int kSelfieW = 256, kSelfieH = 144;
// IS-Net's hold on a person is not always firm: saved again at JPEG quality 60 or 40, the right
// man of the two men (0.6 of his box in the photo as it comes) kept 0.26 and 0.09 of his box, while
// the selfie model on the box still filled 0.69 and 0.71 of it. Every other person of the labelled
// photos with a face fills 0.47-0.91 of their box, but for a footballer's spread limbs (0.25,
// selfie 0.21). So a person with a face whom IS-Net fills less than this share of the box gets
// the selfie model's mask too, where it fills the box by this much more.
constexpr double kThinFill = 0.4;
constexpr double kSelfieOverThin = 0.25;
// A person this small is part of the scene, not its subject: passers-by a few pixels tall behind a
// truck, spectators behind a player (labelled photo set).
constexpr double kSubjectPersonOfFrame = 0.01;  // box area share of the frame...
constexpr double kSubjectPersonHeight = 0.25;   // ...or box height share of the frame
constexpr double kHeightOfTallest = 0.35;       // and at least this share of the tallest person
// A person's core, from which the pixels that several people's masks claim are reached: a column
// down the middle of the face and the torso below it, this share of the face's width, down to this
// many face heights from the face's top; without a face, the middle of the box (this half-width of
// it) from a tenth to two fifths of its height. (On the sofa photo a face-wide column reached into
// a neighbour's lap, and a shorter one left a girl's torso to her neighbours.)
constexpr double kCoreOfFaceWidths = 0.6;
constexpr double kCoreOfFaceHeights = 2.5;
constexpr double kCoreHalfWidth = 0.15, kCoreTop = 0.1, kCoreBottom = 0.4;
// Cost of a step across a colour edge: 1 + this times the Lab gradient (units per pixel, after a
// blur of one pixel). On the girls of the labelled sofa photo, 4 put the borders between them on
// their clothes' edges (at 0, a pure distance rule, they cut straight through a girl's arm).
constexpr double kEdgeCost = 4.0;
constexpr int kReachSide = 512;  // longest side of the grid those paths are found on

struct Region {
    int x0, y0, x1, y1;
    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
    cv::Rect rect() const { return cv::Rect(x0, y0, width(), height()); }
};

// Guided filter (grey guide), so that an upsampled coarse mask follows the photo's edges.
cv::Mat guidedFilter(const cv::Mat& guide, const cv::Mat& p, int r, double eps) {
    auto mean = [r](const cv::Mat& m) {
        cv::Mat out;
        cv::boxFilter(m, out, CV_32F, cv::Size(2 * r + 1, 2 * r + 1), cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
        return out;
    };
    cv::Mat meanI = mean(guide), meanP = mean(p);
    cv::Mat varI = mean(guide.mul(guide)) - meanI.mul(meanI);
    cv::Mat covIp = mean(guide.mul(p)) - meanI.mul(meanP);
    cv::Mat a = covIp / (varI + eps);
    cv::Mat b = meanP - a.mul(meanI);
    cv::Mat q = mean(a).mul(guide) + mean(b);
    return cv::min(cv::max(q, 0.0), 1.0);
}

// The selfie model on the image area of `box` (image pixels), letterboxed into its landscape
// input; the person probability over the box, as floats 0..1 at the box's size in the image.
std::optional<cv::Mat> selfieOnBox(const Rgba8& image, const cv::Rect& box) {
    Network* net = threadNetwork("selfie");
    if (!net || box.width <= 0 || box.height <= 0) return std::nullopt;
    const double s = std::min(double(kSelfieW) / box.width, double(kSelfieH) / box.height);
    const int w = std::clamp(int(std::lround(box.width * s)), 1, kSelfieW);
    const int h = std::clamp(int(std::lround(box.height * s)), 1, kSelfieH);
    const int ox = (kSelfieW - w) / 2, oy = (kSelfieH - h) / 2;
    std::optional<Rgba8> area = crop(image, RectD{double(box.x), double(box.y), double(box.width), double(box.height)});
    if (!area) return std::nullopt;
    const Rgba8 scaled = resize(*area, w, h, Interpolation::medium);
    cv::Mat rgb(kSelfieH, kSelfieW, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Mat placed = rgb(cv::Rect(ox, oy, w, h));
    cv::cvtColor(cv::Mat(h, w, CV_8UC4, const_cast<uint8_t*>(scaled.pixels.data())), placed, cv::COLOR_RGBA2RGB);
    cv::Mat input;
    rgb.convertTo(input, CV_32FC3, 1.0 / 255.0);
    Tensor blob{{1, kSelfieH, kSelfieW, 3}, std::vector<float>(input.ptr<float>(), input.ptr<float>() + input.total() * 3)};
    try {
        std::optional<std::vector<cv::Mat>> outs = runPass(*net, std::move(blob));
        if (!outs || outs->empty()) return std::nullopt;
        cv::Mat out = outs->front();
        if (out.total() != size_t(kSelfieW) * kSelfieH) return std::nullopt;
        cv::Mat prob(kSelfieH, kSelfieW, CV_32F, out.ptr<float>());
        cv::Mat inBox;
        cv::resize(prob(cv::Rect(ox, oy, w, h)), inBox, box.size(), 0, 0, cv::INTER_LINEAR);
        return inBox;
    } catch (const cv::Exception& e) {
        lb::rethrowOutOfMemory(e);  // running out of memory is not "found nothing"
        return std::nullopt;
    }
}

// A person as IS-Net outlines them, over `wide`: `own` the pixels that are surely theirs to claim,
// `beyond` those of the same figure regions past the region's cut, which are theirs only where
// another person claims them too (a neighbour's box over one's crossed legs).
struct SalientPlanes {
    cv::Mat own, beyond;
};

// IS-Net inside the region: the largest figure region and those at least kPartOfLargest of it,
// with the soft fringe that lies nearest to them, as a plane over `wide` (the region grown). A
// figure region that the box cuts (a helmet held at arm's length) is kept whole within `wide`
// when little of it lies outside the box's region; a larger part outside is someone or something
// else, and the region's edge stays the cut of `own` (the rest is `beyond`). None when IS-Net did
// not separate a person here.
std::optional<SalientPlanes> salientPerson(const cv::Mat& soft, const Region& region, const Region& wide, double boxArea) {
    cv::Mat sub = soft(wide.rect());
    cv::Mat inside = sub >= 128;
    cv::Mat comp, stats, centroids;
    const int n = cv::connectedComponentsWithStats(inside, comp, stats, centroids, 8, CV_32S);
    if (n <= 1) return std::nullopt;
    const cv::Rect own(region.x0 - wide.x0, region.y0 - wide.y0, region.width(), region.height());
    std::vector<double> in(size_t(n), 0), out(size_t(n), 0);
    for (int y = 0; y < comp.rows; ++y)
        for (int x = 0; x < comp.cols; ++x)
            if (const int c = comp.at<int>(y, x)) (own.contains(cv::Point(x, y)) ? in : out)[size_t(c)] += 1;
    double largest = 0;
    for (int c = 1; c < n; ++c) largest = std::max(largest, in[size_t(c)]);
    if (largest < kMinPersonOfBox * boxArea) return std::nullopt;
    Grey8 seeds = makeGrey(wide.width(), wide.height());
    std::vector<bool> whole(size_t(n), false);
    double kept = 0;
    for (int c = 1; c < n; ++c) whole[size_t(c)] = in[size_t(c)] > 0 && out[size_t(c)] <= kOutsideOfInside * in[size_t(c)];
    for (int y = 0; y < comp.rows; ++y)
        for (int x = 0; x < comp.cols; ++x) {
            const int c = comp.at<int>(y, x);
            if (!c) continue;
            const bool keep = in[size_t(c)] >= kPartOfLargest * largest;
            seeds.pixels[size_t(y) * seeds.width + x] = keep ? 1 : 2;
            kept += keep && own.contains(cv::Point(x, y));
        }
    if (kept >= kFilledBox * double(region.width()) * region.height()) return std::nullopt;
    const Grey8 owner = nearestSeedLabels(seeds);
    const Grey8 nearestComponent = [&] {
        Grey8 labels = makeGrey(wide.width(), wide.height());
        for (int y = 0; y < comp.rows; ++y)
            for (int x = 0; x < comp.cols; ++x)
                labels.pixels[size_t(y) * labels.width + x] = uint8_t(std::min(comp.at<int>(y, x), 255));
        return n <= 256 ? nearestSeedLabels(labels) : labels;
    }();
    SalientPlanes result{cv::Mat::zeros(sub.size(), CV_8U), cv::Mat::zeros(sub.size(), CV_8U)};
    for (int y = 0; y < sub.rows; ++y)
        for (int x = 0; x < sub.cols; ++x) {
            const size_t i = size_t(y) * owner.width + x;
            if (owner.pixels[i] != 1) continue;
            const int c = nearestComponent.pixels[i];
            const bool mine = own.contains(cv::Point(x, y)) || (c > 0 && whole[size_t(c)]);
            (mine ? result.own : result.beyond).at<uint8_t>(y, x) = sub.at<uint8_t>(y, x);
        }
    return result;
}

// The selfie fallback at mask resolution, refined against the photo's brightness.
std::optional<cv::Mat> selfiePerson(const Rgba8& image, const cv::Mat& guideGrey, const Region& region,
                                    double scaleX, double scaleY, double boxArea) {
    cv::Rect inImage(int(std::floor(region.x0 * scaleX)), int(std::floor(region.y0 * scaleY)), 0, 0);
    inImage.width = std::min(image.width, int(std::ceil(region.x1 * scaleX))) - inImage.x;
    inImage.height = std::min(image.height, int(std::ceil(region.y1 * scaleY))) - inImage.y;
    std::optional<cv::Mat> prob = selfieOnBox(image, inImage);
    if (!prob) return std::nullopt;
    cv::Mat coarse;
    cv::resize(*prob, coarse, cv::Size(region.width(), region.height()), 0, 0, cv::INTER_AREA);
    const int radius = std::max(2, std::min(region.width(), region.height()) / 40);
    cv::Mat refined = guidedFilter(guideGrey(region.rect()), coarse, radius, 1e-3);
    cv::Mat out;
    refined.convertTo(out, CV_8U, 255.0);
    if (cv::countNonZero(out >= 128) < kMinPersonOfBox * boxArea) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::vector<PersonMask>> personMasks(const Rgba8& image, int mw, int mh) {
    std::optional<std::vector<ConfirmedPerson>> humans = detectConfirmedPeople(image);
    if (!humans) return std::nullopt;
    std::vector<PersonMask> out;
    if (humans->empty()) return out;
    std::optional<Grey8> softPlane = salientSoftMask(image, MaskDetail::full);
    if (!softPlane || softPlane->width != mw || softPlane->height != mh) return std::nullopt;
    const cv::Mat soft(mh, mw, CV_8U, softPlane->pixels.data());

    struct Box {
        Region box, region, wide, core;
        double area;
        bool hasFace = false;
    };
    std::vector<Box> boxes;
    const double toMaskX = double(mw) / image.width, toMaskY = double(mh) / image.height;
    for (const ConfirmedPerson& person : *humans) {
        const NormRect b = normalisedBox(person.box, image.width, image.height);
        if (b.width <= 0 || b.height <= 0) continue;
        const double x0 = b.x * mw, x1 = (b.x + b.width) * mw;
        const double y0 = (1 - b.y - b.height) * mh, y1 = (1 - b.y) * mh;  // flip to top-left origin
        auto clampX = [mw](double v) { return std::clamp(int(std::lround(v)), 0, mw); };
        auto clampY = [mh](double v) { return std::clamp(int(std::lround(v)), 0, mh); };
        Region box{clampX(x0), clampY(y0), clampX(x1), clampY(y1)};
        if (box.width() < 2 || box.height() < 2) continue;
        const double mx = kMarginX * (x1 - x0), my = kMarginY * (y1 - y0);
        Region region{clampX(x0 - mx), clampY(y0 - my), clampX(x1 + mx), clampY(y1 + my)};
        const double wx = kWideGrowth * (x1 - x0), wy = kWideGrowth * (y1 - y0);
        Region wide{clampX(x0 - wx), clampY(y0 - wy), clampX(x1 + wx), clampY(y1 + wy)};
        Region core{0, 0, 0, 0};
        if (person.face) {
            const double fx = person.face->x * toMaskX, fy = person.face->y * toMaskY;
            const double fw = person.face->width * toMaskX, fh = person.face->height * toMaskY;
            const double cx = fx + fw / 2, half = kCoreOfFaceWidths * fw / 2;
            core = {clampX(cx - half), clampY(fy), clampX(cx + half), clampY(fy + kCoreOfFaceHeights * fh)};
        } else {
            const double cx = (x0 + x1) / 2, bw = x1 - x0, bh = y1 - y0;
            core = {clampX(cx - kCoreHalfWidth * bw), clampY(y0 + kCoreTop * bh), clampX(cx + kCoreHalfWidth * bw),
                    clampY(y0 + kCoreBottom * bh)};
        }
        boxes.push_back({box, region, wide, core, double(box.width()) * box.height(), person.face.has_value()});
    }
    std::stable_sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.area > b.area; });
    int tallest = 0;
    for (const Box& b : boxes) tallest = std::max(tallest, b.box.height());
    std::erase_if(boxes, [&](const Box& b) {
        const bool big = b.area >= kSubjectPersonOfFrame * double(mw) * mh || b.box.height() >= kSubjectPersonHeight * mh;
        return !big || b.box.height() < kHeightOfTallest * tallest;
    });
    if (boxes.empty()) return out;

    cv::Mat guideGrey;  // made only when the selfie model is needed
    auto selfieOn = [&](const Box& b) {
        if (guideGrey.empty()) {
            cv::Mat grey;
            cv::cvtColor(scaledBgr(image, mw, mh), grey, cv::COLOR_BGR2GRAY);
            grey.convertTo(guideGrey, CV_32F, 1.0 / 255.0);
        }
        return selfiePerson(image, guideGrey, b.region, double(image.width) / mw, double(image.height) / mh, b.area);
    };
    for (const Box& b : boxes) {
        std::optional<SalientPlanes> planes = salientPerson(soft, b.region, b.wide, b.area);
        std::optional<cv::Mat> person;
        if (planes) person = planes->own;
        Region placed = b.wide;
        if (person && b.hasFace) {  // a thin hold on a person with a face: the selfie model's mask too
            const cv::Rect boxInWide(b.box.x0 - b.wide.x0, b.box.y0 - b.wide.y0, b.box.width(), b.box.height());
            const double fill = cv::countNonZero((*person)(boxInWide) >= 128) / b.area;
            if (fill < kThinFill) {
                if (std::optional<cv::Mat> selfie = selfieOn(b)) {
                    const cv::Rect regionInWide(b.region.x0 - b.wide.x0, b.region.y0 - b.wide.y0, b.region.width(), b.region.height());
                    const cv::Rect boxInRegion(b.box.x0 - b.region.x0, b.box.y0 - b.region.y0, b.box.width(), b.box.height());
                    const double selfieFill = cv::countNonZero((*selfie)(boxInRegion) >= 128) / b.area;
                    if (selfieFill >= fill + kSelfieOverThin) {
                        cv::Mat merged = person->clone();
                        cv::Mat part = merged(regionInWide);
                        cv::max(part, *selfie, part);
                        person = merged;
                    }
                }
            }
        }
        if (!person) {
            person = selfieOn(b);
            placed = b.region;
        }
        if (!person) continue;
        PersonMask pm{b.region.x0, b.region.y0, b.region.x1, b.region.y1,
                      b.core.x0, b.core.y0, b.core.x1, b.core.y1, makeGrey(mw, mh), Grey8{}};
        cv::Mat plane(mh, mw, CV_8U, pm.soft.pixels.data());
        person->copyTo(plane(placed.rect()));
        keepSoftnessAtEdges(pm.soft, edgeBand(mw, mh));
        if (planes && cv::countNonZero(planes->beyond) > 0) {
            // The figure past the cut, its edge made as the own plane's, where the own plane has nothing.
            Grey8 whole = makeGrey(mw, mh);
            cv::Mat wholePlane(mh, mw, CV_8U, whole.pixels.data());
            cv::Mat(cv::max(planes->own, planes->beyond)).copyTo(wholePlane(placed.rect()));
            keepSoftnessAtEdges(whole, edgeBand(mw, mh));
            pm.beyond = makeGrey(mw, mh);
            for (size_t i = 0; i < whole.pixels.size(); ++i)
                if (!pm.soft.pixels[i]) pm.beyond.pixels[i] = whole.pixels[i];
        }
        out.push_back(std::move(pm));
    }
    return out;
}

namespace {

constexpr float kUnreached = std::numeric_limits<float>::infinity();

// Per pixel, the cost of stepping onto it: 1 + kEdgeCost times the Lab colour gradient there.
std::vector<float> edgeCosts(const Rgba8& image, int mw, int mh) {
    const cv::Mat gradient = labGradient(scaledBgr(image, mw, mh));
    std::vector<float> cost(size_t(mw) * mh, 1.0f);
    for (int y = 0; y < mh; ++y)
        for (int x = 0; x < mw; ++x) cost[size_t(y) * mw + x] = float(1.0 + kEdgeCost * gradient.at<float>(y, x));
    return cost;
}

// Least cost of a path within `mask` (its non-zero pixels, gw x gh) from the strong pixels of the
// core [x0, x1) x [y0, y1) to every pixel of the mask (kUnreached elsewhere, and everywhere when
// the core holds none of the mask's strong pixels).
std::vector<float> reachFromCore(const Grey8& mask, int x0, int y0, int x1, int y1, const std::vector<float>& cost,
                                 int gw, int gh) {
    std::vector<float> dist(size_t(gw) * gh, kUnreached);
    using Item = std::pair<float, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> open;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const int i = y * gw + x;
            if (mask.pixels[size_t(i)] >= 128) dist[size_t(i)] = 0, open.push({0.0f, i});
        }
    constexpr int dx[] = {-1, 0, 1, -1, 1, -1, 0, 1}, dy[] = {-1, -1, -1, 0, 0, 1, 1, 1};
    constexpr float len[] = {1.41421356f, 1, 1.41421356f, 1, 1, 1.41421356f, 1, 1.41421356f};
    while (!open.empty()) {
        const auto [d, i] = open.top();
        open.pop();
        if (d > dist[size_t(i)]) continue;
        const int x = i % gw, y = i / gw;
        for (int k = 0; k < 8; ++k) {
            const int nx = x + dx[k], ny = y + dy[k];
            if (nx < 0 || ny < 0 || nx >= gw || ny >= gh) continue;
            const int n = ny * gw + nx;
            if (!mask.pixels[size_t(n)]) continue;
            const float nd = d + len[k] * 0.5f * (cost[size_t(i)] + cost[size_t(n)]);
            if (nd < dist[size_t(n)]) dist[size_t(n)] = nd, open.push({nd, n});
        }
    }
    return dist;
}

// How far each person's pixels lie from the person's core (per pixel of the mask plane); empty
// when no two masks meet. The paths are found on a grid of at most kReachSide pixels a side, each
// cell standing for the mask pixels it covers (five people on a 1024-pixel plane: 57 ms on one
// core, 170 ms at full size).
std::vector<std::vector<float>> reachWhereMasksMeet(const Rgba8& image, const std::vector<PersonMask>& persons, int mw,
                                                    int mh) {
    bool meet = false;
    for (size_t i = 0; i < size_t(mw) * mh && !meet; ++i) {
        int claims = 0;
        for (const PersonMask& p : persons) claims += p.soft.pixels[i] > 0;
        meet = claims >= 2;
    }
    if (!meet) return {};
    const int step = std::max(1, (std::max(mw, mh) + kReachSide - 1) / kReachSide);
    const int gw = (mw + step - 1) / step, gh = (mh + step - 1) / step;
    const std::vector<float> cost = edgeCosts(image, gw, gh);
    std::vector<std::vector<float>> reach;
    for (const PersonMask& p : persons) {
        Grey8 grid = makeGrey(gw, gh);  // the mask at each cell's middle
        for (int y = 0; y < gh; ++y)
            for (int x = 0; x < gw; ++x)
                grid.pixels[size_t(y) * gw + x] =
                    p.soft.pixels[size_t(std::min(mh - 1, y * step + step / 2)) * mw + std::min(mw - 1, x * step + step / 2)];
        const std::vector<float> coarse = reachFromCore(grid, p.coreX0 / step, p.coreY0 / step,
                                                        (p.coreX1 + step - 1) / step, (p.coreY1 + step - 1) / step, cost, gw, gh);
        std::vector<float> fine(size_t(mw) * mh, kUnreached);
        for (int y = 0; y < mh; ++y)
            for (int x = 0; x < mw; ++x)
                if (p.soft.pixels[size_t(y) * mw + x]) fine[size_t(y) * mw + x] = coarse[size_t(y / step) * gw + x / step];
        reach.push_back(std::move(fine));
    }
    return reach;
}

// A pixel that two people's masks claim goes to the one whose core reaches it at the least cost
// (the path crossing the fewest colour edges: a border between people follows their outlines and
// clothes); when no claimant's core reaches it, to the one whose mask is stronger there; on equal
// values, to the one in whose region it lies more centrally (distance from the region's centre in
// half-widths and half-heights, the larger of the two); then to the larger box (listed first).
InstanceMaskObservation assignPixels(const std::vector<PersonMask>& persons,
                                     const std::vector<std::vector<float>>& reach, int mw, int mh) {
    auto centrality = [](const PersonMask& p, int x, int y) {
        const double hx = std::max(1.0, (p.x1 - p.x0) / 2.0), hy = std::max(1.0, (p.y1 - p.y0) / 2.0);
        return std::max(std::abs(x + 0.5 - (p.x0 + p.x1) / 2.0) / hx, std::abs(y + 0.5 - (p.y0 + p.y1) / 2.0) / hy);
    };
    InstanceMaskObservation obs;
    obs.instanceMask = makeGrey(mw, mh);
    obs.softMask = makeGrey(mw, mh);
    obs.ownerMask = makeGrey(mw, mh);
    for (int y = 0; y < mh; ++y)
        for (int x = 0; x < mw; ++x) {
            const size_t i = size_t(y) * mw + x;
            int best = -1;
            float bestR = kUnreached;
            uint8_t bestV = 0;
            double bestD = 0;
            for (size_t k = 0; k < persons.size(); ++k) {
                const uint8_t v = persons[k].soft.pixels[i];
                if (!v) continue;
                const float r = reach.empty() ? kUnreached : reach[k][i];
                if (best >= 0 && r > bestR) continue;
                if (best >= 0 && r == bestR && v < bestV) continue;
                const double d = centrality(persons[k], x, y);
                if (best < 0 || r < bestR || v > bestV || d < bestD) best = int(k), bestR = r, bestV = v, bestD = d;
            }
            if (best < 0) continue;
            obs.ownerMask.pixels[i] = uint8_t(best + 1);
            obs.softMask.pixels[i] = bestV;
            if (bestV >= 128) obs.instanceMask.pixels[i] = uint8_t(best + 1);
        }
    for (size_t k = 0; k < persons.size(); ++k) obs.allInstances.push_back(int(k + 1));
    return obs;
}

}  // namespace

InstanceMaskObservation personInstances(const Rgba8& image, std::vector<PersonMask> persons, int mw, int mh) {
    if (persons.size() > 255) persons.resize(255);
    // A figure past a person's cut is theirs to claim where another person's own mask reaches;
    // the paths from the cores then decide whose it is.
    std::vector<uint8_t> owned(size_t(mw) * mh, 0);
    for (const PersonMask& p : persons)
        for (size_t i = 0; i < owned.size(); ++i) owned[i] |= p.soft.pixels[i] > 0;
    for (PersonMask& p : persons) {
        if (p.beyond.pixels.size() != owned.size()) continue;
        for (size_t i = 0; i < owned.size(); ++i)
            if (owned[i] && !p.soft.pixels[i]) p.soft.pixels[i] = p.beyond.pixels[i];
        p.beyond = Grey8{};
    }
    // A box that holds only a part of someone else (a leg across a spectator's box) loses those
    // pixels to that person; a person left with too little is no instance.
    std::vector<std::vector<float>> reach = reachWhereMasksMeet(image, persons, mw, mh);
    const InstanceMaskObservation first = assignPixels(persons, reach, mw, mh);
    std::vector<size_t> strong(persons.size());
    for (uint8_t l : first.instanceMask.pixels)
        if (l) ++strong[l - 1u];
    std::vector<PersonMask> kept;
    std::vector<std::vector<float>> keptReach;
    for (size_t k = 0; k < persons.size() && kept.size() < size_t(kMaxPersonInstances); ++k) {
        const PersonMask& p = persons[k];
        if (strong[k] < kMinPersonOfBox * double(p.x1 - p.x0) * (p.y1 - p.y0)) continue;
        kept.push_back(std::move(persons[k]));
        if (!reach.empty()) keptReach.push_back(std::move(reach[k]));
    }
    return assignPixels(kept, keptReach, mw, mh);
}

std::optional<std::vector<InstanceMaskObservation>> generatePersonInstanceMask(const Rgba8& image) {
    if (image.empty() || image.pixels.size() != size_t(image.width) * image.height * 4) return std::nullopt;
    // A smart run asks twice for the same picture: the foreground request splits a group by its
    // people, and the person engine answers with them.
    struct Memo {
        uint64_t hash = 0;
        int width = 0, height = 0;
        std::vector<InstanceMaskObservation> answer;
    };
    thread_local std::optional<Memo> memo;
    const uint64_t hash = rasterHash(image);
    if (memo && memo->hash == hash && memo->width == image.width && memo->height == image.height) return memo->answer;
    int mw = 0, mh = 0;
    maskSizeFor(image.width, image.height, mw, mh);
    std::optional<std::vector<PersonMask>> persons = personMasks(image, mw, mh);
    if (!persons) return std::nullopt;
    InstanceMaskObservation obs = personInstances(image, std::move(*persons), mw, mh);
    std::vector<InstanceMaskObservation> answer;
    if (!obs.allInstances.empty()) answer.push_back(std::move(obs));
    memo.reset();  // the old answer's memory goes before the new one is copied in
    memo = Memo{hash, image.width, image.height, answer};
    return answer;
}

}  // namespace lb::vision
