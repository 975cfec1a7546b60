// Decoding: sources and properties, bounded upright decoding of every format, orientation,
// colour conversion, resampling, and hostile or broken input. Fixtures are written here with the
// codec libraries directly (through testutil/image_fixtures.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <lcms2.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>

#include "image/image.h"
#include "testutil/image_fixtures.h"
#include "testutil/testutil.h"

// x265, which writes the HEIC fixtures, keeps a few small allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

using lb::Rgba8;
using lbtest::Bytes;
using lbtest::JpegFixture;
using lbtest::writeJpeg;

// The channels are int so that computed colours such as x * 255 / 999 fit the braces without a
// narrowing error; the fixture writers cast to bytes when they store them.
struct Rgb {
    int r, g, b;
};

// Points at the four bytes of a pixel, red first, in rows without padding. The factors are widened
// before they are multiplied. There is no range check: x and y must lie inside the picture.
const uint8_t* at(const Rgba8& img, int x, int y) {
    return img.pixels.data() + (size_t(y) * size_t(img.width) + size_t(x)) * 4;
}

::testing::AssertionResult near(const Rgba8& img, int x, int y, Rgb want, int tolerance) {
    // The tolerance applies to the three colour channels, while alpha must be exactly 255.
    // Translucent pixels therefore cannot be checked with this and are compared channel by channel
    // in their tests.
    const uint8_t* p = at(img, x, y);
    if (std::abs(p[0] - want.r) <= tolerance && std::abs(p[1] - want.g) <= tolerance &&
        std::abs(p[2] - want.b) <= tolerance && p[3] == 255)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is " << int(p[0]) << "," << int(p[1])
                                         << "," << int(p[2]) << "," << int(p[3]) << ", want " << want.r << ","
                                         << want.g << "," << want.b;
}

// ---- fixture writers ----

// An EXIF block ("Exif\0\0" + big-endian TIFF) with IFD0 holding the orientation tag; optionally
// an IFD1 that points at an embedded thumbnail.
Bytes exifBlock(int orientation, const Bytes& thumbnail = {}) {
    // The six bytes of the Exif marker come first, then the eight-byte TIFF header: MM for
    // big-endian, 42, and the offset 8 of the first directory. Writers for PNG, WebP and the like
    // drop the first six bytes and keep the rest.
    Bytes b = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8};
    auto u16 = [&](unsigned v) { lbtest::appendBE16(b, v); };
    auto u32 = [&](unsigned v) { lbtest::appendBE32(b, v); };
    u16(1);
    // A directory entry is 12 bytes: tag, type 3 (a 16-bit number), count 1 and a four-byte value
    // field. A 16-bit value sits in the first half of that field, so two zero bytes have to follow
    // it.
    u16(0x0112), u16(3), u32(1), u16(unsigned(orientation)), u16(0);
    if (thumbnail.empty()) {
        // A next-directory offset of zero ends the chain, so the block describes no thumbnail.
        u32(0);
        return b;
    }
    // Header 8, entry count 2, one entry 12, next-directory offset 4: the second directory starts
    // at 26.
    const unsigned ifd1 = 8 + 2 + 12 + 4;  // offsets count from the TIFF header
    u32(ifd1);
    u16(2);
    // The thumbnail follows the second directory: 26 + 2 for the count + 24 for two entries + 4
    // for the closing offset = 56. That is byte 62 of the whole block, as the six marker bytes do
    // not count. A further entry would move it by 12.
    const unsigned data = ifd1 + 2 + 24 + 4;
    // These two entries give the thumbnail's offset and length as 32-bit numbers (type 4), which
    // fill the value field and need no padding.
    u16(0x0201), u16(4), u32(1), u32(data);
    u16(0x0202), u16(4), u32(1), u32(unsigned(thumbnail.size()));
    u32(0);
    b.insert(b.end(), thumbnail.begin(), thumbnail.end());
    return b;
}

// Calls `colour` once for each stored pixel and packs the results three bytes to a pixel. Callers
// then add quality, EXIF or a profile to the fixture before it is encoded.
JpegFixture rgbFixture(int w, int h, const std::function<Rgb(int, int)>& colour) {
    JpegFixture f;
    f.width = w;
    f.height = h;
    f.samples.resize(size_t(w) * size_t(h) * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Rgb c = colour(x, y);
            uint8_t* p = f.samples.data() + (size_t(y) * size_t(w) + size_t(x)) * 3;
            p[0] = uint8_t(c.r);
            p[1] = uint8_t(c.g);
            p[2] = uint8_t(c.b);
        }
    return f;
}

Bytes flatJpeg(int w, int h, Rgb c, int orientation = 0) {
    JpegFixture f = rgbFixture(w, h, [&](int, int) { return c; });
    f.quality = 80;
    // Orientation 0 leaves the EXIF block out entirely, which differs from writing code 1: the
    // properties then have no orientation at all.
    if (orientation) f.app1 = exifBlock(orientation);
    return writeJpeg(f);
}

// A source that does not open is recorded as a failure, and an empty source is returned so that
// the calling test can carry on to its own checks.
lb::ImageSource open(Bytes bytes) {
    auto source = lb::openImageBytes(std::move(bytes));
    EXPECT_TRUE(source.has_value());
    return source ? *source : lb::ImageSource{};
}

// Upright test picture: four quadrants of distinct colours, so every turn and mirror shows.
const Rgb kTopLeft{230, 20, 20}, kTopRight{20, 200, 20}, kBottomLeft{20, 20, 230}, kBottomRight{240, 240, 240};
Rgb quadrant(int x, int y, int w, int h) {
    // The middle column and row belong to the right and bottom halves: at width 40, columns 0 to
    // 19 are left and 20 to 39 right.
    const bool right = x >= w / 2, bottom = y >= h / 2;
    return bottom ? (right ? kBottomRight : kBottomLeft) : (right ? kTopRight : kTopLeft);
}

// Looks at the centre of each quadrant, for 64 x 48 at (16,12), (48,12), (16,36) and (48,36), away
// from the seams where lossy coding and resampling blend the colours.
void expectQuadrants(const Rgba8& img, int tolerance) {
    const int w = img.width, h = img.height;
    EXPECT_TRUE(near(img, w / 4, h / 4, kTopLeft, tolerance));
    EXPECT_TRUE(near(img, 3 * w / 4, h / 4, kTopRight, tolerance));
    EXPECT_TRUE(near(img, w / 4, 3 * h / 4, kBottomLeft, tolerance));
    EXPECT_TRUE(near(img, 3 * w / 4, 3 * h / 4, kBottomRight, tolerance));
}

// The stored pixel that upright pixel (X, Y) shows, for a stored w x h picture.
void storedPixel(int code, int X, int Y, int w, int h, int& col, int& row) {
    // w and h are the stored sides, and codes 5 to 8 exchange the axes, so there Y picks the
    // column. For a stored 5 x 3 picture and code 6, upright (0,0) comes from column 0, row 3 - 1
    // - 0 = 2, the bottom-left corner. Code 1 and unknown codes map a pixel to itself.
    switch (code) {
        case 2: col = w - 1 - X, row = Y; break;
        case 3: col = w - 1 - X, row = h - 1 - Y; break;
        case 4: col = X, row = h - 1 - Y; break;
        case 5: col = Y, row = X; break;
        case 6: col = Y, row = h - 1 - X; break;
        case 7: col = w - 1 - Y, row = h - 1 - X; break;
        case 8: col = w - 1 - Y, row = X; break;
        default: col = X, row = Y; break;
    }
}

// The stored picture that, turned by `code`, shows the quadrants upright at W x H.
JpegFixture storedQuadrants(int code, int W, int H) {
    // Codes 5 to 8 are quarter turns or their mirrored forms, so the stored sides are exchanged:
    // 64 x 48 upright with code 6 is stored as 48 x 64.
    const bool swap = code >= 5;
    const int w = swap ? H : W, h = swap ? W : H;
    // The black is just a filler. storedPixel maps upright pixels to stored ones one to one, so
    // the loop below overwrites it everywhere.
    JpegFixture f = rgbFixture(w, h, [](int, int) { return Rgb{0, 0, 0}; });
    for (int Y = 0; Y < H; ++Y)
        for (int X = 0; X < W; ++X) {
            int col = 0, row = 0;
            storedPixel(code, X, Y, w, h, col, row);
            const Rgb c = quadrant(X, Y, W, H);
            uint8_t* p = f.samples.data() + (size_t(row) * size_t(w) + size_t(col)) * 3;
            p[0] = uint8_t(c.r), p[1] = uint8_t(c.g), p[2] = uint8_t(c.b);
        }
    return f;
}

