/*
 * Makes image files and colour profiles for tests, mostly by driving the format libraries and
 * partly by laying out bytes by hand. Plain structs describe a picture and its metadata, and the
 * write functions turn them into a byte vector. JPEG and PNG rows come either from stored samples
 * or from a callback that fills one row at a time, so a huge picture never has to be in memory
 * whole. TIFF data goes through a temporary file. The claim functions produce files whose headers
 * state a size that their pixel data need not match.
 */
#include "testutil/image_fixtures.h"

#include <jpeglib.h>
#include <unistd.h>
#include <webp/encode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "image/fileio.h"

namespace lbtest {

// Appends the low 16 bits, high byte first: 0x1234 becomes 12 34. Higher bits are dropped.
void appendBE16(Bytes& out, uint32_t v) {
    for (int i = 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}
void appendBE32(Bytes& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}
// Appends the low 16 bits, low byte first: 0x1234 becomes 34 12.
void appendLE16(Bytes& out, uint32_t v) {
    for (int i = 0; i < 2; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void appendLE32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
// Chooses the byte order at run time, for formats such as TIFF that allow both.
void appendU16(Bytes& out, uint32_t v, bool bigEndian) { bigEndian ? appendBE16(out, v) : appendLE16(out, v); }
void appendU32(Bytes& out, uint32_t v, bool bigEndian) { bigEndian ? appendBE32(out, v) : appendLE32(out, v); }

// Overwrites four bytes in place and does not grow anything, so the caller must make sure that
// they exist.
void putBE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The bitwise CRC-32 that PNG chunks use, with no lookup table. Empty input gives 0.
uint32_t crc32Of(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Needs a fourcc of at least four characters. The stored size leaves out the padding byte: 5 bytes
// of data are recorded as 5 but take up 6, because RIFF chunks start at even offsets.
void appendRiffChunk(Bytes& out, const char* fourcc, const uint8_t* data, size_t size) {
    out.insert(out.end(), fourcc, fourcc + 4);
    appendLE32(out, uint32_t(size));
    out.insert(out.end(), data, data + size);
    if (size & 1) out.push_back(0);
}

// Without a rowSource, samples must hold width * height * components bytes. The standard libjpeg
// error handler ends the process on a fatal error, so there is no failure result to check for.
Bytes writeJpeg(const JpegFixture& f) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    // Starting from a null pointer, libjpeg allocates the buffer itself and may replace it as it
    // grows. The pointer and size are final only after jpeg_finish_compress, and the buffer must
    // then be released with free.
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = JDIMENSION(f.width);
    cinfo.image_height = JDIMENSION(f.height);
    cinfo.input_components = f.components;
    // Has to be set before jpeg_set_defaults, which derives the file's colour space and component
    // table from it.
    cinfo.in_color_space = f.components == 1 ? JCS_GRAYSCALE : f.components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, f.quality, TRUE);
    if (f.progressive) jpeg_simple_progression(&cinfo);
    cinfo.restart_interval = unsigned(f.restart);
    // The defaults halve the chroma resolution by giving the first component factors of 2 x 2.
    // Setting them to 1 x 1 keeps chroma at full size. The component table exists only once the
    // defaults are set.
    if (f.fullChroma) cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(&cinfo, TRUE);
    // Extra markers must come after jpeg_start_compress and before the first scanline. The payload
    // goes in as given, so for EXIF it must already include the Exif identifier.
    if (!f.app1.empty()) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, f.app1.data(), unsigned(f.app1.size()));
    if (!f.icc.empty()) jpeg_write_icc_profile(&cinfo, f.icc.data(), unsigned(f.icc.size()));
    const size_t stride = size_t(f.width) * size_t(f.components);
    Bytes made(f.rowSource ? stride : 0);
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg's row type is not const, but the compressor only reads the samples.
        JSAMPROW row = const_cast<uint8_t*>(f.samples.data()) + stride * cinfo.next_scanline;
        if (f.rowSource) {
            f.rowSource(int(cinfo.next_scanline), made.data());
            row = made.data();
        }
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes bytes(out, out + outSize);
    std::free(out);
    return bytes;
}

// Samples per pixel as stored: a palette image has one index, and any type not listed counts as
// RGBA.
int pngChannels(int colourType) {
    switch (colourType) {
        case PNG_COLOR_TYPE_GRAY: return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_RGB: return 3;
        case PNG_COLOR_TYPE_PALETTE: return 1;
        default: return 4;
    }
}

namespace {

void pngWriteBytes(png_structp png, png_bytep data, size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
// Has nothing to do, but must be supplied: with a null callback libpng would use its own flush,
// which takes the io pointer for a FILE.
void pngFlush(png_structp) {}

// Receives the file from heif_context_write, whose last argument arrives here as userdata.
heif_error heifWrite(heif_context*, const void* data, size_t size, void* userdata) {
    auto* out = static_cast<Bytes*>(userdata);
    out->insert(out->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

Bytes writePng(const PngRows& f) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point, so a failure in a later call ends in
    // an empty result.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, pngWriteBytes, pngFlush);
    png_set_IHDR(png, info, png_uint_32(f.width), png_uint_32(f.height), f.depth, f.colourType,
                 f.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!f.palette.empty()) png_set_PLTE(png, info, f.palette.data(), int(f.palette.size()));
    if (!f.trans.empty()) png_set_tRNS(png, info, f.trans.data(), int(f.trans.size()), nullptr);
    if (!f.icc.empty())
        png_set_iCCP(png, info, f.iccName.c_str(), PNG_COMPRESSION_TYPE_BASE, f.icc.data(), png_uint_32(f.icc.size()));
    if (!f.exif.empty())
        png_set_eXIf_1(png, info, png_uint_32(f.exif.size()), const_cast<png_bytep>(f.exif.data()));
    // Writes out the chunks set so far, so palette, transparency, profile and EXIF must be set
    // before this call, and the byte swap after it.
    png_write_info(png, info);
    // PNG stores 16-bit samples high byte first; the swap lets a fixture supply them in
    // little-endian order.
    if (f.swap16 && f.depth == 16) png_set_swap(png);
    if (f.rowSource) {
        // Huge pictures: one cheap filter instead of a search per row, the quickest compression.
        png_set_filter(png, 0, PNG_FILTER_SUB);
        png_set_compression_level(png, 1);
        // libpng takes every whole row once per pass and keeps the pass's pixels of it.
        const int passes = png_set_interlace_handling(png);
        Bytes row(png_get_rowbytes(png, info));
        // An interlaced picture takes seven passes, so rowSource is asked for each row seven times
        // and must give the same bytes every time.
        for (int pass = 0; pass < passes; ++pass)
            for (int y = 0; y < f.height; ++y) {
                f.rowSource(y, row.data());
                png_write_row(png, row.data());
            }
    } else {
        // rows must hold one full row for each line of the height. png_write_image goes through
        // the interlace passes itself.
        std::vector<png_bytep> pointers;
        for (const Bytes& r : f.rows) pointers.push_back(const_cast<png_bytep>(r.data()));
        png_write_image(png, pointers.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Turns premultiplied colour into the straight alpha that PNG stores. An empty image, or one whose
// pixel count does not fit its size, gives nullopt.
std::optional<Bytes> encodeRgbaPng(const lb::Rgba8& image) {
    if (image.empty() || image.pixels.size() != size_t(image.width) * size_t(image.height) * 4) return std::nullopt;
    PngRows f;
    f.width = image.width;
    f.height = image.height;
    f.colourType = PNG_COLOR_TYPE_RGB_ALPHA;
    const size_t stride = size_t(image.width) * 4;
    for (int y = 0; y < image.height; ++y) {
        Bytes row(image.pixels.begin() + std::ptrdiff_t(stride * size_t(y)),
                  image.pixels.begin() + std::ptrdiff_t(stride * size_t(y + 1)));
        for (size_t x = 0; x < stride; x += 4) {
            const unsigned a = row[x + 3];
            // Half of the alpha is added to round to nearest: colour 64 at alpha 128 gives (16320
            // + 64) / 128 = 128. Limiting the colour to alpha keeps the result within 255, and
            // alpha 0 is handled apart to avoid dividing by zero.
            for (int c = 0; c < 3; ++c)
                row[x + c] = a == 0 ? 0 : uint8_t((std::min<unsigned>(row[x + c], a) * 255u + a / 2) / a);
        }
        f.rows.push_back(std::move(row));
    }
    Bytes png = writePng(f);
    if (png.empty()) return std::nullopt;
    return png;
}

bool writeRgbaPng(const lb::Rgba8& image, const std::string& path) {
    auto png = encodeRgbaPng(image);
    return png && lb::writeFileAtomic(path, png->data(), png->size());
}

// TIFFSetField is variadic, so the compiler cannot convert its arguments; the casts supply the
// type that libtiff reads for each tag.
void setTiffTags(TIFF* tif, const TiffTags& t) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(t.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(t.height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(t.bits));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(t.samples));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(t.photometric));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(t.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(t.compression));
    // The quality tag belongs to the JPEG codec and is known to libtiff only after the compression
    // has been set.
    if (t.compression == COMPRESSION_JPEG) TIFFSetField(tif, TIFFTAG_JPEGQUALITY, t.jpegQuality);
    // Declares the last sample as alpha that is not premultiplied; samples must already count it.
    if (t.extraAlpha) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    // Orientation 0 leaves the tag out.
    if (t.orientation) TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(t.orientation));
    if (t.tiled) {
        // TIFF wants tile sides in multiples of 16, so this is the smallest tile. A file has
        // either tiles or strips, never both.
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16u);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 16u);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(t.rowsPerStrip));
    }
}

// Sets up a single-channel 16-bit sensor image held in one strip. Only tags are set here; the
// caller still has to write the rows.
void setDngTags(TIFF* tif, const DngTags& d) {
    static const uint8_t dngVersion[4] = {1, 4, 0, 0};
    static const uint16_t cfaDim[2] = {2, 2};
    static const uint8_t cfa[4] = {0, 1, 1, 2};  // R G / G B
    const float neutral[3] = {1, 1, 1};
    const std::string unique = std::string("Lightbox ") + d.model;
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
    setTiffTags(tif, TiffTags{.width = d.width, .height = d.height, .samples = 1, .bits = 16,
                              .photometric = 32803,  // CFA
                              .orientation = d.orientation, .rowsPerStrip = d.height});
    TIFFSetField(tif, TIFFTAG_MAKE, "Lightbox");
    TIFFSetField(tif, TIFFTAG_MODEL, d.model);
    TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, cfaDim);
    TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, cfa);
    TIFFSetField(tif, TIFFTAG_DNGVERSION, dngVersion);
    TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, unique.c_str());
    TIFFSetField(tif, TIFFTAG_BLACKLEVEL, 1, &d.black);
    TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, &d.white);
    // libtiff reads nine values here, a 3 x 3 matrix, so the array must hold that many.
    TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, d.colorMatrix.data());
    TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21);  // D65
    // Equal values state that a neutral grey has the same raw level in all three channels.
    TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
}

