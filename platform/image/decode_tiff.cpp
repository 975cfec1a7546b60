// TIFF through libtiff, reading image 0 (the first directory). Strip images in the common layouts
// are read scanline by scanline into the area reducer; tiles and the rarer layouts go through
// libtiff's RGBA reader one band of strips or tiles at a time. Nothing is printed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include <tiffio.h>

#include "image/codec.h"

namespace lb::detail {
namespace {

// Decodes a TIFF held in memory to a reduced RGBA picture, or reads just its size and orientation.
// Both entry points wrap the caller's bytes in a MemoryFile, which serves as libtiff's file and
// also collects the memory failures noted by the error handler. decodeTiff fills a Layout from the
// tags, and scanlineLayout then picks one of two readers. Either one pushes converted rows, top
// first, into the same AreaReducer, whose finish gives the result. The MemoryFile has to be
// declared before the handle so that it is destroyed after it.
struct MemoryFile {
    const uint8_t* data;
    size_t size;
    uint64_t pos;
    bool allocationFailed = false;  // libtiff could not have memory it asked for
    bool overLimit = false;         // it asked for more than one allocation may take
};

// Copies what is left when fewer than n bytes remain, so a short count tells libtiff that the data
// ended. A seek may have put pos beyond the end, so that test comes first; otherwise size - pos
// would wrap to a huge count.
tmsize_t readProc(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<MemoryFile*>(h);
    if (n <= 0 || f->pos >= f->size) return 0;
    const size_t count = std::min<size_t>(size_t(n), f->size - size_t(f->pos));
    std::memcpy(buf, f->data + f->pos, count);
    f->pos += count;
    return tmsize_t(count);
}
tmsize_t writeProc(thandle_t, void*, tmsize_t) { return -1; }
// The position is not checked against the size here; readProc returns 0 for one past the end. The
// offset is unsigned, so a step back arrives as a wrapped value and the addition wraps it back:
// SEEK_END with -8 on 100 bytes gives 92.
toff_t seekProc(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->size : 0;
    f->pos = base + offset;
    return f->pos;
}
int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t h) { return static_cast<MemoryFile*>(h)->size; }
// Offers the caller's own bytes as the file mapping, so libtiff can read them without going
// through readProc. They still belong to the caller, which is why unmapProc and closeProc release
// nothing.
int mapProc(thandle_t h, void** base, toff_t* size) {
    auto* f = static_cast<MemoryFile*>(h);
    *base = const_cast<uint8_t*>(f->data);
    *size = f->size;
    return 1;
}
void unmapProc(thandle_t, void*, toff_t) {}

// A nonzero return tells libtiff the message is dealt with, so it does not go on to the global
// handler.
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Errors are read for the one thing the caller must tell apart: memory that could not be had.
// Asking beyond the per-allocation limit is the file's fault, and libtiff's follow-up message
// ("No space for ...") reads the same as a real shortage, so the limit wins.
int noteError(TIFF*, void* user, const char*, const char* format, va_list args) {
    char message[512];
    // Longer messages are cut to 511 characters, and the searches below see just that part.
    std::vsnprintf(message, sizeof message, format, args);
    auto* file = static_cast<MemoryFile*>(user);
    if (std::strstr(message, "byte limit")) file->overLimit = true;
    if (strcasestr(message, "out of memory") || std::strstr(message, "No space for") ||
        std::strstr(message, "Failed to allocate memory") || std::strstr(message, "Cannot allocate"))
        file->allocationFailed = true;
    return 1;
}

// The flags build up over the life of the handle, so ask once an operation has failed. A refused
// oversized request may set both, and then counts as a bad file rather than a shortage.
bool ranOutOfMemory(const MemoryFile& file) { return file.allocationFailed && !file.overLimit; }

// Opens image 0 of an in-memory TIFF; the MemoryFile must outlive the handle.
std::unique_ptr<TIFF, void (*)(TIFF*)> openTiff(MemoryFile& file) {
    static std::once_flag once;
    // These handlers are global to the process, so they are set once even when several threads
    // open files together.
    std::call_once(once, [] {
        // The default handlers print to stderr; per-handle ones below catch nearly everything.
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFF* tif = nullptr;
    if (options) {
        TIFFOpenOptionsSetErrorHandlerExtR(options, noteError, &file);
        TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
        // Caps a single libtiff allocation at 1 GiB, so a length claimed by a damaged tag cannot
        // ask for more. Going over it is what noteError records as overLimit.
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(1) << 30);
        tif = TIFFClientOpenExt("memory", "r", &file, readProc, writeProc, seekProc, closeProc, sizeProc,
                                mapProc, unmapProc, options);
        // libtiff copies the settings while opening, so the options can go at once. The handle
        // keeps the pointer to file, though, both for I/O and for errors.
        TIFFOpenOptionsFree(options);
    } else {
        file.allocationFailed = true;  // its only failure
    }
    return {tif, [](TIFF* t) {
                if (t) TIFFClose(t);
            }};
}

// Rounds to the nearest 8-bit value: 128 gives 0, 129 gives 1 and 65535 gives 255. The largest
// sum, 65535 * 255 + 32767, still fits in 32 bits.
uint8_t to8(uint16_t v) { return uint8_t((uint32_t(v) * 255 + 32767) / 65535); }

// The scanline reader's view of one directory.
struct Layout {
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, spp = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
    uint16_t sampleFormat = SAMPLEFORMAT_UINT, inkSet = INKSET_CMYK;
    uint16_t firstExtra = EXTRASAMPLE_UNSPECIFIED;
    // Colour map arrays, set for palette pictures alone. libtiff owns them, so they last no longer
    // than the handle.
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    // Settled by scanlineLayout, along with the two fields below; meaningful only once that has
    // returned true.
    PixelKind kind = PixelKind::rgb;
    int colourSamples = 3;  // samples read per pixel before the alpha sample
    bool alpha = false;
};

// Whether the picture can be read by scanlines with our own sample conversion.
bool scanlineLayout(TIFF* tif, Layout& l) {
    // TIFFReadScanline cannot read tiles, and unpackRow expects the samples of a pixel side by
    // side as unsigned integers.
    if (TIFFIsTiled(tif) || l.planar != PLANARCONFIG_CONTIG || l.sampleFormat != SAMPLEFORMAT_UINT) return false;
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (compression == COMPRESSION_OJPEG || compression == COMPRESSION_JPEG) return false;
    const bool lowBits = l.bits == 1 || l.bits == 2 || l.bits == 4;
    // Samples below 8 bits are taken for single-sample pixels only, so a 4-bit RGB picture goes to
    // the RGBA reader.
    if (!(l.bits == 8 || l.bits == 16 || (lowBits && l.spp == 1))) return false;
    switch (l.photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE:
            l.colourSamples = 1;
            break;
        case PHOTOMETRIC_RGB:
            if (l.spp < 3) return false;
            l.colourSamples = 3;
            break;
        case PHOTOMETRIC_PALETTE:
            if (l.spp != 1 || l.bits > 8 ||
                !TIFFGetField(tif, TIFFTAG_COLORMAP, &l.red, &l.green, &l.blue))
                return false;
            l.colourSamples = 1;
            break;
        case PHOTOMETRIC_SEPARATED:
            // Samples beyond the fourth are allowed but not used: unpackRow steps over them
            // because its index counts l.spp samples per pixel.
            if (l.inkSet != INKSET_CMYK || l.spp < 4) return false;
            l.colourSamples = 4;
            break;
        default: return false;
    }
    // An extra sample of unspecified meaning is not taken for alpha. RGB with four samples and no
    // declared alpha is therefore read as plain RGB, and the fourth sample is skipped.
    l.alpha = l.spp > l.colourSamples && l.photometric != PHOTOMETRIC_SEPARATED &&
              (l.firstExtra == EXTRASAMPLE_ASSOCALPHA || l.firstExtra == EXTRASAMPLE_UNASSALPHA);
    const bool associated = l.alpha && l.firstExtra == EXTRASAMPLE_ASSOCALPHA;
    if (l.photometric == PHOTOMETRIC_SEPARATED) l.kind = PixelKind::cmyk;
    else if (l.photometric == PHOTOMETRIC_RGB || l.photometric == PHOTOMETRIC_PALETTE)
        l.kind = !l.alpha ? PixelKind::rgb : associated ? PixelKind::rgbaPremultiplied : PixelKind::rgba;
    else  // grey with associated alpha is widened to RGBA here
        l.kind = !l.alpha ? PixelKind::grey : associated ? PixelKind::rgbaPremultiplied : PixelKind::greyAlpha;
    return true;
}

// One stored scanline to 8-bit samples of l.kind.
void unpackRow(const Layout& l, const uint8_t* in, uint8_t* out) {
    const uint32_t w = l.width;
    auto sample = [&](uint32_t x, int s) -> unsigned {  // sample s of pixel x, scaled to 8 bits
        // Counts stored samples from the start of the row, including those that are not used. A
        // row starts on a byte boundary, so no bit offset carries over from the row before.
        const size_t index = size_t(x) * l.spp + size_t(s);
        if (l.bits == 8) return in[index];
        // libtiff has already put 16-bit samples into the machine's byte order.
        if (l.bits == 16) return to8(reinterpret_cast<const uint16_t*>(in)[index]);
        const unsigned perByte = 8u / l.bits, maxValue = (1u << l.bits) - 1;
        // The first pixel sits in the highest bits. With 2 bits and index 5, perByte is 4 and the
        // shift is 8 - 2 * 2 = 4, so bits 5 and 4 of byte 1 are taken; a value of 2 becomes 2 *
        // 255 / 3 = 170. Palette indices stay unscaled because they select a map entry.
        const unsigned shift = 8u - l.bits * (unsigned(index % perByte) + 1);
        const unsigned v = (in[index / perByte] >> shift) & maxValue;
        return l.photometric == PHOTOMETRIC_PALETTE ? v : v * 255 / maxValue;
    };
    const int outChannels = channelCount(l.kind);
    for (uint32_t x = 0; x < w; ++x) {
        uint8_t* o = out + size_t(x) * size_t(outChannels);
        if (l.photometric == PHOTOMETRIC_PALETTE) {
            const unsigned i = sample(x, 0);  // an index below 2^bits, within the colour map
            // Colour map entries are 16-bit, and the high byte is kept.
            o[0] = uint8_t(l.red[i] >> 8), o[1] = uint8_t(l.green[i] >> 8), o[2] = uint8_t(l.blue[i] >> 8);
            continue;
        }
        if (l.colourSamples == 1) {
            unsigned v = sample(x, 0);
            // White is stored as zero here, so the scaled value is flipped; an alpha sample is
            // left as it is.
            if (l.photometric == PHOTOMETRIC_MINISWHITE) v = 255 - v;
            if (outChannels == 1) {
                o[0] = uint8_t(v);
            } else if (outChannels == 2) {
                o[0] = uint8_t(v), o[1] = uint8_t(sample(x, 1));
            } else {  // premultiplied RGBA
                o[0] = o[1] = o[2] = uint8_t(v), o[3] = uint8_t(sample(x, 1));
            }
            continue;
        }
        // Covers RGB, RGBA and CMYK. The alpha sample directly follows the colour samples, and
        // scanlineLayout has made sure that l.spp is at least outChannels.
        for (int s = 0; s < outChannels; ++s) o[s] = uint8_t(sample(x, s));
    }
}

bool readScanlines(TIFF* tif, const Layout& l, const ColourStage& stage, AreaReducer& reducer) {
    const tmsize_t lineSize = TIFFScanlineSize(tif);
    // Bytes that unpackRow will read, rounded up: 5 one-sample pixels of 2 bits are 10 bits, so 2
    // bytes. A scanline size below this would let it read past the buffer.
    const size_t need = (size_t(l.width) * l.spp * l.bits + 7) / 8;
    if (lineSize <= 0 || size_t(lineSize) < need) return false;
    std::vector<uint8_t> line(static_cast<size_t>(lineSize));
    std::vector<uint8_t> samples(size_t(l.width) * size_t(channelCount(l.kind)));
    std::vector<uint8_t> rgba(size_t(l.width) * 4);
    for (uint32_t y = 0; y < l.height; ++y) {
        // Rows are asked for in ascending order, as compressed strips need. One failed row fails
        // the whole picture, so no partly filled result gets out.
        if (TIFFReadScanline(tif, line.data(), y, 0) < 0) return false;
        unpackRow(l, line.data(), samples.data());
        convertRow(stage, samples.data(), rgba.data(), int(l.width));
        reducer.push(rgba.data());
    }
    return true;
}

// libtiff's RGBA reader: any layout it understands, premultiplied output, one band at a time.
bool readRgbaBands(TIFF* tif, const Layout& l, const uint8_t* icc, uint32_t iccSize, AreaReducer& reducer) {
    char message[1024] = {};
    if (!TIFFRGBAImageOK(tif, message)) return false;
    TIFFRGBAImage img{};
    if (!TIFFRGBAImageBegin(&img, tif, 1, message)) return false;
    // Ask for the stored orientation, so rows come top first exactly as stored; the caller turns.
    img.req_orientation = img.orientation;
    uint32_t band = 0;
    if (TIFFIsTiled(tif)) TIFFGetField(tif, TIFFTAG_TILELENGTH, &band);
    else TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &band);
    // Matching the band to the strip or tile height means each strip or tile row is decoded once.
    // Without the tag the rows per strip default to a huge number, which the clamp turns into one
    // band of the whole picture. With 1000 rows and tiles of 256, the bands start at 0, 256, 512
    // and 768, and the last has 232 rows.
    band = std::clamp<uint32_t>(band, 1, l.height);
    // This reader delivers premultiplied RGBA whatever the file stores, so the stage is built for
    // that and l.kind is ignored.
    const ColourStage stage = makeColourStage(PixelKind::rgbaPremultiplied, icc, iccSize);
    std::vector<uint32_t> raster(size_t(l.width) * band);
    std::vector<uint8_t> rgba(size_t(l.width) * 4);
    bool ok = true;
    for (uint32_t row = 0; ok && row < l.height; row += band) {
        const uint32_t rows = std::min(band, l.height - row);
        img.row_offset = int(row);
        img.col_offset = 0;
        if (!TIFFRGBAImageGet(&img, raster.data(), l.width, rows)) {
            ok = false;
            break;
        }
        for (uint32_t y = 0; y < rows; ++y) {
            const uint32_t* p = raster.data() + size_t(y) * l.width;
            for (uint32_t x = 0; x < l.width; ++x) {
                // The macros take the channels out of the packed 32-bit pixel by shifting, so the
                // byte order of the machine does not matter.
                rgba[x * 4] = uint8_t(TIFFGetR(p[x]));
                rgba[x * 4 + 1] = uint8_t(TIFFGetG(p[x]));
                rgba[x * 4 + 2] = uint8_t(TIFFGetB(p[x]));
                rgba[x * 4 + 3] = uint8_t(TIFFGetA(p[x]));
            }
            // Source and destination are the same row, so convertRow has to keep working in place
            // for four-channel input.
            convertRow(stage, rgba.data(), rgba.data(), int(l.width));
            reducer.push(rgba.data());
        }
    }
    TIFFRGBAImageEnd(&img);
    return ok;
}

}  // namespace