// An RGB profile whose red and green colorants are exchanged relative to sRGB, on the sRGB curve.
Bytes swappedPrimariesProfile() {
    // The parameters of Little CMS curve type 4, in its order: the exponent, the scale and offset
    // of the power part, the slope of the straight part near black, and the input value where the
    // two meet.
    const cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
    Bytes bytes = lbtest::swappedPrimariesProfile(curve);
    // The curve belongs to this function; it is freed once the profile exists as plain bytes.
    cmsFreeToneCurve(curve);
    return bytes;
}

// An upright RGBA test picture of W x H, stored so that turning it by `code` shows it upright.
Rgba8 storedRgba(int code, int W, int H, const std::function<Rgb(int, int)>& upright) {
    // `upright` is asked in upright coordinates and storedPixel decides where the answer is kept,
    // so one painter serves all the orientation codes. The result has the stored sides, not W x H,
    // for codes 5 to 8.
    const bool swap = code >= 5;
    const int w = swap ? H : W, h = swap ? W : H;
    Rgba8 img = lb::makeRgba(w, h);
    for (int Y = 0; Y < H; ++Y)
        for (int X = 0; X < W; ++X) {
            int col = 0, row = 0;
            storedPixel(code, X, Y, w, h, col, row);
            const Rgb c = upright(X, Y);
            uint8_t* p = img.pixels.data() + (size_t(row) * size_t(w) + size_t(col)) * 4;
            p[0] = uint8_t(c.r), p[1] = uint8_t(c.g), p[2] = uint8_t(c.b), p[3] = 255;
        }
    return img;
}

// W and H are the upright sides: code 6 with 40 x 30 yields a picture 30 wide and 40 high. Code 1
// gives the plain upright picture.
Rgba8 quadrantsStored(int code, int W, int H) {
    return storedRgba(code, W, H, [&](int x, int y) { return quadrant(x, y, W, H); });
}

// The picture is given as 8-bit RGBA whatever the PNG is to hold; writePng derives grey, palette,
// alpha and 16-bit samples from it. Fields left alone give an opaque 8-bit RGB file without
// orientation or profile.
struct PngFixture {
    Rgba8 image;                 // unpremultiplied source values
    int colourType = PNG_COLOR_TYPE_RGB;
    int depth = 8;
    bool interlaced = false;
    int orientation = 0;         // written as an eXIf chunk when non-zero
    Bytes icc;
};

Bytes writePng(const PngFixture& f) {
    lbtest::PngRows png;
    const int w = f.image.width, h = f.image.height;
    png.width = w, png.height = h;
    png.colourType = f.colourType;
    png.depth = f.depth;
    png.interlaced = f.interlaced;
    // Palette pictures index a palette of their distinct colours.
    std::vector<png_color>& palette = png.palette;
    if (f.colourType == PNG_COLOR_TYPE_PALETTE) {
        // Collects colours in order of first appearance by a plain search through those already
        // known. A PNG palette holds at most 256 entries, so the picture must not have more
        // colours than that; the quadrants have four.
        for (size_t i = 0; i < f.image.pixels.size(); i += 4) {
            const png_color c{f.image.pixels[i], f.image.pixels[i + 1], f.image.pixels[i + 2]};
            bool known = false;
            for (const auto& p : palette) known = known || (p.red == c.red && p.green == c.green && p.blue == c.blue);
            if (!known) palette.push_back(c);
        }
    }
    png.iccName = "test";
    png.icc = f.icc;
    if (f.orientation) {
        png.exif = exifBlock(f.orientation);
        png.exif.erase(png.exif.begin(), png.exif.begin() + 6);  // eXIf holds the TIFF structure itself
    }
    png.swap16 = true;  // rows below are little-endian 16-bit
    const int channels = lbtest::pngChannels(f.colourType);
    const int bytesPerSample = f.depth == 16 ? 2 : 1;
    png.rows.assign(size_t(h), Bytes(size_t(w) * size_t(channels) * size_t(bytesPerSample)));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = at(f.image, x, y);
            int values[4] = {p[0], p[1], p[2], p[3]};
            // Grey is taken from the red channel, so grey fixtures need equal channels. Alpha
            // moves up to second place, where a grey-alpha row expects it.
            if (channels <= 2 && f.colourType != PNG_COLOR_TYPE_PALETTE) values[1] = p[3];  // grey, alpha
            // The sample of a palette picture is the index of its colour. The search compares with
            // p and not with values, so replacing values[0] along the way does not disturb it.
            if (f.colourType == PNG_COLOR_TYPE_PALETTE)
                for (size_t i = 0; i < palette.size(); ++i)
                    if (palette[i].red == p[0] && palette[i].green == p[1] && palette[i].blue == p[2]) values[0] = int(i);
            for (int c = 0; c < channels; ++c) {
                uint8_t* o = png.rows[size_t(y)].data() + (size_t(x) * size_t(channels) + size_t(c)) * size_t(bytesPerSample);
                if (bytesPerSample == 2) {
                    // Multiplying by 257 repeats the byte: 200 becomes 51400, which is 0xC8C8.
                    // Scaling back to 8 bits gives 200 again, which lets the 16-bit cases demand
                    // exact colours.
                    const int v16 = values[c] * 257;
                    o[0] = uint8_t(v16 & 0xFF), o[1] = uint8_t(v16 >> 8);
                } else {
                    o[0] = uint8_t(values[c]);
                }
            }
        }
    return lbtest::writePng(png);
}

// As with PNG, the source is 8-bit RGBA and writeTiff turns it into the samples that the
// photometric kind and depth call for. The tests pair orientation 0 with a file whose properties
// report none.
struct TiffFixture {
    Rgba8 image;
    uint16_t photometric = PHOTOMETRIC_RGB;
    uint16_t bits = 8;
    uint16_t compression = COMPRESSION_LZW;
    int orientation = 0;
    bool tiled = false;
    bool alpha = false;  // unassociated alpha as a fourth sample
};

