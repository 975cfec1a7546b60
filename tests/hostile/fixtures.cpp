#include "fixtures.h"

#include <libheif/heif.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testutil/testutil.h"

namespace hostile {

lb::Rgba8 picture(int width, int height) {
    lb::Rgba8 image = lb::makeRgba(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &image.pixels[(static_cast<size_t>(y) * width + x) * 4];
            const bool block = ((x / 97) + (y / 61)) % 3 == 0;
            p[0] = static_cast<uint8_t>(block ? 230 : (x * 255) / width);
            p[1] = static_cast<uint8_t>((y * 255) / height);
            p[2] = static_cast<uint8_t>(block ? 40 : ((x ^ y) & 0xFF));
            p[3] = 255;
        }
    return image;
}

Bytes jpegOf(const lb::Rgba8& image) {
    auto bytes = lb::encodeJpeg(image, 0.9);
    if (!bytes) throw std::runtime_error("jpeg encoder failed");
    return *bytes;
}

Bytes pngOf(const lb::Rgba8& image) {
    auto bytes = lb::encodeRgbaPng(image);
    if (!bytes) throw std::runtime_error("png encoder failed");
    return *bytes;
}

namespace {

// libtiff writes to files only; a private temp folder holds them.
const std::string& scratchDir() {
    static const std::string dir = lbtest::makeTempDir();
    return dir;
}

Bytes tiffFile(const char* name, const std::function<bool(TIFF*)>& write) {
    const std::string path = scratchDir() + "/" + name;
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) throw std::runtime_error("cannot create " + path);
    const bool ok = write(tif);
    TIFFClose(tif);
    if (!ok) throw std::runtime_error("cannot write " + path);
    return load(path);
}

void setDngTags(TIFF* tif, uint32_t width, uint32_t height) {
    static const uint8_t dngVersion[4] = {1, 4, 0, 0};
    static const uint16_t cfaDim[2] = {2, 2};
    static const uint8_t cfa[4] = {0, 1, 1, 2};  // R G / G B
    // XYZ -> camera: a camera that sees sRGB.
    static float matrix[9] = {3.2404542f, -1.5371385f, -0.4985314f, -0.9692660f, 1.8760108f,
                              0.0415560f, 0.0556434f,  -0.2040259f, 1.0572252f};
    static float neutral[3] = {1, 1, 1};
    static float black[1] = {512};
    static uint32_t white[1] = {16383};
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 32803);  // CFA
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_MAKE, "Lightbox");
    TIFFSetField(tif, TIFFTAG_MODEL, "Hostile");
    TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, cfaDim);
    TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, cfa);
    TIFFSetField(tif, TIFFTAG_DNGVERSION, dngVersion);
    TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Lightbox Hostile");
    TIFFSetField(tif, TIFFTAG_BLACKLEVEL, 1, black);
    TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, white);
    TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, matrix);
    TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21);  // D65
    TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
}

uint16_t dngSample(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    // A smooth scene with a bright band, mosaicked RGGB.
    const double u = double(x) / width, v = double(y) / height;
    const int channel = (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);
    const double value = channel == 0 ? u : channel == 1 ? v : 0.5 * (1 - u);
    const double bright = (v > 0.45 && v < 0.55) ? 0.9 : value * 0.8;
    return static_cast<uint16_t>(512 + bright * (16383 - 512));
}

uint32_t crc32Of(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void putBE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void appendLE32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

heif_error heifWrite(heif_context*, const void* data, size_t size, void* userdata) {
    auto* out = static_cast<Bytes*>(userdata);
    out->insert(out->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

Bytes tiffOf(const lb::Rgba8& image) {
    return tiffFile("picture.tif", [&](TIFF* tif) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(image.width));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(image.height));
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16u);
        std::vector<uint8_t> row(static_cast<size_t>(image.width) * 3);
        for (int y = 0; y < image.height; ++y) {
            for (int x = 0; x < image.width; ++x)
                std::memcpy(&row[size_t(x) * 3], &image.pixels[(size_t(y) * image.width + x) * 4], 3);
            if (TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) < 0) return false;
        }
        return true;
    });
}

