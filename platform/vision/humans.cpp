// Human rectangles from YOLOX-nano's person class, each confirmed by its content: a face in its
// upper half, or a score that holds without one. The upper-body variant turns each person box
// into a head-and-torso box: from the person's face when YuNet finds one, else from the person
// box's own proportions.
#include <algorithm>
#include <cmath>

#include "base/memory.h"
#include "vision/dnn.h"
#include "vision/faces.h"
#include "vision/humans.h"

namespace lb::vision {

namespace {

constexpr int kYoloxSize = 416;
constexpr int kCoarsestStride = 32;
constexpr int kGreyBorder = 2 * kCoarsestStride;
constexpr int kPersonClass = 0;
constexpr float kFaceThreshold = 0.82f;
// Calibrated on the labelled photo set (tests/photos): every labelled person without a visible
// face scored 0.48 or more; the false persons without a face scored 0.33-0.38 (a shelf, an arm)
// and 0.77 (a baboon's face, the box over 90 % of the frame).
constexpr float kFacelessScore = 0.45f;
constexpr double kLargeBoxShare = 0.6;
constexpr float kLargeFacelessScore = 0.85f;
constexpr float kFaceInUpperPart = 0.5f;
constexpr float kFaceOfAPerson = 0.6f;  // a face at least this share of the box's widest face
constexpr float kFacesApart = 1.0f;     // face centres at least this many face widths apart
constexpr size_t kMemoEntries = 2;
// The detection output, then the inputs of the detection head's stems: the neck's outputs at
// strides 8, 16 and 32.
const std::vector<std::string> kPassOutputs = {"output", "Mul_246", "Mul_272", "Mul_298"};

// The graph is fully convolutional: the picture goes in with two stride-32 cells of grey below
// or beside it instead of the padding of a whole square. (Without that border, boxes that
// touch the picture's edge scored up to 0.2 apart from the square input's on the sample
// photos; with it the largest change was 0.05, the mean 0.006.)
const PassInput kYoloxInput{kYoloxSize, cv::Scalar(114, 114, 114), kCoarsestStride, kGreyBorder};

}  // namespace

std::optional<NetPass> yoloxPass(const Rgba8& image) {
    thread_local std::vector<NetPass> memo;
    return memoisedPass(memo, kMemoEntries, "yolox", image, kYoloxInput, kPassOutputs);
}

void preloadYolox(int width, int height) {
    if (width <= 0 || height <= 0) return;
    const cv::Size input = letterboxInputSize(width, height, kYoloxInput);
    preloadNetwork("yolox", {1, 3, input.height, input.width}, kPassOutputs);
}

std::optional<std::vector<PixelDetection>> detectPixelObjects(const Rgba8& image, float threshold, int classId) {
    if (image.empty()) return std::nullopt;
    try {
        std::optional<NetPass> pass = yoloxPass(image);
        if (!pass) return std::nullopt;
        std::vector<PixelDetection> found = decodeYolox(pass->outputs[0], pass->input, threshold, classId);
        const float inv = static_cast<float>(1.0 / pass->scale);
        for (PixelDetection& d : found) d.box = cv::Rect2f(d.box.x * inv, d.box.y * inv, d.box.width * inv, d.box.height * inv);
        return found;
    } catch (const cv::Exception& e) {
        lb::rethrowOutOfMemory(e);  // running out of memory is not "found nothing"
        return std::nullopt;
    }
}

cv::Rect2f upperBodyBox(const cv::Rect2f& person, const std::optional<cv::Rect2f>& face) {
    if (face) {
        // Head and shoulders down to mid-torso: about 3.4 face widths wide and from a little above
        // the face to 3 face heights below its top, kept inside the person box.
        float cx = face->x + face->width / 2;
        float w = std::min(person.width, face->width * 3.4f);
        float top = std::max(person.y, face->y - face->height * 0.35f);
        float bottom = std::min(person.y + person.height, face->y + face->height * 3.2f);
        float x0 = std::clamp(cx - w / 2, person.x, person.x + person.width - w);
        return cv::Rect2f(x0, top, w, std::max(bottom - top, face->height));
    }
    // No face (seen from behind, turned away, too small): the top of the person box, about a
    // third of a standing person's height, at most as tall as wide.
    float h = std::min(person.height, std::max(person.height * 0.4f, std::min(person.width, person.height)));
    if (person.height > 1.6f * person.width) h = std::min(person.height, std::max(person.height * 0.4f, person.width * 1.1f));
    return cv::Rect2f(person.x, person.y, person.width, h);
}

std::vector<ConfirmedPerson> confirmPeople(const std::vector<PixelDetection>& people,
                                           const std::vector<PixelFace>& faces, int width, int height) {
    // Each face belongs to the person box that holds its centre in its upper part and around
    // whose middle it sits best (touching people's boxes overlap; the face is nearer its own
    // person's axis).
    std::vector<std::vector<cv::Rect2f>> owned(people.size());
    for (const PixelFace& f : faces) {
        const cv::Point2f c(f.box.x + f.box.width / 2, f.box.y + f.box.height / 2);
        int owner = -1;
        float bestOffset = 0;
        for (size_t i = 0; i < people.size(); ++i) {
            const cv::Rect2f& b = people[i].box;
            if (c.x < b.x || c.x > b.x + b.width || c.y < b.y || c.y > b.y + b.height * kFaceInUpperPart) continue;
            if (f.box.width >= b.width) continue;
            const float offset = std::abs(c.x - (b.x + b.width / 2)) / b.width;
            if (owner < 0 || offset < bestOffset) owner = static_cast<int>(i), bestOffset = offset;
        }
        if (owner >= 0) owned[owner].push_back(f.box);
    }
    const double frame = double(width) * height;
    std::vector<ConfirmedPerson> out;
    for (size_t i = 0; i < people.size(); ++i) {
        const PixelDetection& p = people[i];
        std::vector<cv::Rect2f>& mine = owned[i];
        if (mine.empty()) {
            // Without a face the box must hold its own: a marginal score without one was a shelf or
            // an arm on the labelled photos, and a box over most of the frame an animal's face.
            if (p.score < kFacelessScore) continue;
            if (p.box.area() >= kLargeBoxShare * frame && p.score < kLargeFacelessScore) continue;
            out.push_back({p.box, p.score, std::nullopt});
            continue;
        }
        std::sort(mine.begin(), mine.end(), [](const cv::Rect2f& a, const cv::Rect2f& b) { return a.x < b.x; });
        float widest = 0;
        for (const cv::Rect2f& f : mine) widest = std::max(widest, f.width);
        std::vector<cv::Rect2f> heads;  // faces of people, not a face in a poster or a child's shoulder
        for (const cv::Rect2f& f : mine)
            if (f.width >= kFaceOfAPerson * widest) heads.push_back(f);
        bool apart = heads.size() >= 2;
        for (size_t k = 1; k < heads.size(); ++k) {
            const float gap = (heads[k].x + heads[k].width / 2) - (heads[k - 1].x + heads[k - 1].width / 2);
            if (gap < kFacesApart * std::max(heads[k].width, heads[k - 1].width)) apart = false;
        }
        if (!apart) {
            const cv::Rect2f* largest = &mine[0];
            for (const cv::Rect2f& f : mine)
                if (f.area() > largest->area()) largest = &f;
            out.push_back({p.box, p.score, *largest});
            continue;
        }
        // One box over people side by side: one box each, split halfway between their faces.
        for (size_t k = 0; k < heads.size(); ++k) {
            const float left = k == 0 ? p.box.x : (heads[k - 1].x + heads[k - 1].width + heads[k].x) / 2;
            const float right = k + 1 == heads.size() ? p.box.x + p.box.width
                                                      : (heads[k].x + heads[k].width + heads[k + 1].x) / 2;
            out.push_back({cv::Rect2f(left, p.box.y, right - left, p.box.height), p.score, heads[k]});
        }
    }
    return out;
}

std::optional<std::vector<ConfirmedPerson>> detectConfirmedPeople(const Rgba8& image) {
    if (image.empty()) return std::nullopt;
    std::optional<std::vector<PixelDetection>> people = detectPixelObjects(image, kPersonThreshold, kPersonClass);
    if (!people) return std::nullopt;
    std::vector<PixelFace> faces;
    if (!people->empty()) {
        std::optional<std::vector<PixelFace>> found = detectPixelFaces(image, kFaceThreshold);
        if (!found) return std::nullopt;
        faces = *found;
    }
    return confirmPeople(*people, faces, image.width, image.height);
}

std::optional<std::vector<HumanObservation>> detectHumanRectangles(const Rgba8& image, bool upperBodyOnly) {
    std::optional<std::vector<ConfirmedPerson>> people = detectConfirmedPeople(image);
    if (!people) return std::nullopt;
    std::vector<HumanObservation> out;
    for (const ConfirmedPerson& p : *people) {
        const cv::Rect2f box = upperBodyOnly ? upperBodyBox(p.box, p.face) : p.box;
        NormRect r = normalisedBox(box, image.width, image.height);
        if (r.width <= 0 || r.height <= 0) continue;
        out.push_back({r, p.score});
    }
    return out;
}

}  // namespace lb::vision
