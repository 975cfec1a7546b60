/*
 * Turns raw YuNet and YOLOX output tensors into scored boxes in input pixels, and pixel boxes into
 * normalised ones. Both decoders check the tensor sizes against the grids implied by the input
 * size and return an empty list on a mismatch, so the flat indexing that follows stays inside the
 * data. They then walk the cells of strides 8, 16 and 32, drop low scores and non-finite sizes,
 * and convert grid offsets to pixels. Survivors go through suppressOverlaps, which returns indices
 * so that each decoder can map back to its own records.
 */
#include "vision/decode.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace lb::vision {

namespace {

// Treats the tensor as one flat run of floats whatever its dimensions, so it needs continuous
// data; anchorsOf establishes that before decodeYuNet reads anything.
const float* row(const cv::Mat& m, int i, int channels) {
    return m.ptr<float>() + static_cast<size_t>(i) * channels;
}

// Elements in a 1 x N x C (or N x C) float tensor, or -1 when it is not one.
int anchorsOf(const cv::Mat& m, int channels) {
    if (m.type() != CV_32F || !m.isContinuous()) return -1;
    size_t total = m.total();
    if (total % channels != 0) return -1;
    return static_cast<int>(total / channels);
}

}  // namespace

// Greedy: a box is dropped when its IoU with a box already kept exceeds iouLimit. Two 10 x 10
// boxes shifted sideways by 5 share 50 of 150, an IoU of 0.33, so the lower-scoring one goes at a
// limit of 0.3 but stays at 0.45. Needs one score per box.
std::vector<int> suppressOverlaps(const std::vector<cv::Rect2f>& boxes, const std::vector<float>& scores,
                                  float iouLimit) {
    std::vector<int> order(boxes.size());
    std::iota(order.begin(), order.end(), 0);
    // Stable, so boxes with equal scores keep their input order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return scores[a] > scores[b]; });
    std::vector<int> kept;
    for (int i : order) {
        bool overlaps = false;
        for (int k : kept) {
            float inter = (boxes[i] & boxes[k]).area();
            float uni = boxes[i].area() + boxes[k].area() - inter;
            // Two empty boxes have a union of 0; testing it first avoids the division and keeps
            // both.
            if (uni > 0 && inter / uni > iouLimit) {
                overlaps = true;
                break;
            }
        }
        if (!overlaps) kept.push_back(i);
    }
    return kept;
}

std::vector<PixelFace> decodeYuNet(const std::vector<cv::Mat>& outputs, cv::Size input, float threshold) {
    std::vector<PixelFace> faces;
    if (outputs.size() != 12) return faces;
    const int strides[3] = {8, 16, 32};
    for (int s = 0; s < 3; ++s) {
        const int stride = strides[s];
        const int cols = input.width / stride;
        const cv::Mat& cls = outputs[s];
        const cv::Mat& obj = outputs[3 + s];
        const cv::Mat& bbox = outputs[6 + s];
        const cv::Mat& kps = outputs[9 + s];
        const int n = cols * (input.height / stride);
        // A 640 x 640 input needs 6400, 1600 and 400 cells at the three strides. One mismatch also
        // discards faces already found at earlier strides.
        if (anchorsOf(cls, 1) != n || anchorsOf(obj, 1) != n || anchorsOf(bbox, 4) != n || anchorsOf(kps, 10) != n)
            return {};
        for (int i = 0; i < n; ++i) {
            float c = std::clamp(row(cls, i, 1)[0], 0.f, 1.f);
            float o = std::clamp(row(obj, i, 1)[0], 0.f, 1.f);
            // The geometric mean of the two confidences: 0.9 and 0.4 give 0.6.
            float score = std::sqrt(c * o);
            // The negated comparison drops a NaN score as well.
            if (!(score >= threshold)) continue;
            const int r = i / cols, col = i % cols;
            const float* b = row(bbox, i, 4);
            // Centres are offsets in cells and sizes are logarithms: at stride 8 and column 10,
            // b[0] = 0.5 gives cx = 84, and b[2] = 0 gives w = 8.
            float cx = (col + b[0]) * stride, cy = (r + b[1]) * stride;
            float w = std::exp(b[2]) * stride, h = std::exp(b[3]) * stride;
            if (!std::isfinite(w) || !std::isfinite(h)) continue;
            PixelFace face;
            face.box = cv::Rect2f(cx - w / 2, cy - h / 2, w, h);
            const float* k = row(kps, i, 10);
            for (int p = 0; p < 5; ++p)
                face.keypoints[p] = cv::Point2f((k[2 * p] + col) * stride, (k[2 * p + 1] + r) * stride);
            face.score = score;
            faces.push_back(face);
        }
    }
    std::vector<cv::Rect2f> boxes;
    std::vector<float> scores;
    for (const PixelFace& f : faces) {
        boxes.push_back(f.box);
        scores.push_back(f.score);
    }
    std::vector<PixelFace> kept;
    for (int i : suppressOverlaps(boxes, scores, 0.3f)) kept.push_back(faces[i]);
    return kept;
}

