#include "develop.h"

#include <libraw/libraw.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <opencv2/imgproc.hpp>

#include "base/memory.h"
#include "hfim.h"
#include "image/fileio.h"

namespace {

void noteDataError(void* data, const char*, const int) { *static_cast<bool*>(data) = true; }

// Size of an extent scaled by s and rounded outward, at least 1.
int64_t scaledExtent(int64_t n, double s) {
    return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(static_cast<double>(n) * s - 1e-9)));
}

// 1.0 (the white level above black) lands at 65535 / kHeadroom in LibRaw's integer pipeline, so
// highlights up to kHeadroom times the white level survive it.
constexpr double kHeadroom = 4.0;

// Visits the upright pixels of LibRaw's output row by row as linear sRGB floats.
template <class RowFn>
void forEachLinearRow(const Development& dev, RowFn&& rowFn) {
    const auto& S = dev.raw->imgdata.sizes;
    const int iw = S.iwidth, ih = S.iheight, flip = S.flip;
    const ushort(*image)[4] = dev.raw->imgdata.image;
    const float unit = static_cast<float>(kHeadroom / 65535.0);
    const auto& m = dev.camToRgb;
    // An exception may not leave a parallel region: a thread whose row buffer cannot be had
    // sits the loop out, and the failure is raised once the region is over.
    bool outOfMemory = false;
#pragma omp parallel
    {
        std::unique_ptr<float[]> row(new (std::nothrow) float[static_cast<size_t>(dev.rawW * 3)]);
        if (!row) {
#pragma omp atomic write
            outOfMemory = true;
        }
#pragma omp for schedule(static)
        for (int64_t y = 0; y < dev.rawH; ++y) {
            if (!row) continue;
            float* dst = row.get();
            for (int64_t x = 0; x < dev.rawW; ++x) {
                // Source of upright (y, x): the mapping dcraw uses for its own output.
                int64_t r = y, c = x;
                if (flip & 4) std::swap(r, c);
                if (flip & 2) r = ih - 1 - r;
                if (flip & 1) c = iw - 1 - c;
                const ushort* px = image[r * iw + c];
                const float cam[3] = {px[0] * unit, px[1] * unit, px[2] * unit};
                for (int k = 0; k < 3; ++k) *dst++ = m[k][0] * cam[0] + m[k][1] * cam[1] + m[k][2] * cam[2];
            }
            rowFn(y, row.get());
        }
    }
    if (outOfMemory) throw std::bad_alloc();
}

}  // namespace

void LibRawDeleter::operator()(LibRaw* raw) const { delete raw; }

