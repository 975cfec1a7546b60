// Human rectangles from YOLOX-nano's person class. The upper-body variant turns each person box
// into a head-and-torso box: from the face inside it when YuNet finds one, else from the person
// box's own proportions.
#include <algorithm>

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
constexpr size_t kMemoEntries = 2;
// The detection output, then the inputs of the detection head's stems: the neck's outputs at
// strides 8, 16 and 32.
const std::vector<std::string> kPassOutputs = {"output", "Mul_246", "Mul_272", "Mul_298"};

}  // namespace

std::optional<NetPass> yoloxPass(const Rgba8& image) {
    thread_local std::vector<NetPass> memo;
    // The graph is fully convolutional: the picture goes in with two stride-32 cells of grey below
    // or beside it instead of the padding of a whole square. (Without that border, boxes that
    // touch the picture's edge scored up to 0.2 apart from the square input's on the sample
    // photos; with it the largest change was 0.05, the mean 0.006.)
    static const PassInput input{kYoloxSize, cv::Scalar(114, 114, 114), kCoarsestStride, kGreyBorder};
    return memoisedPass(memo, kMemoEntries, "yolox", image, input, kPassOutputs);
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
    } catch (const cv::Exception&) {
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

std::optional<std::vector<HumanObservation>> detectHumanRectangles(const Rgba8& image, bool upperBodyOnly) {
    if (image.empty()) return std::nullopt;
    std::optional<std::vector<PixelDetection>> people = detectPixelObjects(image, kPersonThreshold, kPersonClass);
    if (!people) return std::nullopt;
    std::vector<PixelFace> faces;
    if (upperBodyOnly && !people->empty()) {
        std::optional<std::vector<PixelFace>> found = detectPixelFaces(image, kFaceThreshold);
        if (!found) return std::nullopt;
        faces = *found;
    }
    std::vector<HumanObservation> out;
    for (const PixelDetection& p : *people) {
        cv::Rect2f box = p.box;
        if (upperBodyOnly) {
            // The face of this person: the largest face whose centre lies in the top half of the box.
            std::optional<cv::Rect2f> face;
            for (const PixelFace& f : faces) {
                cv::Point2f c(f.box.x + f.box.width / 2, f.box.y + f.box.height / 2);
                bool inside = c.x >= p.box.x && c.x <= p.box.x + p.box.width && c.y >= p.box.y &&
                              c.y <= p.box.y + p.box.height * 0.5f;
                if (inside && f.box.width < p.box.width && (!face || f.box.area() > face->area())) face = f.box;
            }
            box = upperBodyBox(p.box, face);
        }
        NormRect r = normalisedBox(box, image.width, image.height);
        if (r.width <= 0 || r.height <= 0) continue;
        out.push_back({r, p.score});
    }
    return out;
}

}  // namespace lb::vision
