// The Winograd kernels by themselves, on teams of a given size: both forms of the weights (kept
// transformed, for 4x4 or 6x6 output tiles, and plain ones transformed during the pass by groups
// of columns) against the plain loops, on shapes whose columns, groups, tiles and channel vectors
// come out short; and parts that are 2x upsamples made in the input transform.
#include <gtest/gtest.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "vision/winograd.h"
#include "conv_reference.h"
#include "random_floats.h"

namespace wg = lb::vision::winograd;

using visiontest::randoms;

TEST(Winograd, BothWeightFormsMatchPlainLoopsOnAnyTeam) {
    if (!wg::cpuHasKernels()) GTEST_SKIP() << "no AVX2 and FMA";
    struct Case {
        int64_t C, K, H, W, dilation;
        int threads;
    };
    const std::vector<Case> cases = {
        {40, 100, 42, 38, 1, 2},  // 7 columns: groups of 3, the last of one column of 4 channels
        {40, 100, 42, 38, 1, 3},  // groups of 2
        {21, 64, 30, 33, 2, 2},   // channels off the vector width, dilated: 2 groups of 2
        {24, 48, 29, 27, 1, 1},   // one thread: one group of all 3 columns
        {515, 40, 48, 48, 1, 2},  // the transformed input in chunks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("C " + std::to_string(c.C) + " K " + std::to_string(c.K) + " threads " + std::to_string(c.threads));
        const wg::Shape s{c.C, c.K, c.H, c.W, c.H, c.W, c.dilation, c.dilation, c.dilation, c.dilation};
        const std::vector<float> src = randoms(size_t(c.C * c.H * c.W), 1), w = randoms(size_t(c.K * c.C * 9), 2),
                                 bias = randoms(size_t(c.K), 3), addend = randoms(size_t(c.K * c.H * c.W), 4);
        const std::vector<wg::PostOp> post = {{wg::PostKind::add, 0, 0}, {wg::PostKind::relu, 0, 0}};
        std::vector<float> want(addend.size());
        lb::vision::narrow::Shape plain;
        plain.channels = c.C, plain.outChannels = c.K, plain.height = plain.outHeight = c.H, plain.width = plain.outWidth = c.W;
        plain.padTop = plain.padLeft = plain.dilationY = plain.dilationX = c.dilation;
        visiontest::plainConvolution(plain, w.data(), bias.data(), post, src.data(), addend.data(), want.data());
        double scale = 1;
        for (float v : want) scale = std::max(scale, double(std::abs(v)));
        // Kept for 4x4 and for 6x6 output tiles, and by columns.
        for (int form : {4, 6, 0}) {
            SCOPED_TRACE(form ? "kept for tiles of " + std::to_string(form) : "by columns");
            const wg::Conv conv = form ? wg::prepare(s, wg::transformWeights(w.data(), c.K, c.C, form), nullptr, bias.data(), post, c.threads, form)
                                       : wg::prepare(s, nullptr, wg::ownWeights(w), bias.data(), post, c.threads);
            if (form) {
                EXPECT_EQ(conv.tile, form);
                // The transformed weights give the plain ones back.
                const std::vector<float> back = wg::originalWeights(*conv.u, c.K, c.C, form);
                double off = 0;
                for (size_t k = 0; k < w.size(); ++k) off = std::max(off, double(std::abs(back[k] - w[k])));
                EXPECT_LT(off, 1e-5);
            }
            std::unique_ptr<void, decltype(&std::free)> scratch(std::aligned_alloc(64, (wg::scratchBytes(conv) + 63) / 64 * 64),
                                                                &std::free);
            std::vector<float> got(want.size());
            wg::run(conv, src.data(), addend.data(), got.data(), scratch.get());
            double worst = 0;
            for (size_t k = 0; k < got.size(); ++k) worst = std::max(worst, double(std::abs(got[k] - want[k])));
            EXPECT_LT(worst, 1e-4 * scale);
        }
    }
}

// By columns each thread holds a group of columns' transformed weights (2.4 MB for 1024 input
// channels): a team as wide as a many-core machine must not multiply the scratch with it.
TEST(Winograd, ByColumnsScratchStaysBoundedOnManyCores) {
    if (!wg::cpuHasKernels()) GTEST_SKIP() << "no AVX2 and FMA";
    const int64_t C = 1024, K = 48, n = 12;
    const wg::Shape s{C, K, n, n, n, n, 1, 1, 1, 1};
    const std::vector<float> src = randoms(size_t(C * n * n), 5), w = randoms(size_t(K * C * 9), 6), bias = randoms(size_t(K), 7);
    const wg::Conv few = wg::prepare(s, nullptr, wg::ownWeights(w), bias.data(), {}, 2);
    const wg::Conv many = wg::prepare(s, nullptr, wg::ownWeights(w), bias.data(), {}, 64);
    EXPECT_LT(wg::scratchBytes(many), wg::scratchBytes(few) + (size_t(16) << 20));
    lb::vision::narrow::Shape plain;
    plain.channels = C, plain.outChannels = K, plain.height = plain.outHeight = n, plain.width = plain.outWidth = n;
    plain.padTop = plain.padLeft = plain.dilationY = plain.dilationX = 1;
    std::vector<float> want(size_t(K * n * n)), got(want.size());
    visiontest::plainConvolution(plain, w.data(), bias.data(), {}, src.data(), nullptr, want.data());
    std::unique_ptr<void, decltype(&std::free)> scratch(std::aligned_alloc(64, (wg::scratchBytes(many) + 63) / 64 * 64), &std::free);
    wg::run(many, src.data(), nullptr, got.data(), scratch.get());
    double worst = 0, scale = 1;
    for (size_t k = 0; k < got.size(); ++k) {
        worst = std::max(worst, double(std::abs(got[k] - want[k])));
        scale = std::max(scale, double(std::abs(want[k])));
    }
    EXPECT_LT(worst, 1e-4 * scale);
}

