// Writes the seed corpora: small generated images of every format and variant the decoders
// handle, EXIF blocks, JSON documents, manifests and command lines.
// Usage: fuzz_make_seeds <corpus-folder>   (one sub-folder per fuzz target)
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <lcms2.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <webp/mux.h>

#include "image/image.h"
#include "testutil/image_fixtures.h"

namespace fs = std::filesystem;
using lbtest::Bytes;

namespace {

// Set once in main before the first save; each target's folder is created beneath it.
fs::path root;

void save(const std::string& target, const std::string& name, const Bytes& bytes) {
    // A builder may return no bytes, as withHeifRotation does for a layout it does not handle.
    // Such a seed is reported and skipped, and the run goes on.
    if (bytes.empty()) {
        std::fprintf(stderr, "no bytes for %s/%s\n", target.c_str(), name.c_str());
        return;
    }
    fs::create_directories(root / target);
    std::ofstream(root / target / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                               std::streamsize(bytes.size()));
}
void save(const std::string& target, const std::string& name, const std::string& text) {
    save(target, name, Bytes(text.begin(), text.end()));
}

// A smooth colourful picture with a few edges, RGBA with the given alpha pattern.
lb::Rgba8 picture(int w, int h, bool alpha = false) {
    lb::Rgba8 img = lb::makeRgba(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = img.pixels.data() + (size_t(y) * w + x) * 4;
            // Alpha rises from 0 at the left edge to 255 at the right, and the colours are not
            // multiplied by it. The max() keeps a one-pixel width from dividing by zero.
            const uint8_t a = alpha ? uint8_t((x * 255) / std::max(1, w - 1)) : 255;
            p[0] = uint8_t(x * 255 / std::max(1, w - 1));
            p[1] = uint8_t(y * 255 / std::max(1, h - 1));
            p[2] = (x / 8 + y / 8) % 2 ? 200 : 40;
            p[3] = a;
        }
    return img;
}

// "Exif\0\0" and a TIFF structure whose IFD0 holds the orientation (plus a neighbour tag).
Bytes exifBlock(int orientation, bool bigEndian, bool withPrefix = true, int type = 3) {
    Bytes b;
    // A JPEG APP1 segment needs the identifier; a PNG eXIf chunk starts directly with the
    // byte-order mark.
    if (withPrefix) b = {'E', 'x', 'i', 'f', 0, 0};
    auto u16 = [&](uint32_t v) { lbtest::appendU16(b, v, bigEndian); };
    auto u32 = [&](uint32_t v) { lbtest::appendU32(b, v, bigEndian); };
    if (bigEndian) b.insert(b.end(), {'M', 'M'});
    else b.insert(b.end(), {'I', 'I'});
    u16(42);
    // Offset of IFD0, counted from the byte-order mark and not from the identifier: 2 bytes of
    // mark, 2 of magic number and these 4 make 8.
    u32(8);
    u16(2);
    // Type 2 is ASCII and its count of 4 includes the NUL, so the text just fits the four-byte
    // value field and needs no offset.
    u16(0x010F), u16(2), u32(4), b.insert(b.end(), {'c', 'a', 'm', 0});  // Make, inline
    u16(0x0112), u16(uint32_t(type)), u32(1);
    // A SHORT sits at the front of the four-byte value field with padding behind it: orientation 6
    // in big-endian is 00 06 00 00, while the 32-bit form is 00 00 00 06.
    if (type == 3) u16(uint32_t(orientation)), u16(0);
    else u32(uint32_t(orientation));
    u32(0);  // no IFD1
    return b;
}

Bytes iccProfile(bool grey) {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
    // Swapped red and green primaries, so the conversion visibly does something.
    Bytes out = grey ? lbtest::iccBytes(cmsCreateGrayProfile(cmsD50_xyY(), curve))
                     : lbtest::swappedPrimariesProfile(curve);
    cmsFreeToneCurve(curve);
    // A fixed creation date (header bytes 24..35), so that regenerated seeds are identical.
    const uint8_t date[12] = {0x07, 0xE8, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
    // The 12 date bytes end at offset 36; a shorter result, such as an empty one, is returned
    // untouched.
    if (out.size() >= 36) std::memcpy(out.data() + 24, date, sizeof date);
    return out;
}

// ---- JPEG ----

struct JpegOptions {
    int width = 64, height = 48;
    J_COLOR_SPACE space = JCS_RGB;
    bool progressive = false;
    int restart = 0;
    bool fullChroma = false;
    int quality = 60;
    // Goes out as the APP1 payload, so it must include the identifier, unlike PngOptions::exif.
    Bytes exif;
    Bytes icc;
};

Bytes jpegSeed(const JpegOptions& o) {
    lbtest::JpegFixture f{.width = o.width,
                          .height = o.height,
                          .components = o.space == JCS_GRAYSCALE ? 1 : o.space == JCS_CMYK ? 4 : 3,
                          .quality = o.quality,
                          .progressive = o.progressive,
                          .restart = o.restart,
                          .fullChroma = o.fullChroma,
                          .app1 = o.exif,
                          .icc = o.icc};
    const lb::Rgba8 img = picture(o.width, o.height);
    const int components = f.components;
    f.samples.resize(size_t(o.width) * size_t(o.height) * size_t(components));
    for (int y = 0; y < o.height; ++y) {
        const uint8_t* p = img.pixels.data() + size_t(y) * o.width * 4;
        uint8_t* row = f.samples.data() + size_t(y) * size_t(o.width) * size_t(components);
        // Grey uses the green channel. The other spaces take red, green and blue for their first
        // three samples, and CMYK's fourth is blue XOR 0x55, so that it differs from the third:
        // 200 becomes 157 and 40 becomes 125.
        for (int x = 0; x < o.width; ++x)
            for (int k = 0; k < components; ++k)
                row[size_t(x) * components + k] =
                    o.space == JCS_GRAYSCALE ? p[x * 4 + 1] : p[x * 4 + std::min(k, 2)] ^ (k == 3 ? 0x55 : 0);
    }
    return lbtest::writeJpeg(f);
}

// ---- PNG ----

struct PngOptions {
    int width = 40, height = 30;
    int colourType = PNG_COLOR_TYPE_RGB_ALPHA;
    int depth = 8;
    bool interlace = false;
    Bytes exif;  // without the "Exif\0\0" identifier
    Bytes icc;
    bool exifAfterData = false;
};

Bytes pngSeed(const PngOptions& o) {
    lbtest::PngRows f;
    f.width = o.width, f.height = o.height;
    f.colourType = o.colourType;
    f.depth = o.depth;
    f.interlaced = o.interlace;
    if (o.colourType == PNG_COLOR_TYPE_PALETTE) {
        // Sixteen entries, of which the first eight get alpha 0, 17 and so on up to 119; tRNS may
        // be shorter than the palette, and entries without a value are opaque.
        for (int i = 0; i < 16; ++i) f.palette.push_back({png_byte(i * 16), png_byte(255 - i * 16), png_byte(i * 7)});
        for (int i = 0; i < 8; ++i) f.trans.push_back(png_byte(i * 17));
    }
    f.icc = o.icc;
    if (!o.exifAfterData) f.exif = o.exif;
    const int channels = lbtest::pngChannels(o.colourType);
    const int bytesPer = o.depth == 16 ? 2 : 1;
    // Samples under 8 bits are packed and the row is rounded up to whole bytes: 70 grey pixels at
    // 4 bits take (280 + 7) / 8 = 35. PNG allows such depths only with one channel, so that branch
    // needs no channel count.
    const size_t rowBytes = o.depth < 8 ? (size_t(o.width) * o.depth + 7) / 8 : size_t(o.width) * channels * bytesPer;
    const lb::Rgba8 img = picture(o.width, o.height, true);
    f.rows.assign(size_t(o.height), Bytes(rowBytes));
    for (int y = 0; y < o.height; ++y) {
        Bytes& r = f.rows[size_t(y)];
        // The picture's bytes are used raw, whatever the pixel layout. The modulo matters for rows
        // wider than the RGBA ones: at 50 by 20 in 16-bit RGB, the last row starts at byte 3800
        // and wants 300, so its final 100 bytes come from the start of the 4000.
        for (size_t i = 0; i < rowBytes; ++i) r[i] = img.pixels[(size_t(y) * o.width * 4 + i) % img.pixels.size()];
        // Keeps each index inside the 16-entry palette.
        if (o.colourType == PNG_COLOR_TYPE_PALETTE && o.depth == 8)
            for (auto& v : r) v &= 15;
    }
    Bytes out = lbtest::writePng(f);
    if (!o.exif.empty() && o.exifAfterData) {
        // An eXIf chunk between the image data and IEND; the CRC is left wrong, which readers
        // that only walk chunk headers must not mind.
        Bytes chunk;
        lbtest::appendBE32(chunk, uint32_t(o.exif.size()));
        chunk.insert(chunk.end(), {'e', 'X', 'I', 'f'});
        chunk.insert(chunk.end(), o.exif.begin(), o.exif.end());
        chunk.insert(chunk.end(), {0, 0, 0, 0});
        // IEND is the last chunk and takes 12 bytes: length, type and CRC with no payload.
        out.insert(out.end() - 12, chunk.begin(), chunk.end());
    }
    return out;
}

// ---- TIFF ----

// Little-endian unless asked; the tile or strip layout follows the options.
Bytes tiffSeed(lbtest::TiffTags o, bool bigEndian = false) {
    o.jpegQuality = 50;
    // JPEG strips must span whole blocks, hence 16. Seven leaves a short last strip at many
    // heights: 30 rows give four strips of 7 and one of 2.
    o.rowsPerStrip = o.compression == COMPRESSION_JPEG ? 16 : 7;
    std::vector<uint16_t> map;
    if (o.photometric == PHOTOMETRIC_PALETTE) {
        // Red, green and blue tables one after another, each with 2^bits entries: 48 values for 4
        // bits.
        map.resize(3u << o.bits);
        for (size_t i = 0; i < map.size(); ++i) map[i] = uint16_t(i * 2654435761u);
    }
    // Planar files are written in one pass per sample, each with a single value per pixel;
    // otherwise one pass holds all samples interleaved.
    const int planes = o.planar ? o.samples : 1;
    const int perPixel = o.planar ? 1 : o.samples;
    const lb::Rgba8 img = picture(o.width, o.height, true);
    auto sample = [&](int x, int y, int s) -> uint32_t {
        const uint8_t v = img.pixels[(size_t(y) * o.width + x) * 4 + size_t(s % 4)];
        // Multiplying by 257 stretches 255 to exactly 65535; below 8 bits only the top bits are
        // kept, so 200 at 4 bits becomes 12.
        return o.bits == 16 ? uint32_t(v) * 257 : o.bits == 8 ? v : uint32_t(v) >> (8 - o.bits);
    };
    // Writes count pixels of row y, starting at x0, into out. The buffer must be zeroed first,
    // because samples under 8 bits are OR-ed in.
    auto pack = [&](int x0, int y, int count, int plane, uint8_t* out) {
        size_t bit = 0;
        for (int x = x0; x < x0 + count; ++x)
            for (int s = 0; s < perPixel; ++s) {
                // Tile columns beyond the right edge repeat the last pixel: at width 50 the tile
                // starting at 48 fills columns 50 to 63 from column 49.
                const uint32_t v = sample(std::min(x, o.width - 1), y, o.planar ? plane : s);
                if (o.bits == 16) {
                    std::memcpy(out + bit / 8, &v, 2);  // host order: libtiff swaps if needed
                } else if (o.bits == 8) {
                    out[bit / 8] = uint8_t(v);
                } else {
                    // The first sample goes in the highest bits: at 4 bits the shifts are 4, then
                    // 0. This works for depths that divide 8, where no sample crosses a byte.
                    out[bit / 8] |= uint8_t(v << (8 - o.bits - bit % 8));
                }
                bit += size_t(o.bits);
            }
    };
    return lbtest::tiffBytes(bigEndian ? "wb" : "wl", [&](TIFF* t) {
        // Tags come first, because the tile and scanline sizes asked for below are computed from
        // them.
        lbtest::setTiffTags(t, o);
        if (!map.empty()) {
            const size_t n = size_t(1) << o.bits;
            TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
        }
        if (o.tiled) {
            const tmsize_t tileSize = TIFFTileSize(t);
            Bytes tile(static_cast<size_t>(tileSize));
            for (int p = 0; p < planes; ++p)
                for (int ty = 0; ty < o.height; ty += 16)
                    for (int tx = 0; tx < o.width; tx += 16) {
                        std::fill(tile.begin(), tile.end(), 0);
                        // The loops step by 16 both ways and the tile is split into 16 rows, so
                        // the tags must set 16 by 16 tiles.
                        const size_t rowBytes = size_t(tileSize) / 16;
                        for (int y = 0; y < 16 && ty + y < o.height; ++y) pack(tx, ty + y, 16, p, tile.data() + y * rowBytes);
                        TIFFWriteTile(t, tile.data(), uint32_t(tx), uint32_t(ty), 0, uint16_t(p));
                    }
        } else {
            Bytes row(size_t(TIFFScanlineSize(t)));
            for (int p = 0; p < planes; ++p)
                for (int y = 0; y < o.height; ++y) {
                    std::fill(row.begin(), row.end(), 0);
                    pack(0, y, o.width, p, row.data());
                    TIFFWriteScanline(t, row.data(), uint32_t(y), uint16_t(p));
                }
        }
        return true;
    });
}

// ---- WebP ----

Bytes webpSeed(int w, int h, bool lossless, bool alpha, const Bytes& exif = {}, const Bytes& icc = {}) {
    const Bytes out = lbtest::writeWebp(picture(w, h, alpha), lossless, 40);
    if (exif.empty() && icc.empty()) return out;
    WebPMux* mux = WebPMuxNew();
    WebPData image{out.data(), out.size()};
    // The final 1 makes the mux keep its own copy of the data, here and for the chunks below.
    WebPMuxSetImage(mux, &image, 1);
    if (!exif.empty()) {
        WebPData chunk{exif.data(), exif.size()};
        WebPMuxSetChunk(mux, "EXIF", &chunk, 1);
    }
    if (!icc.empty()) {
        WebPData chunk{icc.data(), icc.size()};
        WebPMuxSetChunk(mux, "ICCP", &chunk, 1);
    }
    WebPData assembled{};
    WebPMuxAssemble(mux, &assembled);
    // Copied out before WebPDataClear frees the assembled buffer.
    Bytes muxed(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    WebPMuxDelete(mux);
    return muxed;
}

// ---- HEIF ----

Bytes heifSeed(int w, int h, heif_compression_format format, bool alpha) {
    return lbtest::writeHeif(picture(w, h, alpha), format, 30, alpha);
}

// Adds an image rotation property (irot) to the primary item, so the seed carries a transform for
// the decoder to apply. Only rewrites the plain layout our encoder writes; empty otherwise.
Bytes withHeifRotation(Bytes file, int quarterTurns) {
    auto be16 = [&](size_t at) { return uint32_t((file[at] << 8) | file[at + 1]); };
    auto be32 = [&](size_t at) { return (be16(at) << 16) | be16(at + 2); };
    auto put32 = [&](size_t at, uint32_t v) { lbtest::putBE32(&file[at], v); };
    // Walks sibling boxes by their size fields and returns the start of the first with this type.
    // A size under 8 would not cover the box header, and 0 would keep the loop in place, so the
    // search gives up there, as it does for a box that overruns the range.
    auto find = [&](const char* type, size_t from, size_t to) -> size_t {
        for (size_t at = from; at + 8 <= to;) {
            const uint32_t size = be32(at);
            if (size < 8 || at + size > to) return SIZE_MAX;
            if (std::memcmp(&file[at + 4], type, 4) == 0) return at;
            at += size;
        }
        return SIZE_MAX;
    };
    const size_t meta = find("meta", 0, file.size());
    if (meta == SIZE_MAX) return {};
    const size_t metaEnd = meta + be32(meta);
    // meta carries 4 bytes of version and flags after its 8-byte header, so its children begin at
    // +12; iprp and ipco have none, so theirs begin at +8.
    const size_t pitm = find("pitm", meta + 12, metaEnd);
    const size_t iloc = find("iloc", meta + 12, metaEnd);
    const size_t iprp = find("iprp", meta + 12, metaEnd);
    // Version 0 of pitm holds a 16-bit item id. iloc must come before iprp so that the bytes
    // inserted into iprp do not move it, as its offset is used again afterwards.
    if (pitm == SIZE_MAX || iloc == SIZE_MAX || iprp == SIZE_MAX || file[pitm + 8] != 0 || iloc > iprp) return {};
    const uint32_t primary = be16(pitm + 12);
    const size_t ipco = find("ipco", iprp + 8, iprp + be32(iprp));
    const size_t ipma = find("ipma", iprp + 8, iprp + be32(iprp));
    // Version 0 of ipma means 16-bit item ids, and a clear lowest flag means one-byte
    // associations, as the loop below expects. With ipma behind ipco, the insertion into ipma
    // leaves ipco's offset valid.
    if (ipco == SIZE_MAX || ipma == SIZE_MAX || ipma < ipco || file[ipma + 8] != 0 || (file[ipma + 11] & 1)) return {};
    size_t count = 0;  // properties already in ipco: the new one gets the next index
    for (size_t at = ipco + 8; at < ipco + be32(ipco); at += be32(at)) ++count;

    // The primary item's association list grows by one (a non-essential property).
    size_t at = ipma + 16;
    const uint32_t entries = be32(ipma + 12);
    size_t countAt = SIZE_MAX;
    // An entry is a two-byte item id, a one-byte count and that many associations, so it spans 3 +
    // count bytes.
    for (uint32_t e = 0; e < entries; ++e) {
        const uint32_t id = be16(at);
        if (id == primary) countAt = at + 2;
        at += 3 + file[at + 2];
    }
    if (countAt == SIZE_MAX) return {};
    // Property indexes start at 1, and the byte's high bit is the essential flag, clear for small
    // counts. The position uses the old count, so the byte must go in before the count is raised.
    file.insert(file.begin() + long(countAt + 1 + file[countAt]), uint8_t(count + 1));
    file[countAt] += 1;
    put32(ipma, be32(ipma) + 1);
    // The box is 8 header bytes and one byte whose low two bits give the turn in steps of 90
    // degrees anticlockwise; 5 would wrap to 1.
    const Bytes irot = {0, 0, 0, 9, 'i', 'r', 'o', 't', uint8_t(quarterTurns & 3)};
    // Goes at the end of ipco, found from its size before that is raised. ipma's offset is out of
    // date from here on and is not used again.
    file.insert(file.begin() + long(ipco + be32(ipco)), irot.begin(), irot.end());
    put32(ipco, be32(ipco) + 9);
    // iprp and meta enclose both insertions, so they grow by 9 for irot plus 1 for the
    // association.
    put32(iprp, be32(iprp) + 10);
    put32(meta, be32(meta) + 10);

    // Data in the file after meta moved by 10 bytes: shift the file offsets of iloc (items stored
    // in idat keep theirs).
    const uint8_t version = file[iloc + 8];
    const int offsetSize = file[iloc + 12] >> 4, lengthSize = file[iloc + 12] & 15;
    const int baseSize = file[iloc + 13] >> 4, indexSize = version >= 1 ? file[iloc + 13] & 15 : 0;
    // Only 16-bit item ids and offsets that are absent or 4 bytes wide are handled. The file is a
    // by-value copy, so giving up after the edits above leaves the caller's bytes unchanged.
    if (version > 1 || (offsetSize != 0 && offsetSize != 4) || (baseSize != 0 && baseSize != 4)) return {};
    at = iloc + 14;
    const uint32_t items = be16(at);
    at += 2;
    for (uint32_t i = 0; i < items; ++i) {
        at += 2;  // item id
        uint32_t method = 0;
        // Version 0 has no construction method field; its items count as method 0, stored in the
        // file.
        if (version >= 1) method = be16(at) & 15, at += 2;
        at += 2;  // data reference index
        const bool inFile = method == 0;
        if (baseSize == 4) {
            if (inFile) put32(at, be32(at) + 10);
            at += 4;
        }
        const uint32_t extents = be16(at);
        at += 2;
        for (uint32_t e = 0; e < extents; ++e) {
            at += size_t(indexSize);
            // With a base offset only the base is shifted, since the extents are relative to it;
            // shifting both would move the data by 20.
            if (offsetSize == 4 && inFile && baseSize == 0) put32(at, be32(at) + 10);
            at += size_t(offsetSize) + size_t(lengthSize);
        }
    }
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus-folder>\n", argv[0]);
        return 2;
    }
    root = argv[1];

    // Images.
    const std::string dj = "fuzz_decode_jpeg";
    save(dj, "rgb.jpg", jpegSeed({}));
    save(dj, "rgb-444-restart.jpg", jpegSeed({.width = 90, .height = 17, .restart = 2, .fullChroma = true}));
    save(dj, "progressive.jpg", jpegSeed({.width = 100, .height = 70, .progressive = true, .quality = 30}));
    save(dj, "grey.jpg", jpegSeed({.width = 30, .height = 90, .space = JCS_GRAYSCALE}));
    save(dj, "cmyk.jpg", jpegSeed({.width = 33, .height = 21, .space = JCS_CMYK}));
    save(dj, "exif6-be.jpg", jpegSeed({.width = 48, .height = 32, .exif = exifBlock(6, true)}));
    // Code 5 swaps the sides, so this tall image turns into a wide one; the code is stored here in
    // the 32-bit form.
    save(dj, "exif5-le.jpg", jpegSeed({.width = 20, .height = 120, .exif = exifBlock(5, false, true, 4)}));
    save(dj, "icc.jpg", jpegSeed({.width = 24, .height = 24, .icc = iccProfile(false)}));
    save(dj, "grey-icc.jpg", jpegSeed({.width = 24, .height = 16, .space = JCS_GRAYSCALE, .icc = iccProfile(true)}));

    const std::string dp = "fuzz_decode_png";
    save(dp, "rgba.png", pngSeed({}));
    save(dp, "rgb16.png", pngSeed({.width = 50, .height = 20, .colourType = PNG_COLOR_TYPE_RGB, .depth = 16}));
    save(dp, "grey4.png", pngSeed({.width = 70, .height = 9, .colourType = PNG_COLOR_TYPE_GRAY, .depth = 4}));
    save(dp, "grey-alpha.png", pngSeed({.width = 12, .height = 60, .colourType = PNG_COLOR_TYPE_GRAY_ALPHA}));
    save(dp, "palette.png", pngSeed({.width = 33, .height = 33, .colourType = PNG_COLOR_TYPE_PALETTE}));
    save(dp, "interlaced.png", pngSeed({.width = 90, .height = 40, .interlace = true}));
    Bytes tiffExif = exifBlock(8, false, false);
    save(dp, "exif8.png", pngSeed({.width = 30, .height = 20, .exif = tiffExif}));
    save(dp, "exif3-after.png", pngSeed({.width = 30, .height = 20, .exif = exifBlock(3, true, false), .exifAfterData = true}));
    save(dp, "icc.png", pngSeed({.width = 16, .height = 16, .colourType = PNG_COLOR_TYPE_RGB, .icc = iccProfile(false)}));

    const std::string dt = "fuzz_decode_tiff";
    save(dt, "rgb.tif", tiffSeed({.width = 40, .height = 30}));
    save(dt, "rgba-lzw-be.tif", tiffSeed({.width = 40, .height = 30, .samples = 4, .compression = COMPRESSION_LZW, .extraAlpha = true}, true));
    save(dt, "rgb-deflate-tiled.tif", tiffSeed({.width = 50, .height = 35, .compression = COMPRESSION_ADOBE_DEFLATE, .tiled = true}));
    save(dt, "grey16-orient6.tif", tiffSeed({.width = 20, .height = 44, .samples = 1, .bits = 16, .photometric = PHOTOMETRIC_MINISBLACK, .orientation = 6}));
    save(dt, "bilevel.tif", tiffSeed({.width = 45, .height = 20, .samples = 1, .bits = 1, .photometric = PHOTOMETRIC_MINISWHITE, .compression = COMPRESSION_PACKBITS}));
    save(dt, "palette4.tif", tiffSeed({.width = 30, .height = 30, .samples = 1, .bits = 4, .photometric = PHOTOMETRIC_PALETTE}));
    save(dt, "cmyk.tif", tiffSeed({.width = 24, .height = 18, .samples = 4, .photometric = PHOTOMETRIC_SEPARATED, .orientation = 3}));
    save(dt, "jpeg.tif", tiffSeed({.width = 32, .height = 32, .compression = COMPRESSION_JPEG}));
    save(dt, "planar.tif", tiffSeed({.width = 20, .height = 12, .planar = true}));

    const std::string dw = "fuzz_decode_webp";
    save(dw, "lossy.webp", webpSeed(64, 40, false, false));
    save(dw, "lossless-alpha.webp", webpSeed(40, 64, true, true));
    save(dw, "lossy-alpha.webp", webpSeed(30, 30, false, true));
    // This EXIF chunk keeps the identifier and the next seed's drops it, so both forms are
    // present.
    save(dw, "exif6.webp", webpSeed(48, 24, false, false, exifBlock(6, false)));
    save(dw, "icc-exif2.webp", webpSeed(20, 20, true, false, exifBlock(2, true, false), iccProfile(false)));

    const std::string dh = "fuzz_decode_heif";
    const Bytes heic = heifSeed(64, 48, heif_compression_HEVC, false);
    save(dh, "plain.heic", heic);
    save(dh, "alpha.heic", heifSeed(32, 32, heif_compression_HEVC, true));
    save(dh, "rot1.heic", withHeifRotation(heic, 1));
    save(dh, "plain.avif", heifSeed(40, 24, heif_compression_AV1, false));

    // EXIF blocks.
    for (int code = 1; code <= 8; ++code) {
        save("fuzz_exif", "short-be-" + std::to_string(code), exifBlock(code, true));
        save("fuzz_exif", "short-le-" + std::to_string(code), exifBlock(code, false, false));
    }
    save("fuzz_exif", "long-le-6", exifBlock(6, false, true, 4));
    // Type 5 is RATIONAL, while an orientation is an integer.
    save("fuzz_exif", "bad-type", exifBlock(6, true, true, 5));

    // JSON.
    const std::vector<std::pair<std::string, std::string>> documents = {
        {"framesift", R"([{"id":"a","path":"\/p\/a.jpg","offset":12,"length":3400,"orientation":6},{"id":"b","path":"b.cr2","offset":null}])"},
        {"sizeclamp", R"([{"input":"\/in\/ref 1.png","output":"\/out\/r\u00e9f.jpg"}])"},
        {"lightgraft", R"({"mode":"protect","source":"s.jpg","generated":"g.png","output":"o.jpg","preview":"p.jpg","regions":[[0.1,0.2,0.4,0.5]]})"},
        {"proofsheet", R"({"title":"Shoot","detail":true,"items":[{"token":"F1-01","path":"a.jpg"},{"token":"P12-99","path":"b.png"}]})"},
        {"numbers", R"([0,-0,1e308,-1e-308,18446744073709551615,-9223372036854775808,9223372036854775808,1.5,2e0,0.1])"},
        {"strings", "[\"\\u0000\\ud83d\\ude00\\\"\\\\\\/\\b\\f\\n\\r\\t\",\"\xE2\x82\xAC\xF0\x9F\x98\x80\"]"},
        {"nested", R"({"a":{"b":[{"c":[[[[null]]]]}]},"id":true,"path":{}})"},
        {"scalars", R"({"id":"x","path":"y","offset":-1,"length":1.0,"orientation":1.5,"input":false})"},
    };
    for (const auto& [name, text] : documents) save("fuzz_json_read", name, text);

    auto bytes = [](std::initializer_list<int> list) {
        Bytes b;
        for (int v : list) b.push_back(uint8_t(v));
        return b;
    };
    // The leading 0 picks the string check. The explicit length is needed because the literal
    // would otherwise end at that NUL.
    save("fuzz_json_write", "string", std::string("\x00/\"\\\x01 caf\xC3\xA9 \xF0\x9F\x98\x80", 16));
    Bytes doubles = {1};
    for (double d : {0.1, 1e21, -5.0, 123456789012345678.0, 5e-324, 0.30000000000000004}) {
        uint8_t raw[8];
        // Host byte order, as the target copies the bytes back into a double the same way.
        std::memcpy(raw, &d, 8);
        doubles.insert(doubles.end(), raw, raw + 8);
    }
    save("fuzz_json_write", "doubles", doubles);
    // Selector 2, then two little-endian values: the largest and the smallest signed 64-bit
    // integers.
    save("fuzz_json_write", "ints", bytes({2, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0, 0, 0, 0, 0x80}));
    // [ {"id": "a/b", "n": 1.5}, true ]
    save("fuzz_json_write", "writer",
         bytes({3, 6, 5, 2, 'i', 'd', 0, 3, 'a', '/', 'b', 1, 'n', 1, 0, 0, 0, 0, 0, 0, 0xf8, 0x3f, 1, 'x', 8, 4, 1, 8}));

    // Manifests and lines of the tools.
    save("fuzz_sizeclamp_manifest", "two", R"([{"input":"a.png","output":"out\/a.jpg"},{"input":"b.heic","output":"b.jpg","extra":1}])");
    save("fuzz_sizeclamp_manifest", "bad-item", R"([{"input":"a.png"}])");
    save("fuzz_sizeclamp_manifest", "empty", "[]");
    for (const std::string tool : {"fuzz_tonescan_manifest", "fuzz_figurecontrast_manifest"}) {
        save(tool, "two", R"([{"id":"1","path":"\/photos\/a.jpg"},{"id":"x y","path":"b.png","other":[1]}])");
        save(tool, "wrong-type", R"([{"id":1,"path":"a.jpg"}])");
        save(tool, "object", R"({"id":"1","path":"a.jpg"})");
    }
    save("fuzz_lightgraft_manifest", "protect",
         R"({"mode":"protect","source":"s.jpg","generated":"g.png","output":"o.jpg","preview":"p.jpg","regions":[[0.1,0.2,0.4,0.5],[0.3,0.3,0.6,0.7],[2,-1,0,0.5],[0.1,0.1]]})");
    save("fuzz_lightgraft_manifest", "inspect", R"({"mode":"inspect","source":"s.jpg","regions":null})");
    // Two nearly equal boxes, one without area, and one whose width, -1e308 - 1e308, overflows a
    // double.
    save("fuzz_lightgraft_manifest", "overlap", R"({"mode":"protect","source":"s","regions":[[0,0,1,1],[0,0,0.99,1],[0.5,0.5,0.5,0.5],[1e308,1e308,-1e308,1]]})");
    save("fuzz_proofsheet_manifest", "sheet", R"({"title":"Shoot \/ day 1","items":[{"token":"F1-01","path":"a.jpg"},{"token":"P120-07","path":"b.png"}]})");
    save("fuzz_proofsheet_manifest", "detail", R"({"title":"t","detail":true,"items":[{"token":"F01-01","path":"a"},{"token":"F1-1","path":"b"},{"token":"F1-01\n","path":"c"}]})");
    save("fuzz_proofsheet_manifest", "bad", R"({"title":"t","items":{}})");

    const std::string batch = R"([{"id":"a","path":"\/p\/a.jpg","offset":12,"length":3400,"orientation":6},{"id":"b","path":"b.cr2"}])";
    save("fuzz_framesift_records", "batch", batch);
    // Unicode white space surrounds the batch: an em space in front and U+0085 at the end.
    save("fuzz_framesift_records", "padded", "\xE2\x80\x83 " + batch + "\r\n\xC2\x85");
    save("fuzz_framesift_records", "bad-element", R"([{"id":"a","path":"x","offset":-1}])");
    save("fuzz_framesift_records", "not-array", R"({"id":"a","path":"x"})");
    // The first byte, 5, gives packets of 1 + 5 = 6 bytes, so the batches straddle many reads. The
    // last line has no line feed.
    save("fuzz_framesift_lines", "batches", "\x05" + batch + "\n\n  []\r\n" + batch);
    // Holds a lead byte without its continuation, an encoded surrogate and a cut four-byte
    // sequence. The first byte, 0x20, allows 33 bytes per packet, so the 31 that follow arrive in
    // one read.
    save("fuzz_framesift_lines", "invalid-utf8", std::string("\x20[{\"id\":\"\xC3\x28\",\"path\":\"\xED\xA0\x80\xF0\x9F\"}]\n\xFF\r\r\n", 32));

    // Preview requests: flags, offset, length, orientation, then the file.
    auto request = [](uint8_t flags, uint64_t offset, int64_t length, int64_t orientation, const Bytes& file) {
        Bytes b = {flags};
        // Three values of 8 bytes, lowest byte first, make a 25-byte header with the flags.
        for (uint64_t v : {offset, uint64_t(length), uint64_t(orientation)})
            for (int k = 0; k < 8; ++k) b.push_back(uint8_t(v >> (8 * k)));
        b.insert(b.end(), file.begin(), file.end());
        return b;
    };
    const Bytes small = jpegSeed({.width = 40, .height = 30});
    Bytes container(100, 0);  // a raw file with an embedded preview at byte 100, junk after it
    const Bytes turned = jpegSeed({.width = 40, .height = 30, .exif = exifBlock(6, false)});
    container.insert(container.end(), turned.begin(), turned.end());
    for (int i = 0; i < 8000; ++i) container.push_back(uint8_t(i * 31));
    save("fuzz_framesift_preview", "whole-file", request(4, 0, 0, 6, small));
    // Flags 7 pass all three values, so the caller's orientation 3 meets an embedded EXIF code of
    // 6.
    save("fuzz_framesift_preview", "range", request(7, 100, 9000, 3, container));
    save("fuzz_framesift_preview", "short-range", request(3, 100, 5000, 0, container));
    // 2^63 is one more than a signed 64-bit offset can hold.
    save("fuzz_framesift_preview", "huge-offset", request(3, uint64_t(1) << 63, 9000, 0, container));

    auto args = [](std::initializer_list<std::string> list) {
        std::string s;
        for (const auto& a : list) s += a + std::string(1, '\0');
        // The last NUL must go: splitArguments adds whatever follows the final separator, so it
        // would yield an extra empty argument.
        s.pop_back();
        return s;
    };
    save("fuzz_cutout_alpha_options", "all",
         args({"in.jpg", "out.png", "--mode", "Person", "--max-edge", "3000", "--point", "0.5,0.25", "--hires", "raw.dng", "--no-edge-refine"}));
    // The smallest 64-bit edge, a coordinate beyond the range of a double between empty ones, and
    // an option whose value is missing.
    save("fuzz_cutout_alpha_options", "odd", args({"in", "out", "--max-edge", "-9223372036854775808", "--point", ",1e999,", "--mode"}));
    save("fuzz_sensor_unpack_options", "all", args({"sensor-unpack", "in.dng", "out.hfim", "--max-edge", "+2048"}));
    // The option appears twice, and its second value does not fit in 64 bits.
    save("fuzz_sensor_unpack_options", "odd", args({"x", "a", "b", "--max-edge", "-0", "--max-edge", "99999999999999999999"}));
    return 0;
}
