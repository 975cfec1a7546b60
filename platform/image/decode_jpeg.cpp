// JPEG through libjpeg-turbo: DCT-domain scaling to the smallest M/8 that still covers the target,
// then an area reduction to the target. A scaled picture of up to twice the target's pixels (the
// usual case: 6000 x 4000 at 3/8 for 2048) is decoded whole and reduced in one read, about 7 ms
// (5%) faster for 24 MP than the streaming reducer; a larger one streams its scanlines through the
// reducer, so memory stays bounded. Most of the rest is libjpeg's entropy decoding (about 110 ms
// for a 10 MB file); scaled output uses libjpeg's reduced IDCTs and no upsampling, so the fast
// integer IDCT and plain upsampling measured the same and are not used. A progressive file keeps
// every coefficient of the picture until its last scan, within kMaxWholeBufferBytes. Errors leave
// through longjmp; warnings are silenced, and running out of data counts as failure (no
// grey-filled partial pictures).
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

#include "image/codec.h"

namespace lb::detail {
namespace {

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    bool ranOut = false;
    bool outOfMemory = false;  // libjpeg could not have its memory
};

[[noreturn]] void errorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    err->outOfMemory = cinfo->err->msg_code == JERR_OUT_OF_MEMORY;
    std::longjmp(err->jump, 1);
}

void emitMessage(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<ErrorManager*>(cinfo->err)->ranOut = true;
}

void outputMessage(j_common_ptr) {}

// Everything with a destructor lives here, outside the frame that longjmp returns to.
// Largest scaled picture, in multiples of the target's pixels, that is decoded whole.
constexpr int64_t kWholeRasterFactor = 2;

struct JpegWork {
    const uint8_t* data = nullptr;
    size_t size = 0;
    int maxEdge = 0;
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    JOCTET* icc = nullptr;
    unsigned int iccSize = 0;
    ColourStage stage;
    std::vector<uint8_t> rows;
    std::vector<uint8_t> rgba;
    std::optional<AreaReducer> reducer;
    std::optional<Rgba8> whole;  // the scaled picture, when it is decoded whole
    Size target;
    std::unique_lock<std::mutex> bufferTurn;  // multi-scan files only
};

// What a multi-scan (progressive) file's whole-picture coefficient buffer takes: 64 coefficients
// of 2 bytes per block, the blocks of each component padded to whole MCUs, as libjpeg keeps them.
int64_t coefficientBytes(const jpeg_decompress_struct& cinfo) {
    int64_t bytes = 0;
    for (int i = 0; i < cinfo.num_components; ++i) {
        const jpeg_component_info& c = cinfo.comp_info[i];
        const int64_t across = (int64_t(c.width_in_blocks) + c.h_samp_factor - 1) / c.h_samp_factor * c.h_samp_factor;
        const int64_t down = (int64_t(c.height_in_blocks) + c.v_samp_factor - 1) / c.v_samp_factor * c.v_samp_factor;
        bytes += across * down * int64_t(sizeof(JBLOCK));
    }
    return bytes;
}

