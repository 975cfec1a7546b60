// PNG through libpng: rows are read one at a time and streamed through the area reducer, so a huge
// non-interlaced picture never exists in memory whole (interlaced ones need the whole picture to
// assemble their passes, within kMaxWholeBufferBytes). Errors leave through longjmp; nothing is
// printed.
#include <csetjmp>
#include <cstring>

#include <png.h>

#include "image/codec.h"

namespace lb::detail {
namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

void readBytes(png_structp png, png_bytep out, size_t length) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    if (length > r->size - r->pos) png_error(png, "truncated");
    std::memcpy(out, r->data + r->pos, length);
    r->pos += length;
}

void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onWarning(png_structp, png_const_charp) {}

struct PngWork {
    Reader reader{};
    int maxEdge = 0;
    png_structp png = nullptr;
    png_infop info = nullptr;
    ColourStage stage;
    std::unique_lock<std::mutex> bufferTurn;  // interlaced pictures only
    std::vector<uint8_t> image;
    std::vector<png_bytep> rowPointers;
    std::vector<uint8_t> row;
    std::vector<uint8_t> rgba;
    std::optional<AreaReducer> reducer;
};

bool run(PngWork& w) {
    png_structp png = w.png;
    png_infop info = w.info;
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &w.reader, readBytes);
    png_set_benign_errors(png, 1);
    png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    // Chunks we never use are skipped unread: libpng would first allocate whatever length they
    // claim (gigabytes from a few bytes of a hostile file).
    static const png_byte unused[] = "tEXt\0zTXt\0iTXt\0sPLT\0pCAL\0sCAL\0eXIf\0tIME\0hIST\0";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, unused, int(sizeof unused / 5));
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colourType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colourType, &interlace, nullptr, nullptr);
    const auto target = boundedSize(width, height, w.maxEdge);
    if (!target) return false;

    png_set_expand(png);  // palette to RGB, low bit depths to 8, tRNS to alpha
    png_set_scale_16(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const int channels = png_get_channels(png, info);
    const PixelKind kind = channels == 1   ? PixelKind::grey
                           : channels == 2 ? PixelKind::greyAlpha
                           : channels == 3 ? PixelKind::rgb
                                           : PixelKind::rgba;
    if (png_get_bit_depth(png, info) != 8 || channels < 1 || channels > 4) return false;

    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profileSize = 0;
    if (png_get_valid(png, info, PNG_INFO_iCCP) &&
        png_get_iCCP(png, info, &name, &compression, &profile, &profileSize) == PNG_INFO_iCCP)
        w.stage = makeColourStage(kind, profile, profileSize);
    else
        w.stage = ColourStage{kind, nullptr};

    const size_t rowBytes = png_get_rowbytes(png, info);
    if (rowBytes != size_t(width) * size_t(channels)) return false;
    w.rgba.resize(size_t(width) * 4);
    w.reducer.emplace(int(width), int(height), target->width, target->height);
    if (passes <= 1) {
        w.row.resize(rowBytes);
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, w.row.data(), nullptr);
            convertRow(w.stage, w.row.data(), w.rgba.data(), int(width));
            w.reducer->push(w.rgba.data());
        }
        return true;
    }
    std::optional<std::unique_lock<std::mutex>> turn = wholeBufferTurn(int64_t(rowBytes) * int64_t(height));
    if (!turn) return false;
    w.bufferTurn = std::move(*turn);
    w.image.resize(rowBytes * height);
    w.rowPointers.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) w.rowPointers[y] = w.image.data() + rowBytes * y;
    png_read_image(png, w.rowPointers.data());
    for (png_uint_32 y = 0; y < height; ++y) {
        convertRow(w.stage, w.rowPointers[y], w.rgba.data(), int(width));
        w.reducer->push(w.rgba.data());
    }
    return true;
}

}  // namespace

std::optional<Rgba8> decodePng(const uint8_t* data, size_t size, int maxEdge) {
    PngWork work;
    work.reader = Reader{data, size, 0};
    work.maxEdge = maxEdge;
    work.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    if (!work.png) return std::nullopt;
    work.info = png_create_info_struct(work.png);
    const bool ok = work.info && run(work);
    png_destroy_read_struct(&work.png, work.info ? &work.info : nullptr, nullptr);
    work.image = {};  // the whole picture's rows, and with them the turn to hold them
    if (work.bufferTurn.owns_lock()) work.bufferTurn.unlock();
    if (!ok || !work.reducer) return std::nullopt;
    return work.reducer->finish();
}

}  // namespace lb::detail
