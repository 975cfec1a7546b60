// A small PNG / JPEG reader for the tests' sample photos (libpng, libjpeg).
#include "photo.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "testutil/testutil.h"

namespace visiontest {

namespace {

// Decodes a PNG or JPEG file into an 8-bit RGBA raster with colour premultiplied by alpha.
// loadPhoto owns the open file and picks a decoder by the leading bytes; the decoders only read
// from it and give nullopt on failure, which sample turns into an exception. Separately, a global
// gtest environment, registered during static initialization, looks for the models before the
// tests run.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

std::optional<lb::Rgba8> loadPng(FILE* file) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_stdio(&image, file)) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    lb::Rgba8 out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    // Premultiply, as the rasters hold colour.
    for (size_t i = 0; i < out.pixels.size(); i += 4) {
        unsigned a = out.pixels[i + 3];
        // Adding 127 before dividing rounds to nearest: colour 200 at alpha 128 gives (25600 +
        // 127) / 255 = 100. Alpha 255 leaves the colour as it was.
        for (int c = 0; c < 3; ++c) out.pixels[i + c] = static_cast<uint8_t>((out.pixels[i + c] * a + 127) / 255);
    }
    return out;
}

struct JpegError {
    // Must stay the first member: onJpegError casts the address of mgr back to the whole
    // JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit never returns, and its default one ends the process; jumping
// back into loadJpeg makes a bad file an ordinary nullopt.
void onJpegError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

std::optional<lb::Rgba8> loadJpeg(FILE* file) {
    jpeg_decompress_struct info;
    JpegError error;
    info.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = onJpegError;
    lb::Rgba8 out;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    // Set after the header is read, which picks a default, and before decompression starts. This
    // libjpeg-turbo format fills alpha with 255, so no premultiplying is needed.
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
    out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
    while (info.output_scanline < info.output_height) {
        // output_scanline advances with each row read, so it both places the next row and ends the
        // loop.
        JSAMPROW rowPtr = out.pixels.data() + static_cast<size_t>(info.output_scanline) * out.width * 4;
        jpeg_read_scanlines(&info, &rowPtr, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return out;
}

}  // namespace

std::optional<lb::Rgba8> loadPhoto(const std::string& path) {
    std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rb"));
    if (!file) return std::nullopt;
    unsigned char magic[4] = {};
    if (fread(magic, 1, 4, file.get()) != 4) return std::nullopt;
    // The decoders need the signature bytes just consumed.
    rewind(file.get());
    if (magic[0] == 0x89 && magic[1] == 'P') return loadPng(file.get());
    if (magic[0] == 0xFF && magic[1] == 0xD8) return loadJpeg(file.get());
    return std::nullopt;
}

lb::Rgba8 sample(const std::string& name) {
    const std::string path = lbtest::samplePhoto(name);
    std::optional<lb::Rgba8> photo = loadPhoto(path);
    if (!photo) throw std::runtime_error("cannot decode the sample photo " + path);
    return *photo;
}

namespace {

// Every request here runs a model, so the binary checks once, before any test, that the models
// are installed; without them each test fails with this message first, not only a bare "no result".
struct ModelsInstalled : testing::Environment {
    void SetUp() override {
        try {
            lbtest::requireModels();
        } catch (const lbtest::MissingPrerequisite& missing) {
            ADD_FAILURE() << missing.what();  // not FAIL(): gtest would skip, not fail, every test
        }
    }
};
// gtest takes ownership of the environment; the variable exists only so that its initializer
// registers it.
[[maybe_unused]] testing::Environment* const kModelsInstalled = testing::AddGlobalTestEnvironment(new ModelsInstalled);

}  // namespace

}  // namespace visiontest
