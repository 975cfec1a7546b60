// Synthetic DNG files for the RAW development tests: an RGGB Bayer mosaic of flat patches whose
// camera-space linear values are known.
#pragma once

#include <array>
#include <string>
#include <vector>

struct DngPatch {
    int x0, y0, x1, y1;               // pixel rectangle (even coordinates)
    std::array<double, 3> camera;     // linear camera RGB, 1.0 = white level
};

struct DngFixture {
    int width = 256, height = 128;
    int black = 512, white = 16383;
    std::array<double, 9> colorMatrix;  // XYZ -> camera, row-major
    std::array<double, 3> background{0.1, 0.1, 0.1};
    std::vector<DngPatch> patches;
    int orientation = 1;
    std::vector<float> cameraRgb;  // when not empty: width * height * 3 linear values, overriding the patches
};

// XYZ -> linear sRGB (camera = sRGB) and XYZ -> linear Rec.2020 (a wider camera gamut).
std::array<double, 9> xyzToSrgb();
std::array<double, 9> xyzToRec2020();

bool writeDng(const std::string& path, const DngFixture& dng);
