// Prints the human rectangles of each photo as the tools see them, one JSON line per photo:
// "full" as figurecontrast asks (whole bodies on its 512-pixel thumbnail), "upper" as framesift
// asks (upper bodies on its 2048-pixel preview). Boxes are [x, y, w, h, confidence] with the
// origin at the top-left, normalised to the picture.
// Usage: people_dump photo...
#include <cstdio>
#include <string>

#include "image/image.h"
#include "vision/vision.h"

namespace {

void printBoxes(const char* key, const std::optional<std::vector<lb::vision::HumanObservation>>& people) {
    std::printf("\"%s\":", key);
    if (!people) {
        std::printf("null");
        return;
    }
    std::printf("[");
    for (size_t i = 0; i < people->size(); ++i) {
        const lb::vision::NormRect& b = (*people)[i].boundingBox;
        std::printf("%s[%.4f,%.4f,%.4f,%.4f,%.3f]", i ? "," : "", b.x, 1 - (b.y + b.height), b.width, b.height,
                    (*people)[i].confidence);
    }
    std::printf("]");
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        auto small = lb::loadBoundedUpright(argv[i], 512);
        auto large = lb::loadBoundedUpright(argv[i], 2048);
        if (!small || !large) {
            std::fprintf(stderr, "people_dump: cannot read %s\n", argv[i]);
            return 1;
        }
        std::printf("{\"photo\":\"%s\",", argv[i]);
        printBoxes("full", lb::vision::detectHumanRectangles(*small, false));
        std::printf(",");
        printBoxes("upper", lb::vision::detectHumanRectangles(*large, true));
        std::printf("}\n");
    }
    return 0;
}