Bytes writeTiff(const TiffFixture& f) {
    const int w = f.image.width, h = f.image.height;
    const bool cmyk = f.photometric == PHOTOMETRIC_SEPARATED;
    const bool grey = f.photometric == PHOTOMETRIC_MINISBLACK || f.photometric == PHOTOMETRIC_MINISWHITE;
    // Samples per pixel: grey has 1, whatever `alpha` says, CMYK 4, RGB with alpha 4, plain RGB 3.
    const int spp = grey ? 1 : cmyk ? 4 : f.alpha ? 4 : 3;
    // JPEG strips must be a whole number of coding blocks high, hence 16. The 7 for the others is
    // chosen to divide unevenly: 40 rows make five strips of 7 and a short one of 5, so the last
    // partial strip is read too.
    const lbtest::TiffTags tags{.width = w, .height = h, .samples = spp, .bits = f.bits,
                                .photometric = f.photometric, .compression = f.compression, .tiled = f.tiled,
                                .orientation = f.orientation, .extraAlpha = f.alpha, .jpegQuality = 95,
                                .rowsPerStrip = f.compression == COMPRESSION_JPEG ? 16 : 7};
    auto sampleRow = [&](int y) {
        // One-bit rows are rounded up to whole bytes: 20 pixels take (20 + 7) / 8 = 3 bytes, with
        // four bits unused at the end.
        const size_t bytes = f.bits == 1 ? size_t(w + 7) / 8 : size_t(w) * size_t(spp) * (f.bits / 8);
        Bytes row(bytes, 0);
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = at(f.image, x, y);
            int v[4] = {p[0], p[1], p[2], p[3]};
            // Under min-is-white a zero sample means white, so the value is turned round: black 0
            // is stored as 255, white 255 as 0.
            if (grey) v[0] = f.photometric == PHOTOMETRIC_MINISWHITE ? 255 - p[0] : p[0];
            // Ink is what the colour lacks: red {230, 20, 20} becomes cyan 25, magenta 235, yellow
            // 235 and black 0.
            if (cmyk) {  // ink amounts of a plain colour, no black
                v[0] = 255 - p[0], v[1] = 255 - p[1], v[2] = 255 - p[2], v[3] = 0;
            }
            for (int c = 0; c < spp; ++c) {
                if (f.bits == 1) {
                    // Pixels go into a byte from the highest bit down: pixel 10 is bit 0x80 >> 2 =
                    // 0x20 of byte 1. The row starts as zeros, so just the set bits are written.
                    if (v[0] >= 128) row[size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
                } else if (f.bits == 16) {
                    // libtiff takes 16-bit samples in the machine's own byte order, so they are
                    // stored as whole numbers and not byte by byte.
                    reinterpret_cast<uint16_t*>(row.data())[size_t(x) * size_t(spp) + size_t(c)] = uint16_t(v[c] * 257);
                } else {
                    row[size_t(x) * size_t(spp) + size_t(c)] = uint8_t(v[c]);
                }
            }
        }
        return row;
    };
    return lbtest::tiffBytes("w", [&](TIFF* tif) {
        // The tags come before any data, because libtiff needs the size, depth and compression to
        // lay out the first strip or tile.
        lbtest::setTiffTags(tif, tags);
        if (f.tiled) {
            // A depth of 1 would make this zero, so tiled fixtures need 8 or 16 bits per sample.
            const size_t pixelBytes = size_t(spp) * (f.bits / 8);
            for (int ty = 0; ty < h; ty += 16)
                for (int tx = 0; tx < w; tx += 16) {
                    // A TIFF tile is written at full size even where the picture ends inside it.
                    // At 48 x 40 the third row of tiles covers rows 32 to 47, and rows 40 to 47
                    // stay zero; a decoder must crop them.
                    Bytes tile(16 * 16 * pixelBytes, 0);
                    for (int y = ty; y < std::min(h, ty + 16); ++y) {
                        const Bytes row = sampleRow(y);
                        for (int x = tx; x < std::min(w, tx + 16); ++x)
                            std::memcpy(tile.data() + (size_t(y - ty) * 16 + size_t(x - tx)) * pixelBytes,
                                        row.data() + size_t(x) * pixelBytes, pixelBytes);
                    }
                    TIFFWriteTile(tif, tile.data(), uint32_t(tx), uint32_t(ty), 0, 0);
                }
        } else {
            for (int y = 0; y < h; ++y) {
                Bytes row = sampleRow(y);
                TIFFWriteScanline(tif, row.data(), uint32_t(y), 0);
            }
        }
        return true;
    });
}

// A WebP picture (lossless when asked, else lossy), with an EXIF chunk in an extended container
// when an orientation is given.
Bytes writeWebp(const Rgba8& image, bool lossless, int orientation = 0) {
    const Bytes simple = lbtest::writeWebp(image, lossless, 92);
    // Without an orientation the file stays in its simple form, so the tests cover both the simple
    // and the extended container.
    if (!orientation) return simple;
    const Bytes exif = exifBlock(orientation);
    return lbtest::webpExtended(simple, uint32_t(image.width), uint32_t(image.height), 0x08 | 0x10,  // EXIF and alpha flags
                                Bytes(exif.begin() + 6, exif.end()));
}

// A HEIC of the picture, or empty when libheif has no HEVC encoder here.
Bytes writeHeic(const Rgba8& image) { return lbtest::writeHeif(image, heif_compression_HEVC, 92); }

// Replaces the file's 'pixi' property (which every encoded image carries) by a transform property of
// the same size, so the primary image gets a rotation or mirroring without moving any data.
bool patchHeifTransform(Bytes& heic, const char* type, uint8_t value) {
    // A box's type follows its four-byte length, so the search starts at 4, and the bound keeps
    // heic[i + 4] inside the file. The length is left alone and the first byte after the type
    // becomes the rotation or mirror mode. Just the first match is changed; false means there was
    // none, and callers must check it.
    for (size_t i = 4; i + 5 <= heic.size(); ++i)
        if (std::memcmp(heic.data() + i, "pixi", 4) == 0) {
            std::memcpy(heic.data() + i, type, 4);
            heic[i + 4] = value;
            return true;
        }
    return false;
}

// ---- orientation and resampling on rasters ----

TEST(Orient, EveryCodeFollowsTheTable) {
    // The sides are odd and unequal, so exchanged axes or a shift by one pixel shows up in the
    // sizes or values.
    const int w = 5, h = 3;
    Rgba8 src = lb::makeRgba(w, h);
    lb::Grey8 grey = lb::makeGrey(w, h);
    // Pixel i gets the bytes 4i to 4i + 3, at most 59, so no two bytes of the picture are equal
    // and a comparison identifies exactly which pixel arrived.
    for (int i = 0; i < w * h; ++i) {
        for (int c = 0; c < 4; ++c) src.pixels[size_t(i) * 4 + size_t(c)] = uint8_t(i * 4 + c);
        grey.pixels[size_t(i)] = uint8_t(i);
    }
    for (int code = 1; code <= 8; ++code) {
        SCOPED_TRACE("code " + std::to_string(code));
        const Rgba8 out = lb::orient(src, code);
        const lb::Grey8 outGrey = lb::orient(grey, code);
        const bool swap = code >= 5;
        ASSERT_EQ(out.width, swap ? h : w);
        ASSERT_EQ(out.height, swap ? w : h);
        ASSERT_EQ(outGrey.width, out.width);
        ASSERT_EQ(outGrey.height, out.height);
        for (int Y = 0; Y < out.height; ++Y)
            for (int X = 0; X < out.width; ++X) {
                int col = 0, row = 0;
                storedPixel(code, X, Y, w, h, col, row);
                EXPECT_EQ(0, std::memcmp(at(out, X, Y), at(src, col, row), 4));
                EXPECT_EQ(outGrey.pixels[size_t(Y) * size_t(out.width) + size_t(X)],
                          grey.pixels[size_t(row) * size_t(w) + size_t(col)]);
            }
    }
    // Code 6 is a quarter turn clockwise: the stored bottom-left corner lands top-left.
    const Rgba8 six = lb::orient(src, 6);
    // A fixed example beside the loop: the loop compares with storedPixel, so an error shared by
    // both would go unnoticed without it.
    EXPECT_EQ(0, std::memcmp(at(six, 0, 0), at(src, 0, h - 1), 4));
    // Codes outside 1 to 8 leave the picture as it is.
    EXPECT_EQ(lb::orient(src, 0).pixels, src.pixels);
    EXPECT_EQ(lb::orient(src, 9).pixels, src.pixels);
}

TEST(Resize, ReductionsAverageAndEnlargementsInterpolate) {
    // A one-pixel checkerboard reduced by two is an even grey at every averaging quality.
    Rgba8 checker = lb::makeRgba(8, 8);
    // Each 2 x 2 block holds two pixels of 0 and two of 200, so its average is 100. Picking single
    // pixels instead would give 0 or 200 and fail.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            uint8_t* p = checker.pixels.data() + (size_t(y) * 8 + size_t(x)) * 4;
            const uint8_t v = (x + y) % 2 ? 200 : 0;
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    for (auto q : {lb::Interpolation::low, lb::Interpolation::medium, lb::Interpolation::high}) {
        const Rgba8 half = lb::resize(checker, 4, 4, q);
        ASSERT_EQ(half.width, 4);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) EXPECT_TRUE(near(half, x, y, {100, 100, 100}, 1));
        // One axis shrinking while the other grows still averages along the shrinking one.
        const Rgba8 mixed = lb::resize(checker, 4, 16, q);
        ASSERT_EQ(mixed.height, 16);
        // Averaging along x already makes each row an even 100, so enlarging along y has nothing
        // left to change. A resize that chose one method for both axes by the growing one would
        // leave stripes or checks here.
        EXPECT_TRUE(near(mixed, 1, 7, {100, 100, 100}, 2));
    }
    // Nearest neighbour keeps pure source values.
    const Rgba8 nearest = lb::resize(checker, 4, 4, lb::Interpolation::none);
    // An averaged pixel would be 100, so finding just 0 and 200 shows that source pixels were
    // copied.
    for (size_t i = 0; i < nearest.pixels.size(); i += 4) EXPECT_TRUE(nearest.pixels[i] == 0 || nearest.pixels[i] == 200);
    // Enlarging a two-pixel ramp interpolates between its ends.
    lb::Grey8 ramp = lb::makeGrey(2, 1);
    ramp.pixels = {0, 200};
    const lb::Grey8 wide = lb::resize(ramp, 8, 1, lb::Interpolation::medium);
    ASSERT_EQ(wide.width, 8);
    // The ends keep their source values and nothing falls in between. The two middle pixels must
    // be mixtures: plain repetition, 0,0,0,0,200,200,200,200, would pass the order check but fail
    // on pixels 3 and 4.
    EXPECT_EQ(wide.pixels.front(), 0);
    EXPECT_EQ(wide.pixels.back(), 200);
    for (int x = 1; x < 8; ++x) EXPECT_GE(wide.pixels[size_t(x)], wide.pixels[size_t(x) - 1]);
    EXPECT_GT(wide.pixels[3], 0);
    EXPECT_LT(wide.pixels[4], 200);
    // A target without width gives an empty picture and no error value to look at.
    EXPECT_TRUE(lb::resize(checker, 0, 4, lb::Interpolation::high).empty());
}

