// PNG and JPEG encoders and the file helpers. Encoded files are read back with libpng and
// libjpeg directly, so these tests hold whatever our own decoders do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>

#include <jpeglib.h>
#include <png.h>

#include "image/fileio.h"
#include "image/image.h"
#include "testutil/paint.h"
#include "testutil/image_fixtures.h"
#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;

// Copies by length, so zero bytes inside a binary file are kept.
std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

struct PngImage {
    int width = 0, height = 0;
    // Both are taken from the file's header, so they tell what the encoder stored and not what
    // libpng converted it to.
    int colorType = -1, bitDepth = 0;
    std::vector<uint8_t> pixels;  // as stored (straight alpha)
};

// Uses libpng's simplified API: begin parses the header, the caller picks a format, and finish
// decodes into a buffer the caller owns. Any refusal comes back as nullopt.
std::optional<PngImage> readPng(const std::vector<uint8_t>& bytes) {
    // A PNG starts with an 8-byte signature and a 25-byte IHDR chunk, 33 bytes together. Checking
    // for them first keeps the reads of bytes 24 and 25 within the buffer.
    if (bytes.size() < 33) return std::nullopt;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return std::nullopt;
    PngImage out;
    out.width = static_cast<int>(img.width);
    out.height = static_cast<int>(img.height);
    out.bitDepth = bytes[24];  // IHDR: bit depth, then colour type
    out.colorType = bytes[25];
    // Must be set before PNG_IMAGE_SIZE, which computes the buffer size from it. Grey files stay
    // at one byte a pixel, and other types are expanded to RGBA.
    img.format = (out.colorType == PNG_COLOR_TYPE_GRAY) ? PNG_FORMAT_GRAY : PNG_FORMAT_RGBA;
    out.pixels.resize(PNG_IMAGE_SIZE(img));
    // A row stride of 0 means tightly packed rows, which matches the layout of the rasters
    // compared with it. No background is needed, as alpha is kept.
    if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
    return out;
}

struct JpegImage {
    int width = 0, height = 0, components = 0;
    std::vector<uint8_t> pixels;
    std::vector<int> markers;  // marker codes in file order up to the first scan
    // Entry 0 of quantisation table 0, or 0 when the file has no such table. It shows the quality
    // the encoder really used.
    int firstLumaQuant = 0;
};

