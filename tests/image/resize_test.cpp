// Area reductions of lb::resize and lb::drawImage against an exact area average computed here in
// double precision: every output pixel is the mean of the source area it covers, rounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "image/image.h"

namespace {

// Per output index along one axis: (source index, share of the output pixel's width).
using Shares = std::vector<std::vector<std::pair<int, double>>>;

Shares axisShares(int n, int size) {
    Shares shares(static_cast<size_t>(size));
    const double step = double(n) / size;
    for (int d = 0; d < size; ++d) {
        const double lo = d * step, hi = (d + 1) * step;
        for (int i = int(std::floor(lo)); i < std::min(n, int(std::ceil(hi))); ++i) {
            const double overlap = std::min(hi, i + 1.0) - std::max(lo, double(i));
            if (overlap > 0) shares[size_t(d)].push_back({i, overlap / step});
        }
    }
    return shares;
}

// Exact area average of `channels`-byte pixels, unrounded.
std::vector<double> exactAverage(const std::vector<uint8_t>& src, int w, int h, int channels, int width,
                                 int height) {
    const auto xs = axisShares(w, width), ys = axisShares(h, height);
    std::vector<double> rows(size_t(h) * width * channels, 0.0);  // columns reduced first
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < width; ++x)
            for (auto [i, share] : xs[size_t(x)])
                for (int c = 0; c < channels; ++c)
                    rows[(size_t(y) * width + x) * channels + c] += share * src[(size_t(y) * w + i) * channels + c];
    std::vector<double> out(size_t(width) * height * channels, 0.0);
    for (int y = 0; y < height; ++y)
        for (auto [j, share] : ys[size_t(y)])
            for (size_t k = 0; k < size_t(width) * channels; ++k)
                out[size_t(y) * width * channels + k] += share * rows[size_t(j) * width * channels + k];
    return out;
}

// Largest distance between bytes and the exact values; a correctly rounded result stays at 0.5.
double worstError(const std::vector<uint8_t>& got, const std::vector<double>& exact) {
    double worst = got.size() == exact.size() ? 0.0 : 1e9;
    for (size_t i = 0; i < got.size() && i < exact.size(); ++i) worst = std::max(worst, std::abs(got[i] - exact[i]));
    return worst;
}

std::vector<uint8_t> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = uint8_t(rng());
    return v;
}

lb::Rgba8 noiseRgba(int w, int h, unsigned seed) {
    lb::Rgba8 img = lb::makeRgba(w, h);
    img.pixels = noise(img.pixels.size(), seed);
    for (size_t i = 0; i < img.pixels.size(); i += 4) img.pixels[i + 3] = 255;
    return img;
}

struct Target {
    int srcW, srcH, width, height;
};
// Whole and fractional factors, large ones (a few output pixels from a big source, taking the
// parallel path; more source rows to an output row than the one-pass vertical sum takes), halving,
// one axis only, a single pixel, and a camera preview to the face detector's look.
constexpr Target kTargets[] = {
    {701, 523, 33, 25},   {701, 523, 350, 261}, {700, 522, 350, 261}, {700, 522, 175, 87},
    {701, 523, 701, 100}, {701, 523, 7, 523},   {701, 523, 1, 1},     {2000, 1500, 93, 70},
    {2000, 1500, 1999, 1499}, {1536, 1024, 192, 128}, {1620, 1080, 640, 427},
};

TEST(AreaReduction, ResizeIsTheRoundedExactAverage) {
    for (const Target& t : kTargets) {
        SCOPED_TRACE(testing::Message() << t.srcW << "x" << t.srcH << " -> " << t.width << "x" << t.height);
        const lb::Rgba8 src = noiseRgba(t.srcW, t.srcH, 11);
        for (lb::Interpolation q : {lb::Interpolation::low, lb::Interpolation::high}) {
            const lb::Rgba8 out = lb::resize(src, t.width, t.height, q);
            ASSERT_EQ(out.width, t.width);
            ASSERT_EQ(out.height, t.height);
            EXPECT_LE(worstError(out.pixels, exactAverage(src.pixels, t.srcW, t.srcH, 4, t.width, t.height)), 0.501);
        }
        lb::Grey8 grey = lb::makeGrey(t.srcW, t.srcH);
        grey.pixels = noise(grey.pixels.size(), 12);
        const lb::Grey8 small = lb::resize(grey, t.width, t.height, lb::Interpolation::medium);
        ASSERT_EQ(small.width, t.width);
        EXPECT_LE(worstError(small.pixels, exactAverage(grey.pixels, t.srcW, t.srcH, 1, t.width, t.height)), 0.501);
    }
}

TEST(AreaReduction, StretchingOneAxisStillAveragesTheOther) {
    // Width shrinks by 21.3, height grows: every column of the result is the mean of its stripe.
    lb::Rgba8 stripes = lb::makeRgba(4096, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4096; ++x) {
            uint8_t* p = stripes.pixels.data() + (size_t(y) * 4096 + x) * 4;
            p[0] = p[1] = p[2] = x % 2 ? 240 : 0;
            p[3] = 255;
        }
    const lb::Rgba8 out = lb::resize(stripes, 192, 40, lb::Interpolation::high);
    ASSERT_EQ(out.width, 192);
    for (size_t i = 0; i < out.pixels.size(); i += 4) EXPECT_NEAR(out.pixels[i], 120, 6);
}

TEST(AreaReduction, DrawingReducesToTheExactAverage) {
    for (const Target& t : {Target{2000, 1500, 93, 70}, Target{1536, 1024, 192, 128}, Target{701, 523, 350, 261}}) {
        SCOPED_TRACE(testing::Message() << t.srcW << "x" << t.srcH << " -> " << t.width << "x" << t.height);
        const lb::Rgba8 src = noiseRgba(t.srcW, t.srcH, 13);
        lb::Rgba8 canvas = lb::makeRgba(t.width, t.height);
        lb::drawImage(canvas, src, {0, 0, double(t.width), double(t.height)}, lb::Interpolation::high);
        EXPECT_LE(worstError(canvas.pixels, exactAverage(src.pixels, t.srcW, t.srcH, 4, t.width, t.height)), 0.501);
    }
}

}  // namespace
