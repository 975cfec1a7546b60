// The network runner on small graphs written here with the ONNX classes: the fused and folded
// paths against plain loops, the layout ops the installed nets use, and plans per input shape.
#include <gtest/gtest.h>
#include <oneapi/dnnl/dnnl.hpp>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <cstring>
#include <thread>
#include <tuple>

#include "testutil/testutil.h"
#include "vision/net_runner.h"
#include "vision/swish_tail.h"
#include "net_reference.h"
#include "random_floats.h"

using namespace lb::vision;

namespace {

using visiontest::randoms;

using Dims = std::vector<int64_t>;

struct GraphFile {
    onnx::ModelProto model;
    onnx::GraphProto* graph = model.mutable_graph();

    GraphFile() {
        model.set_ir_version(7);
        model.add_opset_import()->set_version(13);
    }
    void input(const std::string& name, const Dims& dims) {
        auto* v = graph->add_input();
        v->set_name(name);
        v->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
        for (int64_t d : dims) v->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_value(d);
    }
    void output(const std::string& name) {
        auto* v = graph->add_output();
        v->set_name(name);
        // OpenCV wants a type and a shape (here one of unknown rank).
        v->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
        v->mutable_type()->mutable_tensor_type()->mutable_shape();
    }
    // raw: as the bytes of raw_data, as exporters write them (the runner reads those in place).
    void floats(const std::string& name, const Dims& dims, const std::vector<float>& data, bool raw = false) {
        auto* t = graph->add_initializer();
        t->set_name(name);
        t->set_data_type(onnx::TensorProto::FLOAT);
        for (int64_t d : dims) t->add_dims(d);
        if (raw) t->set_raw_data(std::string(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(float)));
        else
            for (float v : data) t->add_float_data(v);
    }
    void ints(const std::string& name, const std::vector<int64_t>& data) {
        auto* t = graph->add_initializer();
        t->set_name(name);
        t->set_data_type(onnx::TensorProto::INT64);
        t->add_dims(int64_t(data.size()));
        for (int64_t v : data) t->add_int64_data(v);
    }
    onnx::NodeProto& node(const std::string& op, const std::vector<std::string>& in, const std::vector<std::string>& out,
                          const std::string& name = "") {
        auto* n = graph->add_node();
        n->set_op_type(op);
        n->set_name(name.empty() ? op + std::to_string(graph->node_size()) : name);
        for (const auto& i : in) n->add_input(i);
        for (const auto& o : out) n->add_output(o);
        return *n;
    }
    std::string save(const std::string& dir, const std::string& name) const {
        std::string path = dir + "/" + name;
        std::ofstream f(path, std::ios::binary);
        model.SerializeToOstream(&f);
        return path;
    }
};

void attr(onnx::NodeProto& n, const std::string& name, const Dims& v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    for (int64_t x : v) a->add_ints(x);
}
void attr(onnx::NodeProto& n, const std::string& name, int64_t v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(v);
}
void attr(onnx::NodeProto& n, const std::string& name, const std::string& v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::STRING);
    a->set_s(v);
}

// Plain NCHW tensors for the loop references.
struct Plain {
    int64_t c = 0, h = 0, w = 0;
    std::vector<float> v;
    float& at(int64_t ch, int64_t y, int64_t x) { return v[size_t((ch * h + y) * w + x)]; }
    float at(int64_t ch, int64_t y, int64_t x) const { return v[size_t((ch * h + y) * w + x)]; }
};

// Max pooling by its definition: kh x kw windows at strides sh x sw from (-padTop, -padLeft),
// window cells outside the input left out; NCHW.
std::vector<float> plainMaxPool(const Plain& x, Dims kernel, Dims strides, Dims padsTopLeft, int64_t outH, int64_t outW) {
    std::vector<float> v;
    for (int64_t c = 0; c < x.c; ++c)
        for (int64_t y = 0; y < outH; ++y)
            for (int64_t xx = 0; xx < outW; ++xx) {
                float m = -INFINITY;
                const int64_t y0 = y * strides[0] - padsTopLeft[0], x0 = xx * strides[1] - padsTopLeft[1];
                for (int64_t sy = y0; sy < y0 + kernel[0]; ++sy)
                    for (int64_t sx = x0; sx < x0 + kernel[1]; ++sx)
                        if (sy >= 0 && sy < x.h && sx >= 0 && sx < x.w) m = std::max(m, x.at(c, sy, sx));
                v.push_back(m);
            }
    return v;
}

// A k x k convolution by its definition: NCHW, dilation d, pads top/left (bottom/right follow
// from the output size).
Plain dilatedConv(const Plain& in, const std::vector<float>& weights, const std::vector<float>& bias, int64_t outC,
                  int64_t d, const Dims& pads, int64_t k = 3) {
    const int64_t reach = (k - 1) * d;
    Plain out{outC, in.h + pads[0] + pads[2] - reach, in.w + pads[1] + pads[3] - reach, {}};
    out.v.assign(size_t(out.c * out.h * out.w), 0.f);
    for (int64_t o = 0; o < outC; ++o)
        for (int64_t y = 0; y < out.h; ++y)
            for (int64_t x = 0; x < out.w; ++x) {
                double sum = bias[size_t(o)];
                for (int64_t i = 0; i < in.c; ++i)
                    for (int64_t dy = 0; dy < k; ++dy)
                        for (int64_t dx = 0; dx < k; ++dx) {
                            int64_t sy = y + dy * d - pads[0], sx = x + dx * d - pads[1];
                            if (sy < 0 || sx < 0 || sy >= in.h || sx >= in.w) continue;
                            sum += double(weights[size_t(((o * in.c + i) * k + dy) * k + dx)]) * in.at(i, sy, sx);
                        }
                out.at(o, y, x) = float(sum);
            }
    return out;
}

Plain conv(const Plain& in, const std::vector<float>& weights, const std::vector<float>& bias, int64_t outC, int64_t k,
           int64_t pad) {
    return dilatedConv(in, weights, bias, outC, 1, {pad, pad, pad, pad}, k);
}

Tensor run(Network& net, const std::string& input, const Tensor& x, const std::vector<std::string>& outputs = {}) {
    auto result = runNetwork(net, {{input, x}}, outputs);
    if (auto* e = std::get_if<NetError>(&result)) {
        ADD_FAILURE() << e->message;
        return {};
    }
    return std::get<std::vector<Tensor>>(result).at(0);
}

std::shared_ptr<Network> load(const std::string& path, Precision p, const std::map<std::string, Dims>& shapes = {}) {
    auto loaded = loadNetwork(path, shapes, p);
    if (auto* e = std::get_if<NetError>(&loaded)) {
        ADD_FAILURE() << e->message;
        return nullptr;
    }
    return std::get<std::shared_ptr<Network>>(loaded);
}

double maxDiff(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return INFINITY;
    double d = 0;
    for (size_t k = 0; k < a.size(); ++k) d = std::max(d, double(std::abs(a[k] - b[k])));
    return d;
}

}  // namespace

