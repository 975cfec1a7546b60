/*
 * Compresses an RGBA raster to JPEG bytes in memory through libjpeg, and can pass them on to be
 * written to a path. A fatal libjpeg error must not return to the library, so the error callback
 * jumps back into encodeJpeg, which then gives no value. The codec object, error manager and
 * output buffer sit in one state struct, whose destructor releases them on success and failure
 * alike.
 */
#include <cstdio>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>

#include "image/fileio.h"
#include "image/image.h"

namespace lb {

namespace {

struct ErrorJump {
    // Must stay the first member: libjpeg holds a pointer to base, and jumpOut casts it back to
    // the whole struct.
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

[[noreturn]] void jumpOut(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1);
}

void quietMessage(j_common_ptr) {}

// Everything the setjmp frame touches after a longjmp lives here, out of the frame's registers.
struct EncodeState {
    // Zeroed so that the destructor's destroy call is harmless if creation itself fails.
    jpeg_compress_struct cinfo{};
    ErrorJump err{};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    ~EncodeState() {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
    }
};

}  // namespace

std::optional<std::vector<uint8_t>> encodeJpeg(const Rgba8& image, double quality) {
    if (image.empty() || image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4)
        return std::nullopt;
    if (image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION) return std::nullopt;
    if (!std::isfinite(quality)) return std::nullopt;
    // 0.756 gives 76, while 0 is raised to 1 below. NaN would pass through the clamp, hence the
    // finite check before.
    int q = static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100.0));
    q = std::clamp(q, 1, 100);

    EncodeState s;
    s.cinfo.err = jpeg_std_error(&s.err.base);
    s.err.base.error_exit = jumpOut;
    s.err.base.output_message = quietMessage;
    // Has to follow the handler setup and precede the first call that can fail, or jumpOut would
    // use an unset jump buffer.
    if (setjmp(s.err.jump)) return std::nullopt;

    jpeg_create_compress(&s.cinfo);
    jpeg_mem_dest(&s.cinfo, &s.buffer, &s.size);
    s.cinfo.image_width = static_cast<JDIMENSION>(image.width);
    s.cinfo.image_height = static_cast<JDIMENSION>(image.height);
    // The colour bytes of a premultiplied raster are already composited on black: drop alpha.
    s.cinfo.input_components = 4;
    s.cinfo.in_color_space = JCS_EXT_RGBX;
    // Derives the JPEG colour space from in_color_space, so that must be set first.
    jpeg_set_defaults(&s.cinfo);
    jpeg_set_quality(&s.cinfo, q, TRUE);
    jpeg_start_compress(&s.cinfo, TRUE);
    const size_t stride = static_cast<size_t>(image.width) * 4;
    while (s.cinfo.next_scanline < s.cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + stride * s.cinfo.next_scanline);
        jpeg_write_scanlines(&s.cinfo, &row, 1);
    }
    // Flushes the last bytes and stores the final buffer and size, which are not valid earlier.
    jpeg_finish_compress(&s.cinfo);
    return std::vector<uint8_t>(s.buffer, s.buffer + s.size);
}

bool writeJpeg(const Rgba8& image, const std::string& path, double quality) {
    auto bytes = encodeJpeg(image, quality);
    return bytes && writeFileAtomic(path, bytes->data(), bytes->size());
}

}  // namespace lb