// ---- sources and properties ----

TEST(Source, MissingFilesFoldersAndUnknownBytesOpenNothing) {
    const std::string dir = lbtest::makeTempDir();
    EXPECT_FALSE(lb::openImageFile(dir + "/missing.jpg"));
    EXPECT_FALSE(lb::openImageFile(dir));
    // The name ends in .jpg on purpose: the contents decide what a file is, not its extension.
    lbtest::writeFile(dir + "/text.jpg", "this is not a picture at all");
    EXPECT_FALSE(lb::openImageFile(dir + "/text.jpg"));
    EXPECT_FALSE(lb::openImageBytes({}));
    // The paths are tried again for the kind of error: a missing file, a folder and a text file
    // count alike as an unreadable image.
    for (const std::string& path : {dir + "/missing.jpg", dir, dir + "/text.jpg"})
        EXPECT_EQ(lb::openImageFile(path).error().domain, lb::kUnreadableImage) << path;

    const Bytes jpeg = flatJpeg(40, 30, {10, 20, 30}, 3);
    lbtest::writeFile(dir + "/photo.jpg", std::string(jpeg.begin(), jpeg.end()));
    const auto source = lb::openImageFile(dir + "/photo.jpg");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->format, lb::ImageFormat::jpeg);
    const auto props = lb::readProperties(*source);
    ASSERT_TRUE(props);
    EXPECT_EQ(props->pixelWidth, 40);
    EXPECT_EQ(props->pixelHeight, 30);
    EXPECT_EQ(props->orientation, 3);
    const auto plain = lb::readProperties(open(flatJpeg(40, 30, {10, 20, 30})));
    ASSERT_TRUE(plain);
    // With no EXIF block the orientation is absent and not 1, so callers can tell an untagged
    // picture from one tagged as upright.
    EXPECT_FALSE(plain->orientation);
}

// ---- JPEG ----

TEST(DecodeJpeg, EveryOrientationComesOutUpright) {
    const int W = 64, H = 48;
    for (int code = 1; code <= 8; ++code) {
        SCOPED_TRACE("code " + std::to_string(code));
        // The pixels are arranged for `code` and the file is then tagged with the same code, so a
        // correct decode cancels the two. Ignoring the tag or applying the inverse turn moves the
        // quadrants for most codes.
        JpegFixture f = storedQuadrants(code, W, H);
        f.app1 = exifBlock(code);
        const lb::ImageSource source = open(writeJpeg(f));
        const auto props = lb::readProperties(source);
        ASSERT_TRUE(props);
        // The properties give the sides as stored, before any turn, so for codes 5 to 8 they are
        // the reverse of the decoded ones.
        EXPECT_EQ(props->pixelWidth, f.width);
        EXPECT_EQ(props->pixelHeight, f.height);
        EXPECT_EQ(props->orientation, code);

        const auto upright = lb::decodeBoundedUpright(source, 2048);
        ASSERT_TRUE(upright);
        ASSERT_EQ(upright->width, W);
        ASSERT_EQ(upright->height, H);
        // 24 leaves room for the loss of JPEG coding and is still far below the distance between
        // the colours.
        expectQuadrants(*upright, 24);

        // The full decode keeps the stored orientation.
        const auto stored = lb::decodeFull(source);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->width, f.width);
        EXPECT_EQ(stored->height, f.height);
        EXPECT_EQ(lb::orient(*stored, code).pixels.size(), upright->pixels.size());
    }
}

TEST(DecodeJpeg, BoundedSizes) {
    struct Case {
        int w, h, orientation, bound, wantW, wantH;
    };
    // The long edge comes down to the bound, and the short one is scaled with it, rounded, and
    // kept at 1 or more. For 3000 x 7 at 100, 7 * 100 / 3000 is 0.23 and becomes 1. For 4000 x
    // 3000 with code 8 the upright size is 3000 x 4000, which gives 750 x 1000.
    const Case cases[] = {
        {1537, 1000, 1, 1536, 1536, 999},   // round(1000 * 1536 / 1537) = 999
        {1000, 1537, 0, 1536, 999, 1536},
        {6000, 4000, 6, 1536, 1024, 1536},  // turned upright, then bounded on its long edge
        {800, 600, 1, 2048, 800, 600},      // within the bound: keeps its size
        {800, 600, 6, 2048, 600, 800},
        {1536, 1536, 0, 1536, 1536, 1536},
        {3000, 7, 0, 100, 100, 1},          // the short edge never drops below one pixel
        {4000, 3000, 8, 1000, 750, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " o" + std::to_string(c.orientation) +
                     " bound " + std::to_string(c.bound));
        const auto img = lb::decodeBoundedUpright(open(flatJpeg(c.w, c.h, {90, 140, 200}, c.orientation)), c.bound);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->width, c.wantW);
        EXPECT_EQ(img->height, c.wantH);
        EXPECT_EQ(img->pixels.size(), size_t(c.wantW) * size_t(c.wantH) * 4);
        EXPECT_TRUE(near(*img, img->width / 2, img->height / 2, {90, 140, 200}, 4));
    }
    // A bound of zero is an error and not an empty picture.
    EXPECT_FALSE(lb::decodeBoundedUpright(open(flatJpeg(10, 10, {0, 0, 0})), 0));
}

TEST(DecodeJpeg, ReductionMatchesAnAreaAverageOfTheFullPicture) {
    // A smooth pattern, so DCT-domain scaling and averaging the full decode agree closely.
    JpegFixture f = rgbFixture(1000, 600, [](int x, int y) {
        // Two even ramps and a wave between 68 and 188 whose periods are about 250 and 190 pixels.
        // That is slow against a reduction of 1000 to 300, where one result pixel covers some 3.3
        // source pixels.
        return Rgb{x * 255 / 999, y * 255 / 599, 128 + int(60 * std::sin(x / 40.0) * std::cos(y / 30.0))};
    });
    const lb::ImageSource source = open(writeJpeg(f));
    const auto bounded = lb::decodeBoundedUpright(source, 300);
    const auto full = lb::decodeFull(source);
    ASSERT_TRUE(bounded && full);
    ASSERT_EQ(bounded->width, 300);
    ASSERT_EQ(bounded->height, 180);
    // The reference takes the long way, a full decode and then a resize, so a shortcut inside the
    // bounded decode has to arrive at nearly the same pixels.
    const Rgba8 reference = lb::resize(*full, 300, 180, lb::Interpolation::high);
    int worst = 0;
    // Keeps the largest difference of any single byte. An average could hide a wrong edge row or a
    // shifted column.
    for (size_t i = 0; i < reference.pixels.size(); ++i)
        worst = std::max(worst, std::abs(int(reference.pixels[i]) - int(bounded->pixels[i])));
    EXPECT_LE(worst, 4);
}

