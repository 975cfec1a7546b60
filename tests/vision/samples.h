// Shared helpers of the photo tests.
#pragma once

#include <opencv2/core.hpp>

#include <string>

#include "image/image.h"
#include "photo.h"
#include "vision/vision.h"

namespace visiontest {

// A raster over an OpenCV RGBA matrix.
inline lb::Rgba8 fromRgbaMat(const cv::Mat& rgba) {
    lb::Rgba8 out;
    out.width = rgba.cols;
    out.height = rgba.rows;
    cv::Mat copy = rgba.isContinuous() ? rgba : rgba.clone();
    out.pixels.assign(copy.data, copy.data + copy.total() * 4);
    return out;
}

inline cv::Mat asMat(lb::Rgba8& image) { return cv::Mat(image.height, image.width, CV_8UC4, image.pixels.data()); }

// A vision box (bottom-left origin) as a top-left-origin rectangle in 0..1.
inline cv::Rect2d topDown(const lb::vision::NormRect& r) { return {r.x, 1 - r.y - r.height, r.width, r.height}; }

}  // namespace visiontest