// A part that is a 2x bilinear upsample, made in the input transform from the tensor of half the
// size, gives the answer of the same convolution over the upsample made by oneDNN's resampling,
// bit for bit: 4x4 and 6x6 tiles and by columns, the upsample alone (channels off the vector
// width, or whole vectors), first and last of two parts and both parts, with pads that reach past
// the edges, leave tiles short and start the tiles on even and odd pixels.
TEST(Winograd, UpsampledPartsAreOneDnnsUpsampleBitForBit) {
    if (!wg::cpuHasKernels()) GTEST_SKIP() << "no AVX2 and FMA";
    struct Case {
        std::vector<int64_t> parts;
        std::vector<bool> upsampled;
        int64_t K, h, w;  // the upsampled parts' source size
        int64_t padTop, padLeft, padBottom, padRight;
    };
    const std::vector<Case> cases = {
        {{13}, {true}, 20, 11, 9, 1, 1, 1, 1},
        {{16, 5}, {true, false}, 24, 10, 13, 1, 1, 1, 1},
        {{8, 16}, {false, true}, 17, 7, 12, 2, 0, 1, 0},
        {{24}, {true}, 16, 9, 10, 0, 1, 2, 1},
        {{8, 8}, {true, true}, 16, 8, 9, 1, 0, 1, 2},
    };
    dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    for (const Case& c : cases) {
        const int64_t H = 2 * c.h, W = 2 * c.w;
        const int64_t C = std::accumulate(c.parts.begin(), c.parts.end(), int64_t(0));
        SCOPED_TRACE("parts " + std::to_string(c.parts.size()) + " C " + std::to_string(C) + " at " + std::to_string(H) + "x" +
                     std::to_string(W));
        const wg::Shape s{C, c.K, H, W, H + c.padTop + c.padBottom - 2, W + c.padLeft + c.padRight - 2, c.padTop, c.padLeft, 1, 1};
        const std::vector<float> w = randoms(size_t(c.K * C * 9), 11), bias = randoms(size_t(c.K), 12);
        std::vector<std::vector<float>> small, large;
        for (size_t p = 0; p < c.parts.size(); ++p) {
            const int64_t n = c.parts[p];
            small.push_back(randoms(size_t(n * c.h * c.w), unsigned(20 + p)));
            if (!c.upsampled[p]) {
                large.push_back(randoms(size_t(n * H * W), unsigned(30 + p)));
                continue;
            }
            // NHWC, as the runner keeps its activations.
            using dnnl::memory;
            const memory::desc from({1, n, c.h, c.w}, memory::data_type::f32, memory::format_tag::nhwc);
            const memory::desc to({1, n, H, W}, memory::data_type::f32, memory::format_tag::nhwc);
            large.emplace_back(size_t(n * H * W));
            memory src(from, engine, small.back().data()), dst(to, engine, large.back().data());
            dnnl::resampling_forward::desc d(dnnl::prop_kind::forward_inference, dnnl::algorithm::resampling_linear, from, to);
            dnnl::resampling_forward(dnnl::resampling_forward::primitive_desc(d, engine))
                .execute(stream, {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
            stream.wait();
        }
        std::vector<const float*> made, fused;
        for (size_t p = 0; p < c.parts.size(); ++p) {
            made.push_back(large[p].data());
            fused.push_back(c.upsampled[p] ? small[p].data() : large[p].data());
        }
        for (int form : {4, 6, 0}) {
            SCOPED_TRACE(form ? "kept for tiles of " + std::to_string(form) : "by columns");
            wg::Conv conv = form ? wg::prepare(s, wg::transformWeights(w.data(), c.K, C, form), nullptr, bias.data(), {}, 2, form)
                                 : wg::prepare(s, nullptr, wg::ownWeights(w), bias.data(), {}, 2);
            if (c.parts.size() > 1) conv.parts = c.parts;
            std::unique_ptr<void, decltype(&std::free)> scratch(std::aligned_alloc(64, (wg::scratchBytes(conv) + 63) / 64 * 64),
                                                                &std::free);
            std::vector<float> want(size_t(c.K * s.outHeight * s.outWidth)), got(want.size());
            wg::runParts(conv, made.data(), nullptr, want.data(), scratch.get());
            conv.upsampled = c.upsampled;
            wg::runParts(conv, fused.data(), nullptr, got.data(), scratch.get());
            EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float)));
        }
    }
}