TEST(DecodeJpeg, GreyCmykAndEmbeddedProfiles) {
    JpegFixture grey;
    grey.width = 32, grey.height = 16, grey.components = 1;
    // One component to a pixel; the decode must spread it over red, green and blue alike.
    grey.samples.assign(32 * 16, 77);
    const auto g = lb::decodeBoundedUpright(open(writeJpeg(grey)), 100);
    ASSERT_TRUE(g);
    EXPECT_TRUE(near(*g, 16, 8, {77, 77, 77}, 2));

    // Adobe CMYK is stored inverted: 255 means no ink. Cyan ink alone gives cyan.
    JpegFixture cmyk;
    cmyk.width = 32, cmyk.height = 16, cmyk.components = 4;
    for (int i = 0; i < 32 * 16; ++i) cmyk.samples.insert(cmyk.samples.end(), {0, 255, 255, 255});
    const auto c = lb::decodeBoundedUpright(open(writeJpeg(cmyk)), 100);
    ASSERT_TRUE(c);
    EXPECT_TRUE(near(*c, 16, 8, {0, 255, 255}, 8));

    // A profile whose red and green colorants are exchanged turns stored red into sRGB green.
    JpegFixture swapped = rgbFixture(32, 16, [](int, int) { return Rgb{255, 0, 0}; });
    // Nothing changes in the stored samples, so a decoder that ignored the profile would return
    // plain red.
    swapped.icc = swappedPrimariesProfile();
    const auto s = lb::decodeBoundedUpright(open(writeJpeg(swapped)), 100);
    ASSERT_TRUE(s);
    const uint8_t* p = at(*s, 16, 8);
    // The bounds are loose because the exact result depends on the colour conversion, yet
    // unconverted red (255, 0, 0) breaks the first two of them.
    EXPECT_LT(p[0], 120);
    EXPECT_GT(p[1], 180);
    EXPECT_LT(p[2], 80);

    // An sRGB profile changes nothing.
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    // With no buffer Little CMS just reports the size needed; the second call fills a buffer of
    // that size.
    cmsSaveProfileToMem(srgb, nullptr, &size);
    Bytes srgbBytes(size);
    cmsSaveProfileToMem(srgb, srgbBytes.data(), &size);
    cmsCloseProfile(srgb);
    JpegFixture tagged = rgbFixture(32, 16, [](int, int) { return Rgb{200, 60, 30}; });
    tagged.icc = srgbBytes;
    const auto t = lb::decodeBoundedUpright(open(writeJpeg(tagged)), 100);
    ASSERT_TRUE(t);
    EXPECT_TRUE(near(*t, 16, 8, {200, 60, 30}, 3));
}

TEST(DecodeJpeg, EmbeddedThumbnailIsNeverUsed) {
    // The thumbnail is the tempting shortcut: 400 x 300 bounded at 16 is exactly its 16 x 12. Its
    // magenta is far from the picture's green, so the colour tells which of them was decoded.
    const Bytes thumb = flatJpeg(16, 12, {255, 0, 255});
    JpegFixture f = rgbFixture(400, 300, [](int, int) { return Rgb{20, 120, 40}; });
    f.app1 = exifBlock(1, thumb);
    const lb::ImageSource source = open(writeJpeg(f));
    const auto img = lb::decodeBoundedUpright(source, 16);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 16);
    EXPECT_EQ(img->height, 12);
    EXPECT_TRUE(near(*img, 8, 6, {20, 120, 40}, 4));
    const auto props = lb::readProperties(source);
    ASSERT_TRUE(props);
    EXPECT_EQ(props->pixelWidth, 400);
    EXPECT_EQ(props->orientation, 1);
}

// ---- PNG ----

