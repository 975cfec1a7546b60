// Prints, for the face framesift measures in each photo (the largest), each eye's length in pixels,
// the iris model's own opening and the opening of the outline the landmark request returns (after
// the narrowing of shut eyes), one JSON line per photo: what the eye ratio of framesift's answer is
// made of, which no answer carries. Eyes are named as the subject's ("left" on the image's right).
// With --all, every face the request measures, each with its box ([x, y, w, h], top-left origin,
// shares of the picture): what the narrowing is fitted on.
// With --points, each eye's outline and pupil as well (pixels of the picture, top-left origin).
// Usage: eye_dump [--all] [--points] photo...
#include <cmath>
#include <cstdio>
#include <cstring>

#include "image/image.h"
#include "vision/landmarks.h"

namespace {

struct Spread {
    double length = 0, opening = 0;
};

// Spread across the farthest pair of points over their distance, as the eye ratio is measured.
Spread spreadOf(const std::vector<cv::Point2d>& points) {
    size_t a = 0, b = 1;
    double best = 0;
    for (size_t i = 0; i < points.size(); ++i)
        for (size_t j = i + 1; j < points.size(); ++j)
            if (double d = cv::norm(points[j] - points[i]); d > best) best = d, a = i, b = j;
    if (!(best > 0)) return {};
    const cv::Point2d axis = (points[b] - points[a]) / best, across(-axis.y, axis.x);
    double up = 0, down = 0;
    for (const cv::Point2d& p : points) {
        const double s = (p - points[a]).dot(across);
        up = std::max(up, s);
        down = std::max(down, -s);
    }
    return {best, (up + down) / best};
}

// With `points`, the outline and the pupil as well, in the picture's pixels.
void printEye(const char* key, const std::vector<cv::Point2d>& outline, const std::optional<double>& model,
              const std::optional<cv::Point2d>& pupil, bool points) {
    std::printf(",\"%s\":", key);
    if (outline.empty() || !model) {
        std::printf("null");
        return;
    }
    const Spread s = spreadOf(outline);
    std::printf("{\"length\":%.1f,\"model\":%.3f,\"outline\":%.3f", s.length, *model, s.opening);
    if (points) {
        std::printf(",\"points\":[");
        for (size_t i = 0; i < outline.size(); ++i) std::printf("%s[%.2f,%.2f]", i ? "," : "", outline[i].x, outline[i].y);
        std::printf("]");
        if (pupil) std::printf(",\"pupil\":[%.2f,%.2f]", pupil->x, pupil->y);
    }
    std::printf("}");
}

}  // namespace

int main(int argc, char** argv) {
    bool all = false, points = false;
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        all = all || std::strcmp(argv[first], "--all") == 0;
        points = points || std::strcmp(argv[first], "--points") == 0;
    }
    for (int i = first; i < argc; ++i) {
        auto image = lb::loadBoundedUpright(argv[i], 2048);  // framesift's preview
        if (!image) {
            std::fprintf(stderr, "eye_dump: cannot read %s\n", argv[i]);
            return 1;
        }
        auto faces = lb::vision::detectPixelFaceLandmarks(*image, all ? lb::vision::kMostLandmarkFaces : 1);
        if (!faces) {
            std::fprintf(stderr, "eye_dump: the landmark request failed on %s\n", argv[i]);
            return 1;
        }
        if (all) {
            for (const lb::vision::PixelFaceLandmarks& f : *faces) {
                if (!f.measured) continue;
                std::printf("{\"photo\":\"%s\",\"box\":[%.4f,%.4f,%.4f,%.4f]", argv[i], f.face.box.x / image->width,
                            f.face.box.y / image->height, f.face.box.width / image->width,
                            f.face.box.height / image->height);
                printEye("left", f.leftEye, f.leftModelOpening, f.leftPupil, points);
                printEye("right", f.rightEye, f.rightModelOpening, f.rightPupil, points);
                std::printf("}\n");
            }
            continue;
        }
        std::printf("{\"photo\":\"%s\",\"faces\":%zu", argv[i], faces->size());
        for (const lb::vision::PixelFaceLandmarks& f : *faces) {
            if (!f.measured) continue;
            printEye("left", f.leftEye, f.leftModelOpening, f.leftPupil, points);
            printEye("right", f.rightEye, f.rightModelOpening, f.rightPupil, points);
        }
        std::printf("}\n");
    }
    return 0;
}
