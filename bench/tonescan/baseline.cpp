// tonescan_baseline decode|print <image>...: the 512-bounded upright decode of each file, and with
// "print" also one feature print per image; the floor that tonescan's own cost is compared with.
#include <cstdio>
#include <cstring>

#include "image/image.h"
#include "vision/vision.h"

int main(int argc, char** argv) {
    if (argc < 2 || (std::strcmp(argv[1], "decode") != 0 && std::strcmp(argv[1], "print") != 0)) {
        std::fputs("usage: tonescan_baseline decode|print <image>...\n", stderr);
        return 2;
    }
    const bool print = std::strcmp(argv[1], "print") == 0;
    int decoded = 0, printed = 0;
    for (int i = 2; i < argc; ++i) {
        auto source = lb::openImageFile(argv[i]);
        if (!source) continue;
        auto thumbnail = lb::decodeBoundedUpright(*source, 512);
        if (!thumbnail) continue;
        ++decoded;
        if (print && lb::vision::generateFeaturePrint(*thumbnail)) ++printed;
    }
    std::fprintf(stderr, "%d decoded, %d printed\n", decoded, printed);
    return 0;
}