Bytes webpOf(const lb::Rgba8& image) {
    uint8_t* encoded = nullptr;
    const size_t size = WebPEncodeRGBA(image.pixels.data(), image.width, image.height, image.width * 4, 90, &encoded);
    if (!size) throw std::runtime_error("webp encoder failed");
    Bytes out(encoded, encoded + size);
    WebPFree(encoded);
    return out;
}

Bytes heicOf(const lb::Rgba8& image) {
    if (!heif_have_encoder_for_format(heif_compression_HEVC)) return {};
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    Bytes out;
    if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code == heif_error_Ok) {
        heif_encoder_set_lossy_quality(encoder, 80);
        heif_encoder_set_logging_level(encoder, 0);
        heif_image* img = nullptr;
        heif_image_create(image.width, image.height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
        heif_image_add_plane(img, heif_channel_interleaved, image.width, image.height, 8);
        int stride = 0;
        uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x)
                std::memcpy(plane + size_t(y) * size_t(stride) + size_t(x) * 3,
                            &image.pixels[(size_t(y) * image.width + x) * 4], 3);
        heif_image_handle* handle = nullptr;
        if (heif_context_encode_image(ctx, img, encoder, nullptr, &handle).code == heif_error_Ok) {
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

Bytes dngOf(int width, int height) {
    return tiffFile("camera.dng", [&](TIFF* tif) {
        setDngTags(tif, uint32_t(width), uint32_t(height));
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(height));
        std::vector<uint16_t> row(static_cast<size_t>(width));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) row[size_t(x)] = dngSample(uint32_t(x), uint32_t(y), uint32_t(width), uint32_t(height));
            if (TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) < 0) return false;
        }
        return true;
    });
}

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
    putBE32(&png[29], crc32Of(&png[12], 17));
    return png;
}

Bytes claimTiff(uint32_t width, uint32_t height) {
    return tiffFile("claim.tif", [&](TIFF* tif) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1u);
        std::vector<uint8_t> row(size_t(width) * 3, 128);
        return TIFFWriteScanline(tif, row.data(), 0, 0) >= 0;
    });
}

Bytes claimWebp(const Bytes& webp, uint32_t width, uint32_t height) {
    // RIFF / WEBP / VP8X (canvas size minus one, 24 bits each) / the encoder's VP8 chunk.
    Bytes body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
    appendLE32(body, 10);
    const uint32_t w1 = width - 1, h1 = height - 1;
    const uint8_t vp8x[10] = {0, 0, 0, 0, uint8_t(w1), uint8_t(w1 >> 8), uint8_t(w1 >> 16),
                              uint8_t(h1), uint8_t(h1 >> 8), uint8_t(h1 >> 16)};
    body.insert(body.end(), vp8x, vp8x + 10);
    body.insert(body.end(), webp.begin() + 12, webp.end());
    Bytes out = {'R', 'I', 'F', 'F'};
    appendLE32(out, uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes claimHeic(Bytes heic, uint32_t width, uint32_t height) {
    // ispe: size, "ispe", version and flags, then width and height.
    bool found = false;
    for (size_t i = 4; i + 16 <= heic.size(); ++i)
        if (std::memcmp(&heic[i], "ispe", 4) == 0) {
            putBE32(&heic[i + 8], width);
            putBE32(&heic[i + 12], height);
            found = true;
        }
    return found ? heic : Bytes{};
}

Bytes claimDng(uint32_t width, uint32_t height) {
    return tiffFile("claim.dng", [&](TIFF* tif) {
        setDngTags(tif, width, height);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1u);
        std::vector<uint16_t> row(width, 4000);
        return TIFFWriteScanline(tif, row.data(), 0, 0) >= 0;
    });
}

Bytes cut(const Bytes& bytes, size_t size) { return Bytes(bytes.begin(), bytes.begin() + long(std::min(size, bytes.size()))); }

void save(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

Bytes load(const std::string& path) {
    const std::string s = lbtest::readFile(path);
    return Bytes(s.begin(), s.end());
}

}  // namespace hostile