// Conv -> BatchNorm -> Relu, then Conv 1x1 + residual Add -> SiLU, then Conv 1x1 -> hard-swish
// written out as the selfie net has it: the folded batch norm and the fused post-ops give the
// plain loops' answer in fp32, and within bf16 rounding in bf16.
TEST(Runner, FoldedAndFusedConvolutionsMatchPlainLoops) {
    const std::string dir = lbtest::makeTempDir();
    const int64_t C = 3, K = 4, H = 9, W = 7;
    GraphFile g;
    g.input("x", {1, C, H, W});
    const auto w1 = randoms(size_t(K * C * 9), 1), b1 = randoms(size_t(K), 2);
    const auto gamma = randoms(size_t(K), 3, 0.5f, 1.5f), beta = randoms(size_t(K), 4), mean = randoms(size_t(K), 5);
    const auto var = randoms(size_t(K), 6, 0.2f, 2.f);
    const auto w2 = randoms(size_t(K * K), 7), b2 = randoms(size_t(K), 8);
    g.floats("w1", {K, C, 3, 3}, w1);
    g.floats("b1", {K}, b1);
    g.floats("gamma", {K}, gamma);
    g.floats("beta", {K}, beta);
    g.floats("mean", {K}, mean);
    g.floats("var", {K}, var);
    g.floats("w2", {K, K, 1, 1}, w2);
    g.floats("b2", {K}, b2);
    attr(g.node("Conv", {"x", "w1", "b1"}, {"c1"}), "pads", Dims{1, 1, 1, 1});
    g.node("BatchNormalization", {"c1", "gamma", "beta", "mean", "var"}, {"bn"});
    g.node("Relu", {"bn"}, {"r"});
    g.node("Conv", {"r", "w2", "b2"}, {"c2"});
    g.node("Add", {"c2", "r"}, {"sum"});
    g.node("Sigmoid", {"sum"}, {"s"});
    g.node("Mul", {"sum", "s"}, {"y"}, "silu");
    const auto w3 = randoms(size_t(K * K), 10), b3 = randoms(size_t(K), 12);
    g.floats("w3", {K, K, 1, 1}, w3);
    g.floats("b3", {K}, b3);
    g.floats("three", {1, 1, 1, 1}, {3.f});
    g.floats("sixth", {}, {1.f / 6});
    g.node("Conv", {"y", "w3", "b3"}, {"c3"});
    g.node("Add", {"c3", "three"}, {"plus3"});
    auto& clip = g.node("Clip", {"plus3"}, {"relu6"});
    auto* lo = clip.add_attribute();
    lo->set_name("min"), lo->set_type(onnx::AttributeProto::FLOAT), lo->set_f(0.f);
    auto* hi = clip.add_attribute();
    hi->set_name("max"), hi->set_type(onnx::AttributeProto::FLOAT), hi->set_f(6.f);
    g.node("Mul", {"sixth", "relu6"}, {"gate"});
    g.node("Mul", {"c3", "gate"}, {"z"});
    g.output("z");
    const std::string path = g.save(dir, "fused.onnx");

    Plain x{C, H, W, randoms(size_t(C * H * W), 9)};
    Plain r = conv(x, w1, b1, K, 3, 1);
    for (int64_t k = 0; k < K; ++k)
        for (int64_t p = 0; p < H * W; ++p) {
            float& v = r.v[size_t(k * H * W + p)];
            v = (v - mean[size_t(k)]) / std::sqrt(var[size_t(k)] + 1e-5f) * gamma[size_t(k)] + beta[size_t(k)];
            v = std::max(v, 0.f);
        }
    Plain y = conv(r, w2, b2, K, 1, 0);
    for (size_t p = 0; p < y.v.size(); ++p) {
        float s = y.v[p] + r.v[p];
        y.v[p] = s / (1 + std::exp(-s));
    }
    Plain z = conv(y, w3, b3, K, 1, 0);
    for (float& v : z.v) v = v * std::clamp(v + 3.f, 0.f, 6.f) / 6.f;
    for (auto [precision, tolerance] : {std::pair{Precision::fp32, 1e-4}, std::pair{Precision::bf16, 0.08}}) {
        auto net = load(path, precision);
        ASSERT_TRUE(net);
        Tensor out = run(*net, "x", Tensor{{1, C, H, W}, x.v});
        EXPECT_EQ(out.shape, (Dims{1, K, H, W}));
        EXPECT_LT(maxDiff(out.data, z.v), tolerance) << (precision == Precision::bf16 ? "bf16" : "fp32");
    }
}

// A channel Concat read only by a convolution (IS-Net's decoders) is run as one convolution per
// input, summed: the answer is the plain loops' one, with and without a bias, with the post-ops
// after the sum (Relu, a residual Add), at the file's shape and at another one (planned from the
// weights kept in their layouts). A Concat that something else reads too, or that is asked for,
// is made as before.
TEST(Runner, ConcatReadByAConvolutionMatchesPlainLoops) {
    const std::string dir = lbtest::makeTempDir();
    const int64_t C = 3, A = 4, B = 8, D = 3, K = 6;
    const auto wa = randoms(size_t(A * C * 9), 31), ba = randoms(size_t(A), 32);
    const auto wb = randoms(size_t(B * C), 33), bb = randoms(size_t(B), 34);
    const auto wd = randoms(size_t(D * C), 35), bd = randoms(size_t(D), 36);
    const auto wk = randoms(size_t(K * (A + B + D) * 9), 37), bk = randoms(size_t(K), 38);
    const auto wr = randoms(size_t(K * C), 39), br = randoms(size_t(K), 40);
    struct Case {
        const char* name;
        bool bias;
        std::vector<std::string> asked;  // besides y
    };
    const Case cases[] = {
        {"split", true, {}},
        {"split-no-bias", false, {}},
        {"concat-asked", true, {"cat"}},
    };
    for (const Case& c : cases) {
        GraphFile g;
        g.input("x", {1, C, 9, 7});
        g.floats("wa", {A, C, 3, 3}, wa), g.floats("ba", {A}, ba);
        g.floats("wb", {B, C, 1, 1}, wb), g.floats("bb", {B}, bb);
        g.floats("wd", {D, C, 1, 1}, wd), g.floats("bd", {D}, bd);
        g.floats("wk", {K, A + B + D, 3, 3}, wk), g.floats("bk", {K}, bk);
        g.floats("wr", {K, C, 1, 1}, wr), g.floats("br", {K}, br);
        attr(g.node("Conv", {"x", "wa", "ba"}, {"a"}), "pads", Dims{1, 1, 1, 1});
        g.node("Relu", {"a"}, {"ra"});
        g.node("Conv", {"x", "wb", "bb"}, {"b"});
        g.node("Conv", {"x", "wd", "bd"}, {"d"});
        g.node("Conv", {"x", "wr", "br"}, {"res"});
        attr(g.node("Concat", {"ra", "b", "d"}, {"cat"}), "axis", int64_t(1));
        std::vector<std::string> kIn = {"cat", "wk"};
        if (c.bias) kIn.push_back("bk");
        attr(g.node("Conv", kIn, {"k"}), "pads", Dims{1, 1, 1, 1});
        g.node("Relu", {"k"}, {"rk"});
        g.node("Add", {"rk", "res"}, {"y"});
        g.output("y");
        for (const std::string& o : c.asked) g.output(o);
        const std::string path = g.save(dir, std::string(c.name) + ".onnx");
        auto net = load(path, Precision::fp32);
        ASSERT_TRUE(net) << c.name;
        for (Dims shape : {Dims{1, C, 9, 7}, Dims{1, C, 6, 11}}) {
            Plain x{C, shape[2], shape[3], randoms(size_t(C * shape[2] * shape[3]), unsigned(shape[3]))};
            Plain ra = conv(x, wa, ba, A, 3, 1);
            for (float& v : ra.v) v = std::max(v, 0.f);
            const Plain b = conv(x, wb, bb, B, 1, 0), d = conv(x, wd, bd, D, 1, 0), res = conv(x, wr, br, K, 1, 0);
            Plain cat{A + B + D, x.h, x.w, ra.v};
            cat.v.insert(cat.v.end(), b.v.begin(), b.v.end());
            cat.v.insert(cat.v.end(), d.v.begin(), d.v.end());
            Plain y = conv(cat, wk, c.bias ? bk : std::vector<float>(size_t(K), 0.f), K, 3, 1);
            for (size_t p = 0; p < y.v.size(); ++p) y.v[p] = std::max(y.v[p], 0.f) + res.v[p];
            std::vector<std::string> outputs = {"y"};
            outputs.insert(outputs.end(), c.asked.begin(), c.asked.end());
            auto result = runNetwork(*net, {{"x", Tensor{shape, x.v}}}, outputs);
            ASSERT_TRUE(std::holds_alternative<std::vector<Tensor>>(result)) << c.name << ": " << std::get<NetError>(result).message;
            const auto& out = std::get<std::vector<Tensor>>(result);
            ASSERT_EQ(out.size(), outputs.size());
            EXPECT_EQ(out[0].shape, (Dims{1, K, shape[2], shape[3]})) << c.name;
            EXPECT_LT(maxDiff(out[0].data, y.v), 1e-4) << c.name << " at " << shape[2] << "x" << shape[3];
            if (out.size() > 1) {
                EXPECT_LT(maxDiff(out[1].data, cat.v), 1e-5) << c.name;
            }
        }
    }
}

