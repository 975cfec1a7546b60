// Decoding: sources and properties, bounded upright decoding of every format, orientation,
// colour conversion, resampling, and hostile or broken input. Fixtures are written here with the
// codec libraries directly.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <lcms2.h>

#include "image/image.h"
#include "testutil/testutil.h"

namespace {

using lb::Rgba8;
using Bytes = std::vector<uint8_t>;

struct Rgb {
    int r, g, b;
};

const uint8_t* at(const Rgba8& img, int x, int y) {
    return img.pixels.data() + (size_t(y) * size_t(img.width) + size_t(x)) * 4;
}

::testing::AssertionResult near(const Rgba8& img, int x, int y, Rgb want, int tolerance) {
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
    Bytes b = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8};
    auto u16 = [&](unsigned v) { b.push_back(uint8_t(v >> 8)); b.push_back(uint8_t(v)); };
    auto u32 = [&](unsigned v) { u16(v >> 16); u16(v & 0xFFFF); };
    u16(1);
    u16(0x0112), u16(3), u32(1), u16(unsigned(orientation)), u16(0);
    if (thumbnail.empty()) {
        u32(0);
        return b;
    }
    const unsigned ifd1 = 8 + 2 + 12 + 4;  // offsets count from the TIFF header
    u32(ifd1);
    u16(2);
    const unsigned data = ifd1 + 2 + 24 + 4;
    u16(0x0201), u16(4), u32(1), u32(data);
    u16(0x0202), u16(4), u32(1), u32(unsigned(thumbnail.size()));
    u32(0);
    b.insert(b.end(), thumbnail.begin(), thumbnail.end());
    return b;
}

struct JpegFixture {
    int width = 0, height = 0;
    int components = 3;  // 1 grey, 3 RGB, 4 CMYK (stored the Adobe way, inverted)
    Bytes samples;
    int quality = 95;
    Bytes app1;  // an EXIF block, written as APP1
    Bytes icc;
};

Bytes writeJpeg(const JpegFixture& f) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = JDIMENSION(f.width);
    cinfo.image_height = JDIMENSION(f.height);
    cinfo.input_components = f.components;
    cinfo.in_color_space = f.components == 1 ? JCS_GRAYSCALE : f.components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, f.quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    if (!f.app1.empty()) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, f.app1.data(), unsigned(f.app1.size()));
    if (!f.icc.empty()) jpeg_write_icc_profile(&cinfo, f.icc.data(), unsigned(f.icc.size()));
    const size_t stride = size_t(f.width) * size_t(f.components);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(f.samples.data()) + stride * cinfo.next_scanline;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes bytes(out, out + outSize);
    std::free(out);
    return bytes;
}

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
    if (orientation) f.app1 = exifBlock(orientation);
    return writeJpeg(f);
}

lb::ImageSource open(Bytes bytes) {
    auto source = lb::openImageBytes(std::move(bytes));
    EXPECT_TRUE(source.has_value());
    return source ? *source : lb::ImageSource{};
}

// Upright test picture: four quadrants of distinct colours, so every turn and mirror shows.
const Rgb kTopLeft{230, 20, 20}, kTopRight{20, 200, 20}, kBottomLeft{20, 20, 230}, kBottomRight{240, 240, 240};
Rgb quadrant(int x, int y, int w, int h) {
    const bool right = x >= w / 2, bottom = y >= h / 2;
    return bottom ? (right ? kBottomRight : kBottomLeft) : (right ? kTopRight : kTopLeft);
}

void expectQuadrants(const Rgba8& img, int tolerance) {
    const int w = img.width, h = img.height;
    EXPECT_TRUE(near(img, w / 4, h / 4, kTopLeft, tolerance));
    EXPECT_TRUE(near(img, 3 * w / 4, h / 4, kTopRight, tolerance));
    EXPECT_TRUE(near(img, w / 4, 3 * h / 4, kBottomLeft, tolerance));
    EXPECT_TRUE(near(img, 3 * w / 4, 3 * h / 4, kBottomRight, tolerance));
}