lb::Result<Development> develop(const std::string& inPath, int64_t maxEdge) {
    Development dev;
    dev.raw.reset(new LibRaw(LIBRAW_OPTIONS_NONE));
    LibRaw& raw = *dev.raw;
    bool dataError = false;
    raw.set_dataerror_handler(noteDataError, &dataError);
    // LibRaw reports its own failed allocations as a status.
    auto failure = [&](int status) {
        return status == LIBRAW_UNSUFFICIENT_MEMORY ? lb::outOfMemory() : lb::Error{kRawError, "unsupported_raw"};
    };
    // LibRaw opens by name: it is given the descriptor's own name, so that it reads the regular
    // file that was checked (a FIFO or device would block it or never end).
    const lb::Result<int> fd = lb::openInputFile(inPath);
    if (!fd) return failure(LIBRAW_IO_ERROR);
    const std::string checked = "/proc/self/fd/" + std::to_string(*fd);
    int status = raw.open_file(checked.c_str());
    close(*fd);
    if (status == LIBRAW_SUCCESS) status = raw.unpack();
    if (status != LIBRAW_SUCCESS || dataError) {
        return failure(status);
    }
    auto& S = raw.imgdata.sizes;
    auto& C = raw.imgdata.color;
    if (S.width == 0 || S.height == 0) {
        return lb::Error{kRawError, "raw_output_nil"};
    }
    const bool swapped = (S.flip & 4) != 0;
    dev.natW = std::max<int64_t>(1, swapped ? S.height : S.width);
    dev.natH = std::max<int64_t>(1, swapped ? S.width : S.height);
    const int64_t natLong = std::max(dev.natW, dev.natH);

    // Developer scale, in single precision, at least 5 %.
    float scale = 1.0f;
    if (maxEdge > 0 && maxEdge < natLong)
        scale = std::max(std::min(static_cast<float>(maxEdge) / static_cast<float>(natLong), 1.0f), 0.05f);
    dev.devW = scaledExtent(dev.natW, scale);
    dev.devH = scaledExtent(dev.natH, scale);

    auto& P = raw.imgdata.params;
    P.gamm[0] = 1.0;
    P.gamm[1] = 1.0;
    P.no_auto_bright = 1;
    P.output_bps = 16;
    P.use_camera_wb = 1;
    P.use_camera_matrix = 1;
    P.user_qual = 3;     // AHD
    P.output_color = 0;  // stay in camera space: the matrix is applied in float, unclipped
    P.highlight = 0;
    P.threshold = 0;     // no wavelet denoise
    P.half_size = scale <= 0.5f ? 1 : 0;  // the bound needs at most half the sensor's pixels
    // LibRaw takes the saturation level after black subtraction.
    const unsigned black = C.black + C.cblack[0];
    const unsigned white = C.maximum > black ? C.maximum : black + 1;
    P.user_sat = static_cast<int>(std::min<double>(kHeadroom * (white - black), 2147483647.0));

    status = raw.dcraw_process();
    if (status != LIBRAW_SUCCESS || dataError || !raw.imgdata.image) {
        return failure(status);
    }
    if (S.iwidth <= 0 || S.iheight <= 0) {
        return lb::Error{kRawError, "raw_scaled_nil"};
    }
    dev.rawW = (S.flip & 4) ? S.iheight : S.iwidth;
    dev.rawH = (S.flip & 4) ? S.iwidth : S.iheight;
    const bool haveMatrix = C.rgb_cam[0][0] != 0 || C.rgb_cam[1][1] != 0 || C.rgb_cam[2][2] != 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) dev.camToRgb[r][c] = haveMatrix ? C.rgb_cam[r][c] : (r == c ? 1.0f : 0.0f);
    return dev;
}

void fittedSize(const Development& dev, int64_t maxEdge, int64_t& outW, int64_t& outH) {
    outW = dev.devW;
    outH = dev.devH;
    const int64_t m = std::max(outW, outH);
    if (maxEdge > 0 && m > maxEdge + 2) {
        const double factor = static_cast<double>(maxEdge) / static_cast<double>(m);
        outW = scaledExtent(dev.devW, factor);
        outH = scaledExtent(dev.devH, factor);
    }
}

void writeHalfPixels(const Development& dev, int64_t outW, int64_t outH, uint8_t* dst) {
    if (outW == dev.rawW && outH == dev.rawH) {
        // Straight from the developer into the file's pixel words.
        forEachLinearRow(dev, [&](int64_t y, const float* row) { floatsToHalf(row, dst + y * outW * 6, outW * 3); });
        return;
    }
    // One area-averaged resampling from LibRaw's output to the written size.
    std::unique_ptr<float[]> full(new float[static_cast<size_t>(dev.rawW * dev.rawH * 3)]);
    forEachLinearRow(dev, [&](int64_t y, const float* row) {
        std::copy(row, row + dev.rawW * 3, full.get() + y * dev.rawW * 3);
    });
    std::unique_ptr<float[]> out(new float[static_cast<size_t>(outW * outH * 3)]);
    cv::Mat in(static_cast<int>(dev.rawH), static_cast<int>(dev.rawW), CV_32FC3, full.get());
    cv::Mat small(static_cast<int>(outH), static_cast<int>(outW), CV_32FC3, out.get());
    cv::resize(in, small, small.size(), 0, 0, outW < dev.rawW ? cv::INTER_AREA : cv::INTER_LINEAR);
    full.reset();
    floatsToHalf(out.get(), dst, outW * outH * 3);
}
