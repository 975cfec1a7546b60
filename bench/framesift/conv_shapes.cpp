// oneDNN's convolutions at the shapes of framesift's nets on an embedded preview (YuNet at
// 448 x 640, YOLOX at 352 x 416, the iris model at 64 x 64), each alone on the calling thread:
// the best of `runs` passes, in NHWC (the runner's layout) and in nChw8c, and for a 1x1
// convolution followed by a depthwise 3x3 one both ways of fusing them (separate primitives, or
// oneDNN's depthwise post-op) with whether the fused output is bit for bit the separate one's.
//   taskset -c 2 framesift_conv_shapes [runs]
#include <dnnl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace dnnl;
using Clock = std::chrono::steady_clock;
using Tag = memory::format_tag;

// Times oneDNN convolutions on random float data and prints the results as two Markdown tables.
// main sends single shapes to timeConv and 1x1 plus depthwise pairs to timePair, and both share
// one Bench with its engine, stream, run count and generator. Each builds its primitive
// descriptors first, because these settle the weight layouts the memories must have, and then has
// best time the executions. The generator has a fixed seed but is shared, so the numbers a tensor
// gets depend on the calls made before it.
struct Bench {
    engine eng{engine::kind::cpu, 0};
    stream strm{eng};
    int runs = 50;
    std::mt19937 rng{1};

    std::vector<float> randoms(size_t n) {
        std::uniform_real_distribution<float> d(-1.f, 1.f);
        std::vector<float> v(n);
        for (float& x : v) x = d(rng);
        return v;
    }

    // The float count comes from the byte size, so md must be f32 and have a concrete layout, not
    // Tag::any. Values go in by memory position, so two layouts of one shape would hold different
    // logical tensors; timePair therefore fills plain weights once and reorders them.
    memory filled(const memory::desc& md) {
        memory m(md, eng);
        std::vector<float> v = randoms(md.get_size() / sizeof(float));
        std::memcpy(m.get_data_handle(), v.data(), md.get_size());
        return m;
    }

