// The depthwise 3x3 kernel by itself: against plain loops, and against oneDNN's own depthwise
// convolution (whose floats it keeps, bit for bit), on shapes whose rows and edges come out short:
// rows of six outputs and the single ones after them, both channel counts the kernel knows and not.
#include <gtest/gtest.h>

#include <dnnl.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vision/depthwise.h"
#include "random_floats.h"

namespace dw = lb::vision::depthwise;

namespace {

using visiontest::randoms;

// oneDNN's depthwise convolution on NHWC with the element-wise links as its post-ops.
std::vector<float> oneDnn(const dw::Shape& s, const std::vector<float>& src, const std::vector<float>& w,
                          const std::vector<float>& bias, const std::vector<dw::PostOp>& post) {
    using namespace dnnl;
    engine eng(engine::kind::cpu, 0);
    stream strm(eng);
    const memory::dim C = s.channels;
    const memory::dims padR = {std::max<memory::dim>(0, s.outHeight + 2 - s.height - s.padY),
                               std::max<memory::dim>(0, s.outWidth + 2 - s.width - s.padX)};
    memory::desc srcMd({1, C, s.height, s.width}, memory::data_type::f32, memory::format_tag::nhwc);
    memory::desc dstMd({1, C, s.outHeight, s.outWidth}, memory::data_type::f32, memory::format_tag::nhwc);
    memory::desc wMd({C, 1, 1, 3, 3}, memory::data_type::f32, memory::format_tag::goihw);
    // Its layout of choice, as the runner asks for: given ONNX's, oneDNN picks another kernel.
    memory::desc bMd({C}, memory::data_type::f32, memory::format_tag::a);
    post_ops ops;
    for (const dw::PostOp& op : post)
        ops.append_eltwise(1.f,
                           op.kind == dw::PostKind::relu     ? algorithm::eltwise_relu
                           : op.kind == dw::PostKind::linear ? algorithm::eltwise_linear
                                                             : algorithm::eltwise_clip,
                           op.a, op.b);
    primitive_attr attr;
    attr.set_post_ops(ops);
    memory::desc wAny({C, 1, 1, 3, 3}, memory::data_type::f32, memory::format_tag::any);
    convolution_forward::desc d(prop_kind::forward_inference, algorithm::convolution_direct, srcMd, wAny, bMd, dstMd,
                                {1, 1}, {0, 0}, {s.padY, s.padX}, padR);
    convolution_forward::primitive_desc pd(d, attr, eng);
    std::vector<float> out(size_t(C * s.outHeight * s.outWidth));
    memory srcMem(srcMd, eng, const_cast<float*>(src.data())), wMem(wMd, eng, const_cast<float*>(w.data())),
        bMem(bMd, eng, const_cast<float*>(bias.data())), dstMem(dstMd, eng, out.data());
    memory wOwn(pd.weights_desc(), eng);
    reorder(wMem, wOwn).execute(strm, wMem, wOwn);
    convolution_forward(pd).execute(strm, {{DNNL_ARG_SRC, srcMem}, {DNNL_ARG_WEIGHTS, wOwn}, {DNNL_ARG_BIAS, bMem},
                                           {DNNL_ARG_DST, dstMem}});
    strm.wait();
    return out;
}

}  // namespace

TEST(Depthwise, MatchesPlainLoopsAndOneDnnBitForBit) {
    if (!dw::cpuHasKernel()) GTEST_SKIP() << "no AVX2 and FMA";
    using K = dw::PostKind;
    struct Case {
        int64_t C, H, W, pad;
        std::vector<dw::PostOp> post;
        bool silu;
    };
    const std::vector<Case> cases = {
        {64, 14, 20, 1, {{K::relu, 0, 0}}, false},             // YuNet's: 18 inner columns, three groups of six
        {16, 9, 7, 1, {}, true},                                // five single columns and edges, then the SiLU
        {32, 11, 13, 1, {{K::linear, 0.5f, -0.25f}}, false},   // a group of six and five single columns
        {8, 6, 5, 0, {{K::clip, -0.3f, 0.4f}}, false},         // no padding
        {24, 3, 2, 1, {{K::relu, 0.1f, 0}}, true},             // narrower than a window, 24 channels
        {40, 1, 1, 1, {{K::relu, 0, 0}}, false},               // one pixel: one row, one column of taps
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("C " + std::to_string(c.C) + " H " + std::to_string(c.H) + " W " + std::to_string(c.W) + " pad " +
                     std::to_string(c.pad));
        const dw::Shape s{c.C, c.H, c.W, c.H + 2 * c.pad - 2, c.W + 2 * c.pad - 2, c.pad, c.pad};
        ASSERT_TRUE(dw::fits(s));
        const std::vector<float> src = randoms(size_t(c.C * c.H * c.W), 1), w = randoms(size_t(c.C * 9), 2),
                                 bias = randoms(size_t(c.C), 3);
        std::vector<lb::vision::swish::Op> tail;
        if (c.silu) tail.push_back({});
        const dw::Conv conv = dw::prepare(s, w.data(), bias.data(), c.post, tail);
        const size_t count = size_t(c.C * s.outHeight * s.outWidth);
        std::vector<float> got(count, NAN), want(count);
        dw::run(conv, src.data(), nullptr, got.data());
        dw::reference(conv, src.data(), nullptr, want.data());
        for (size_t k = 0; k < count; ++k) ASSERT_NEAR(got[k], want[k], 1e-5) << "at " << k;
        std::vector<float> theirs = oneDnn(s, src, w, bias, c.post);
        if (c.silu) lb::vision::swish::apply(tail, theirs.data(), nullptr, int64_t(theirs.size()));
        EXPECT_EQ(0, std::memcmp(got.data(), theirs.data(), count * sizeof(float)));
    }
}

TEST(Depthwise, TheTailAddsItsTensorAfterTheSilu) {
    if (!dw::cpuHasKernel()) GTEST_SKIP() << "no AVX2 and FMA";
    const dw::Shape s{16, 5, 6, 5, 6, 1, 1};
    const std::vector<float> src = randoms(16 * 30, 4), w = randoms(16 * 9, 5), addend = randoms(16 * 30, 6);
    using lb::vision::swish::Kind;
    const dw::Conv conv = dw::prepare(s, w.data(), nullptr, {}, {{Kind::silu, 1, 0}, {Kind::add, 0, 0}});
    std::vector<float> got(addend.size()), want(addend.size());
    dw::run(conv, src.data(), addend.data(), got.data());
    dw::reference(conv, src.data(), addend.data(), want.data());
    for (size_t k = 0; k < got.size(); ++k) ASSERT_NEAR(got[k], want[k], 1e-5) << "at " << k;
}