bool run(JpegWork& w) {
    jpeg_decompress_struct& cinfo = w.cinfo;
    cinfo.err = jpeg_std_error(&w.err.pub);
    w.err.pub.error_exit = errorExit;
    w.err.pub.emit_message = emitMessage;
    w.err.pub.output_message = outputMessage;
    if (setjmp(w.err.jump)) return false;
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, w.data, static_cast<unsigned long>(w.size));
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    const auto target = boundedSize(cinfo.image_width, cinfo.image_height, w.maxEdge);
    if (!target) return false;
    if (jpeg_has_multiple_scans(&cinfo)) {
        if (!takeBufferTurn(w.bufferTurn, coefficientBytes(cinfo))) return false;
        // libjpeg's own bound on its whole-picture arrays, should our count ever fall short.
        cinfo.mem->max_memory_to_use = long(kMaxWholeBufferBytes) + (8l << 20);
    }

    PixelKind kind = PixelKind::rgb;
    switch (cinfo.jpeg_color_space) {
        case JCS_GRAYSCALE: kind = PixelKind::grey; cinfo.out_color_space = JCS_GRAYSCALE; break;
        case JCS_CMYK:
        case JCS_YCCK:
            // Adobe writers store CMYK inverted, and the Adobe marker is how to tell.
            kind = cinfo.saw_Adobe_marker ? PixelKind::cmykInverted : PixelKind::cmyk;
            cinfo.out_color_space = JCS_CMYK;
            break;
        default: cinfo.out_color_space = JCS_RGB; break;
    }
    jpeg_read_icc_profile(&cinfo, &w.icc, &w.iccSize);
    w.stage = makeColourStage(kind, w.icc, w.iccSize);
    // Plain sRGB colour needs no conversion: let libjpeg write RGBA rows straight to the reducer.
    const bool direct = kind == PixelKind::rgb && !w.stage.transform;
    if (direct) cinfo.out_color_space = JCS_EXT_RGBA;

    for (unsigned m = 1; m <= 8; ++m) {
        cinfo.scale_num = m;
        cinfo.scale_denom = 8;
        jpeg_calc_output_dimensions(&cinfo);
        if (cinfo.output_width >= unsigned(target->width) && cinfo.output_height >= unsigned(target->height)) break;
    }
    jpeg_start_decompress(&cinfo);
    if (w.err.ranOut) return false;
    const int width = int(cinfo.output_width), height = int(cinfo.output_height);
    if (width < target->width || height < target->height) return false;
    w.target = *target;
    const bool whole = int64_t(width) * height <= kWholeRasterFactor * int64_t(target->width) * target->height;
    if (whole) {
        w.whole = makeRgba(width, height);
    } else {
        w.reducer.emplace(width, height, target->width, target->height);
    }

    const size_t stride = size_t(width) * size_t(cinfo.output_components);
    const int batch = std::max(1, cinfo.rec_outbuf_height);
    const int batchRows = std::min(batch, 16);
    // Plain sRGB rows of a whole picture go straight into it; the rest through a row buffer.
    const bool inPlace = whole && direct;
    if (!inPlace) w.rows.resize(stride * size_t(batchRows));
    if (!direct) w.rgba.resize(size_t(width) * 4);
    JSAMPROW pointers[16];
    while (cinfo.output_scanline < cinfo.output_height) {
        const int first = int(cinfo.output_scanline);
        const int want = std::min(batchRows, height - first);
        for (int i = 0; i < want; ++i)
            pointers[i] = inPlace ? w.whole->pixels.data() + size_t(first + i) * size_t(width) * 4
                                  : w.rows.data() + stride * size_t(i);
        const int got = int(jpeg_read_scanlines(&cinfo, pointers, JDIMENSION(want)));
        if (w.err.ranOut || got <= 0) return false;
        if (inPlace) continue;
        for (int i = 0; i < got; ++i) {
            const uint8_t* rgba = pointers[i];
            if (!direct) {
                convertRow(w.stage, pointers[i], w.rgba.data(), width);
                rgba = w.rgba.data();
            }
            if (whole) {
                std::memcpy(w.whole->pixels.data() + size_t(first + i) * size_t(width) * 4, rgba, size_t(width) * 4);
            } else {
                w.reducer->push(rgba);
            }
        }
    }
    // The trailer is not read: a file cut after its last scan still has the whole picture.
    return true;
}

}  // namespace

std::optional<Rgba8> decodeJpeg(const uint8_t* data, size_t size, int maxEdge) {
    JpegWork work;
    work.data = data;
    work.size = size;
    work.maxEdge = maxEdge;
    bool ok = false;
    try {
        ok = run(work);
    } catch (const std::bad_alloc&) {
        work.err.outOfMemory = true;  // one of our buffers; libjpeg's state is freed below all the same
    }
    jpeg_destroy_decompress(&work.cinfo);
    if (work.bufferTurn.owns_lock()) work.bufferTurn.unlock();  // the coefficients are gone
    std::free(work.icc);
    if (work.err.outOfMemory) throw std::bad_alloc();
    if (!ok) return std::nullopt;
    if (work.whole) {
        if (work.whole->width == work.target.width && work.whole->height == work.target.height) return std::move(work.whole);
        Rgba8 reduced = resize(*work.whole, work.target.width, work.target.height, Interpolation::low);
        if (reduced.empty()) return std::nullopt;
        return reduced;
    }
    if (!work.reducer) return std::nullopt;
    return work.reducer->finish();
}

}  // namespace lb::detail
