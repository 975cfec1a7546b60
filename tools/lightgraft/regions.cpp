#include "regions.h"

#include <algorithm>

#include "vision/vision.h"

namespace lightgraft {

std::optional<std::vector<Box>> detect(const lb::Rgba8& image) {
    auto observations = lb::vision::detectFaceRectangles(image);
    if (!observations) return std::nullopt;
    std::vector<Box> boxes;
    for (const auto& face : *observations) {
        const auto& r = face.boundingBox;
        boxes.push_back({r.x, 1 - (r.y + r.height), r.x + r.width, 1 - r.y});
    }
    return boxes;
}

namespace {

std::optional<Box> acceptedBox(const std::vector<double>& numbers) {
    if (numbers.size() != 4) return std::nullopt;
    for (double v : numbers)
        if (!(v >= 0 && v <= 1)) return std::nullopt;  // also rejects NaN
    Box b{numbers[0], numbers[1], numbers[2], numbers[3]};
    if (!(b[0] < b[2] && b[1] < b[3])) return std::nullopt;
    return b;
}

double area(const Box& b) { return (b[2] - b[0]) * (b[3] - b[1]); }

// Folds r into the first kept box it overlaps by more than 45 % of the smaller box; the grown
// box is not compared again. Appends r when none qualifies. Only the first kMaxRegions kept
// boxes survive, and a candidate changes nothing before the box it joins, so boxes past the
// limit are never kept at all: a long list of disjoint boxes then costs linear time, not
// quadratic (200000 boxes took a minute).
void keep(std::vector<Box>& kept, const Box& r) {
    for (Box& q : kept) {
        double iw = std::max(0.0, std::min(q[2], r[2]) - std::max(q[0], r[0]));
        double ih = std::max(0.0, std::min(q[3], r[3]) - std::max(q[1], r[1]));
        if (iw * ih > 0.45 * std::min(area(q), area(r))) {
            q = {std::min(q[0], r[0]), std::min(q[1], r[1]), std::max(q[2], r[2]), std::max(q[3], r[3])};
            return;
        }
    }
    if (kept.size() < kMaxRegions) kept.push_back(r);
}

}  // namespace

std::vector<Box> regions(const std::vector<std::vector<double>>& caller, const std::vector<Box>& faces) {
    std::vector<Box> kept;
    for (const auto& numbers : caller)
        if (auto box = acceptedBox(numbers)) keep(kept, *box);
    for (const Box& face : faces)
        if (auto box = acceptedBox({face.begin(), face.end()})) keep(kept, *box);
    if (kept.size() > kMaxRegions) kept.resize(kMaxRegions);
    return kept;
}

}  // namespace lightgraft
