// PNG through libpng: rows are read one at a time and streamed through the area reducer, so a huge
// non-interlaced picture never exists in memory whole (interlaced ones need the whole picture to
// assemble their passes, within kMaxWholeBufferBytes, or a grid of their first passes when that
// covers the target). Errors leave through longjmp; nothing is printed.
#include <csetjmp>
#include <cstring>
#include <new>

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

// libpng names a failed allocation "Out of memory" or "insufficient memory" (after a chunk name).
bool isMemoryMessage(png_const_charp message) {
    return message && (strcasestr(message, "out of memory") || strcasestr(message, "insufficient memory"));
}

void onError(png_structp png, png_const_charp message) {
    if (auto* outOfMemory = static_cast<bool*>(png_get_error_ptr(png)); outOfMemory && isMemoryMessage(message))
        *outOfMemory = true;
    png_longjmp(png, 1);
}
void onWarning(png_structp, png_const_charp) {}

struct PngWork {
    Reader reader{};
    bool outOfMemory = false;  // libpng or our buffers could not have their memory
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

// Samples per pixel once palettes, transparency chunks and low bit depths are expanded.
int expandedChannels(png_structp png, png_infop info, int colourType) {
    const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    switch (colourType) {
        case PNG_COLOR_TYPE_GRAY: return transparency ? 2 : 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_PALETTE:
        case PNG_COLOR_TYPE_RGB: return transparency ? 4 : 3;
        default: return 4;
    }
}

// The largest Adam7 grid step (8, 4 or 2) whose grid still has at least the target's pixels
// across and down; 1 when only the whole picture does.
int coarsestCoveringGrid(png_uint_32 width, png_uint_32 height, Size target) {
    for (int step : {8, 4, 2})
        if ((int64_t(width) + step - 1) / step >= target.width && (int64_t(height) + step - 1) / step >= target.height)
            return step;
    return 1;
}

// Reads the passes that complete the pixels on every `step`-th row and column (rows come pass
// by pass, each holding its pass's columns only) and reduces that grid to the target.
bool readGrid(PngWork& w, png_uint_32 width, png_uint_32 height, int channels, int step, Size target) {
    const size_t gridWidth = (size_t(width) + step - 1) / step, gridHeight = (size_t(height) + step - 1) / step;
    const int passes = step == 8 ? 1 : step == 4 ? 3 : 5;
    if (!takeBufferTurn(w.bufferTurn, int64_t(gridWidth * gridHeight) * channels)) return false;
    w.image.resize(gridWidth * gridHeight * size_t(channels));
    w.row.resize(size_t(width) * size_t(channels));
    for (int pass = 0; pass < passes; ++pass) {
        const png_uint_32 columns = PNG_PASS_COLS(width, pass), rows = PNG_PASS_ROWS(height, pass);
        if (columns == 0 || rows == 0) continue;  // libpng skips empty passes
        for (png_uint_32 r = 0; r < rows; ++r) {
            png_read_row(w.png, w.row.data(), nullptr);
            const png_uint_32 y = PNG_PASS_START_ROW(pass) + (r << PNG_PASS_ROW_SHIFT(pass));
            uint8_t* line = w.image.data() + size_t(y / png_uint_32(step)) * gridWidth * size_t(channels);
            for (png_uint_32 c = 0; c < columns; ++c) {
                const png_uint_32 x = PNG_PASS_START_COL(pass) + (c << PNG_PASS_COL_SHIFT(pass));
                std::memcpy(line + size_t(x / png_uint_32(step)) * size_t(channels), w.row.data() + size_t(c) * size_t(channels),
                            size_t(channels));
            }
        }
    }
    w.rgba.resize(gridWidth * 4);
    w.reducer.emplace(int(gridWidth), int(gridHeight), target.width, target.height);
    for (size_t y = 0; y < gridHeight; ++y) {
        convertRow(w.stage, w.image.data() + y * gridWidth * size_t(channels), w.rgba.data(), int(gridWidth));
        w.reducer->push(w.rgba.data());
    }
    return true;
}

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

    // An interlaced picture is assembled from its passes in a whole-picture buffer. When that
    // buffer would be large and the target smaller, only the first passes are read: passes 1, 3
    // and 5 of Adam7 complete the pixels on every 8th, 4th and 2nd row and column, and the
    // coarsest such grid that still covers the target is reduced to it. That also skips
    // inflating the rest of the file.
    const int channelsOut = expandedChannels(png, info, colourType);
    const int64_t wholeBytes = int64_t(width) * height * channelsOut;
    const int step = interlace != PNG_INTERLACE_NONE && wholeBytes > kSharedWholeBufferBytes
                         ? coarsestCoveringGrid(width, height, *target)
                         : 1;

    png_set_expand(png);  // palette to RGB, low bit depths to 8, tRNS to alpha
    png_set_scale_16(png);
    const int passes = step > 1 ? 1 : png_set_interlace_handling(png);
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
    if (step > 1) return readGrid(w, width, height, channels, step, *target);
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
    if (!takeBufferTurn(w.bufferTurn, int64_t(rowBytes) * int64_t(height))) return false;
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
    work.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &work.outOfMemory, onError, onWarning);
    if (!work.png) throw std::bad_alloc();  // its only failure
    work.info = png_create_info_struct(work.png);
    bool ok = false;
    try {
        ok = work.info && run(work);
    } catch (const std::bad_alloc&) {
        work.outOfMemory = true;  // one of our buffers; libpng's state is freed below all the same
    }
    if (!work.info) work.outOfMemory = true;
    png_destroy_read_struct(&work.png, work.info ? &work.info : nullptr, nullptr);
    work.image = {};  // the whole picture's rows, and with them the turn to hold them
    if (work.bufferTurn.owns_lock()) work.bufferTurn.unlock();
    if (work.outOfMemory) throw std::bad_alloc();
    if (!ok || !work.reducer) return std::nullopt;
    return work.reducer->finish();
}

}  // namespace lb::detail
