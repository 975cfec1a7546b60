// Bounded upright decode of one file, for timing and peak memory.
//   image_decode_bench make <photo> <out.jpg>   a 6000 x 4000 orientation-6 JPEG made from a photo
//   image_decode_bench decode <file> <bound> [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <jpeglib.h>

#include "image/image.h"

namespace {

// Makes a large test JPEG or times decoding one, as main's first argument selects. make enlarges a
// photo, adds noise from a fixed seed and compresses it row by row with libjpeg, which lets it
// place its own EXIF marker in the file. decode loads a file repeatedly and prints the size and
// time of each run, stopping with 1 at the first failure.
int make(const char* photo, const char* outPath) {
    const auto source = lb::openImageFile(photo);
    if (!source) return 1;
    const auto img = lb::decodeFull(*source);
    if (!img) return 1;
    lb::Rgba8 big = lb::resize(*img, 6000, 4000, lb::Interpolation::high);
    std::mt19937 rng(1);
    std::normal_distribution<float> grain(0.0f, 4.0f);  // sensor-like noise keeps the entropy coder busy
    FILE* out = std::fopen(outPath, "wb");
    if (!out) return 1;
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    // The error handler must be in place before jpeg_create_compress, which can already report
    // through it. The standard one exits the process on a fatal error, so the calls below return
    // no status to check.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, out);
    cinfo.image_width = 6000;
    cinfo.image_height = 4000;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Needs the input colour space set above, and resets the quality, so jpeg_set_quality has to
    // follow it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 92, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const unsigned char exif[] = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,
                                  0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
    // libjpeg accepts markers only after jpeg_start_compress and before the first scanline.
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif, sizeof exif);
    std::vector<unsigned char> row(6000 * 3);
    for (int y = 0; y < 4000; ++y) {
        for (int x = 0; x < 6000; ++x)
            for (int c = 0; c < 3; ++c) {
                // Reads four bytes per pixel but writes three, dropping alpha. The clamp stops
                // noise from wrapping: 250 + 9.4 becomes 255, not 3.
                const float v = big.pixels[(size_t(y) * 6000 + size_t(x)) * 4 + size_t(c)] + grain(rng);
                row[size_t(x) * 3 + size_t(c)] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return std::fclose(out) == 0 ? 0 : 1;
}

int decode(const char* path, int bound, int runs) {
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto img = lb::loadBoundedUpright(path, bound);
        // Taken while img is still alive, so freeing the pixels is not timed.
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!img) return 1;
        std::printf("%dx%d %.1f ms\n", img->width, img->height, ms);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 4) return make(argv[2], argv[3]);
    if (mode == "decode" && argc >= 4) return decode(argv[2], std::atoi(argv[3]), argc > 4 ? std::atoi(argv[4]) : 1);
    std::fprintf(stderr, "usage: image_decode_bench make <photo> <out.jpg> | decode <file> <bound> [runs]\n");
    return 2;
}
