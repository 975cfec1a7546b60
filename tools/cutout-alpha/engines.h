// The three mask engines: each turns an image into a soft subject mask of exactly w x h, or
// nothing. Every failure (model missing, inference error, nothing found, a pick point on
// nothing, a conversion failure) is "no result"; nothing is printed.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "image/image.h"
#include "policy.h"
#include "vision/instance_masks.h"
#include "vision/vision.h"

// Each answer is an EngineMask: the mask of the instances asked for and how many instances it
// holds (all of the observation's, or 1 when a point picked one). `point` is normalised to the
// image, x from the left, y from the top row. `detail` fast runs the foreground model's smaller
// graph: meant for second looks (the dark probe, the crop) after the work image had its
// full-detail look.
std::optional<EngineMask> runForegroundInstanceMask(const lb::Rgba8& image, int w, int h,
                                                    std::optional<std::pair<double, double>> point,
                                                    lb::vision::MaskDetail detail = lb::vision::MaskDetail::full);
std::optional<EngineMask> runPersonInstanceMask(const lb::Rgba8& image, int w, int h,
                                                std::optional<std::pair<double, double>> point);
std::optional<lb::Grey8> runPersonSegAccurate(const lb::Rgba8& image, int w, int h);

// ---- the steps behind the instance engines, on an observation ----

// Half-width of the square searched around a point that falls on background.
int pickSearchRadius(int maskWidth);

// The instance under the normalised point of a label mask; on background, the nearest labelled
// pixel of `all` within the search square (ties: first in top-down, left-to-right order). None
// when no instance is there.
std::optional<int> pickInstanceLabel(const lb::Grey8& labels, const std::vector<int>& all, double x, double y);

// The mask of one observation's instances (the picked one when a point is given) at the image's
// size, then brought to w x h.
std::optional<EngineMask> maskFromObservation(const lb::vision::InstanceMaskObservation& observation,
                                              int imageWidth, int imageHeight, int w, int h,
                                              std::optional<std::pair<double, double>> point);
