// Decoders of the raw detector outputs, in input-pixel coordinates (top-left origin). Kept apart
// from the requests so they can be checked on made-up tensors.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <vector>

#include "vision/vision.h"

namespace lb::vision {

struct PixelFace {
    cv::Rect2f box;
    // YuNet's order: the eye on the image's left, the eye on the image's right, nose tip, mouth
    // corner on the image's left, mouth corner on the image's right.
    std::array<cv::Point2f, 5> keypoints;
    float score = 0;
};

// YuNet's twelve outputs, each 1 x N x C for strides 8, 16, 32: cls (C=1), obj (C=1), bbox (C=4),
// kps (C=10), in the order cls_8, cls_16, cls_32, obj_8, ..., kps_32, for an input of `input`
// pixels (sides multiples of 32). Faces scoring at least `threshold` after non-maximum
// suppression, best first.
std::vector<PixelFace> decodeYuNet(const std::vector<cv::Mat>& outputs, cv::Size input, float threshold);
inline std::vector<PixelFace> decodeYuNet(const std::vector<cv::Mat>& outputs, int inputSize, float threshold) {
    return decodeYuNet(outputs, cv::Size(inputSize, inputSize), threshold);
}

struct PixelDetection {
    cv::Rect2f box;
    float score = 0;
    int classId = 0;
};

// YOLOX's raw 1 x N x (5 + classes) output for an input of `input` pixels (anchors of strides 8,
// 16, 32, row-major per stride): per anchor its best class, score = objectness x class
// probability; those scoring at least `threshold` after per-class non-maximum suppression, best
// first. classId < 0 keeps all classes.
std::vector<PixelDetection> decodeYolox(const cv::Mat& output, cv::Size input, float threshold, int classId);
inline std::vector<PixelDetection> decodeYolox(const cv::Mat& output, int inputSize, float threshold, int classId) {
    return decodeYolox(output, cv::Size(inputSize, inputSize), threshold, classId);
}

// Indices kept by greedy non-maximum suppression at the IoU limit, in descending score order.
std::vector<int> suppressOverlaps(const std::vector<cv::Rect2f>& boxes, const std::vector<float>& scores,
                                  float iouLimit);

// A pixel box (top-left origin) as a box normalised to an image of w x h with bottom-left origin,
// clipped to the image.
NormRect normalisedBox(const cv::Rect2f& box, int width, int height);

}  // namespace lb::vision
