// Camera-like test files for the framesift benchmark: 6000 x 4000 JPEGs made from sample photos
// (upscaled, with sensor-like grain so the entropy decoder has real work), each followed by an
// embedded 1620 x 1080 preview JPEG, as a raw converter's container would carry one.
//   framesift_make_photos <out-dir> <count> <photo>...
// Prints one line per file: path, preview offset, preview length.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "image/fileio.h"
#include "image/image.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: framesift_make_photos <out-dir> <count> <photo>...\n");
        return 2;
    }
    const std::string outDir = argv[1];
    const int count = std::atoi(argv[2]);
    std::vector<lb::Rgba8> photos;
    for (int i = 3; i < argc; ++i) {
        auto image = lb::loadBoundedUpright(argv[i], 8192);
        if (image) photos.push_back(std::move(*image));
    }
    if (photos.empty()) return 1;
    std::mt19937 rng(7);
    std::normal_distribution<float> grain(0.0f, 7.0f);
    for (int n = 0; n < count; ++n) {
        lb::Rgba8 big = lb::resize(photos[size_t(n) % photos.size()], 6000, 4000, lb::Interpolation::high);
        for (size_t i = 0; i < big.pixels.size(); i += 4)
            for (size_t c = 0; c < 3; ++c) {
                const float v = big.pixels[i + c] + grain(rng);
                big.pixels[i + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        const auto full = lb::encodeJpeg(big, 0.95);
        const auto preview = lb::encodeJpeg(lb::resize(big, 1620, 1080, lb::Interpolation::medium), 0.85);
        if (!full || !preview) return 1;
        std::vector<uint8_t> file = *full;
        file.insert(file.end(), preview->begin(), preview->end());
        char name[32];
        std::snprintf(name, sizeof name, "/camera%02d.jpg", n);
        const std::string path = outDir + name;
        if (!lb::writeFileAtomic(path, file.data(), file.size())) return 1;
        std::printf("%s %zu %zu\n", path.c_str(), full->size(), preview->size());
        std::fflush(stdout);
    }
    return 0;
}
