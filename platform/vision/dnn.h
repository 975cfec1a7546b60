// Shared plumbing of the vision requests: per-thread nets, thread settings and the conversions
// between our rasters and OpenCV's matrices.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <string>

#include "image/image.h"

namespace lb::vision {

// The net of an installed model file, loaded on first use by this thread and kept for the life of
// the process (OpenCV nets hold per-inference buffers, so threads never share one). Null when the
// file is missing or cannot be read; the failure is remembered for the thread.
cv::dnn::Net* threadNet(const std::string& fileName);

// Opaque BGR copy of a raster (premultiplied colour on black, as the raster already holds it).
cv::Mat toBgr(const Rgba8& image);

// The raster at width x height as opaque BGR: area-averaged along a shrinking axis, bilinear
// along a growing one. The scaling comes first, so only the net-sized picture is converted.
cv::Mat scaledBgr(const Rgba8& image, int width, int height);

// Letterbox placement of an image into a square net input: scaled by `scale`, at the top-left.
struct Letterbox {
    cv::Mat input;  // size x size, CV_8UC3 (BGR)
    double scale = 1;
};
Letterbox letterbox(const Rgba8& image, int size, const cv::Scalar& pad);

}  // namespace lb::vision