// Every plan of every net on a thread shares one arena and scratchpad: passes of two nets of
// different sizes, in turn, after the buffers were freed and on another thread, each give what a
// fresh net gives alone.
TEST(Runner, NetsOnAThreadShareTheirPassBuffers) {
    const std::string dir = lbtest::makeTempDir();
    auto graph = [&](const std::string& name, int64_t channels) {
        GraphFile g;
        g.input("x", {1, 3, 8, 8});
        g.floats("w", {channels, 3, 3, 3}, randoms(size_t(channels * 27), unsigned(channels)));
        g.floats("b", {channels}, randoms(size_t(channels), 7));
        attr(g.node("Conv", {"x", "w", "b"}, {"c"}), "pads", Dims{1, 1, 1, 1});
        g.node("Relu", {"c"}, {"y"});
        g.output("y");
        return g.save(dir, name);
    };
    const std::string small = graph("small.onnx", 4), large = graph("large.onnx", 16);
    const Tensor big{{1, 3, 40, 40}, randoms(3 * 1600, 3)}, little{{1, 3, 8, 8}, randoms(3 * 64, 4)};
    auto alone = [&](const std::string& path, const Tensor& x) {
        auto net = load(path, Precision::fp32);
        return net ? run(*net, "x", x).data : std::vector<float>();
    };
    const std::vector<float> wantLarge = alone(large, big), wantSmall = alone(small, little);
    auto a = load(small, Precision::fp32), b = load(large, Precision::fp32);
    ASSERT_TRUE(a && b);
    for (int turn = 0; turn < 2; ++turn) {
        EXPECT_EQ(run(*a, "x", little).data, wantSmall) << turn;
        EXPECT_EQ(run(*b, "x", big).data, wantLarge) << turn;
        EXPECT_EQ(run(*a, "x", little).data, wantSmall) << turn;
        releasePassBuffers();
    }
    std::vector<float> onOther;
    std::thread([&] { onOther = run(*b, "x", big).data; }).join();
    EXPECT_LT(maxDiff(onOther, wantLarge), 1e-6);  // another thread's team may split the work otherwise
    EXPECT_EQ(run(*b, "x", big).data, wantLarge);
}

// The layout ops of the installed nets, each against its definition: Slice with a step (the
// space-to-depth input of YOLOX), Concat, Transpose and Reshape (the detection heads), MaxPool in
// ceil mode (IS-Net), with padding and by windows a pixel apart (YOLOX), and the asymmetric
// bilinear Upsample (the selfie net).
TEST(Runner, LayoutOpsFollowTheirDefinitions) {
    const std::string dir = lbtest::makeTempDir();
    const int64_t C = 2, H = 5, W = 6;
    Plain x{C, H, W, randoms(size_t(C * H * W), 11)};
    struct Case {
        const char* name;
        std::function<void(GraphFile&)> build;
        std::function<std::vector<float>()> expected;
    };
    const std::vector<Case> cases = {
        {"slice-step-concat",
         [](GraphFile& g) {
             g.ints("b0", {0}), g.ints("b1", {1}), g.ints("e", {1 << 30}), g.ints("ax", {3}), g.ints("st", {2});
             g.node("Slice", {"x", "b0", "e", "ax", "st"}, {"even"});
             g.node("Slice", {"x", "b1", "e", "ax", "st"}, {"odd"});
             attr(g.node("Concat", {"odd", "even"}, {"y"}), "axis", int64_t(1));
         },
         [&] {
             std::vector<float> v;
             for (int start : {1, 0})
                 for (int64_t c = 0; c < C; ++c)
                     for (int64_t y = 0; y < H; ++y)
                         for (int64_t xx = start; xx < W; xx += 2) v.push_back(x.at(c, y, xx));
             return v;
         }},
        {"transpose-reshape",
         [](GraphFile& g) {
             attr(g.node("Transpose", {"x"}, {"t"}), "perm", Dims{0, 2, 3, 1});
             g.ints("shape", {1, -1, 0});
             g.node("Reshape", {"t", "shape"}, {"y"});
         },
         [&] {
             std::vector<float> v;
             for (int64_t y = 0; y < H; ++y)
                 for (int64_t xx = 0; xx < W; ++xx)
                     for (int64_t c = 0; c < C; ++c) v.push_back(x.at(c, y, xx));
             return v;
         }},
        {"maxpool-ceil",
         [](GraphFile& g) {
             auto& n = g.node("MaxPool", {"x"}, {"y"});
             attr(n, "kernel_shape", Dims{2, 2});
             attr(n, "strides", Dims{2, 2});
             attr(n, "ceil_mode", int64_t(1));
         },
         [&] { return plainMaxPool(x, {2, 2}, {2, 2}, {0, 0}, (H + 1) / 2, (W + 1) / 2); }},
        {"maxpool-sliding",  // YOLOX's spatial pyramid: windows a pixel apart, here uneven and padded unevenly
         [](GraphFile& g) {
             auto& n = g.node("MaxPool", {"x"}, {"y"});
             attr(n, "kernel_shape", Dims{5, 3});
             attr(n, "pads", Dims{2, 1, 1, 0});
         },
         [&] { return plainMaxPool(x, {5, 3}, {1, 1}, {2, 1}, H + 3 - 5 + 1, W + 1 - 3 + 1); }},
        {"maxpool-padded",
         [](GraphFile& g) {
             auto& n = g.node("MaxPool", {"x"}, {"y"});
             attr(n, "kernel_shape", Dims{3, 3});
             attr(n, "strides", Dims{3, 3});
             attr(n, "pads", Dims{1, 1, 1, 1});
         },
         [&] { return plainMaxPool(x, {3, 3}, {3, 3}, {1, 1}, (H + 2 - 3) / 3 + 1, (W + 2 - 3) / 3 + 1); }},
        {"upsample-asymmetric",
         [](GraphFile& g) {
             g.floats("scales", {4}, {1, 1, 2, 2});
             attr(g.node("Upsample", {"x", "scales"}, {"y"}), "mode", std::string("linear"));
         },
         [&] {
             std::vector<float> v;
             auto sample = [&](int64_t c, double sy, double sx) {
                 int64_t y0 = int64_t(sy), x0 = int64_t(sx);
                 int64_t y1 = std::min(y0 + 1, H - 1), x1 = std::min(x0 + 1, W - 1);
                 double fy = sy - y0, fx = sx - x0;
                 return float((x.at(c, y0, x0) * (1 - fx) + x.at(c, y0, x1) * fx) * (1 - fy) +
                              (x.at(c, y1, x0) * (1 - fx) + x.at(c, y1, x1) * fx) * fy);
             };
             for (int64_t c = 0; c < C; ++c)
                 for (int64_t y = 0; y < 2 * H; ++y)
                     for (int64_t xx = 0; xx < 2 * W; ++xx) v.push_back(sample(c, y / 2.0, xx / 2.0));
             return v;
         }},
    };
    for (const Case& c : cases) {
        GraphFile g;
        g.input("x", {1, C, H, W});
        c.build(g);
        g.output("y");
        auto net = load(g.save(dir, std::string(c.name) + ".onnx"), Precision::fp32);
        ASSERT_TRUE(net) << c.name;
        Tensor out = run(*net, "x", Tensor{{1, C, H, W}, x.v});
        EXPECT_LT(maxDiff(out.data, c.expected()), 1e-5) << c.name;
    }
}

namespace {

// A fully convolutional graph: x (1 x 3 x 8 x 8) -> a padded 3x3 Conv "stem" of K outputs (its
// weights and bias from `seed` and `seed + 1`) -> Relu -> y, saved in `dir`.
std::string saveConvRelu(const std::string& dir, int64_t K, unsigned seed) {
    GraphFile g;
    g.input("x", {1, 3, 8, 8});
    g.floats("w", {K, 3, 3, 3}, randoms(size_t(K * 3 * 9), seed));
    g.floats("b", {K}, randoms(size_t(K), seed + 1));
    attr(g.node("Conv", {"x", "w", "b"}, {"c"}, "stem"), "pads", Dims{1, 1, 1, 1});
    g.node("Relu", {"c"}, {"y"});
    g.output("y");
    return g.save(dir, "fcn.onnx");
}

}  // namespace