// Decodes with plain libjpeg and copies out what the tests inspect. The order is fixed by the
// library: error handler, create, source, marker saving, header, start, rows, finish, destroy.
std::optional<JpegImage> readJpeg(const std::vector<uint8_t>& bytes) {
    JpegImage out;
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    // libjpeg reads from this buffer directly, so bytes must stay alive until decoding ends.
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    // libjpeg drops APPn contents unless told to keep them, and it must be told before the header
    // is read. The loop covers APP0 to APP15 at the greatest length, so no metadata block goes
    // unnoticed.
    for (int m = 0; m < 16; ++m) jpeg_save_markers(&cinfo, JPEG_APP0 + m, 0xFFFF);
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    // The list and the tables belong to cinfo and are released with it, so they are copied out
    // now.
    for (auto* m = cinfo.marker_list; m; m = m->next) out.markers.push_back(m->marker);
    if (cinfo.quant_tbl_ptrs[0]) out.firstLumaQuant = cinfo.quant_tbl_ptrs[0]->quantval[0];
    jpeg_start_decompress(&cinfo);
    // The output size and component count are final once decompression has started, so the buffer
    // is sized after that call.
    out.width = static_cast<int>(cinfo.output_width);
    out.height = static_cast<int>(cinfo.output_height);
    out.components = cinfo.output_components;
    out.pixels.resize(static_cast<size_t>(out.width) * out.height * out.components);
    while (cinfo.output_scanline < cinfo.output_height) {
        // jpeg_read_scanlines advances output_scanline, so the row pointer is worked out anew for
        // each row and the loop ends by itself.
        JSAMPROW row = out.pixels.data() + static_cast<size_t>(cinfo.output_scanline) * out.width * out.components;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

// Gradients without hard edges, so JPEG loses little. Both w and h must be at least 2, because w -
// 1 and h - 1 are divisors.
lb::Rgba8 smoothColour(int w, int h) {
    return lbtest::paintRgb(w, h, [&](int x, int y) {
        return lbtest::Rgb{static_cast<uint8_t>(255 * x / (w - 1)), static_cast<uint8_t>(255 * y / (h - 1)),
                           static_cast<uint8_t>(128 + 100 * std::sin(x * 0.05))};
    });
}

// Names in the folder other than the expected ones (a left-over temporary file shows here).
std::vector<std::string> folderEntries(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets callers compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Png, GreyRoundTripIsExact) {
    lb::Grey8 g = lb::makeGrey(37, 19);
    // The values wrap at 256 and the odd size 37x19 has no convenient alignment, so padding or a
    // wrong stride would show in the exact comparison below.
    for (size_t i = 0; i < g.pixels.size(); ++i) g.pixels[i] = static_cast<uint8_t>(i * 7);
    auto bytes = lb::encodeGreyPng(g);
    ASSERT_TRUE(bytes.has_value());
    auto back = readPng(*bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->colorType, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(back->bitDepth, 8);
    EXPECT_EQ(back->width, 37);
    EXPECT_EQ(back->height, 19);
    EXPECT_EQ(back->pixels, g.pixels);

    std::string dir = lbtest::makeTempDir();
    ASSERT_TRUE(lb::writeGreyPng(g, dir + "/m.png"));
    // The file must match the in-memory encoding byte for byte, so the writer adds nothing of its
    // own.
    EXPECT_EQ(bytesOf(lbtest::readFile(dir + "/m.png")), *bytes);
}

TEST(Png, RgbaIsStoredWithStraightAlpha) {
    lb::Rgba8 img = lb::makeRgba(3, 1);
    // The stored colour is c * 255 / alpha: 64 * 255 / 128 = 127.5 becomes 128, and 32 becomes 64.
    // The opaque pixel stays as it is, and the one with alpha 0 must stay zero rather than be
    // divided by it.
    const uint8_t premultiplied[] = {64, 32, 0, 128, 10, 20, 30, 255, 0, 0, 0, 0};
    std::copy(std::begin(premultiplied), std::end(premultiplied), img.pixels.begin());
    auto bytes = lbtest::encodeRgbaPng(img);
    ASSERT_TRUE(bytes.has_value());
    auto back = readPng(*bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->colorType, PNG_COLOR_TYPE_RGB_ALPHA);
    const std::vector<uint8_t> straight = {128, 64, 0, 128, 10, 20, 30, 255, 0, 0, 0, 0};
    EXPECT_EQ(back->pixels, straight);
}

TEST(Jpeg, RoundTripIsCloseAndCarriesNoMetadata) {
    const lb::Rgba8 img = smoothColour(64, 48);
    auto bytes = lb::encodeJpeg(img, 0.95);
    ASSERT_TRUE(bytes.has_value());
    auto back = readJpeg(*bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->width, 64);
    EXPECT_EQ(back->height, 48);
    EXPECT_EQ(back->components, 3);
    double error = 0;
    // The source has four bytes a pixel and the JPEG three, so two indices run side by side and
    // alpha is skipped.
    for (size_t i = 0, j = 0; i < img.pixels.size(); i += 4, j += 3)
        for (int c = 0; c < 3; ++c) error += std::abs(int(img.pixels[i + c]) - int(back->pixels[j + c]));
    // Mean error per channel value, out of 255. JPEG is lossy, so single values may be further
    // off.
    EXPECT_LT(error / (64 * 48 * 3), 2.0);
    // EXIF is carried in APP1 and ICC profiles in APP2, so either would show up as another code.
    for (int m : back->markers) EXPECT_EQ(m, JPEG_APP0) << "only the JFIF header, no EXIF or ICC";
}

TEST(Jpeg, QualityMapsToLibjpegScale) {
    // Luminance table entry 0 is 16 in the standard table, scaled by libjpeg's quality curve.
    struct Case {
        // 0.95 is quality 95, which libjpeg turns into a scale of 200 - 2 * 95 = 10 percent, and
        // 16 becomes 2. 0.504 rounds to 50, which keeps 16. At 1.0 the entry would be 0 and is
        // raised to 1; at 0.0 it is capped at 255. Values outside 0 to 1 act like the nearer end.
        double quality;
        int quant;
    } cases[] = {{0.95, 2}, {0.504, 16}, {1.0, 1}, {0.0, 255}, {-3.0, 255}, {7.0, 1}};
    const lb::Rgba8 img = smoothColour(16, 16);
    for (const Case& c : cases) {
        auto bytes = lb::encodeJpeg(img, c.quality);
        ASSERT_TRUE(bytes.has_value()) << c.quality;
        auto back = readJpeg(*bytes);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->firstLumaQuant, c.quant) << c.quality;
    }
    // NaN has no nearer end to move to, so it is refused.
    EXPECT_FALSE(lb::encodeJpeg(img, std::nan("")).has_value());
}

TEST(Jpeg, PremultipliedColourIsCompositedOnBlack) {
    lb::Rgba8 img = lb::makeRgba(16, 16);
    lb::fill(img, 100, 50, 0, 128);  // premultiplied: stays 100, 50, 0 on black
    // Taking the colour for straight alpha would darken it once more, to 100 * 128 / 255 = 50,
    // well outside the tolerance. A flat image leaves little but colour conversion rounding.
    auto back = readJpeg(*lb::encodeJpeg(img, 1.0));
    ASSERT_TRUE(back.has_value());
    EXPECT_NEAR(back->pixels[0], 100, 2);
    EXPECT_NEAR(back->pixels[1], 50, 2);
    EXPECT_NEAR(back->pixels[2], 0, 2);
}

TEST(Encoders, RefuseEmptyRasters) {
    EXPECT_FALSE(lb::encodeGreyPng(lb::Grey8{}).has_value());
    EXPECT_FALSE(lbtest::encodeRgbaPng(lb::Rgba8{}).has_value());
    EXPECT_FALSE(lb::encodeJpeg(lb::Rgba8{}, 0.9).has_value());
    // 4x4 RGBA needs 64 bytes and 10 are there. The encoder has to compare size and data before
    // reading, or it would run past the buffer.
    lb::Rgba8 torn;
    torn.width = 4;
    torn.height = 4;
    torn.pixels.resize(10);  // fewer bytes than the size says
    EXPECT_FALSE(lb::encodeJpeg(torn, 0.9).has_value());
    std::string dir = lbtest::makeTempDir();
    EXPECT_FALSE(lb::writeJpeg(lb::Rgba8{}, dir + "/x.jpg", 0.9));
    EXPECT_FALSE(lb::writeGreyPng(lb::Grey8{}, dir + "/x.png"));
    // Encoding has to fail before anything is created, so neither a target nor a temporary may
    // exist.
    EXPECT_TRUE(folderEntries(dir).empty());
}

TEST(Write, ReplacesAnExistingFileAndLeavesNoTemporary) {
    std::string dir = lbtest::makeTempDir();
    std::string path = dir + "/out.jpg";
    // The old file is not a JPEG, so the read below succeeds only if it was fully replaced.
    lbtest::writeFile(path, "old contents");
    ASSERT_TRUE(lb::writeJpeg(smoothColour(20, 10), path, 0.9));
    auto back = readJpeg(bytesOf(lbtest::readFile(path)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->width, 20);
    EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"out.jpg"});

    lb::Grey8 g = lb::makeGrey(5, 5);
    // Writes a PNG over the .jpg just made; the function called decides the format.
    ASSERT_TRUE(lb::writeGreyPng(g, path));  // the name does not pick the format
    EXPECT_TRUE(readPng(bytesOf(lbtest::readFile(path))).has_value());
    EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"out.jpg"});
}