// The stored pixel that upright pixel (X, Y) shows, for a stored w x h picture.
void storedPixel(int code, int X, int Y, int w, int h, int& col, int& row) {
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
    const bool swap = code >= 5;
    const int w = swap ? H : W, h = swap ? W : H;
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

// An RGB profile whose red and green colorants are exchanged relative to sRGB.
Bytes swappedPrimariesProfile() {
    const cmsCIExyY d65{0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries{{0.30, 0.60, 1.0}, {0.64, 0.33, 1.0}, {0.15, 0.06, 1.0}};
    const cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &primaries, curves);
    cmsFreeToneCurve(curve);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    Bytes bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

// ---- orientation and resampling on rasters ----

TEST(Orient, EveryCodeFollowsTheTable) {
    const int w = 5, h = 3;
    Rgba8 src = lb::makeRgba(w, h);
    lb::Grey8 grey = lb::makeGrey(w, h);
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
    EXPECT_EQ(0, std::memcmp(at(six, 0, 0), at(src, 0, h - 1), 4));
    EXPECT_EQ(lb::orient(src, 0).pixels, src.pixels);
    EXPECT_EQ(lb::orient(src, 9).pixels, src.pixels);
}

TEST(Resize, ReductionsAverageAndEnlargementsInterpolate) {
    // A one-pixel checkerboard reduced by two is an even grey at every averaging quality.
    Rgba8 checker = lb::makeRgba(8, 8);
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
        EXPECT_TRUE(near(mixed, 1, 7, {100, 100, 100}, 2));
    }
    // Nearest neighbour keeps pure source values.
    const Rgba8 nearest = lb::resize(checker, 4, 4, lb::Interpolation::none);
    for (size_t i = 0; i < nearest.pixels.size(); i += 4) EXPECT_TRUE(nearest.pixels[i] == 0 || nearest.pixels[i] == 200);
    // Enlarging a two-pixel ramp interpolates between its ends.
    lb::Grey8 ramp = lb::makeGrey(2, 1);
    ramp.pixels = {0, 200};
    const lb::Grey8 wide = lb::resize(ramp, 8, 1, lb::Interpolation::medium);
    ASSERT_EQ(wide.width, 8);
    EXPECT_EQ(wide.pixels.front(), 0);
    EXPECT_EQ(wide.pixels.back(), 200);
    for (int x = 1; x < 8; ++x) EXPECT_GE(wide.pixels[size_t(x)], wide.pixels[size_t(x) - 1]);
    EXPECT_GT(wide.pixels[3], 0);
    EXPECT_LT(wide.pixels[4], 200);
    EXPECT_TRUE(lb::resize(checker, 0, 4, lb::Interpolation::high).empty());
}

// ---- sources and properties ----

TEST(Source, MissingFilesFoldersAndUnknownBytesOpenNothing) {
    const std::string dir = lbtest::makeTempDir();
    EXPECT_FALSE(lb::openImageFile(dir + "/missing.jpg"));
    EXPECT_FALSE(lb::openImageFile(dir));
    lbtest::writeFile(dir + "/text.jpg", "this is not a picture at all");
    EXPECT_FALSE(lb::openImageFile(dir + "/text.jpg"));
    EXPECT_FALSE(lb::openImageBytes({}));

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
    EXPECT_FALSE(plain->orientation);
}

// ---- JPEG ----

TEST(DecodeJpeg, EveryOrientationComesOutUpright) {
    const int W = 64, H = 48;
    for (int code = 1; code <= 8; ++code) {
        SCOPED_TRACE("code " + std::to_string(code));
        JpegFixture f = storedQuadrants(code, W, H);
        f.app1 = exifBlock(code);
        const lb::ImageSource source = open(writeJpeg(f));
        const auto props = lb::readProperties(source);
        ASSERT_TRUE(props);
        EXPECT_EQ(props->pixelWidth, f.width);
        EXPECT_EQ(props->pixelHeight, f.height);
        EXPECT_EQ(props->orientation, code);

        const auto upright = lb::decodeBoundedUpright(source, 2048);
        ASSERT_TRUE(upright);
        ASSERT_EQ(upright->width, W);
        ASSERT_EQ(upright->height, H);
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
    EXPECT_FALSE(lb::decodeBoundedUpright(open(flatJpeg(10, 10, {0, 0, 0})), 0));
}

TEST(DecodeJpeg, ReductionMatchesAnAreaAverageOfTheFullPicture) {
    // A smooth pattern, so DCT-domain scaling and averaging the full decode agree closely.
    JpegFixture f = rgbFixture(1000, 600, [](int x, int y) {
        return Rgb{x * 255 / 999, y * 255 / 599, 128 + int(60 * std::sin(x / 40.0) * std::cos(y / 30.0))};
    });
    const lb::ImageSource source = open(writeJpeg(f));
    const auto bounded = lb::decodeBoundedUpright(source, 300);
    const auto full = lb::decodeFull(source);
    ASSERT_TRUE(bounded && full);
    ASSERT_EQ(bounded->width, 300);
    ASSERT_EQ(bounded->height, 180);
    const Rgba8 reference = lb::resize(*full, 300, 180, lb::Interpolation::high);
    int worst = 0;
    for (size_t i = 0; i < reference.pixels.size(); ++i)
        worst = std::max(worst, std::abs(int(reference.pixels[i]) - int(bounded->pixels[i])));
    EXPECT_LE(worst, 4);
}

TEST(DecodeJpeg, GreyCmykAndEmbeddedProfiles) {
    JpegFixture grey;
    grey.width = 32, grey.height = 16, grey.components = 1;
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
    swapped.icc = swappedPrimariesProfile();
    const auto s = lb::decodeBoundedUpright(open(writeJpeg(swapped)), 100);
    ASSERT_TRUE(s);
    const uint8_t* p = at(*s, 16, 8);
    EXPECT_LT(p[0], 120);
    EXPECT_GT(p[1], 180);
    EXPECT_LT(p[2], 80);

    // An sRGB profile changes nothing.
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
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

// ---- all formats ----

TEST(Decode, ByteRangeOfALargerFile) {
    const Bytes jpeg = flatJpeg(120, 80, {200, 100, 50}, 6);
    Bytes file(5000, 0x5A);
    file.insert(file.end(), jpeg.begin(), jpeg.end());
    file.insert(file.end(), 3000, 0xA5);
    EXPECT_FALSE(lb::openImageBytes(file));  // the whole file is not a picture
    const Bytes slice(file.begin() + 5000, file.begin() + 5000 + long(jpeg.size()));
    const auto img = lb::decodeBoundedUpright(open(slice), 2048);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 80);
    EXPECT_EQ(img->height, 120);
    EXPECT_TRUE(near(*img, 40, 60, {200, 100, 50}, 4));
}

struct Broken {
    std::string name;
    Bytes bytes;
};

std::vector<Broken> brokenFiles() {
    std::vector<Broken> out;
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
    Bytes huge = flatJpeg(16, 16, {1, 2, 3});
    for (size_t i = 2; i + 9 < huge.size(); ++i)
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            huge[i + 5] = 0xFD, huge[i + 6] = 0xE8, huge[i + 7] = 0xFD, huge[i + 8] = 0xE8;
            break;
        }
    out.push_back({"jpeg claiming 65000x65000", huge});
    return out;
}

TEST(Decode, BrokenAndHostileFilesGiveNothing) {
    for (const Broken& b : brokenFiles()) {
        SCOPED_TRACE(b.name);
        const auto source = lb::openImageBytes(b.bytes);
        if (!source) continue;  // not even recognised: also nothing
        EXPECT_FALSE(lb::decodeBoundedUpright(*source, 512));
        EXPECT_FALSE(lb::decodeFull(*source));
        lb::readProperties(*source);  // must not crash, whatever it finds
    }
}

}  // namespace