// A fully convolutional graph takes any input size: each new shape gets its own plan, an earlier
// shape gets its old plan back, and every answer is the one a net loaded for that shape gives.
// Outputs may be asked by tensor or node name, also inside the graph.
TEST(Runner, EachInputShapeGetsItsOwnPlan) {
    const std::string path = saveConvRelu(lbtest::makeTempDir(), 5, 21);
    auto net = load(path, Precision::fp32);
    ASSERT_TRUE(net);
    for (Dims shape : {Dims{1, 3, 8, 8}, Dims{1, 3, 16, 12}, Dims{1, 3, 5, 31}, Dims{1, 3, 8, 8}}) {
        Tensor x{shape, randoms(size_t(shape[1] * shape[2] * shape[3]), unsigned(shape[3]))};
        auto fresh = load(path, Precision::fp32, {{"x", shape}});
        ASSERT_TRUE(fresh);
        Tensor want = run(*fresh, "x", x);
        Tensor got = run(*net, "x", x);
        EXPECT_EQ(got.shape, (Dims{1, 5, shape[2], shape[3]}));
        EXPECT_EQ(got.data, want.data);
        // The convolution's own output (before the Relu), by its node's name.
        Tensor stem = run(*net, "x", x, {"stem"});
        ASSERT_EQ(stem.data.size(), got.data.size());
        for (size_t k = 0; k < got.data.size(); ++k) ASSERT_EQ(got.data[k], std::max(stem.data[k], 0.f));
    }
    setRunnerThreads(1);
    Tensor x{{1, 3, 8, 8}, randoms(3 * 64, 5)};
    Tensor one = run(*net, "x", x);
    setRunnerThreads(0);
    EXPECT_LT(maxDiff(one.data, run(*net, "x", x).data), 1e-5);
    auto bad = runNetwork(*net, {{"x", Tensor{{1, 3, 8, 8}, std::vector<float>(5)}}}, {});
    ASSERT_TRUE(std::holds_alternative<NetError>(bad));
    EXPECT_NE(std::get<NetError>(bad).message.find(path), std::string::npos);
}

// A load planned for the passes to come (their shape and outputs), and outputs read where the
// pass left them (a convolution's own output, by its node's name, may lie in one of oneDNN's
// blocked layouts): the floats of a load and a pass as usual.
TEST(Runner, PlannedLoadsAndOutputsReadInPlace) {
    const std::string path = saveConvRelu(lbtest::makeTempDir(), 16, 31);
    const Dims shape{1, 3, 16, 12};
    const std::vector<std::string> outputs = {"y", "stem"};
    Tensor x{shape, randoms(size_t(3 * 16 * 12), 33)};
    auto usual = load(path, Precision::fp32);
    ASSERT_TRUE(usual);
    auto planned = loadNetworkAt(path, shape, outputs, Precision::fp32);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Network>>(planned));
    Network& net = *std::get<std::shared_ptr<Network>>(planned);
    for (size_t k = 0; k < outputs.size(); ++k) {
        Tensor want = run(*usual, "x", x, {outputs[k]});
        std::vector<TensorView> seen;
        std::vector<float> read;
        auto error = runNetworkFilledRead(
            net, shape, [&](float* to) { std::copy(x.data.begin(), x.data.end(), to); }, outputs,
            [&](const std::vector<TensorView>& views) {
                seen = views;
                read.assign(views[k].data, views[k].data + want.data.size());
            });
        ASSERT_FALSE(error) << error->message;
        ASSERT_EQ(seen.size(), outputs.size());
        EXPECT_EQ(seen[k].shape, want.shape) << outputs[k];
        EXPECT_EQ(read, want.data) << outputs[k];
    }
    auto empty = loadNetworkAt(path, {1, 3, 0, 8}, {}, Precision::fp32);
    ASSERT_TRUE(std::holds_alternative<NetError>(empty));
    EXPECT_NE(std::get<NetError>(empty).message.find(path), std::string::npos);
}

namespace {

// The CPU on which fp32 3x3 convolutions take the Winograd kernels.
bool winogradCpu() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && !__builtin_cpu_supports("avx512f");
}

}  // namespace