TEST(Write, NewFilesGetTheUsualModeAndReplacedFilesKeepTheirs) {
    std::string dir = lbtest::makeTempDir();
    // The umask is shared by the whole process, so it is set to a known value here and put back
    // after the writes. A new file then gets 0666 without 022, which is 0644.
    mode_t old = umask(022);
    ASSERT_TRUE(lb::writeGreyPng(lb::makeGrey(2, 2), dir + "/new.png"));
    lbtest::writeFile(dir + "/kept.png", "x");
    // 0640 differs from the 0644 a new file would get, so the check below can tell a kept mode
    // from a default one.
    chmod((dir + "/kept.png").c_str(), 0640);
    ASSERT_TRUE(lb::writeGreyPng(lb::makeGrey(2, 2), dir + "/kept.png"));
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat((dir + "/new.png").c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat((dir + "/kept.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Write, FailuresLeaveNothingBehind) {
    std::string dir = lbtest::makeTempDir();
    const lb::Rgba8 img = smoothColour(8, 8);
    // The writers don't create missing parent folders; makeDirectories is there for that.
    EXPECT_FALSE(lb::writeJpeg(img, dir + "/missing/out.jpg", 0.9));
    EXPECT_FALSE(lb::writeGreyPng(lb::makeGrey(2, 2), dir + "/missing/deeper/out.png"));
    fs::create_directory(dir + "/folder");
    EXPECT_FALSE(lb::writeJpeg(img, dir + "/folder", 0.9));  // a folder is not replaced
    EXPECT_FALSE(lb::writeJpeg(img, "", 0.9));
    // After all four failures the folder holds just what the test made, so no temporary is left
    // beside the target.
    EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"folder"});
    EXPECT_TRUE(fs::is_empty(dir + "/folder"));
}

TEST(Write, AShortWriteKeepsTheOldFile) {
    std::string dir = lbtest::makeTempDir();
    std::string path = dir + "/data.bin";
    lbtest::writeFile(path, "previous");
    // Let the kernel refuse writes past 1000 bytes (EFBIG instead of the default signal).
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Lowering just the soft limit lets the process raise it again afterwards without special
    // rights.
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // 5000 bytes against a limit of 1000, so the write can begin but can't complete.
    std::vector<uint8_t> big(5000, 7);
    bool ok = lb::writeFileAtomic(path, big.data(), big.size());
    // The limit and the signal setting apply to the whole process, so both are restored before the
    // checks, whose own output may go to a file.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(ok);
    // The old contents survive only if the new data went somewhere else first and the target was
    // not opened for overwriting.
    EXPECT_EQ(lbtest::readFile(path), "previous");
    EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"data.bin"});
}

