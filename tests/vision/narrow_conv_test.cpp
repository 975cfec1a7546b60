// The narrow direct convolution by itself against the plain loops: 1 to 7 output channels (groups
// of pixels and the single ones beside them), input channels off the vector width, padding,
// dilation, strides and each post-op, on teams of one and more threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vision/gomp.h"
#include "vision/narrow_conv.h"
#include "conv_reference.h"
#include "random_floats.h"

namespace nc = lb::vision::narrow;

using visiontest::randoms;

// Each case compares one shape with visiontest::plainConvolution, computed once, and then repeats
// prepare and run for teams of 1, 2 and 3, so a result that depends on how the work is split shows
// up against the same expected values.
TEST(NarrowConv, MatchesPlainLoopsOnAnyTeam) {
    if (!nc::cpuHasKernels()) GTEST_SKIP() << "no AVX2 and FMA";
    using K = nc::PostKind;
    struct Case {
        const char* name;
        int64_t C, K, H, W, stride, pad, dilation;
        std::vector<nc::PostOp> post;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"one output, 64 channels", 64, 1, 37, 45, 1, 1, 1, {}, true},
        {"one output, channels off the vector", 13, 1, 20, 29, 1, 1, 1, {{K::logistic, 0, 0}}, true},
        {"two outputs, unpadded", 24, 2, 19, 23, 1, 0, 1, {{K::relu, 0, 0}}, true},
        {"three outputs, dilated", 21, 3, 26, 31, 1, 2, 2, {{K::add, 0, 0}}, true},
        {"four outputs, wide padding", 5, 4, 11, 17, 1, 3, 1, {{K::clip, -0.5f, 0.5f}}, true},
        {"five outputs, three channels", 3, 5, 16, 21, 1, 1, 1, {}, true},
        {"six outputs, dilated by 4", 16, 6, 23, 18, 1, 4, 4, {{K::add, 0, 0}, {K::relu, 0, 0}}, true},
        {"seven outputs, strided", 40, 7, 22, 27, 2, 1, 1, {{K::linear, 2.f, -1.f}}, true},
        {"eight outputs: not taken", 16, 8, 8, 8, 1, 1, 1, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nc::Shape s;
        s.channels = c.C, s.outChannels = c.K, s.height = c.H, s.width = c.W;
        s.strideY = s.strideX = c.stride, s.padTop = s.padLeft = c.pad, s.dilationY = s.dilationX = c.dilation;
        // A 3-tap kernel with dilation d spans 2d + 1 pixels, hence the 2 * dilation + 1 taken off
        // the padded side. For the strided case, height 22 gives (22 + 2 - 2 - 1) / 2 + 1 = 11
        // rows, the division rounding down.
        s.outHeight = (c.H + 2 * c.pad - 2 * c.dilation - 1) / c.stride + 1;
        s.outWidth = (c.W + 2 * c.pad - 2 * c.dilation - 1) / c.stride + 1;
        // The answer must match before prepare is called, and a shape that is not taken ends here,
        // so prepare sees accepted shapes only.
        ASSERT_EQ(nc::takes(s), c.taken);
        if (!c.taken) continue;
        const size_t outs = size_t(s.outHeight * s.outWidth * c.K);
        const std::vector<float> src = randoms(size_t(c.C * c.H * c.W), 1), w = randoms(size_t(c.K * c.C * 9), 2),
                                 bias = randoms(size_t(c.K), 3), addend = randoms(outs, 4);
        std::vector<float> want(outs);
        visiontest::plainConvolution(s, w.data(), bias.data(), c.post, src.data(), addend.data(), want.data());
        // Starting at 1 keeps the limit at 1e-5 for small outputs and makes it relative to the
        // largest expected value above that.
        double scale = 1;
        for (float v : want) scale = std::max(scale, double(std::abs(v)));
        for (int threads : {1, 2, 3}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            // The OpenMP team size and the count given to prepare are kept equal.
            omp_set_num_threads(threads);
            nc::Conv conv = nc::prepare(s, w.data(), bias.data(), c.post, threads);
            conv.leastWorkPerThread = 1;  // these shapes are too small for a team otherwise
            std::vector<float> got(outs, NAN);
            nc::run(conv, src.data(), addend.data(), got.data());
            double worst = 0;
            for (size_t k = 0; k < outs; ++k) {
                const double d = std::abs(double(got[k]) - want[k]);
                // std::max(worst, NaN) would return worst and hide the NaN, so it is turned into
                // INFINITY, which no later difference can lower.
                worst = std::isnan(d) ? INFINITY : std::max(worst, d);  // unwritten outputs count
            }
            EXPECT_LT(worst, 1e-5 * scale);
        }
    }
}
