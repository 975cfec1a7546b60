// One 3x3 stride-1 convolution (NHWC fp32, bias + ReLU, "same" padding) by oneDNN's direct
// kernel, made as the network runner makes it, against the Winograd kernels (F(4x4, 3x3) and
// F(6x6, 3x3) with kept transformed weights, and F(4x4, 3x3) by columns from the plain weights), on the
// convolution shapes of IS-Net at 1024 (with how many of each the net holds), interleaved run by
// run. Every engine uses the CPUs the process may run on (taskset).
// Usage: vision_winograd_bench [runs]   (default 5 timed runs per engine after one warm-up)
#include <sched.h>

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "vision/gomp.h"
#include "vision/winograd.h"

namespace {

using Clock = std::chrono::steady_clock;
using dnnl::memory;
namespace wg = lb::vision::winograd;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

int allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Case {
    int64_t channels, outChannels, size, dilation, inNet;  // inNet: how many IS-Net at 1024 holds
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (!wg::cpuHasKernels()) {
        std::puts("this CPU has no AVX2 and FMA: the Winograd kernels do not run here");
        return 0;
    }
    const int cpus = allowedCpus();
    omp_set_num_threads(cpus);
    // The shapes of at least 1% of IS-Net's arithmetic at 1024, then smaller ones (IS-Net at 640's
    // smallest stages, and few tiles).
    const std::vector<Case> cases = {
        {64, 64, 512, 1, 2},    {128, 64, 512, 1, 1},   {64, 128, 256, 1, 2},  {128, 256, 128, 1, 2},
        {256, 512, 64, 1, 2},   {1024, 256, 64, 1, 1},  {512, 128, 128, 1, 1}, {256, 64, 256, 1, 1},
        {512, 512, 32, 1, 3},   {64, 32, 512, 1, 1},    {1024, 512, 32, 1, 1}, {32, 64, 512, 1, 1},
        {64, 32, 256, 1, 2},    {128, 32, 256, 1, 1},   {256, 64, 128, 1, 1},  {512, 128, 64, 1, 1},
        {512, 256, 32, 1, 2},   {512, 256, 32, 4, 2},   {512, 256, 32, 2, 2},  {256, 256, 64, 1, 1},
        {128, 128, 128, 1, 1},  {64, 64, 256, 1, 1},    {64, 16, 512, 1, 1},   {256, 256, 32, 2, 2},
        {256, 256, 32, 4, 2},   {256, 256, 32, 8, 2},   {512, 512, 16, 1, 2},
        {32, 32, 256, 1, 0},    {16, 16, 256, 1, 0},    {64, 16, 256, 1, 0},   {32, 64, 256, 1, 0},
        {64, 64, 128, 1, 0},    {512, 512, 10, 1, 0},   {512, 256, 10, 2, 0},  {512, 512, 20, 1, 0},
        // Few tiles: full ones (IS-Net at 1024's 16x16 stage), and dilations that leave most of
        // each tile empty (a 10x10 output dilated by 8 fills a tenth of its 64 tiles: Winograd's
        // method 2x slower than oneDNN, but oneDNN's GEMM-based convolution there costs about
        // 15 ms more on its first call in a process).
        {256, 256, 16, 4, 0},   {256, 256, 16, 2, 0},   {128, 128, 16, 1, 0},  {64, 64, 16, 1, 0},
        {256, 256, 16, 8, 0},   {256, 256, 10, 8, 0},   {256, 256, 10, 4, 0},
    };
    dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    std::mt19937 rng(7);
    std::printf("%d CPUs; %d timed runs per engine after one warm-up, interleaved; bias + ReLU fused\n\n", cpus, runs);
    std::printf("| C -> K | size | dilation | tiles | in IS-Net | GFLOP | oneDNN direct ms | Winograd 4x4 ms | "
                "Winograd 6x6 ms | Winograd by columns ms | speed-up 4x4 | 6x6 | by columns | max diff / max |out| "
                "4x4, 6x6 |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    double netDirect = 0, netWinograd = 0, netSix = 0, netColumns = 0;
    for (const Case& k : cases) {
        const int64_t C = k.channels, K = k.outChannels, n = k.size, d = k.dilation;
        std::normal_distribution<float> unit(0.f, 1.f);
        std::vector<float> src(size_t(n * n * C)), w(size_t(K * C * 9)), bias(static_cast<size_t>(K));
        for (float& v : src) v = std::max(0.f, unit(rng));
        const float scale = std::sqrt(2.f / float(C * 9));
        for (float& v : w) v = unit(rng) * scale;
        for (float& v : bias) v = 0.1f * unit(rng);

        memory::desc srcMd({1, C, n, n}, memory::data_type::f32, memory::format_tag::nhwc);
        memory::desc dstMd({1, K, n, n}, memory::data_type::f32, memory::format_tag::nhwc);
        memory::desc wAny({K, C, 3, 3}, memory::data_type::f32, memory::format_tag::any);
        memory::desc biasMd({K}, memory::data_type::f32, memory::format_tag::a);
        dnnl::post_ops ops;
        ops.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, 0.f, 0.f);
        dnnl::primitive_attr attr;
        attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        attr.set_post_ops(ops);
        dnnl::convolution_forward::desc cd(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                           srcMd, wAny, biasMd, dstMd, {1, 1}, {d - 1, d - 1}, {d, d}, {d, d});
        dnnl::convolution_forward::primitive_desc pd(cd, attr, engine);
        memory userW(memory::desc({K, C, 3, 3}, memory::data_type::f32, memory::format_tag::oihw), engine, w.data());
        memory wMem(pd.weights_desc(), engine);
        dnnl::reorder(userW, wMem).execute(stream, userW, wMem);
        std::vector<float> direct(size_t(n * n * K)), wino(direct.size()), six(direct.size());
        memory srcMem(srcMd, engine, src.data()), biasMem(biasMd, engine, bias.data()),
            dstMem(dstMd, engine, direct.data()), scratch(pd.scratchpad_desc(), engine);
        dnnl::convolution_forward conv(pd);
        auto runDirect = [&] {
            conv.execute(stream, {{DNNL_ARG_SRC, srcMem},
                                  {DNNL_ARG_WEIGHTS, wMem},
                                  {DNNL_ARG_BIAS, biasMem},
                                  {DNNL_ARG_DST, dstMem},
                                  {DNNL_ARG_SCRATCHPAD, scratch}});
            stream.wait();
        };

        wg::Shape s{C, K, n, n, n, n, d, d, d, d};
        wg::Conv wc = wg::prepare(s, wg::transformWeights(w.data(), K, C), nullptr, bias.data(), {{wg::PostKind::relu, 0, 0}}, cpus);
        wg::Conv wcSix = wg::prepare(s, wg::transformWeights(w.data(), K, C, 6), nullptr, bias.data(),
                                     {{wg::PostKind::relu, 0, 0}}, cpus, 6);
        // The same with the plain weights, transformed during each pass.
        wg::Conv wcColumns = wg::prepare(s, nullptr, wg::ownWeights(w), bias.data(),
                                         {{wg::PostKind::relu, 0, 0}}, cpus);
        std::vector<float> wScratch((std::max({wg::scratchBytes(wc), wg::scratchBytes(wcSix), wg::scratchBytes(wcColumns)}) + 63) / 4 + 16);
        void* aligned = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(wScratch.data()) + 63) / 64 * 64);
        std::vector<float> byColumns(direct.size());
        auto runWinograd = [&] { wg::run(wc, src.data(), nullptr, wino.data(), aligned); };
        auto runSix = [&] { wg::run(wcSix, src.data(), nullptr, six.data(), aligned); };
        auto runColumns = [&] { wg::run(wcColumns, src.data(), nullptr, byColumns.data(), aligned); };