// The bytes a read gave, or none when it failed.
std::optional<std::vector<uint8_t>> bytesRead(const lb::Result<std::vector<uint8_t>>& read) {
    // Turns the result into an optional, so that a failure and an empty read stay different and
    // both can be compared with EXPECT_EQ.
    if (!read) return std::nullopt;
    return *read;
}

TEST(FileIo, ReadsWholeFilesAndRanges) {
    std::string dir = lbtest::makeTempDir();
    std::string path = dir + "/f.bin";
    lbtest::writeFile(path, "0123456789");
    EXPECT_EQ(bytesRead(lb::readWholeFile(path)), bytesOf("0123456789"));
    lbtest::writeFile(dir + "/empty", "");
    // An empty file is a success with no bytes, not a failure.
    EXPECT_EQ(bytesRead(lb::readWholeFile(dir + "/empty")), std::vector<uint8_t>{});

    EXPECT_EQ(bytesRead(lb::readFileRange(path, 2, 3)), bytesOf("234"));
    EXPECT_EQ(bytesRead(lb::readFileRange(path, 8, 100)), bytesOf("89"));  // cut at the end
    // A start past the end also succeeds with no bytes, so callers can't take an empty range for
    // an error.
    EXPECT_EQ(bytesRead(lb::readFileRange(path, 50, 4)), std::vector<uint8_t>{});
    // The length must be cut to the file before it is used to size a buffer; UINT64_MAX bytes
    // could not be allocated.
    EXPECT_EQ(bytesRead(lb::readFileRange(path, 0, UINT64_MAX)), bytesOf("0123456789"));

    // Each failure names the path and why, in the read domain.
    struct Case {
        lb::Result<std::vector<uint8_t>> read;
        std::string expected;
    };
    // The reads run while this array is built. The third allows 4 bytes for a 10-byte file, and
    // since the message gives the limit in whole megabytes, it says 0 MB.
    const Case failures[] = {
        {lb::readWholeFile(dir + "/nope"), "cannot read \u201C" + dir + "/nope\u201D: No such file or directory"},
        {lb::readWholeFile(dir), "cannot read \u201C" + dir + "\u201D: Is a directory"},
        {lb::readWholeFile(path, 4), "cannot read \u201C" + path + "\u201D: larger than 0 MB"},
        {lb::readFileRange(dir + "/nope", 0, 4), "cannot read \u201C" + dir + "/nope\u201D: No such file or directory"},
    };
    for (const Case& c : failures) {
        ASSERT_FALSE(c.read) << c.expected;
        // Callers can tell a read failure by its domain without parsing the text.
        EXPECT_EQ(c.read.error().domain, lb::kReadFailed);
        EXPECT_EQ(c.read.error().message, c.expected);
    }
}

TEST(FileIo, MakesFoldersAndTestsExistence) {
    std::string dir = lbtest::makeTempDir();
    EXPECT_FALSE(lb::fileExists(dir + "/a"));
    EXPECT_TRUE(lb::makeDirectories(dir + "/a/b/c"));
    EXPECT_TRUE(lb::makeDirectories(dir + "/a/b/c"));  // already there
    EXPECT_TRUE(lb::fileExists(dir + "/a/b/c"));
    lbtest::writeFile(dir + "/file", "x");
    EXPECT_TRUE(lb::fileExists(dir + "/file"));
    // A regular file stands where a parent folder is needed, so creation must fail.
    EXPECT_FALSE(lb::makeDirectories(dir + "/file/sub"));
    EXPECT_FALSE(lb::fileExists(""));

    const std::optional<std::string> exeDir = lb::executableDir();
    ASSERT_TRUE(exeDir);
    EXPECT_TRUE(fs::is_directory(*exeDir));
    // Relies on the test program being called image_test; renaming that binary means changing this
    // line.
    EXPECT_TRUE(fs::exists(*exeDir + "/image_test"));
}

}  // namespace
