// IS-Net's side output (a 3x3 convolution, 64 -> 1) by oneDNN, made as the network runner made it,
// against the direct kernel of narrow_conv.h, at the 1024 and the 640 look (and one of 3 outputs),
// interleaved run by run. Every engine uses the CPUs the process may run on (taskset).
// Usage: vision_narrow_bench [runs]   (default 9 timed runs per engine after one warm-up)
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
#include "vision/narrow_conv.h"

namespace {

using Clock = std::chrono::steady_clock;
using dnnl::memory;
namespace nc = lb::vision::narrow;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Takes a copy, so the caller's timings keep their order. The vector must not be empty; an even
// count gives the upper middle value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Case {
    const char* name;
    int64_t channels, outChannels, size, stride;  // size: the input's side
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    // Checked before any kernel is prepared. A CPU without the instructions ends the run with
    // status 0, as there is nothing to measure.
    if (!nc::cpuHasKernels()) {
        std::puts("this CPU has no AVX2 and FMA: the narrow kernels do not run here");
        return 0;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs in the process's affinity mask, not those in the machine; if the call fails,
    // one is assumed. The same number goes to OpenMP and to nc::prepare, so both engines get equal
    // resources.
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
    omp_set_num_threads(cpus);
    const Case cases[] = {
        {"side output, 1024 look", 64, 1, 512, 1},
        {"side output, 640 look", 64, 1, 320, 1},
        {"three outputs, 1024 look's size", 64, 3, 512, 1},
    };
    dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    std::mt19937 rng(7);
    std::printf("%d CPUs; %d timed runs per engine after one warm-up, interleaved\n\n", cpus, runs);
    std::printf("| convolution | C -> K | input | GFLOP | oneDNN ms | GFLOP/s | narrow ms | GFLOP/s | speed-up | max diff / max |out| |\n"
                "|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Case& k : cases) {
        // Output side for a 3x3 kernel with a padding of 1: (n + 2 - 3) / s + 1. With n = 512,
        // stride 1 gives 512 and stride 2 would give 256.
        const int64_t C = k.channels, K = k.outChannels, n = k.size, s = k.stride, on = (n - 1) / s + 1;
        std::normal_distribution<float> unit(0.f, 1.f);
        std::vector<float> src(size_t(n * n * C)), w(size_t(K * C * 9)), bias(static_cast<size_t>(K));
        for (float& v : src) v = unit(rng);
        // Scaled by the number of inputs per output: for C = 64 that is sqrt(2 / 576), about
        // 0.059, which keeps the outputs near unit size whatever the channel count.
        for (float& v : w) v = unit(rng) * std::sqrt(2.f / float(C * 9));
        for (float& v : bias) v = 0.1f * unit(rng);

        memory::desc srcMd({1, C, n, n}, memory::data_type::f32, memory::format_tag::nhwc);
        memory::desc dstMd({1, K, on, on}, memory::data_type::f32, memory::format_tag::nhwc);
        // "any" lets oneDNN pick the weight layout it runs fastest with, so the plain weights have
        // to be reordered into pd.weights_desc() before the first pass.
        memory::desc wAny({K, C, 3, 3}, memory::data_type::f32, memory::format_tag::any);
        memory::desc biasMd({K}, memory::data_type::f32, memory::format_tag::a);
        dnnl::primitive_attr attr;
        // In user mode the caller supplies the scratchpad at each execute. It is allocated once
        // below, so its allocation stays out of the timings.
        attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        // The braces are strides, dilation (0 means none in this API), then leading and trailing
        // padding.
        dnnl::convolution_forward::desc cd(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, srcMd,
                                           wAny, biasMd, dstMd, {s, s}, {0, 0}, {1, 1}, {1, 1});
        dnnl::convolution_forward::primitive_desc pd(cd, attr, engine);
        memory userW(memory::desc({K, C, 3, 3}, memory::data_type::f32, memory::format_tag::oihw), engine, w.data());
        memory wMem(pd.weights_desc(), engine);
        dnnl::reorder(userW, wMem).execute(stream, userW, wMem);
        std::vector<float> direct(size_t(on * on * K)), own(direct.size());
        // These wrap the vectors' storage without copying, so src, bias and direct must outlive
        // them and must not be resized.
        memory srcMem(srcMd, engine, src.data()),
            biasMem(biasMd, engine, bias.data()), dstMem(dstMd, engine, direct.data()), scratch(pd.scratchpad_desc(), engine);
        dnnl::convolution_forward conv(pd);
        auto runDirect = [&] {
            conv.execute(stream, {{DNNL_ARG_SRC, srcMem}, {DNNL_ARG_WEIGHTS, wMem}, {DNNL_ARG_BIAS, biasMem},
                                  {DNNL_ARG_DST, dstMem}, {DNNL_ARG_SCRATCHPAD, scratch}});
            // execute may return before the work is done; without the wait the timing could miss
            // part of it.
            stream.wait();
        };
        nc::Shape shape{C, K, n, n, on, on, 3, 3, s, s, 1, 1, 1, 1};
        // Prepared once outside the timing, as the oneDNN weights are, so the figures compare
        // passes only. It reads w in its plain K, C, 3, 3 order.
        const nc::Conv own3 = nc::prepare(shape, w.data(), bias.data(), {}, cpus);
        auto runOwn = [&] { nc::run(own3, src.data(), nullptr, own.data()); };

        runDirect();
        runOwn();
        std::vector<double> td, to;
        // Alternating the engines lets drift in clock speed or machine load fall on both alike.
        for (int r = 0; r < runs; ++r) {
            Clock::time_point t0 = Clock::now();
            runDirect();
            td.push_back(msSince(t0));
            t0 = Clock::now();
            runOwn();
            to.push_back(msSince(t0));
        }
        // The largest difference is set against the largest oneDNN output, not element by element,
        // so outputs near zero cannot inflate it. If all outputs are zero, the absolute difference
        // is printed.
        double worst = 0, range = 0;
        for (size_t i = 0; i < direct.size(); ++i) {
            worst = std::max(worst, double(std::fabs(direct[i] - own[i])));
            range = std::max(range, double(std::fabs(direct[i])));
        }
        // One multiply and one add per weight and output pixel, borders counted as full: 2 x 64 x
        // 1 x 9 x 512 x 512 is about 0.30 GFLOP.
        const double gflop = 2.0 * double(C * K * 9 * on * on) / 1e9;
        // Times are in milliseconds, hence the 1e3: 0.302 GFLOP in 2 ms is 151 GFLOP/s. A speed-up
        // above 1 means the narrow kernel was faster.
        std::printf("| %s | %lld -> %lld | %lld | %.2f | %.2f | %.0f | %.2f | %.0f | %.2fx | %.1e |\n", k.name, (long long)C,
                    (long long)K, (long long)n, gflop, median(td), gflop / median(td) * 1e3, median(to),
                    gflop / median(to) * 1e3, median(td) / median(to), range > 0 ? worst / range : worst);
        std::fflush(stdout);
    }
    return 0;
}
