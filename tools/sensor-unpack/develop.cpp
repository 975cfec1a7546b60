#include "develop.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>

namespace {

void noteDataError(void* data, const char*, const int) { *static_cast<bool*>(data) = true; }

// Size of an extent scaled by s and rounded outward, at least 1.
int64_t scaledExtent(int64_t n, double s) {
    return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(static_cast<double>(n) * s - 1e-9)));
}

}  // namespace

LinearImage makeLinearImage(int64_t width, int64_t height) {
    LinearImage img;
    img.width = width;
    img.height = height;
    img.rgb.reset(new float[static_cast<size_t>(width * height * 3)]);
    return img;
}

namespace {

LinearImage resizeTo(const LinearImage& src, int64_t width, int64_t height) {
    LinearImage out = makeLinearImage(width, height);
    cv::Mat in(static_cast<int>(src.height), static_cast<int>(src.width), CV_32FC3, src.rgb.get());
    cv::Mat dst(static_cast<int>(out.height), static_cast<int>(out.width), CV_32FC3, out.rgb.get());
    cv::resize(in, dst, dst.size(), 0, 0, width < src.width ? cv::INTER_AREA : cv::INTER_LINEAR);
    return out;
}

}  // namespace

LinearImage scaleImage(const LinearImage& src, double factor) {
    return resizeTo(src, scaledExtent(src.width, factor), scaledExtent(src.height, factor));
}

Development develop(const std::string& inPath, int64_t maxEdge) {
    Development dev;
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    bool dataError = false;
    raw->set_dataerror_handler(noteDataError, &dataError);
    if (raw->open_file(inPath.c_str()) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS || dataError) {
        dev.error = DevelopError::unsupportedRaw;
        return dev;
    }
    auto& S = raw->imgdata.sizes;
    auto& C = raw->imgdata.color;
    const bool swapped = (S.flip & 4) != 0;
    dev.natW = std::max<int64_t>(1, swapped ? S.height : S.width);
    dev.natH = std::max<int64_t>(1, swapped ? S.width : S.height);
    if (S.width == 0 || S.height == 0) {
        dev.error = DevelopError::outputNil;
        return dev;
    }
    const int64_t natLong = std::max(dev.natW, dev.natH);

    // Developer scale: the same single-precision rule as the bound asks for, at least 5 %.
    float scale = 1.0f;
    if (maxEdge > 0 && maxEdge < natLong)
        scale = std::max(std::min(static_cast<float>(maxEdge) / static_cast<float>(natLong), 1.0f), 0.05f);

    auto& P = raw->imgdata.params;
    P.gamm[0] = 1.0;
    P.gamm[1] = 1.0;
    P.no_auto_bright = 1;
    P.output_bps = 16;
    P.use_camera_wb = 1;
    P.use_camera_matrix = 1;
    P.user_qual = 3;          // AHD
    P.output_color = 0;       // stay in camera space: the matrix is applied below, in float, unclipped
    P.highlight = 0;
    P.threshold = 0;          // no wavelet denoise
    P.half_size = scale <= 0.5f ? 1 : 0;
    // Headroom: 1.0 (the white level above black) lands at 65535 / 4, so highlights up to 4x the
    // white level survive the integer pipeline. LibRaw takes the saturation after black subtraction.
    const unsigned black = C.black + C.cblack[0];
    const unsigned white = C.maximum > black ? C.maximum : black + 1;
    const double headroom = 4.0;
    P.user_sat = static_cast<int>(std::min<double>(headroom * (white - black), 2147483647.0));

    if (raw->dcraw_process() != LIBRAW_SUCCESS || dataError || !raw->imgdata.image) {
        dev.error = DevelopError::unsupportedRaw;
        return dev;
    }

    const int iw = S.iwidth, ih = S.iheight;
    if (iw <= 0 || ih <= 0) {
        dev.error = DevelopError::scaledNil;
        return dev;
    }
    // Camera space -> linear sRGB, and undo the 1/headroom scaling.
    float m[3][3];
    const bool haveMatrix = C.rgb_cam[0][0] != 0 || C.rgb_cam[1][1] != 0 || C.rgb_cam[2][2] != 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[r][c] = haveMatrix ? C.rgb_cam[r][c] : (r == c ? 1.0f : 0.0f);
    const float unit = static_cast<float>(headroom / 65535.0);

    const int flip = S.flip;
    LinearImage img = makeLinearImage((flip & 4) ? ih : iw, (flip & 4) ? iw : ih);
    const ushort(*image)[4] = raw->imgdata.image;
#pragma omp parallel for schedule(static)
    for (int64_t row = 0; row < img.height; ++row) {
        float* dst = img.rgb.get() + row * img.width * 3;
        for (int64_t col = 0; col < img.width; ++col) {
            // Source position for upright (row, col), the same mapping dcraw uses for its output.
            int64_t r = row, c = col;
            if (flip & 4) std::swap(r, c);
            if (flip & 2) r = ih - 1 - r;
            if (flip & 1) c = iw - 1 - c;
            const ushort* px = image[r * iw + c];
            const float cam[3] = {px[0] * unit, px[1] * unit, px[2] * unit};
            for (int k = 0; k < 3; ++k) *dst++ = m[k][0] * cam[0] + m[k][1] * cam[1] + m[k][2] * cam[2];
        }
    }
    raw->recycle();

    // The development at the developer scale: the natural size scaled and rounded outward.
    const int64_t devW = scaledExtent(dev.natW, scale), devH = scaledExtent(dev.natH, scale);
    if (devW != img.width || devH != img.height) img = resizeTo(img, devW, devH);
    dev.image = std::move(img);
    return dev;
}