Rgba8 greyQuadrants(int w, int h) {
    Rgba8 img = lb::makeRgba(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The two comparisons count as 0 or 1, which gives 60 at top left, 120 at top right,
            // 180 at bottom left and 240 at bottom right. Equal channels let the grey formats
            // store the picture without loss.
            const uint8_t v = uint8_t(60 + 60 * ((x >= w / 2) + 2 * (y >= h / 2)));
            uint8_t* p = img.pixels.data() + (size_t(y) * size_t(w) + size_t(x)) * 4;
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    return img;
}

void expectGreyQuadrants(const Rgba8& img, int tolerance) {
    const int w = img.width, h = img.height;
    EXPECT_TRUE(near(img, w / 4, h / 4, {60, 60, 60}, tolerance));
    EXPECT_TRUE(near(img, 3 * w / 4, h / 4, {120, 120, 120}, tolerance));
    EXPECT_TRUE(near(img, w / 4, 3 * h / 4, {180, 180, 180}, tolerance));
    EXPECT_TRUE(near(img, 3 * w / 4, 3 * h / 4, {240, 240, 240}, tolerance));
}

TEST(DecodePng, EveryColourTypeAndDepth) {
    struct Case {
        const char* name;
        int colourType, depth;
        bool interlaced, grey;
    };
    // Grey types get their own picture, as the coloured quadrants could not be stored in them. The
    // interlaced rows take the path where the picture arrives in passes and not from top to
    // bottom.
    const Case cases[] = {
        {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, false},
        {"rgb16", PNG_COLOR_TYPE_RGB, 16, false, false},
        {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false},
        {"rgba16 interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 16, true, false},
        {"palette", PNG_COLOR_TYPE_PALETTE, 8, false, false},
        {"rgb8 interlaced", PNG_COLOR_TYPE_RGB, 8, true, false},
        {"grey8", PNG_COLOR_TYPE_GRAY, 8, false, true},
        {"grey16", PNG_COLOR_TYPE_GRAY, 16, false, true},
        {"grey alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PngFixture f;
        f.image = c.grey ? greyQuadrants(40, 30) : quadrantsStored(1, 40, 30);
        f.colourType = c.colourType;
        f.depth = c.depth;
        f.interlaced = c.interlaced;
        const lb::ImageSource source = open(writePng(f));
        EXPECT_EQ(source.format, lb::ImageFormat::png);
        // The bound is above both sides, so nothing is resampled and, PNG being lossless, the
        // colours below must be exact.
        const auto img = lb::decodeBoundedUpright(source, 512);
        ASSERT_TRUE(img);
        ASSERT_EQ(img->width, 40);
        ASSERT_EQ(img->height, 30);
        if (c.grey) expectGreyQuadrants(*img, 0);
        else expectQuadrants(*img, 0);
    }
}

TEST(DecodePng, OrientationProfileAndPremultipliedAlpha) {
    PngFixture turned;
    // The stored picture is 30 x 40. The properties must say so, while the upright decode gives 40
    // x 30.
    turned.image = quadrantsStored(6, 40, 30);
    turned.orientation = 6;
    const lb::ImageSource source = open(writePng(turned));
    const auto props = lb::readProperties(source);
    ASSERT_TRUE(props);
    EXPECT_EQ(props->pixelWidth, 30);
    EXPECT_EQ(props->pixelHeight, 40);
    EXPECT_EQ(props->orientation, 6);
    const auto upright = lb::decodeBoundedUpright(source, 512);
    ASSERT_TRUE(upright);
    EXPECT_EQ(upright->width, 40);
    expectQuadrants(*upright, 0);

    PngFixture swapped;
    swapped.image = lb::makeRgba(8, 8);
    lb::fill(swapped.image, 255, 0, 0);
    swapped.icc = swappedPrimariesProfile();
    const auto green = lb::decodeBoundedUpright(open(writePng(swapped)), 512);
    ASSERT_TRUE(green);
    EXPECT_LT(at(*green, 4, 4)[0], 120);
    EXPECT_GT(at(*green, 4, 4)[1], 180);

    PngFixture translucent;
    translucent.image = lb::makeRgba(8, 8);
    // The file holds colour that is not multiplied by alpha, while the decode returns it
    // multiplied: 200 * 128 / 255 is 100.4, 100 gives 50.2 and 50 gives 25.1. Alpha itself stays
    // 128.
    lb::fill(translucent.image, 200, 100, 50, 128);
    // The fixture's default type is plain RGB, which would drop the alpha channel on writing.
    translucent.colourType = PNG_COLOR_TYPE_RGB_ALPHA;
    const auto half = lb::decodeBoundedUpright(open(writePng(translucent)), 512);
    ASSERT_TRUE(half);
    const uint8_t* p = at(*half, 3, 3);
    EXPECT_NEAR(p[0], 100, 1);
    EXPECT_NEAR(p[1], 50, 1);
    EXPECT_NEAR(p[2], 25, 1);
    EXPECT_EQ(p[3], 128);
}

TEST(DecodePng, StreamingReductionEqualsAnAreaResizeOfTheWhole) {
    // The seed is fixed, so a failure repeats with the same pixels. Noise has no smooth areas in
    // which a misplaced row or a wrong weight could hide.
    std::mt19937 rng(3);
    PngFixture f;
    f.image = lb::makeRgba(301, 207);
    for (size_t i = 0; i < f.image.pixels.size(); ++i) f.image.pixels[i] = (i % 4 == 3) ? 255 : uint8_t(rng());
    const lb::ImageSource source = open(writePng(f));
    // None of these bounds divides 301, so result pixels cover fractions of source pixels: at 100
    // each spans 3.01 columns, and 207 rows become 69.
    for (int bound : {100, 150, 300}) {
        SCOPED_TRACE(bound);
        const auto bounded = lb::decodeBoundedUpright(source, bound);
        const auto full = lb::decodeFull(source);
        ASSERT_TRUE(bounded && full);
        EXPECT_EQ(bounded->width, bound);
        const Rgba8 reference = lb::resize(*full, bounded->width, bounded->height, lb::Interpolation::medium);
        int worst = 0;
        for (size_t i = 0; i < reference.pixels.size(); ++i)
            worst = std::max(worst, std::abs(int(reference.pixels[i]) - int(bounded->pixels[i])));
        // One step of rounding is allowed, since both ways average the same lossless pixels.
        EXPECT_LE(worst, 1);
    }
}

// An interlaced picture too large to assemble whole in memory is reduced from the grid of its
// first passes that still covers the target: close to the streamed reduction of the same picture
// without interlacing. Unbounded, it is refused.
TEST(DecodePng, LargeInterlacedPicturesAreReducedFromTheirFirstPasses) {
    // 4200 x 4200 RGBA: 71 MB of rows, over the 64 MB that a decode may hold outside its turn.
    const lb::ImageSource interlaced = open(lbtest::gradientPng(4200, true));
    const lb::ImageSource plain = open(lbtest::gradientPng(4200, false));
    // A grid has to be at least as large as the target: every 8th pixel of 4200 gives 525 for 500,
    // every 4th gives 1050 for 1000, every 2nd gives 2100 for 2000. A slightly larger bound, such
    // as 600, would need the next finer grid.
    for (int bound : {500, 1000, 2000}) {  // grids of every 8th, 4th and 2nd pixel
        SCOPED_TRACE(bound);
        const auto fromPasses = lb::decodeBoundedUpright(interlaced, bound);
        const auto streamed = lb::decodeBoundedUpright(plain, bound);
        ASSERT_TRUE(fromPasses && streamed);
        ASSERT_EQ(fromPasses->width, bound);
        ASSERT_EQ(fromPasses->height, bound);
        int worst = 0;
        for (size_t i = 0; i < streamed->pixels.size(); ++i)
            worst = std::max(worst, std::abs(int(streamed->pixels[i]) - int(fromPasses->pixels[i])));
        EXPECT_LE(worst, 2);
    }
    EXPECT_TRUE(lb::decodeFull(interlaced)) << "71 MB of rows, within the budget";
    // 8200 * 8200 * 4 bytes is 269 MB. A full decode needs all the pixels, so the coarse passes
    // cannot stand in for them here.
    const auto over = lb::decodeFull(open(lbtest::gradientPng(8200, true)));
    ASSERT_FALSE(over) << "269 MB of rows, over the budget";
    EXPECT_EQ(over.error().domain, lb::kUnreadableImage) << "over the budget is not out of memory";
}

// A progressive file keeps every coefficient until its last scan: over the budget it is refused
// before any is allocated (its header still reads).
TEST(DecodeJpeg, ProgressiveFilesOverTheCoefficientBudgetAreRefused) {
    const lb::ImageSource source = open(lbtest::progressiveJpeg12k());
    const auto properties = lb::readProperties(source);
    ASSERT_TRUE(properties);
    EXPECT_EQ(properties->pixelWidth, 12000);
    // The small bound does not help: the coefficients are those of the full 12000-pixel picture,
    // whatever size is asked for.
    const auto decoded = lb::decodeBoundedUpright(source, 2048);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().domain, lb::kUnreadableImage) << "over the budget is not out of memory";
}

// ---- TIFF ----

TEST(DecodeTiff, LayoutsDepthsAndOrientations) {
    struct Case {
        const char* name;
        uint16_t photometric, bits, compression;
        bool tiled, alpha;
        int orientation;
        int tolerance;
    };
    // The last column is the tolerance: 0 where the file keeps the samples exactly, 1 for the
    // rounding of the ink conversion, 24 for JPEG loss. Turned pictures appear with strips and
    // with tiles, since the two are put together differently.
    const Case cases[] = {
        {"rgb8 strips", PHOTOMETRIC_RGB, 8, COMPRESSION_LZW, false, false, 0, 0},
        {"rgb16 strips", PHOTOMETRIC_RGB, 16, COMPRESSION_NONE, false, false, 0, 0},
        {"rgba8 strips", PHOTOMETRIC_RGB, 8, COMPRESSION_ADOBE_DEFLATE, false, true, 0, 0},
        {"cmyk8 strips", PHOTOMETRIC_SEPARATED, 8, COMPRESSION_LZW, false, false, 0, 1},
        {"grey8 strips", PHOTOMETRIC_MINISBLACK, 8, COMPRESSION_NONE, false, false, 0, 0},
        {"rgb8 tiles", PHOTOMETRIC_RGB, 8, COMPRESSION_LZW, true, false, 0, 0},
        {"rgb8 jpeg strips", PHOTOMETRIC_RGB, 8, COMPRESSION_JPEG, false, false, 0, 24},
        {"rgb8 strips turned 5", PHOTOMETRIC_RGB, 8, COMPRESSION_LZW, false, false, 5, 0},
        {"rgb8 strips turned 6", PHOTOMETRIC_RGB, 8, COMPRESSION_LZW, false, false, 6, 0},
        {"rgb8 tiles turned 3", PHOTOMETRIC_RGB, 8, COMPRESSION_LZW, true, false, 3, 0},
        {"rgb8 tiles turned 8", PHOTOMETRIC_RGB, 8, COMPRESSION_NONE, true, false, 8, 0},
    };
    // With 16-pixel tiles the width is three whole tiles and the height two and a half, so the
    // bottom row of tiles is partly filler.
    const int W = 48, H = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffFixture f;
        const bool grey = c.photometric == PHOTOMETRIC_MINISBLACK;
        // Orientation 0 means no turn, so it is painted as code 1. The grey picture is painted
        // upright regardless, so a grey case with an orientation would need a painter of its own.
        f.image = grey ? greyQuadrants(W, H) : quadrantsStored(c.orientation ? c.orientation : 1, W, H);
        f.photometric = c.photometric;
        f.bits = c.bits;
        f.compression = c.compression;
        f.tiled = c.tiled;
        f.alpha = c.alpha;
        f.orientation = c.orientation;
        const lb::ImageSource source = open(writeTiff(f));
        EXPECT_EQ(source.format, lb::ImageFormat::tiff);
        const auto props = lb::readProperties(source);
        ASSERT_TRUE(props);
        // The sides are compared with the stored picture, which is 40 x 48 for codes 5, 6 and 8.
        EXPECT_EQ(props->pixelWidth, f.image.width);
        EXPECT_EQ(props->pixelHeight, f.image.height);
        if (c.orientation) EXPECT_EQ(props->orientation, c.orientation);
        else EXPECT_FALSE(props->orientation);
        const auto img = lb::decodeBoundedUpright(source, 512);
        ASSERT_TRUE(img);
        ASSERT_EQ(img->width, W);
        ASSERT_EQ(img->height, H);
        if (grey) expectGreyQuadrants(*img, c.tolerance);
        else expectQuadrants(*img, c.tolerance);
    }
}

TEST(DecodeTiff, BilevelMinIsWhite) {
    TiffFixture f;
    // 20 pixels do not fill whole bytes, so the four unused bits at the end of a row must not show
    // up as pixels.
    f.image = lb::makeRgba(20, 10);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) {
            uint8_t* p = f.image.pixels.data() + (size_t(y) * 20 + size_t(x)) * 4;
            p[0] = p[1] = p[2] = x < 10 ? 0 : 255;
            p[3] = 255;
        }
    // Black 0 is turned into 255 by the writer and stored as a set bit, and in min-is-white a set
    // bit is black. A decoder that ignored the photometric kind would return the negative.
    f.photometric = PHOTOMETRIC_MINISWHITE;
    f.bits = 1;
    f.compression = COMPRESSION_CCITTFAX4;
    const auto img = lb::decodeBoundedUpright(open(writeTiff(f)), 512);
    ASSERT_TRUE(img);
    EXPECT_TRUE(near(*img, 2, 5, {0, 0, 0}, 0));
    EXPECT_TRUE(near(*img, 17, 5, {255, 255, 255}, 0));
}