// 3x3 stride-1 convolutions large enough for the Winograd kernels (on AVX2 CPUs): odd sizes,
// dilations 1-8, same, asymmetric and no padding, channel counts off the vector width, and each
// post-op the runner fuses. With and without those kernels, the answer is the plain loops' (on
// oneDNN's side also where its AVX2 kernels need help: a scalar Mul then Add, and a residual
// Add after a wide dilation).
TEST(Runner, WinogradConvolutionsMatchPlainLoops) {
    const std::string dir = lbtest::makeTempDir();
    struct Case {
        const char* name;
        int64_t C, K, H, W, dilation;
        Dims pads;
        std::function<void(GraphFile&)> after;  // from "c" to "y"
        std::function<float(float conv, float input)> post;  // input: x at the same index (residual, C == K)
    };
    const std::vector<Case> cases = {
        {"relu", 11, 19, 67, 63, 1, {1, 1, 1, 1}, [](GraphFile& g) { g.node("Relu", {"c"}, {"y"}); },
         [](float c, float) { return std::max(c, 0.f); }},
        {"sigmoid-dilation-2", 9, 16, 70, 61, 2, {2, 2, 2, 2}, [](GraphFile& g) { g.node("Sigmoid", {"c"}, {"y"}); },
         [](float c, float) { return 1 / (1 + std::exp(-c)); }},
        {"clip-dilation-4", 8, 21, 66, 69, 4, {4, 4, 4, 4},
         [](GraphFile& g) {
             g.floats("lo", {}, {-0.5f});
             g.floats("hi", {}, {0.7f});
             g.node("Clip", {"c", "lo", "hi"}, {"y"});
         },
         [](float c, float) { return std::clamp(c, -0.5f, 0.7f); }},
        {"residual-dilation-8", 13, 13, 75, 65, 8, {8, 8, 8, 8},
         [](GraphFile& g) {
             g.node("Add", {"c", "x"}, {"r"});
             g.node("Relu", {"r"}, {"y"});
         },
         [](float c, float x) { return std::max(c + x, 0.f); }},
        {"affine-asymmetric-pads", 17, 12, 64, 71, 1, {0, 2, 2, 0},
         [](GraphFile& g) {
             g.floats("half", {}, {0.5f});
             g.floats("quarter", {1}, {0.25f});
             g.node("Mul", {"c", "half"}, {"m"});
             g.node("Add", {"quarter", "m"}, {"y"});
         },
         [](float c, float) { return c * 0.5f + 0.25f; }},
        {"unpadded", 10, 33, 68, 67, 1, {0, 0, 0, 0}, [](GraphFile& g) { g.node("Identity", {"c"}, {"y"}); },
         [](float c, float) { return c; }},
        // Plain weights transformed during the pass, 16 output channels at a time, the threads
        // taking several at once (the last group and the last column short).
        {"by-columns-in-groups", 40, 100, 42, 38, 1, {1, 1, 1, 1}, [](GraphFile& g) { g.node("Relu", {"c"}, {"y"}); },
         [](float c, float) { return std::max(c, 0.f); }},
        // Wide: the transformed input of all its tiles (over 8 MB) is taken in chunks.
        {"wide-in-chunks", 515, 20, 48, 48, 1, {1, 1, 1, 1}, [](GraphFile& g) { g.node("Relu", {"c"}, {"y"}); },
         [](float c, float) { return std::max(c, 0.f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GraphFile g;
        g.input("x", {1, c.C, c.H, c.W});
        const auto w = randoms(size_t(c.K * c.C * 9), 31), b = randoms(size_t(c.K), 32);
        // Every other case with its weights as raw_data: read in place from the file.
        g.floats("w", {c.K, c.C, 3, 3}, w, (&c - cases.data()) % 2 == 1);
        g.floats("b", {c.K}, b);
        auto& node = g.node("Conv", {"x", "w", "b"}, {"c"});
        attr(node, "pads", c.pads);
        attr(node, "dilations", Dims{c.dilation, c.dilation});
        c.after(g);
        g.output("y");
        const std::string path = g.save(dir, std::string(c.name) + ".onnx");

        // The file's size, then one of fewer than 256 tiles (the Winograd kernels' other form).
        for (auto [h, wd] : {std::pair{c.H, c.W}, std::pair{c.H / 3, c.W / 4}}) {
            SCOPED_TRACE(std::to_string(h) + "x" + std::to_string(wd));
            Plain x{c.C, h, wd, randoms(size_t(c.C * h * wd), 33)};
            Plain want = dilatedConv(x, w, b, c.K, c.dilation, c.pads);
            for (size_t k = 0; k < want.v.size(); ++k) want.v[k] = c.post(want.v[k], c.C == c.K ? x.v[k] : 0.f);
            std::vector<std::vector<float>> answers;
            for (bool winograd : {true, false}) {
                setWinogradConvolutions(winograd);
                auto net = load(path, Precision::fp32, {{"x", {1, c.C, h, wd}}});
                setWinogradConvolutions(true);
                ASSERT_TRUE(net);
                Tensor out = run(*net, "x", Tensor{{1, c.C, h, wd}, x.v});
                EXPECT_EQ(out.shape, (Dims{1, c.K, want.h, want.w}));
                // Within 1e-4 of the output's scale (the wide case sums thousands of products).
                double scale = 1;
                for (float v : want.v) scale = std::max(scale, double(std::abs(v)));
                EXPECT_LT(maxDiff(out.data, want.v), 1e-4 * scale) << (winograd ? "Winograd" : "oneDNN");
                answers.push_back(out.data);
            }
            // Rounded differently: the two paths really ran (fewer than 20 tiles stay on oneDNN).
            if (winogradCpu() && (want.h + 3) / 4 * ((want.w + 3) / 4) >= 20) {
                EXPECT_NE(answers[0], answers[1]);
            }
        }
    }
}

// Narrow convolutions on the direct kernel: IS-Net's side output (64 -> 1, then the Sigmoid)
// beside a dilated one of 3 outputs with a residual Add, after a first convolution of stride 2
// and a Relu. Within 1e-5 of oneDNN's answer (summed in another order) and of the plain loops'.
TEST(Runner, NarrowConvolutionsMatchOneDnnAndPlainLoops) {
    const std::string dir = lbtest::makeTempDir();
    const int64_t H = 45, W = 38, F = 64;
    const auto w1 = randoms(size_t(F * 3 * 9), 81), b1 = randoms(size_t(F), 82);
    const auto w2 = randoms(size_t(F * 9), 83), b2 = randoms(1, 84);
    const auto w3 = randoms(size_t(3 * F * 9), 85), b3 = randoms(3, 86);
    const auto wr = randoms(size_t(3 * F), 87), br = randoms(3, 88);
    GraphFile g;
    g.input("x", {1, 3, H, W});
    g.floats("w1", {F, 3, 3, 3}, w1), g.floats("b1", {F}, b1);
    g.floats("w2", {1, F, 3, 3}, w2, true), g.floats("b2", {1}, b2);
    g.floats("w3", {3, F, 3, 3}, w3), g.floats("b3", {3}, b3);
    g.floats("wr", {3, F, 1, 1}, wr), g.floats("br", {3}, br);
    auto& first = g.node("Conv", {"x", "w1", "b1"}, {"c1"});
    attr(first, "pads", Dims{1, 1, 1, 1});
    attr(first, "strides", Dims{2, 2});
    g.node("Relu", {"c1"}, {"f"});
    attr(g.node("Conv", {"f", "w2", "b2"}, {"c2"}), "pads", Dims{1, 1, 1, 1});
    g.node("Sigmoid", {"c2"}, {"side"});
    auto& dilated = g.node("Conv", {"f", "w3", "b3"}, {"c3"});
    attr(dilated, "pads", Dims{2, 2, 2, 2});
    attr(dilated, "dilations", Dims{2, 2});
    g.node("Conv", {"f", "wr", "br"}, {"res"});
    g.node("Add", {"c3", "res"}, {"three"});
    g.output("side");
    g.output("three");
    const std::string path = g.save(dir, "narrow.onnx");

    Plain x{3, H, W, randoms(size_t(3 * H * W), 89)};
    const Plain whole = conv(x, w1, b1, F, 3, 1);  // stride 1, taken at every other pixel
    Plain f{F, (H - 1) / 2 + 1, (W - 1) / 2 + 1, {}};
    f.v.resize(size_t(F * f.h * f.w));
    for (int64_t c = 0; c < F; ++c)
        for (int64_t y = 0; y < f.h; ++y)
            for (int64_t xx = 0; xx < f.w; ++xx) f.at(c, y, xx) = std::max(whole.at(c, 2 * y, 2 * xx), 0.f);
    Plain side = conv(f, w2, b2, 1, 3, 1);
    for (float& v : side.v) v = 1.f / (1.f + std::exp(-v));
    Plain three = dilatedConv(f, w3, b3, 3, 2, {2, 2, 2, 2});
    const Plain res = conv(f, wr, br, 3, 1, 0);
    for (size_t k = 0; k < three.v.size(); ++k) three.v[k] += res.v[k];
    double scale = 1;
    for (float v : three.v) scale = std::max(scale, double(std::abs(v)));

    std::vector<std::vector<Tensor>> answers;
    for (bool narrow : {true, false}) {
        SCOPED_TRACE(narrow ? "narrow kernels" : "oneDNN");
        setNarrowConvolutions(narrow);
        auto net = load(path, Precision::fp32, {{"x", {1, 3, H, W}}});
        setNarrowConvolutions(true);
        ASSERT_TRUE(net);
        auto result = runNetwork(*net, {{"x", Tensor{{1, 3, H, W}, x.v}}}, {"side", "three"});
        ASSERT_TRUE(std::holds_alternative<std::vector<Tensor>>(result));
        const auto& outs = std::get<std::vector<Tensor>>(result);
        EXPECT_EQ(outs.at(0).shape, (Dims{1, 1, f.h, f.w}));
        EXPECT_EQ(outs.at(1).shape, (Dims{1, 3, f.h, f.w}));
        EXPECT_LT(maxDiff(outs.at(0).data, side.v), 1e-5);
        EXPECT_LT(maxDiff(outs.at(1).data, three.v), 1e-5 * scale);
        answers.push_back(outs);
    }
    EXPECT_LT(maxDiff(answers[0][0].data, answers[1][0].data), 1e-5);
    EXPECT_LT(maxDiff(answers[0][1].data, answers[1][1].data), 1e-5 * scale);
    // Rounded differently: both paths really ran.
    if (winogradCpu()) {
        EXPECT_NE(answers[0][1].data, answers[1][1].data);
    }
}

// One net planned for shapes by one path after another once the file's weights are dropped (after
// the first plan): the Winograd kernels (plain weights for a convolution this wide, here with a
// last column of 2 output channels) and oneDNN (also below 20 tiles), each taking the weights from
// the form the one before left (the Winograd kernels keep the form their first plan chose). The
// weights as float_data, and as raw_data, which stays in the mapped file (the Winograd kernels read
// their plain weights there, oneDNN's layouts are made from it).
TEST(Runner, ConvolutionPathsShareTheWeights) {
    const std::string dir = lbtest::makeTempDir();
    const int64_t C = 129, K = 130;
    const auto w = randoms(size_t(K * C * 9), 41), b = randoms(size_t(K), 42);
    std::vector<std::string> paths;
    for (bool raw : {false, true}) {
        GraphFile g;
        g.input("x", {1, C, 8, 8});
        g.floats("w", {K, C, 3, 3}, w, raw);
        g.floats("b", {K}, b, raw);
        attr(g.node("Conv", {"x", "w", "b"}, {"y"}), "pads", Dims{1, 1, 1, 1});
        g.output("y");
        paths.push_back(g.save(dir, raw ? "shared-raw.onnx" : "shared.onnx"));
    }
    struct Pass {
        int64_t h, w;
        bool winograd;
    };
    // 64x65 has 272 tiles, 22x17 30 and 9x7 six.
    const std::vector<std::vector<Pass>> orders = {
        {{22, 17, true}, {64, 65, true}, {17, 22, false}},
        {{22, 17, false}, {64, 65, true}, {17, 22, true}, {9, 7, true}},
        {{64, 65, true}, {22, 17, true}, {9, 7, false}},
    };
    for (const std::string& path : paths)
    for (const auto& order : orders) {
        SCOPED_TRACE(path);
        std::shared_ptr<Network> net;
        for (const Pass& pass : order) {
            SCOPED_TRACE(std::to_string(pass.h) + "x" + std::to_string(pass.w) + (pass.winograd ? " Winograd" : " oneDNN"));
            setWinogradConvolutions(pass.winograd);
            if (!net) net = load(path, Precision::fp32, {{"x", {1, C, pass.h, pass.w}}});
            ASSERT_TRUE(net);
            Plain x{C, pass.h, pass.w, randoms(size_t(C * pass.h * pass.w), unsigned(pass.h))};
            Tensor out = run(*net, "x", Tensor{{1, C, pass.h, pass.w}, x.v});
            setWinogradConvolutions(true);
            // Within 1e-4 of the output's range, as the installed nets' outputs are checked (these
            // sums of 1161 products reach tens).
            const Plain want = dilatedConv(x, w, b, K, 1, {1, 1, 1, 1});
            double range = 0;
            for (float v : want.v) range = std::max(range, double(std::abs(v)));
            EXPECT_LT(maxDiff(out.data, want.v), 1e-4 * range);
        }
    }
}

// A Concat read only by a Winograd convolution is not made either: each input is transformed into
// its channels of the tiles. Parts of whole 8-channel vectors (and a last one off them: a narrow
// convolution, transformed weights) and wide ones (plain weights, by columns), a residual Add and
// a Relu after; a part off the vector width keeps the convolution on oneDNN. The answer is the
// plain loops' one either way.
TEST(Runner, WinogradConvolutionOverAConcatMatchesPlainLoops) {
    const std::string dir = lbtest::makeTempDir();
    const int64_t C = 3;
    struct Case {
        const char* name;
        std::vector<int64_t> parts;
        int64_t K;
        bool winograd;  // on a CPU with the kernels
    };
    const Case cases[] = {
        {"vectors-and-a-tail", {8, 16, 5}, 19, true},
        {"wide", {64, 64}, 130, true},
        {"off-the-vector", {5, 8}, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t total = std::accumulate(c.parts.begin(), c.parts.end(), int64_t(0));
        GraphFile g;
        g.input("x", {1, C, 31, 29});
        std::vector<std::string> names;
        std::vector<std::vector<float>> pw, pb;
        for (size_t p = 0; p < c.parts.size(); ++p) {
            const std::string s = std::to_string(p);
            pw.push_back(randoms(size_t(c.parts[p] * C), unsigned(50 + p)));
            pb.push_back(randoms(size_t(c.parts[p]), unsigned(60 + p)));
            g.floats("w" + s, {c.parts[p], C, 1, 1}, pw.back()), g.floats("b" + s, {c.parts[p]}, pb.back());
            g.node("Conv", {"x", "w" + s, "b" + s}, {"p" + s});
            names.push_back("p" + s);
        }
        const auto wk = randoms(size_t(c.K * total * 9), 71), bk = randoms(size_t(c.K), 72);
        const auto wr = randoms(size_t(c.K * C), 73), br = randoms(size_t(c.K), 74);
        g.floats("wk", {c.K, total, 3, 3}, wk), g.floats("bk", {c.K}, bk);
        g.floats("wr", {c.K, C, 1, 1}, wr), g.floats("br", {c.K}, br);
        g.node("Conv", {"x", "wr", "br"}, {"res"});
        attr(g.node("Concat", names, {"cat"}), "axis", int64_t(1));
        attr(g.node("Conv", {"cat", "wk", "bk"}, {"k"}), "pads", Dims{1, 1, 1, 1});
        g.node("Add", {"k", "res"}, {"sum"});
        g.node("Relu", {"sum"}, {"y"});
        g.output("y");
        const std::string path = g.save(dir, std::string(c.name) + ".onnx");
        // 64 tiles, then 272.
        for (auto [h, w] : {std::pair<int64_t, int64_t>{31, 29}, {64, 65}}) {
            SCOPED_TRACE(std::to_string(h) + "x" + std::to_string(w));
            Plain x{C, h, w, randoms(size_t(C * h * w), unsigned(h))};
            Plain cat{total, h, w, {}};
            for (size_t p = 0; p < c.parts.size(); ++p) {
                const Plain part = conv(x, pw[p], pb[p], c.parts[p], 1, 0);
                cat.v.insert(cat.v.end(), part.v.begin(), part.v.end());
            }
            Plain want = conv(cat, wk, bk, c.K, 3, 1);
            const Plain res = conv(x, wr, br, c.K, 1, 0);
            double range = 0;
            for (size_t k = 0; k < want.v.size(); ++k) {
                want.v[k] = std::max(want.v[k] + res.v[k], 0.f);
                range = std::max(range, double(want.v[k]));
            }
            std::vector<std::vector<float>> answers;
            for (bool winograd : {true, false}) {
                setWinogradConvolutions(winograd);
                auto net = load(path, Precision::fp32, {{"x", {1, C, h, w}}});
                setWinogradConvolutions(true);
                ASSERT_TRUE(net);
                Tensor out = run(*net, "x", Tensor{{1, C, h, w}, x.v});
                EXPECT_EQ(out.shape, (Dims{1, c.K, h, w}));
                EXPECT_LT(maxDiff(out.data, want.v), 1e-4 * std::max(1.0, range)) << (winograd ? "Winograd" : "oneDNN");
                answers.push_back(out.data);
            }
            if (winogradCpu()) {
                EXPECT_EQ(answers[0] != answers[1], c.winograd);
            }
        }
    }
}

namespace {

// A stride-s convolution by its definition: the stride-1 one's every s-th pixel.
Plain stridedConv(const Plain& in, const std::vector<float>& w, const std::vector<float>& b, int64_t outC, int64_t k,
                  int64_t pad, int64_t stride) {
    const Plain full = conv(in, w, b, outC, k, pad);
    Plain out{outC, (full.h - 1) / stride + 1, (full.w - 1) / stride + 1, {}};
    for (int64_t c = 0; c < outC; ++c)
        for (int64_t y = 0; y < out.h; ++y)
            for (int64_t x = 0; x < out.w; ++x) out.v.push_back(full.at(c, y * stride, x * stride));
    return out;
}

// Bilinear resizing by ONNX's half-pixel rule, the source clamped at the edges; in double.
Plain halfPixelResize(const Plain& in, int64_t h, int64_t w) {
    Plain out{in.c, h, w, {}};
    auto source = [](int64_t d, int64_t from, int64_t to) {
        const double x = std::max(0.0, (double(d) + 0.5) * double(from) / double(to) - 0.5);
        const int64_t lo = std::min(int64_t(x), from - 1);
        return std::tuple<int64_t, int64_t, double>{lo, std::min(lo + 1, from - 1), x - double(lo)};
    };
    for (int64_t c = 0; c < in.c; ++c)
        for (int64_t y = 0; y < h; ++y) {
            auto [y0, y1, fy] = source(y, in.h, h);
            for (int64_t x = 0; x < w; ++x) {
                auto [x0, x1, fx] = source(x, in.w, w);
                const double top = in.at(c, y0, x0) * (1 - fx) + in.at(c, y0, x1) * fx;
                const double bottom = in.at(c, y1, x0) * (1 - fx) + in.at(c, y1, x1) * fx;
                out.v.push_back(float(top * (1 - fy) + bottom * fy));
            }
        }
    return out;
}

}  // namespace

// IS-Net's decoder step: a bilinear Resize into a Concat (or straight into the convolution), then a
// 3x3 convolution and a Relu. An exact 2x upsample that nothing else reads is made in the Winograd
// input transform (4x4 and 6x6 tiles, by columns) and not in the arena; one read twice, or to an
// odd size, or by 4x, is made as before. Either way the answer is the one the upsample made by
// oneDNN gives, bit for bit, and within 1e-4 of the plain loops' and of OpenCV's.
TEST(Runner, UpsampleIntoAWinogradConvolutionIsMadeInItsTiles) {
    const std::string dir = lbtest::makeTempDir();
    const int64_t C = 3;
    struct Case {
        const char* name;
        int64_t H, W;
        int64_t loKernel, loStride;  // the low-resolution tensor from the input
        int64_t loC, skipC, K;       // skipC 0: no Concat
        bool twice;                  // the upsample read by a 1x1 convolution too
        bool sixTiles;
        bool fused;  // on a CPU with the kernels
    };
    const Case cases[] = {
        {"2x-4x4-tiles", 64, 58, 3, 2, 16, 8, 24, false, true, true},
        {"2x-6x6-tiles", 256, 256, 3, 2, 16, 8, 24, false, true, true},
        {"2x-6x6-off-as-4x4", 256, 256, 3, 2, 16, 8, 24, false, false, true},
        {"2x-by-columns", 64, 58, 3, 2, 64, 16, 64, false, true, true},
        {"2x-alone", 62, 64, 3, 2, 13, 0, 20, false, true, true},
        {"2x-read-twice", 64, 58, 3, 2, 16, 8, 24, true, true, false},
        {"odd-size", 63, 57, 3, 2, 16, 8, 24, false, true, false},
        {"4x", 64, 56, 1, 4, 16, 8, 24, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t catC = c.loC + c.skipC;
        const auto wl = randoms(size_t(c.loC * C * c.loKernel * c.loKernel), 91), bl = randoms(size_t(c.loC), 92);
        const auto ws = randoms(size_t(std::max<int64_t>(c.skipC, 1) * C), 93), bs = randoms(size_t(std::max<int64_t>(c.skipC, 1)), 94);
        const auto wk = randoms(size_t(c.K * catC * 9), 95), bk = randoms(size_t(c.K), 96);
        const auto wr = randoms(size_t(c.K * c.loC), 97), br = randoms(size_t(c.K), 98);
        GraphFile g;
        g.input("x", {1, C, c.H, c.W});
        g.floats("wl", {c.loC, C, c.loKernel, c.loKernel}, wl), g.floats("bl", {c.loC}, bl);
        auto& lo = g.node("Conv", {"x", "wl", "bl"}, {"lo"});
        attr(lo, "kernel_shape", Dims{c.loKernel, c.loKernel});  // OpenCV wants it
        attr(lo, "strides", Dims{c.loStride, c.loStride});
        attr(lo, "pads", Dims(4, c.loKernel / 2));
        g.floats("roi", {0}, {});
        g.floats("scales", {0}, {});
        g.ints("sizes", {1, c.loC, c.H, c.W});
        auto& up = g.node("Resize", {"lo", "roi", "scales", "sizes"}, {"up"});
        attr(up, "mode", std::string("linear"));
        attr(up, "coordinate_transformation_mode", std::string("half_pixel"));
        std::string into = "up";
        if (c.skipC) {
            g.floats("ws", {c.skipC, C, 1, 1}, ws), g.floats("bs", {c.skipC}, bs);
            attr(g.node("Conv", {"x", "ws", "bs"}, {"skip"}), "kernel_shape", Dims{1, 1});
            attr(g.node("Concat", {"up", "skip"}, {"cat"}), "axis", int64_t(1));
            into = "cat";
        }
        g.floats("wk", {c.K, catC, 3, 3}, wk), g.floats("bk", {c.K}, bk);
        auto& k = g.node("Conv", {into, "wk", "bk"}, {"k"});
        attr(k, "kernel_shape", Dims{3, 3});
        attr(k, "pads", Dims{1, 1, 1, 1});
        g.node("Relu", {"k"}, {c.twice ? "rk" : "y"});
        if (c.twice) {
            g.floats("wr", {c.K, c.loC, 1, 1}, wr), g.floats("br", {c.K}, br);
            attr(g.node("Conv", {"up", "wr", "br"}, {"r"}), "kernel_shape", Dims{1, 1});
            g.node("Add", {"rk", "r"}, {"y"});
        }
        g.output("y");
        const std::string path = g.save(dir, std::string(c.name) + ".onnx");

        Plain x{C, c.H, c.W, randoms(size_t(C * c.H * c.W), 99)};
        const Plain low = stridedConv(x, wl, bl, c.loC, c.loKernel, c.loKernel / 2, c.loStride);
        const Plain upsampled = halfPixelResize(low, c.H, c.W);
        Plain cat = upsampled;
        if (c.skipC) {
            const Plain skip = conv(x, ws, bs, c.skipC, 1, 0);
            cat.c += c.skipC;
            cat.v.insert(cat.v.end(), skip.v.begin(), skip.v.end());
        }
        Plain want = conv(cat, wk, bk, c.K, 3, 1);
        for (float& v : want.v) v = std::max(v, 0.f);
        if (c.twice) {
            const Plain r = conv(upsampled, wr, br, c.K, 1, 0);
            for (size_t k = 0; k < want.v.size(); ++k) want.v[k] += r.v[k];
        }
        double scale = 1;
        for (float v : want.v) scale = std::max(scale, double(std::abs(v)));

        std::vector<std::vector<float>> answers;
        std::vector<size_t> arenas;
        setWinogradSixTiles(c.sixTiles);
        for (bool inTiles : {true, false}) {
            SCOPED_TRACE(inTiles ? "upsample in the tiles" : "upsample made");
            setUpsamplesInWinograd(inTiles);
            auto net = load(path, Precision::fp32);
            setUpsamplesInWinograd(true);
            ASSERT_TRUE(net);
            releasePassBuffers();
            Tensor out = run(*net, "x", Tensor{{1, C, c.H, c.W}, x.v});
            arenas.push_back(passArenaBytes());
            EXPECT_EQ(out.shape, (Dims{1, c.K, c.H, c.W}));
            EXPECT_LT(maxDiff(out.data, want.v), 1e-4 * scale);
            answers.push_back(out.data);
        }
        setWinogradSixTiles(true);
        releasePassBuffers();
        EXPECT_EQ(answers[0], answers[1]);
        if (winogradCpu()) {
            // The upsample (loC x H x W floats) is not in the arena.
            EXPECT_EQ(arenas[0] < arenas[1], c.fused) << arenas[0] << " against " << arenas[1];
        }
        auto reference = nettest::referenceOutputsOfFile(path, nettest::Blob{{1, int(C), int(c.H), int(c.W)}, x.v}, {"y"});
        ASSERT_TRUE(reference) << "OpenCV could not run " << path;
        EXPECT_LT(nettest::maxScaledDiff(nettest::Blob{{1, int(c.K), int(c.H), int(c.W)}, answers[0]}, reference->at(0)), 1e-4);
    }
}

// A Winograd convolution's output is written over its residual addend where nothing reads the
// addend after it: the arena is one tensor smaller than where the addend is asked for too, and
// the answer is the plain loops' either way (the addend read as the convolution's own input, in
// WinogradConvolutionsMatchPlainLoops, keeps its place).
TEST(Runner, WinogradOutputTakesItsAddendsPlace) {
    if (!winogradCpu()) GTEST_SKIP() << "no Winograd kernels on this CPU";
    const std::string dir = lbtest::makeTempDir();
    const int64_t C = 8, K = 16, H = 40, W = 36;
    const auto wa = randoms(size_t(K * C), 101), ba = randoms(size_t(K), 102);
    const auto wc = randoms(size_t(K * C * 9), 103), bc = randoms(size_t(K), 104);
    GraphFile g;
    g.input("x", {1, C, H, W});
    g.floats("wa", {K, C, 1, 1}, wa), g.floats("ba", {K}, ba);
    g.floats("wc", {K, C, 3, 3}, wc), g.floats("bc", {K}, bc);
    g.node("Conv", {"x", "wa", "ba"}, {"a"});
    attr(g.node("Conv", {"x", "wc", "bc"}, {"c"}), "pads", Dims{1, 1, 1, 1});
    g.node("Add", {"c", "a"}, {"s"});
    g.node("Relu", {"s"}, {"y"});
    g.output("y");
    const std::string path = g.save(dir, "residual.onnx");
    const Plain x{C, H, W, randoms(size_t(C * H * W), 105)};
    const Plain a = conv(x, wa, ba, K, 1, 0);
    Plain want = conv(x, wc, bc, K, 3, 1);
    for (size_t k = 0; k < want.v.size(); ++k) want.v[k] = std::max(want.v[k] + a.v[k], 0.f);
    auto net = load(path, Precision::fp32);
    ASSERT_TRUE(net);
    std::vector<size_t> arenas;
    for (const std::vector<std::string>& asked : {std::vector<std::string>{"y"}, std::vector<std::string>{"y", "a"}}) {
        releasePassBuffers();
        auto result = runNetwork(*net, {{"x", Tensor{{1, C, H, W}, x.v}}}, asked);
        ASSERT_TRUE(std::holds_alternative<std::vector<Tensor>>(result)) << std::get<NetError>(result).message;
        const auto& out = std::get<std::vector<Tensor>>(result);
        EXPECT_LT(maxDiff(out.at(0).data, want.v), 1e-4);
        if (out.size() > 1) {
            EXPECT_LT(maxDiff(out[1].data, a.v), 1e-5);
        }
        arenas.push_back(passArenaBytes());
    }
    releasePassBuffers();
    EXPECT_EQ(arenas[1] - arenas[0], size_t(K * H * W) * sizeof(float));
}

// The SiLU that the runner takes out of oneDNN's convolutions (swish_tail.h) is oneDNN's own, bit
// for bit: on a sweep of floats from -120 to 120 (every 997th one, both signs; the ends of exp's
// range among them) and a count off the vector width, against oneDNN's element-wise SiLU.
TEST(Runner, SiluTailIsOneDnnsSiluBitForBit) {
    if (!swish::cpuHasKernel()) GTEST_SKIP() << "no AVX2";
    std::vector<float> in;
    for (uint32_t b = 0; b < 0x42f00000u; b += 997) {
        float f;
        std::memcpy(&f, &b, sizeof f);
        in.push_back(f);
        in.push_back(-f);
    }
    for (float f : {0.f, -0.f, -87.33f, -87.34f, -88.f, 88.f, 89.f, -103.f, 1e-40f}) in.push_back(f);
    in.push_back(1.f);  // off the vector width
    std::vector<float> mine = in, theirs = in;
    swish::apply({swish::Op{}}, mine.data(), nullptr, int64_t(mine.size()));

    dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    dnnl::memory::desc md({int64_t(in.size())}, dnnl::memory::data_type::f32, dnnl::memory::format_tag::a);
    dnnl::memory mem(md, engine, theirs.data());
    dnnl::eltwise_forward::desc d(dnnl::prop_kind::forward_inference, dnnl::algorithm::eltwise_swish, md, 1.f, 0.f);
    dnnl::eltwise_forward(dnnl::eltwise_forward::primitive_desc(d, engine)).execute(stream, {{DNNL_ARG_SRC, mem}, {DNNL_ARG_DST, mem}});
    stream.wait();
    size_t differ = 0;
    for (size_t k = 0; k < in.size(); ++k)
        if (std::memcmp(&mine[k], &theirs[k], sizeof(float)) != 0 && differ++ < 3)
            ADD_FAILURE() << "silu(" << in[k] << "): " << mine[k] << ", oneDNN " << theirs[k];
    EXPECT_EQ(differ, 0u) << "of " << in.size();
}

// YOLOX's blocks as the runner runs them, the SiLU and what follows it after the convolution: a
// 1x1 convolution -> SiLU -> residual Add -> scalar Mul, and a depthwise 3x3 convolution -> SiLU,
// against plain loops; and over a Concat in parts (summed before the SiLU), at two input sizes.
TEST(Runner, SiluAfterConvolutionsMatchesPlainLoops) {
    const std::string dir = lbtest::makeTempDir();
    const int64_t C = 8, H = 11, W = 9;
    GraphFile g;
    g.input("x", {1, C, H, W});
    const auto w1 = randoms(size_t(C * C), 21), b1 = randoms(size_t(C), 22);
    const auto w2 = randoms(size_t(C * 9), 23), b2 = randoms(size_t(C), 24);
    const auto w3 = randoms(size_t(C * 2 * C), 25), b3 = randoms(size_t(C), 26);
    g.floats("w1", {C, C, 1, 1}, w1);
    g.floats("b1", {C}, b1);
    g.floats("w2", {C, 1, 3, 3}, w2);
    g.floats("b2", {C}, b2);
    g.floats("w3", {C, 2 * C, 1, 1}, w3);
    g.floats("b3", {C}, b3);
    g.floats("half", {}, {0.5f});
    g.node("Conv", {"x", "w1", "b1"}, {"c1"});
    g.node("Sigmoid", {"c1"}, {"s1"});
    g.node("Mul", {"c1", "s1"}, {"y1"});
    g.node("Add", {"y1", "x"}, {"r1"});
    g.node("Mul", {"r1", "half"}, {"h1"});
    auto& dw = g.node("Conv", {"h1", "w2", "b2"}, {"c2"});
    attr(dw, "group", C);
    attr(dw, "pads", Dims{1, 1, 1, 1});
    g.node("Sigmoid", {"c2"}, {"s2"});
    g.node("Mul", {"s2", "c2"}, {"y2"});
    auto& cat = g.node("Concat", {"y2", "h1"}, {"cat"});
    attr(cat, "axis", int64_t(1));
    g.node("Conv", {"cat", "w3", "b3"}, {"c3"});
    g.node("Sigmoid", {"c3"}, {"s3"});
    g.node("Mul", {"c3", "s3"}, {"z"});
    g.output("z");
    const std::string path = g.save(dir, "silu.onnx");
    // One thread takes the runner's SiLU; a team keeps oneDNN's fused one.
    for (int threads : {1, 2}) {
        setRunnerThreads(threads);
        auto net = load(path, Precision::fp32);
        ASSERT_TRUE(net);

        auto silu = [](float v) { return float(double(v) / (1 + std::exp(-double(v)))); };
        for (int64_t h : {H, int64_t(30)}) {
            Plain x{C, h, W, randoms(size_t(C * h * W), 27 + unsigned(h))};
            Plain y1 = conv(x, w1, b1, C, 1, 0);
            for (size_t p = 0; p < y1.v.size(); ++p) y1.v[p] = (silu(y1.v[p]) + x.v[p]) * 0.5f;
            Plain y2{C, h, W, std::vector<float>(size_t(C * h * W))};
            for (int64_t c = 0; c < C; ++c)
                for (int64_t yy = 0; yy < h; ++yy)
                    for (int64_t xx = 0; xx < W; ++xx) {
                        double sum = b2[size_t(c)];
                        for (int64_t dy = 0; dy < 3; ++dy)
                            for (int64_t dx = 0; dx < 3; ++dx) {
                                const int64_t sy = yy + dy - 1, sx = xx + dx - 1;
                                if (sy >= 0 && sx >= 0 && sy < h && sx < W) sum += double(w2[size_t(c * 9 + dy * 3 + dx)]) * y1.at(c, sy, sx);
                            }
                        y2.at(c, yy, xx) = silu(float(sum));
                    }
            Plain both{2 * C, h, W, y2.v};
            both.v.insert(both.v.end(), y1.v.begin(), y1.v.end());
            Plain z = conv(both, w3, b3, C, 1, 0);
            for (float& v : z.v) v = silu(v);
            Tensor out = run(*net, "x", Tensor{{1, C, h, W}, x.v});
            EXPECT_EQ(out.shape, (Dims{1, C, h, W}));
            EXPECT_LT(maxDiff(out.data, z.v), 1e-4) << "height " << h << ", threads " << threads;
        }
    }
    setRunnerThreads(0);
}