std::vector<PixelDetection> decodeYolox(const cv::Mat& output, cv::Size input, float threshold, int classId) {
    std::vector<PixelDetection> found;
    if (output.type() != CV_32F || !output.isContinuous() || output.dims < 2) return found;
    const int channels = output.size[output.dims - 1];
    if (channels < 6) return found;
    const int classes = channels - 5;
    const int n = static_cast<int>(output.total() / channels);
    int expected = 0;
    for (int stride : {8, 16, 32}) expected += (input.width / stride) * (input.height / stride);
    if (n != expected) return found;
    // Counts anchors across all strides while i restarts for each grid: at 640 x 640 the first
    // stride 16 anchor is index 6400 but cell 0.
    int index = 0;
    for (int stride : {8, 16, 32}) {
        const int cols = input.width / stride;
        const int cells = cols * (input.height / stride);
        for (int i = 0; i < cells; ++i, ++index) {
            const float* a = output.ptr<float>() + static_cast<size_t>(index) * channels;
            int best = classId;
            // A classId within range is scored at every anchor even where another class is
            // stronger; one outside it falls back to the strongest class.
            if (best < 0 || best >= classes) {
                best = static_cast<int>(std::max_element(a + 5, a + channels) - (a + 5));
            }
            float score = a[4] * a[5 + best];
            if (!(score >= threshold)) continue;
            float cx = (a[0] + i % cols) * stride, cy = (a[1] + i / cols) * stride;
            float w = std::exp(a[2]) * stride, h = std::exp(a[3]) * stride;
            if (!std::isfinite(w) || !std::isfinite(h)) continue;
            found.push_back({cv::Rect2f(cx - w / 2, cy - h / 2, w, h), score, best});
        }
    }
    std::vector<PixelDetection> kept;
    std::vector<int> classIds;
    for (const PixelDetection& d : found) classIds.push_back(d.classId);
    std::sort(classIds.begin(), classIds.end());
    classIds.erase(std::unique(classIds.begin(), classIds.end()), classIds.end());
    // Suppression runs within one class at a time, so overlapping objects of different classes
    // both survive. source maps the per-class indices back to found.
    for (int cls : classIds) {
        std::vector<cv::Rect2f> boxes;
        std::vector<float> scores;
        std::vector<int> source;
        for (size_t i = 0; i < found.size(); ++i) {
            if (found[i].classId != cls) continue;
            boxes.push_back(found[i].box);
            scores.push_back(found[i].score);
            source.push_back(static_cast<int>(i));
        }
        for (int k : suppressOverlaps(boxes, scores, 0.45f)) kept.push_back(found[source[k]]);
    }
    // The kept boxes are grouped by class at this point, sorted only within each group.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const PixelDetection& a, const PixelDetection& b) { return a.score > b.score; });
    return kept;
}

// Clips both edges before taking the size, so a box wholly outside gets a zero side. The vertical
// axis flips: pixels 10 to 30 of a height of 100 become y = 0.7, height = 0.2. width and height
// must be positive.
NormRect normalisedBox(const cv::Rect2f& box, int width, int height) {
    double x0 = std::clamp<double>(box.x, 0, width), x1 = std::clamp<double>(box.x + box.width, 0, width);
    double y0 = std::clamp<double>(box.y, 0, height), y1 = std::clamp<double>(box.y + box.height, 0, height);
    NormRect r;
    r.x = x0 / width;
    r.width = (x1 - x0) / width;
    r.y = 1.0 - y1 / height;
    r.height = (y1 - y0) / height;
    return r;
}

}  // namespace lb::vision