// ---- WebP ----

TEST(DecodeWebp, LosslessLossyTurnedBoundedAndTranslucent) {
    const lb::ImageSource lossless = open(writeWebp(quadrantsStored(1, 40, 30), true));
    EXPECT_EQ(lossless.format, lb::ImageFormat::webp);
    const auto exact = lb::decodeBoundedUpright(lossless, 512);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->width, 40);
    // Lossless WebP must give the colours back exactly; the lossy file below gets a tolerance of
    // 30.
    expectQuadrants(*exact, 0);

    const auto lossy = lb::decodeBoundedUpright(open(writeWebp(quadrantsStored(1, 64, 48), false)), 512);
    ASSERT_TRUE(lossy);
    expectQuadrants(*lossy, 30);

    // The 7 is given twice: once to arrange the pixels, once for the EXIF tag. If the two
    // differed, the decode would not come out upright.
    const lb::ImageSource turned = open(writeWebp(quadrantsStored(7, 40, 30), true, 7));
    const auto props = lb::readProperties(turned);
    ASSERT_TRUE(props);
    EXPECT_EQ(props->pixelWidth, 30);
    EXPECT_EQ(props->pixelHeight, 40);
    EXPECT_EQ(props->orientation, 7);
    const auto upright = lb::decodeBoundedUpright(turned, 512);
    ASSERT_TRUE(upright);
    EXPECT_EQ(upright->width, 40);
    expectQuadrants(*upright, 0);

    // 400 x 300 is reduced four times on both sides, which puts the sampled points well inside
    // their quadrants; the tolerance of 2 is for rounding.
    const auto bounded = lb::decodeBoundedUpright(open(writeWebp(quadrantsStored(1, 400, 300), true)), 100);
    ASSERT_TRUE(bounded);
    EXPECT_EQ(bounded->width, 100);
    EXPECT_EQ(bounded->height, 75);
    expectQuadrants(*bounded, 2);

    Rgba8 half = lb::makeRgba(8, 8);
    // Colour is given unmultiplied, as in the PNG test, and must come back multiplied: 200 * 128 /
    // 255 is about 100.
    lb::fill(half, 200, 100, 50, 128);
    const auto translucent = lb::decodeBoundedUpright(open(writeWebp(half, true)), 512);
    ASSERT_TRUE(translucent);
    EXPECT_NEAR(at(*translucent, 3, 3)[0], 100, 1);
    EXPECT_EQ(at(*translucent, 3, 3)[3], 128);
}

// ---- HEIF ----

// In the optional group: the fixtures need libheif's HEVC encoder, which a libheif may be built
// without (Debian 12's has one); decoding needs none.
TEST(OptionalHeifDecode, PrimaryImageWithTheFilesOwnTurns) {
    Bytes plain = writeHeic(quadrantsStored(1, 128, 96));
    // The fixture writer returns empty bytes when there is no encoder, which says nothing about
    // decoding, so the test is skipped and not failed.
    if (plain.empty()) GTEST_SKIP() << "libheif has no HEVC encoder on this machine, so no HEIC fixture";
    const lb::ImageSource source = open(plain);
    EXPECT_EQ(source.format, lb::ImageFormat::heif);
    const auto props = lb::readProperties(source);
    ASSERT_TRUE(props);
    EXPECT_EQ(props->pixelWidth, 128);
    EXPECT_EQ(props->pixelHeight, 96);
    EXPECT_FALSE(props->orientation);
    const auto img = lb::decodeBoundedUpright(source, 64);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 64);
    EXPECT_EQ(img->height, 48);
    expectQuadrants(*img, 30);

    // A quarter turn anticlockwise ('irot' 1) is EXIF orientation 8; the decode shows it upright
    // and the full decode gives back the stored picture.
    Bytes rotated = writeHeic(quadrantsStored(8, 96, 128));
    // The patch has to be asserted: without it the file would carry no turn, and the checks below
    // would fail for a reason that has nothing to do with decoding.
    ASSERT_TRUE(patchHeifTransform(rotated, "irot", 1));
    const lb::ImageSource turned = open(rotated);
    const auto turnedProps = lb::readProperties(turned);
    ASSERT_TRUE(turnedProps);
    // The file's own turn is reported like an EXIF orientation, next to the sides before the turn,
    // so callers can treat HEIF like the other formats.
    EXPECT_EQ(turnedProps->pixelWidth, 128);
    EXPECT_EQ(turnedProps->pixelHeight, 96);
    EXPECT_EQ(turnedProps->orientation, 8);
    const auto upright = lb::decodeBoundedUpright(turned, 1000);
    ASSERT_TRUE(upright);
    EXPECT_EQ(upright->width, 96);
    EXPECT_EQ(upright->height, 128);
    expectQuadrants(*upright, 30);
    const auto stored = lb::decodeFull(turned);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->width, 128);
    // Turning the stored picture by the reported code must give the upright one, which ties the
    // full decode and the properties together.
    expectQuadrants(lb::orient(*stored, 8), 30);

    // Mirroring ('imir') mode 0 exchanges top and bottom: orientation 4; mode 1 left and right: 2.
    for (const auto& [mode, code] : {std::pair{0, 4}, std::pair{1, 2}}) {
        // The picture is arranged for the orientation that the mirror mode should amount to, so
        // exchanging the two modes would leave the quadrants in the wrong places.
        SCOPED_TRACE("imir " + std::to_string(mode));
        Bytes mirrored = writeHeic(quadrantsStored(code, 128, 96));
        ASSERT_TRUE(patchHeifTransform(mirrored, "imir", uint8_t(mode)));
        const lb::ImageSource flipped = open(mirrored);
        const auto flippedProps = lb::readProperties(flipped);
        ASSERT_TRUE(flippedProps);
        EXPECT_EQ(flippedProps->orientation, code);
        const auto unflipped = lb::decodeBoundedUpright(flipped, 1000);
        ASSERT_TRUE(unflipped);
        expectQuadrants(*unflipped, 30);
    }
}

// ---- all formats ----

TEST(Decode, ByteRangeOfALargerFile) {
    const Bytes jpeg = flatJpeg(120, 80, {200, 100, 50}, 6);
    Bytes file;
    // 8000 is the 5000 bytes of filler before the picture plus the 3000 after it.
    file.reserve(jpeg.size() + 8000);
    file.resize(5000, 0x5A);
    std::copy(jpeg.begin(), jpeg.end(), std::back_inserter(file));
    file.resize(file.size() + 3000, 0xA5);
    EXPECT_FALSE(lb::openImageBytes(file));  // the whole file is not a picture
    // Cuts out exactly the picture's bytes, as a caller does that knows where a picture lies in a
    // larger file.
    const Bytes slice(file.begin() + 5000, file.begin() + 5000 + long(jpeg.size()));
    const auto img = lb::decodeBoundedUpright(open(slice), 2048);
    ASSERT_TRUE(img);
    // The picture is 120 x 80 with code 6, a quarter turn, so it comes out 80 x 120.
    EXPECT_EQ(img->width, 80);
    EXPECT_EQ(img->height, 120);
    EXPECT_TRUE(near(*img, 40, 60, {200, 100, 50}, 4));
}

struct Broken {
    std::string name;
    Bytes bytes;
};