// Reads tags only and decodes no pixels. Any failure to open, and any size that is zero or does
// not fit a signed 32-bit integer, gives nullopt.
std::optional<ImageProperties> tiffProperties(const uint8_t* data, size_t size) {
    MemoryFile file{data, size, 0};
    auto tif = openTiff(file);
    if (!tif) return std::nullopt;
    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height) ||
        width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF)
        return std::nullopt;
    ImageProperties props;
    props.pixelWidth = width;
    props.pixelHeight = height;
    uint16_t orientation = 0;
    // A value outside 1 to 8 is ignored, which leaves the default of ImageProperties in place.
    if (TIFFGetField(tif.get(), TIFFTAG_ORIENTATION, &orientation) && orientation >= 1 && orientation <= 8)
        props.orientation = orientation;
    return props;
}

// Throws bad_alloc when memory ran out and returns nullopt when the file cannot be decoded, so
// callers can tell the two apart. The rows keep their stored order; the orientation tag is not
// applied here.
std::optional<Rgba8> decodeTiff(const uint8_t* data, size_t size, int maxEdge) {
    MemoryFile file{data, size, 0};
    auto tif = openTiff(file);
    if (!tif) {
        if (ranOutOfMemory(file)) throw std::bad_alloc();
        return std::nullopt;
    }
    TIFF* t = tif.get();
    Layout l;
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l.width) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l.height))
        return std::nullopt;
    const auto target = boundedSize(l.width, l.height, maxEdge);
    if (!target) return std::nullopt;
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l.spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &l.planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &l.sampleFormat);
    TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &l.inkSet);
    // Without the tag, the sample count decides: three or more are read as RGB, fewer as grey with
    // black at zero.
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &l.photometric))
        l.photometric = l.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    uint16_t extraCount = 0;
    uint16_t* extraTypes = nullptr;
    if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes) && extraCount > 0 && extraTypes)
        l.firstExtra = extraTypes[0];
    uint32_t iccSize = 0;
    void* icc = nullptr;
    // The profile belongs to libtiff and is valid while the handle is open. Without one, a null
    // pointer and zero size go on to makeColourStage.
    if (!TIFFGetField(t, TIFFTAG_ICCPROFILE, &iccSize, &icc)) iccSize = 0, icc = nullptr;

    AreaReducer reducer(int(l.width), int(l.height), target->width, target->height);
    bool ok = false;
    // This call also fills l.kind, so it has to come before the colour stage is made from it.
    if (scanlineLayout(t, l)) {
        ok = readScanlines(t, l, makeColourStage(l.kind, static_cast<const uint8_t*>(icc), iccSize), reducer);
    } else {
        ok = readRgbaBands(t, l, static_cast<const uint8_t*>(icc), iccSize, reducer);
    }
    // The reducer may already hold some rows at this point; they are dropped rather than returned
    // as a partial picture.
    if (!ok) {
        if (ranOutOfMemory(file)) throw std::bad_alloc();
        return std::nullopt;
    }
    return reducer.finish();
}

}  // namespace lb::detail