    // Takes the minimum, since other load on the machine can only lengthen a pass. The wait
    // belongs inside the timed span because execute may return before the work is done. With runs
    // below 1 the result would stay at 1e30.
    double best(const std::function<void()>& pass) {
        double least = 1e30;
        for (int r = 0; r < runs; ++r) {
            const auto t = Clock::now();
            pass();
            strm.wait();
            least = std::min(least, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        }
        return least;
    }
};

struct ConvShape {
    const char* net;
    memory::dim ic, oc, h, w, k, stride, groups;
};

// One convolution (with a ReLU after it) in `tag`: milliseconds and the kernel's name.
std::pair<double, std::string> timeConv(Bench& b, const ConvShape& s, Tag tag) {
    // Half the kernel as padding keeps the size at stride 1. For h = 448, k = 3, stride 2: (448 +
    // 2 - 3) / 2 + 1 = 224, the integer division rounding down.
    const memory::dim pad = s.k / 2, oh = (s.h + 2 * pad - s.k) / s.stride + 1, ow = (s.w + 2 * pad - s.k) / s.stride + 1;
    const memory::desc src({1, s.ic, s.h, s.w}, memory::data_type::f32, tag),
        dst({1, s.oc, oh, ow}, memory::data_type::f32, tag), bias({s.oc}, memory::data_type::f32, Tag::a);
    // Grouped weights need a leading group dimension: 16 channels in 16 groups with k = 3 give
    // {16, 1, 1, 3, 3}. Tag::any leaves the layout to oneDNN, so the weight memory below is made
    // from pd.weights_desc() and not from this descriptor.
    const memory::desc weights = s.groups > 1 ? memory::desc({s.groups, s.oc / s.groups, s.ic / s.groups, s.k, s.k},
                                                             memory::data_type::f32, Tag::any)
                                              : memory::desc({s.oc, s.ic, s.k, s.k}, memory::data_type::f32, Tag::any);
    post_ops ops;
    // As a post-op the ReLU runs inside the convolution primitive, so its time is part of the
    // measured pass.
    ops.append_eltwise(1.f, algorithm::eltwise_relu, 0.f, 0.f);
    primitive_attr attr;
    attr.set_post_ops(ops);
    convolution_forward::desc d(prop_kind::forward_inference, algorithm::convolution_direct, src, weights, bias, dst,
                                {s.stride, s.stride}, {0, 0}, {pad, pad}, {pad, pad});
    convolution_forward::primitive_desc pd(d, attr, b.eng);
    memory sm = b.filled(src), wm = b.filled(pd.weights_desc()), bm = b.filled(bias), dm(dst, b.eng);
    convolution_forward conv(pd);
    const double ms = b.best([&] {
        conv.execute(b.strm, {{DNNL_ARG_SRC, sm}, {DNNL_ARG_WEIGHTS, wm}, {DNNL_ARG_BIAS, bm}, {DNNL_ARG_DST, dm}});
    });
    return {ms, pd.impl_info_str()};
}

// A 1x1 convolution, then a depthwise 3x3 one (pad 1) with a ReLU: separate, and fused by the
// depthwise post-op. Milliseconds of each and whether the outputs agree bit for bit.
struct Pair {
    double separate, fused;
    bool same;
};

// Both routes get the same source, biases and logical weights, so a difference in the outputs
// comes from the computation and not from the data. Memory is filled and reordered before either
// timing starts.
Pair timePair(Bench& b, memory::dim ic, memory::dim c, memory::dim h, memory::dim w, memory::dim stride, Tag tag) {
    // The general size formula with k = 3 and padding 1: h + 2 - 3 is h - 1.
    const memory::dim oh = (h - 1) / stride + 1, ow = (w - 1) / stride + 1;
    const memory::desc src({1, ic, h, w}, memory::data_type::f32, tag), mid({1, c, h, w}, memory::data_type::f32, tag),
        dst({1, c, oh, ow}, memory::data_type::f32, tag), bias({c}, memory::data_type::f32, Tag::a),
        w1({c, ic, 1, 1}, memory::data_type::f32, Tag::any), w2({c, 1, 1, 3, 3}, memory::data_type::f32, Tag::any),
        w1Plain({c, ic, 1, 1}, memory::data_type::f32, Tag::oihw), w2Plain({c, 1, 1, 3, 3}, memory::data_type::f32, Tag::goihw);
    post_ops relu;
    relu.append_eltwise(1.f, algorithm::eltwise_relu, 0.f, 0.f);
    primitive_attr reluAttr;
    reluAttr.set_post_ops(relu);
    // The 1x1 convolution, alone or with the depthwise one fused in by `attr`.
    auto oneByOne = [&](const primitive_attr& attr) {
        // The destination is mid even for the fused primitive: it describes the 1x1 result, while
        // the post-op brings the depthwise step's own kernel, stride and padding.
        return convolution_forward::primitive_desc(
            convolution_forward::desc(prop_kind::forward_inference, algorithm::convolution_direct, src, w1, bias, mid,
                                      {1, 1}, {0, 0}, {0, 0}),
            attr, b.eng);
    };
    const convolution_forward::primitive_desc one = oneByOne(primitive_attr());
    // The right padding is worked out from the output width: w = 160 at stride 1 gives 159 + 3 -
    // 160 - 1 = 1.
    convolution_forward::primitive_desc depthwise(
        convolution_forward::desc(prop_kind::forward_inference, algorithm::convolution_direct, mid, w2, bias, dst,
                                  {stride, stride}, {0, 0}, {1, 1}, {1, (ow - 1) * stride + 3 - w - 1}),
        reluAttr, b.eng);
    post_ops both;
    // Post-ops run in the order appended, so the ReLU acts on the depthwise result, just as
    // reluAttr does in the separate route. Neither route has a ReLU between the two convolutions.
    both.append_dw(memory::data_type::f32, memory::data_type::f32, memory::data_type::f32, 3, stride, 1, 0, {});
    both.append_eltwise(1.f, algorithm::eltwise_relu, 0.f, 0.f);
    primitive_attr bothAttr;
    bothAttr.set_post_ops(both);
    const convolution_forward::primitive_desc fused = oneByOne(bothAttr);
    // The wait makes sure the weights are complete before use and keeps the reorder out of the
    // timings. The const_cast only satisfies execute's signature, as the reorder just reads its
    // source.
    auto into = [&](const memory& plain, const memory::desc& md) {
        memory m(md, b.eng);
        reorder(plain, m).execute(b.strm, const_cast<memory&>(plain), m);
        b.strm.wait();
        return m;
    };
    memory w1p = b.filled(w1Plain), w2p = b.filled(w2Plain), sm = b.filled(src), b1 = b.filled(bias), b2 = b.filled(bias);
    memory w1a = into(w1p, one.weights_desc()), w2a = into(w2p, depthwise.weights_desc());
    // The fused primitive may want other weight layouts than the separate ones, so it gets its own
    // copies. weights_desc() covers just the 1x1 weights; the depthwise ones are queried under the
    // combined post-op argument, which is also the key they are passed with at execution.
    memory w1f = into(w1p, fused.weights_desc()),
           w2f = into(w2p, fused.query_md(query::exec_arg_md, DNNL_ARG_ATTR_POST_OP_DW | DNNL_ARG_WEIGHTS));
    memory mm(mid, b.eng), out1(dst, b.eng), out2(dst, b.eng);
    convolution_forward k1(one), k2(depthwise), kf(fused);
    Pair p;
    // The second convolution reads mm, which the first writes. The default stream runs primitives
    // in order, so no wait is needed between them.
    p.separate = b.best([&] {
        k1.execute(b.strm, {{DNNL_ARG_SRC, sm}, {DNNL_ARG_WEIGHTS, w1a}, {DNNL_ARG_BIAS, b1}, {DNNL_ARG_DST, mm}});
        k2.execute(b.strm, {{DNNL_ARG_SRC, mm}, {DNNL_ARG_WEIGHTS, w2a}, {DNNL_ARG_BIAS, b2}, {DNNL_ARG_DST, out1}});
    });
    p.fused = b.best([&] {
        kf.execute(b.strm, {{DNNL_ARG_SRC, sm}, {DNNL_ARG_WEIGHTS, w1f}, {DNNL_ARG_BIAS, b1}, {DNNL_ARG_DST, out2},
                            {DNNL_ARG_ATTR_POST_OP_DW | DNNL_ARG_WEIGHTS, w2f}, {DNNL_ARG_ATTR_POST_OP_DW | DNNL_ARG_BIAS, b2}});
    });
    // Compares the outputs of the last passes byte by byte, stricter than comparing floats: 0 and
    // -0 would differ. Both use the layout dst, and the channel counts main passes are multiples
    // of 8, so nChw8c adds no padding to the comparison.
    p.same = std::memcmp(out1.get_data_handle(), out2.get_data_handle(), dst.get_size()) == 0;
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    Bench b;
    // atoi gives 0 for text that is not a number, which the lower bound turns into one run.
    if (argc > 1) b.runs = std::max(1, std::atoi(argv[1]));
    // After the name come ic, oc, h, w, k, stride and groups; the depthwise rows have groups equal
    // to their channels.
    const std::vector<ConvShape> shapes = {
        {"yunet", 3, 16, 448, 640, 3, 2, 1},   {"yunet", 16, 16, 224, 320, 1, 1, 1}, {"yunet", 16, 16, 224, 320, 3, 1, 16},
        {"yunet", 16, 64, 112, 160, 1, 1, 1},  {"yunet", 64, 64, 112, 160, 1, 1, 1}, {"yunet", 64, 64, 112, 160, 3, 1, 64},
        {"yunet", 64, 64, 56, 80, 1, 1, 1},    {"yunet", 64, 64, 56, 80, 3, 1, 64},  {"yunet", 64, 64, 28, 40, 1, 1, 1},
        {"yolox", 12, 16, 176, 208, 3, 1, 1},  {"yolox", 16, 16, 88, 104, 1, 1, 1},  {"yolox", 32, 32, 88, 104, 3, 2, 32},
        {"yolox", 64, 64, 44, 52, 1, 1, 1},    {"yolox", 64, 64, 44, 52, 3, 1, 64},  {"yolox", 256, 128, 11, 13, 1, 1, 1},
        {"iris", 32, 64, 32, 32, 1, 1, 1},     {"iris", 64, 128, 16, 16, 1, 1, 1},   {"iris", 32, 32, 32, 32, 3, 1, 32},
    };
    std::printf("| net | convolution | input | NHWC ms | GF/s | nChw8c ms | NHWC kernel |\n|---|---|---|---|---|---|---|\n");
    for (const ConvShape& s : shapes) {
        const auto [nhwc, impl] = timeConv(b, s, Tag::nhwc);
        const auto blocked = timeConv(b, s, Tag::nChw8c).first;
        const memory::dim pad = s.k / 2, oh = (s.h + 2 * pad - s.k) / s.stride + 1, ow = (s.w + 2 * pad - s.k) / s.stride + 1;
        // Counts a multiply and an add per weight use, without bias or ReLU. For 16 to 16
        // channels, 1x1, at 224 x 320 that is 2 * 16 * 16 * 71680, about 36.7 million; in 1 ms it
        // prints as 36.7 GF/s, since operations per ms divided by 1e6 are billions per second.
        const double flops = 2.0 * double(s.oc) * double(s.ic / s.groups) * double(s.k * s.k) * double(oh * ow);
        std::printf("| %s | %s%ldx%ld ic%ld oc%ld%s | %ldx%ld | %.3f | %.1f | %.3f | %s |\n", s.net, s.groups > 1 ? "dw " : "",
                    long(s.k), long(s.k), long(s.ic), long(s.oc), s.stride > 1 ? " s2" : "", long(s.h), long(s.w), nhwc,
                    flops / nhwc / 1e6, blocked, impl.c_str());
    }
    std::printf("\n| 1x1 then dw 3x3 | layout | separate ms | dw post-op ms | bit for bit |\n|---|---|---|---|---|\n");
    // Each row is ic, oc, h, w, stride, in the order timePair takes them.
    const std::vector<std::vector<memory::dim>> pairs = {{64, 64, 112, 160, 1}, {16, 64, 112, 160, 1}, {16, 16, 224, 320, 1},
                                                         {64, 64, 56, 80, 1}};
    for (const auto& p : pairs)
        for (Tag tag : {Tag::nhwc, Tag::nChw8c}) {
            const Pair t = timePair(b, p[0], p[1], p[2], p[3], p[4], tag);
            std::printf("| ic%ld oc%ld %ldx%ld | %s | %.3f | %.3f | %s |\n", long(p[0]), long(p[1]), long(p[2]), long(p[3]),
                        tag == Tag::nhwc ? "NHWC" : "nChw8c", t.separate, t.fused, t.same ? "yes" : "no");
        }
    return 0;
}
