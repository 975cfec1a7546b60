// figurecontrast_baseline decode|detect <image>...: the 512-bounded upright decode of each file,
// and with "detect" also one whole-body human detection per image; the floor that
// figurecontrast's own cost is compared with.
#include <cstdio>
#include <cstring>

#include "image/image.h"
#include "vision/vision.h"

int main(int argc, char** argv) {
    if (argc < 2 || (std::strcmp(argv[1], "decode") != 0 && std::strcmp(argv[1], "detect") != 0)) {
        std::fputs("usage: figurecontrast_baseline decode|detect <image>...\n", stderr);
        return 2;
    }
    const bool detect = std::strcmp(argv[1], "detect") == 0;
    int decoded = 0, detected = 0;
    for (int i = 2; i < argc; ++i) {
        auto source = lb::openImageFile(argv[i]);
        if (!source) continue;
        auto thumbnail = lb::decodeBoundedUpright(*source, 512);
        if (!thumbnail) continue;
        ++decoded;
        if (detect && lb::vision::detectHumanRectangles(*thumbnail, false)) ++detected;
    }
    std::fprintf(stderr, "%d decoded, %d detected\n", decoded, detected);
    return 0;
}