        runDirect();
        runWinograd();
        runSix();
        runColumns();
        std::vector<double> td, tw, t6, tc;
        for (int r = 0; r < runs; ++r) {
            Clock::time_point t0 = Clock::now();
            runDirect();
            td.push_back(msSince(t0));
            t0 = Clock::now();
            runWinograd();
            tw.push_back(msSince(t0));
            t0 = Clock::now();
            runSix();
            t6.push_back(msSince(t0));
            t0 = Clock::now();
            runColumns();
            tc.push_back(msSince(t0));
        }
        double worst = 0, worstSix = 0, range = 0;
        for (size_t i = 0; i < direct.size(); ++i) {
            worst = std::max({worst, double(std::fabs(direct[i] - wino[i])), double(std::fabs(direct[i] - byColumns[i]))});
            worstSix = std::max(worstSix, double(std::fabs(direct[i] - six[i])));
            range = std::max(range, double(std::fabs(direct[i])));
        }
        if (range == 0) range = 1;
        const double gflop = 2.0 * double(C * K * 9 * n * n) / 1e9;
        netDirect += double(k.inNet) * median(td);
        netWinograd += double(k.inNet) * median(tw);
        netSix += double(k.inNet) * median(t6);
        netColumns += double(k.inNet) * median(tc);
        std::printf("| %lld -> %lld | %lld | %lld | %lld | %lld | %.2f | %.2f | %.2f | %.2f | %.2f | %.2fx | %.2fx | %.2fx | "
                    "%.1e, %.1e |\n",
                    (long long)C, (long long)K, (long long)n, (long long)d, (long long)wg::tileCount(s),
                    (long long)k.inNet, gflop, median(td), median(tw), median(t6), median(tc), median(td) / median(tw),
                    median(td) / median(t6), median(td) / median(tc), worst / range, worstSix / range);
        std::fflush(stdout);
    }
    std::printf("\nIS-Net at 1024, the convolutions above as many times as the net holds them: oneDNN %.0f ms, "
                "Winograd 4x4 %.0f ms (%.2fx), 6x6 %.0f ms (%.2fx), by columns %.0f ms (%.2fx)\n",
                netDirect, netWinograd, netDirect / netWinograd, netSix, netDirect / netSix, netColumns,
                netDirect / netColumns);
    return 0;
}
