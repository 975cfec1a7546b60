// Resampling of rasters: nearest neighbour for `none`; otherwise area averaging for reductions
// (every source pixel counts) and bilinear (low, medium) or bicubic (high) for enlargements.
#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "image/image.h"

namespace lb {
namespace {

template <typename Image, int Type>
Image resizeImpl(const Image& src, int width, int height, Interpolation quality) {
    constexpr int channels = CV_MAT_CN(Type);
    Image dst;
    if (src.empty() || width <= 0 || height <= 0 ||
        src.pixels.size() != size_t(src.width) * size_t(src.height) * channels)
        return dst;
    if (width == src.width && height == src.height) return src;
    dst.width = width;
    dst.height = height;
    dst.pixels.resize(size_t(width) * size_t(height) * channels);
    const cv::Mat in(src.height, src.width, Type, const_cast<uint8_t*>(src.pixels.data()));
    cv::Mat out(height, width, Type, dst.pixels.data());
    if (quality == Interpolation::none) {
        cv::resize(in, out, out.size(), 0, 0, cv::INTER_NEAREST_EXACT);
        return dst;
    }
    // Reduce the shrinking axes by area first, then enlarge the others: OpenCV's area mode only
    // averages when no axis grows.
    cv::Mat reduced = in;
    const int midW = std::min(width, src.width), midH = std::min(height, src.height);
    if (midW != src.width || midH != src.height) {
        if (midW == width && midH == height) {
            cv::resize(in, out, out.size(), 0, 0, cv::INTER_AREA);
            return dst;
        }
        cv::resize(in, reduced, cv::Size(midW, midH), 0, 0, cv::INTER_AREA);
    }
    const int mode = quality == Interpolation::high ? cv::INTER_CUBIC : cv::INTER_LINEAR;
    cv::resize(reduced, out, out.size(), 0, 0, mode);
    if constexpr (channels == 4) {
        // Bicubic overshoot must not leave a colour above its (premultiplied) alpha.
        if (mode == cv::INTER_CUBIC) {
            for (size_t i = 0; i < dst.pixels.size(); i += 4) {
                const uint8_t a = dst.pixels[i + 3];
                for (int c = 0; c < 3; ++c) dst.pixels[i + c] = std::min(dst.pixels[i + c], a);
            }
        }
    }
    return dst;
}

}  // namespace

Rgba8 resize(const Rgba8& src, int width, int height, Interpolation quality) {
    return resizeImpl<Rgba8, CV_8UC4>(src, width, height, quality);
}

Grey8 resize(const Grey8& src, int width, int height, Interpolation quality) {
    return resizeImpl<Grey8, CV_8UC1>(src, width, height, quality);
}

}  // namespace lb
