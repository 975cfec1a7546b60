// lightgraft_bench fixtures <portrait> <folder>: writes source.jpg and generated.jpg, 4096 x 3072
//   with two copies of the portrait's face, the second a softened, re-lit rendition of the first.
// lightgraft_bench rendition <photo> <out.jpg>: such a rendition of one photo at its own size.
// lightgraft_bench io <source> <generated> <folder>: the floor for one protect run: both images
//   decoded at 4096, the generated one written at 0.96 and a 1280-wide preview at 0.87.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "image/image.h"

namespace {

std::optional<lb::Rgba8> decode(const std::string& path, int bound) {
    auto image = lb::loadBoundedUpright(path, bound);
    if (!image) return std::nullopt;
    return std::move(*image);
}

// Film-like grain, so the JPEGs cost what a real photo's would.
void grain(lb::Rgba8& img, unsigned seed, int amplitude) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-amplitude, amplitude);
    for (size_t i = 0; i < img.pixels.size(); i += 4)
        for (int c = 0; c < 3; ++c) img.pixels[i + c] = uint8_t(std::clamp(img.pixels[i + c] + noise(rng), 0, 255));
}

// A stand-in for a generated rendition: softer (a quarter-size round trip), warmer, and darker
// towards the right.
lb::Rgba8 rendition(const lb::Rgba8& photo) {
    const int w = photo.width, h = photo.height;
    lb::Rgba8 gen = lb::resize(lb::resize(photo, std::max(1, w / 4), std::max(1, h / 4), lb::Interpolation::high), w, h,
                               lb::Interpolation::high);
    const double tint[3] = {1.08, 1.0, 0.85};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &gen.pixels[(size_t(y) * w + x) * 4];
            double light = 1.1 - 0.4 * x / w;
            for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::clamp(std::lround(p[c] * light * tint[c]), 0L, 255L));
        }
    return gen;
}

int fixtures(const std::string& portrait, const std::string& folder) {
    auto face = decode(portrait, 4096);
    if (!face) return std::fprintf(stderr, "cannot read %s\n", portrait.c_str()), 1;
    lb::Rgba8 src = lb::makeRgba(4096, 3072);
    lb::fill(src, 70, 80, 90);
    lb::drawImage(src, *face, {0, 512, 2048, 2048}, lb::Interpolation::high);
    lb::drawImage(src, *face, {2048, 512, 2048, 2048}, lb::Interpolation::high);
    grain(src, 1, 6);
    lb::Rgba8 gen = rendition(src);
    grain(gen, 2, 4);
    if (!lb::writeJpeg(src, folder + "/source.jpg", 0.92) || !lb::writeJpeg(gen, folder + "/generated.jpg", 0.92))
        return std::fprintf(stderr, "cannot write into %s\n", folder.c_str()), 1;
    return 0;
}

int makeRendition(const std::string& photo, const std::string& out) {
    auto img = decode(photo, 4096);
    if (!img) return std::fprintf(stderr, "cannot read %s\n", photo.c_str()), 1;
    if (!lb::writeJpeg(rendition(*img), out, 0.92)) return std::fprintf(stderr, "cannot write %s\n", out.c_str()), 1;
    return 0;
}

int io(const std::string& source, const std::string& generated, const std::string& folder) {
    auto s = decode(source, 4096), g = decode(generated, 4096);
    if (!s || !g) return std::fprintf(stderr, "cannot decode\n"), 1;
    int pw = 1280, ph = std::max(1, int(std::lround(1280.0 * g->height / g->width)));
    lb::Rgba8 preview = lb::resize(*g, pw, ph, lb::Interpolation::high);
    if (!lb::writeJpeg(*g, folder + "/out.jpg", 0.96) || !lb::writeJpeg(preview, folder + "/preview.jpg", 0.87))
        return std::fprintf(stderr, "cannot write\n"), 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "fixtures") == 0) return fixtures(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "rendition") == 0) return makeRendition(argv[2], argv[3]);
    if (argc == 5 && std::strcmp(argv[1], "io") == 0) return io(argv[2], argv[3], argv[4]);
    std::fputs("usage: lightgraft_bench fixtures <portrait> <folder> | rendition <photo> <out.jpg> |\n"
               "       io <source> <generated> <folder>\n", stderr);
    return 2;
}