// Builds the damaged files in three kinds: real files cut short, a valid beginning followed by
// noise, and headers that claim a huge picture. A HEIC cut in half is added just where an encoder
// is available.
std::vector<Broken> brokenFiles() {
    std::vector<Broken> out;
    // The noise blocks come one after another from this single generator, so a new block in the
    // middle changes the bytes of those after it.
    std::mt19937 rng(7);
    auto noise = [&](size_t n) {
        Bytes b(n);
        for (auto& v : b) v = uint8_t(rng());
        return b;
    };
    const Bytes jpeg = writeJpeg(rgbFixture(300, 200, [](int x, int y) { return Rgb{x % 256, y, (x * y) % 256}; }));
    out.push_back({"jpeg cut in half", Bytes(jpeg.begin(), jpeg.begin() + long(jpeg.size() / 2))});
    out.push_back({"jpeg header only", Bytes(jpeg.begin(), jpeg.begin() + 200)});
    Bytes jpegNoise = {0xFF, 0xD8, 0xFF};
    const Bytes n1 = noise(5000);
    jpegNoise.insert(jpegNoise.end(), n1.begin(), n1.end());
    out.push_back({"jpeg signature then noise", jpegNoise});
    // 65000 x 65000 claimed by a JPEG header that holds a tiny picture.
    out.push_back({"jpeg claiming 65000x65000", lbtest::claimJpeg(flatJpeg(16, 16, {1, 2, 3}), 65000, 65000)});

    PngFixture pf;
    pf.image = quadrantsStored(1, 64, 64);
    const Bytes png = writePng(pf);
    out.push_back({"png cut in half", Bytes(png.begin(), png.begin() + long(png.size() / 2))});
    // 33 bytes are the 8 of the signature and the 25 of the header chunk (length 4, type 4, data
    // 13, checksum 4). The size is therefore valid and decoding fails later, in the noise.
    Bytes pngNoise(png.begin(), png.begin() + 33);  // signature and header, then noise
    const Bytes n2 = noise(4000);
    pngNoise.insert(pngNoise.end(), n2.begin(), n2.end());
    out.push_back({"png header then noise", pngNoise});
    out.push_back({"png claiming 100000x100000", lbtest::claimPng(png, 100000, 100000)});

    TiffFixture tf;
    tf.image = quadrantsStored(1, 64, 64);
    const Bytes tiff = writeTiff(tf);
    out.push_back({"tiff cut in half", Bytes(tiff.begin(), tiff.begin() + long(tiff.size() / 2))});
    // Little-endian mark and the 42 of TIFF. The offset of the first directory is already noise,
    // so it can point anywhere, also past the end.
    Bytes tiffNoise = {'I', 'I', 42, 0};
    const Bytes n3 = noise(3000);
    tiffNoise.insert(tiffNoise.end(), n3.begin(), n3.end());
    out.push_back({"tiff signature then noise", tiffNoise});
    out.push_back({"tiff claiming 100000x100000", lbtest::claimTiff(100000, 100000)});

    const Bytes webp = writeWebp(quadrantsStored(1, 64, 64), false);
    out.push_back({"webp cut in half", Bytes(webp.begin(), webp.begin() + long(webp.size() / 2))});
    // The length field is little-endian, so 0, 0, 1, 0 claims 65536 bytes where about 3000 follow.
    Bytes webpNoise = {'R', 'I', 'F', 'F', 0, 0, 1, 0, 'W', 'E', 'B', 'P'};
    const Bytes n4 = noise(3000);
    webpNoise.insert(webpNoise.end(), n4.begin(), n4.end());
    out.push_back({"webp signature then noise", webpNoise});

    const Bytes heic = writeHeic(quadrantsStored(1, 128, 96));
    if (!heic.empty()) out.push_back({"heic cut in half", Bytes(heic.begin(), heic.begin() + long(heic.size() / 2))});
    // A complete ftyp box: length 16, type, major brand heic and a zero minor version. The file is
    // recognisable as HEIF, and the boxes after it are noise.
    Bytes heicNoise = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0};
    const Bytes n5 = noise(3000);
    heicNoise.insert(heicNoise.end(), n5.begin(), n5.end());
    out.push_back({"heic signature then noise", heicNoise});
    return out;
}

// A damaged or forged file is unreadable, never "out of memory" (which a caller would report as
// a failed run instead of a bad picture), even when it claims a picture too large to hold.
void expectUnreadable(const lb::Result<lb::Rgba8>& decoded) {
    // The ASSERT returns before the next line asks for an error, which a successful decode does
    // not have.
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().domain, lb::kUnreadableImage) << decoded.error().message;
}

TEST(Decode, BrokenAndHostileFilesGiveNothing) {
    for (const Broken& b : brokenFiles()) {
        SCOPED_TRACE(b.name);
        const auto source = lb::openImageBytes(b.bytes);
        if (!source) continue;  // not even recognised: also nothing
        expectUnreadable(lb::decodeBoundedUpright(*source, 512));
        expectUnreadable(lb::decodeFull(*source));
        lb::readProperties(*source);  // must not crash, whatever it finds
    }
}

TEST(Decode, DamagedCopiesNeverCrash) {
    // Random byte damage in every format: whatever decodes stays within the bound.
    std::vector<Bytes> originals;
    originals.push_back(flatJpeg(64, 48, {10, 200, 90}, 6));
    PngFixture pf;
    pf.image = quadrantsStored(1, 48, 40);
    // Interlacing brings the code for passes under damage as well; the second TIFF below does the
    // same for tiles beside strips.
    pf.interlaced = true;
    originals.push_back(writePng(pf));
    TiffFixture tf;
    tf.image = quadrantsStored(1, 48, 40);
    originals.push_back(writeTiff(tf));
    tf.tiled = true;
    originals.push_back(writeTiff(tf));
    originals.push_back(writeWebp(quadrantsStored(1, 48, 40), false, 3));
    originals.push_back(writeWebp(quadrantsStored(1, 48, 40), true));
    const Bytes heic = writeHeic(quadrantsStored(1, 64, 64));
    if (!heic.empty()) originals.push_back(heic);
    // A fixed seed makes the same damage in each run, so a crash can be repeated.
    std::mt19937 rng(11);
    for (const Bytes& original : originals) {
        for (int round = 0; round < 40; ++round) {
            Bytes damaged = original;
            const int hits = 1 + int(rng() % 8);
            // One to eight bytes are overwritten from offset 8 on. The first eight are spared so
            // that many copies are still recognised and get as far as a decoder; damage there
            // would mostly end at opening.
            for (int k = 0; k < hits; ++k) damaged[8 + rng() % (damaged.size() - 8)] = uint8_t(rng());
            const auto source = lb::openImageBytes(damaged);
            if (!source) continue;
            lb::readProperties(*source);
            const auto img = lb::decodeBoundedUpright(*source, 32);
            if (img) {
                // Damage can change the size in the header, so no particular size is expected: the
                // result must respect the bound and have a buffer that fits its own sides.
                EXPECT_LE(std::max(img->width, img->height), 32);
                EXPECT_EQ(img->pixels.size(), size_t(img->width) * size_t(img->height) * 4);
            } else {
                EXPECT_EQ(img.error().domain, lb::kUnreadableImage) << img.error().message;
            }
        }
    }
}

TEST(Decode, ConcurrentDecodesAgreeWithSerialOnes) {
    // framesift decodes on three workers at once: decoders share no state.
    std::vector<lb::ImageSource> sources;
    sources.push_back(open(flatJpeg(300, 200, {10, 200, 90}, 6)));
    PngFixture pf;
    pf.image = quadrantsStored(1, 120, 90);
    sources.push_back(open(writePng(pf)));
    TiffFixture tf;
    tf.image = quadrantsStored(1, 120, 90);
    sources.push_back(open(writeTiff(tf)));
    sources.push_back(open(writeWebp(quadrantsStored(1, 120, 90), false)));
    const Bytes heic = writeHeic(quadrantsStored(1, 128, 96));
    if (!heic.empty()) sources.push_back(open(heic));
    std::vector<Rgba8> serial;
    // A failed serial decode is kept as an empty picture so that the indexes still match
    // `sources`. It is not hidden: the workers count a failed decode as a mismatch, and a
    // successful one differs from the empty pixels.
    for (const auto& s : sources) serial.push_back(lb::decodeBoundedUpright(s, 64).value_or(Rgba8{}));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> workers;
    // The loop variable is captured by value because it changes while the threads run. The rest is
    // captured by reference and outlives the threads, as they are joined before the end of the
    // test.
    for (int t = 0; t < 3; ++t)
        workers.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round)
                for (size_t i = 0; i < sources.size(); ++i) {
                    // The workers start at different sources: in the first step worker 0 takes
                    // source 0, worker 1 source 1 and worker 2 source 2, so different decoders
                    // tend to run side by side. Later steps move on and wrap round at the end.
                    const size_t k = (i + size_t(t)) % sources.size();
                    const auto img = lb::decodeBoundedUpright(sources[k], 64);
                    // The workers write nothing shared but this atomic counter; `serial` is
                    // complete before they start and is just read.
                    if (!img || img->pixels != serial[k].pixels) ++mismatches;
                }
        });
    // All workers must have ended before the count is read, or late mismatches would be missed.
    for (auto& w : workers) w.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