// Lets the callback fill a TIFF and returns the file's bytes. The result is empty if the file
// cannot be created or opened, or if the callback returns false. The temporary file is removed on
// each of these paths.
Bytes tiffBytes(const char* mode, const std::function<bool(TIFF*)>& write) {
    std::string path = (std::filesystem::temp_directory_path() / "lb-fixture-XXXXXX").string();
    // Replaces the X characters in path with a unique name and creates the file. The descriptor is
    // closed at once because TIFFOpen opens the file again by name.
    const int fd = mkstemp(path.data());
    if (fd < 0) return {};
    close(fd);
    TIFF* tif = TIFFOpen(path.c_str(), mode);
    if (!tif) {
        unlink(path.c_str());
        return {};
    }
    const bool ok = write(tif);
    // Closing writes what libtiff still holds, including the directory, so the file may be read
    // only after this.
    TIFFClose(tif);
    Bytes out;
    if (ok) {
        std::ifstream in(path, std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    unlink(path.c_str());
    return out;
}

// The quality counts only for lossy coding. A failed encode reports size 0 and so gives an empty
// result.
Bytes writeWebp(const lb::Rgba8& image, bool lossless, float quality) {
    uint8_t* encoded = nullptr;
    const int stride = image.width * 4;
    const size_t size =
        lossless ? WebPEncodeLosslessRGBA(image.pixels.data(), image.width, image.height, stride, &encoded)
                 : WebPEncodeRGBA(image.pixels.data(), image.width, image.height, stride, quality, &encoded);
    Bytes out(encoded, encoded + size);
    WebPFree(encoded);
    return out;
}

// Rebuilds a simple WebP in the extended layout: header chunk, image chunk, then optional EXIF.
// The flags byte is written as given and is not derived from exif. Both sides must be at least 1,
// since 0 would wrap around; a width of 4000 is stored as 3999, bytes 9F 0F 00.
Bytes webpExtended(const Bytes& simple, uint32_t width, uint32_t height, uint8_t flags, const Bytes& exif) {
    Bytes body = {'W', 'E', 'B', 'P'};
    const uint32_t w1 = width - 1, h1 = height - 1;  // the canvas is stored minus one, 24 bits each
    const uint8_t vp8x[10] = {flags,       0, 0, 0, uint8_t(w1), uint8_t(w1 >> 8), uint8_t(w1 >> 16),
                              uint8_t(h1), uint8_t(h1 >> 8), uint8_t(h1 >> 16)};
    appendRiffChunk(body, "VP8X", vp8x, sizeof vp8x);
    // The first 12 bytes of the simple file are RIFF, the size and WEBP, which are written anew
    // here.
    body.insert(body.end(), simple.begin() + 12, simple.end());  // the encoder's single image chunk
    if (!exif.empty()) appendRiffChunk(body, "EXIF", exif.data(), exif.size());
    Bytes out = {'R', 'I', 'F', 'F'};
    // The RIFF size covers all that follows it, including the WEBP tag, which is why body starts
    // with that tag.
    appendLE32(out, uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Returns no bytes if libheif has no encoder for the format or if encoding fails, so callers can
// skip the case. Without alpha, only the first three bytes of each RGBA pixel are copied.
Bytes writeHeif(const lb::Rgba8& image, heif_compression_format format, int quality, bool alpha) {
    if (!heif_have_encoder_for_format(format)) return {};
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    Bytes out;
    if (heif_context_get_encoder_for_format(ctx, format, &encoder).code == heif_error_Ok) {
        heif_encoder_set_lossy_quality(encoder, quality);
        heif_encoder_set_logging_level(encoder, 0);
        heif_image* img = nullptr;
        const auto chroma = alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
        heif_image_create(image.width, image.height, heif_colorspace_RGB, chroma, &img);
        heif_image_add_plane(img, heif_channel_interleaved, image.width, image.height, 8);
        int stride = 0;
        // libheif may pad its rows, so the copy below steps by the stride it returns and not by
        // width times channels.
        uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
        const size_t channels = alpha ? 4 : 3;
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x)
                std::memcpy(plane + size_t(y) * size_t(stride) + size_t(x) * channels,
                            &image.pixels[(size_t(y) * size_t(image.width) + size_t(x)) * 4], channels);
        heif_image_handle* handle = nullptr;
        if (heif_context_encode_image(ctx, img, encoder, nullptr, &handle).code == heif_error_Ok) {
            // The handle can be released before writing because the context keeps the encoded
            // image.
            heif_image_handle_release(handle);
            heif_writer writer{1, heifWrite};
            heif_context_write(ctx, &writer, &out);
        }
        heif_image_release(img);
        heif_encoder_release(encoder);
    }
    heif_context_free(ctx);
    return out;
}

// Takes over the profile and closes it, so the caller must not use it again. The first save, with
// no buffer, only asks for the size.
Bytes iccBytes(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    Bytes out(size);
    cmsSaveProfileToMem(profile, out.data(), &size);
    cmsCloseProfile(profile);
    return out;
}

// Red and green have exchanged chromaticities compared with sRGB, so pure red in a file with this
// profile means green. A reader that ignores the profile is thus easy to tell. The curve serves
// all three channels and is not freed here.
Bytes swappedPrimariesProfile(cmsToneCurve* curve) {
    const cmsCIExyY d65{0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries{{0.30, 0.60, 1.0}, {0.64, 0.33, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* curves[3] = {curve, curve, curve};
    return iccBytes(cmsCreateRGBProfile(&d65, &primaries, curves));
}

// Finds the first baseline or progressive frame header and rewrites its size, leaving the coded
// pixels as they are. After the marker come two bytes of length and one of precision, so height
// starts at offset 5 and width at 7. Throws if there is no such header.
Bytes claimJpeg(Bytes jpeg, uint16_t width, uint16_t height) {
    for (size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = uint8_t(height >> 8), jpeg[i + 6] = uint8_t(height);
            jpeg[i + 7] = uint8_t(width >> 8), jpeg[i + 8] = uint8_t(width);
            return jpeg;
        }
    throw std::runtime_error("no SOF marker");
}

Bytes claimPng(Bytes png, uint32_t width, uint32_t height) {
    // IHDR is the first chunk: length at 8, type at 12, width at 16, height at 20, CRC at 29.
    putBE32(&png[16], width);
    putBE32(&png[20], height);
    // The CRC covers the chunk's type and data, 4 + 13 = 17 bytes, and must be computed after both
    // sides are written. Otherwise a decoder would reject the header for its checksum and never
    // get to the claimed size.
    putBE32(&png[29], crc32Of(&png[12], 17));
    return png;
}

Bytes claimTiff(uint32_t width, uint32_t height) {
    return tiffBytes("w", [&](TIFF* tif) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        // With one row to a strip, writing row 0 fills only the first strip. The file stays small
        // however large a height the header states.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1u);
        std::vector<uint8_t> row(size_t(width) * 3, 128);
        return TIFFWriteScanline(tif, row.data(), 0, 0) >= 0;
    });
}

Bytes progressiveJpeg12k() { return progressiveJpeg(12000); }

Bytes progressiveJpeg(int side) {
    JpegFixture f;
    f.width = f.height = side;
    f.quality = 75;
    f.progressive = true;
    // Dividing by 47 spreads a side of 12000 over the whole byte range, since 11999 / 47 is 255.
    // From 12032 on the value wraps to 0.
    f.rowSource = [side](int y, uint8_t* row) {
        for (int x = 0; x < side; ++x) {
            row[3 * x] = uint8_t(x / 47);
            row[3 * x + 1] = uint8_t(y / 47);
            row[3 * x + 2] = 128;
        }
    };
    return writeJpeg(f);
}

// Makes an opaque gradient row by row, so only the shared row and the writer's own buffer are
// needed for any side.
Bytes gradientPng(int side, bool interlaced) {
    PngRows f;
    f.width = f.height = side;
    f.colourType = PNG_COLOR_TYPE_RGB_ALPHA;
    f.interlaced = interlaced;
    // Red runs across, green down: every row is the same but for its green.
    auto across = std::make_shared<Bytes>(size_t(side) * 4);
    for (int x = 0; x < side; ++x) {
        (*across)[4 * size_t(x)] = uint8_t(int64_t(x) * 255 / side);
        (*across)[4 * size_t(x) + 2] = 128;
        (*across)[4 * size_t(x) + 3] = 255;
    }
    // The callback holds a shared pointer, so copies of it use the same prepared row. Its output
    // depends on y alone, as repeated interlace passes require.
    f.rowSource = [side, across](int y, uint8_t* row) {
        std::memcpy(row, across->data(), across->size());
        // Stays just below full green: with a side of 1000 the last row gives 999 * 255 / 1000 =
        // 254.
        const uint8_t green = uint8_t(int64_t(y) * 255 / side);
        for (int x = 0; x < side; ++x) row[4 * x + 1] = green;
    };
    return writePng(f);
}

}  // namespace lbtest
