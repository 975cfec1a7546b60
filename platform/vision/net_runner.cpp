// The network runner. An ONNX file is parsed once into a small graph (nodes, attributes and
// constant tensors); each input shape then gets a plan: constant sub-graphs (Shape, Slice, Concat
// of sizes, ConstantOfShape, ...) are folded, element-wise ops, SiLU and residual additions are
// fused into the convolutions as oneDNN post-ops, every 4-D activation lives in
// NHWC (bf16 or f32), buffers are shared between tensors whose lifetimes do not overlap, and the
// primitives are made once. On AVX2 CPUs without AVX-512, fp32 3x3 stride-1 convolutions run by
// the Winograd kernels of winograd.h instead (as plain steps, with the same fused post-ops but
// SiLU and hard-swish), and 3x3 ones of 1 to 7 output channels (any stride) by the direct kernel
// of narrow_conv.h. In fp32, max pooling by windows side by side is a plain step as well, and on
// AVX2 a convolution's SiLU and the links after it run after oneDNN's convolution by the kernel
// of swish_tail.h (oneDNN's own floats, in less time than its fused post-op takes); on passes of
// one thread, depthwise 3x3 convolutions of stride 1 run by the kernel of depthwise.h.
// A pass is then a walk over the plan's steps on the calling thread.
//
// Failures inside planning are thrown as PlanFailure (and oneDNN's own dnnl::error) and stop at
// loadNetwork/runNetwork, which turn them into a NetError: nothing else sees an exception.
#include "base/cpus.h"
#include "base/memory.h"
#include "vision/net_runner.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "vision/depthwise.h"
#include "vision/gomp.h"
#include "vision/narrow_conv.h"
#include "vision/net_graph.h"
#include "vision/swish_tail.h"
#include "vision/winograd.h"

namespace lb::vision {

namespace {

// oneDNN's code generator does not survive running out of address space while it makes a
// primitive (it crashes instead of reporting it), so a plan is only made with room to spare under
// an address-space limit; short of it, planning fails as running out of memory would.
constexpr unsigned long long kPlanningHeadroom = 64ull << 20;

void requirePlanningHeadroom() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    unsigned long long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const unsigned long long used = pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    if (used + kPlanningHeadroom > limit.rlim_cur) throw std::bad_alloc();
}


using dnnl::algorithm;
using dnnl::memory;
using namespace graph;

// ---------------------------------------------------------------------------------------------
// Plans

// A tensor of a plan: where it lives and in which layout. Constants own their memory; the others
// get a place in the plan's arena once every step is known.
struct Value {
    memory::desc md;
    bool constant = false;
    memory mem;       // constants: their data; others: set when the buffers are laid out
    int lastUse = -1;  // index of the last step that reads it
    size_t offset = 0;  // in the plan's arena
};

struct Step {
    dnnl::primitive primitive;                 // null for a plain step
    std::vector<std::pair<int, int>> args;     // oneDNN argument -> value
    std::function<void(const std::vector<float*>&)> plain;  // on f32 plain buffers: inputs, then outputs
    std::vector<int> plainValues;
    std::vector<std::pair<int, memory::desc>> views;  // arguments read through another layout
    std::unordered_map<int, memory> bound;     // made when the buffers are laid out
    std::vector<float*> plainPointers;
    bool scratch = false;  // a plain step that also gets the scratchpad, after its values
};

struct Plan {
    std::vector<std::pair<std::string, Dims>> inputShapes;
    std::vector<std::string> outputNames;
    std::vector<Value> values;
    std::vector<Step> steps;
    std::vector<int> inputValues, outputValues;
    size_t arenaSize = 0;
    size_t scratchpadSize = 0;
    uint64_t boundTo = 0;  // the generation of the thread's pass buffers the steps point into
    memory scratchpad;
    uint64_t lastUsed = 0;
    int team = 1;  // the threads its oneDNN primitives were made for
};

// The activation arena and scratchpad of the passes on one thread: passes on a thread never
// overlap, so every plan of every net the thread runs shares one pair, as large as the largest
// plan asked for so far (IS-Net's 640 look fits in its 1024 look's arena; a framesift thread's
// face nets hold one arena, not one each). A generation tells a plan when they were made anew.
struct PassBuffers {
    std::unique_ptr<void, decltype(&std::free)> arena{nullptr, &std::free};
    std::unique_ptr<void, decltype(&std::free)> scratchpad{nullptr, &std::free};
    size_t arenaSize = 0, scratchpadSize = 0;
    uint64_t generation = 0;
};

PassBuffers& threadPassBuffers() {
    thread_local PassBuffers buffers;
    return buffers;
}

std::atomic<uint64_t> passBufferGenerations{0};

}  // namespace

struct Network {
    std::string path;
    Precision precision = Precision::fp32;
    Graph graph;
    dnnl::engine engine{dnnl::engine::kind::cpu, 0};
    dnnl::stream stream{engine};
    std::vector<std::unique_ptr<Plan>> plans;
    uint64_t passes = 0;
    // Weights in the layout a convolution chose, by node and layout: another input shape usually
    // picks the same one, so re-planning does not reorder them again.
    std::vector<std::tuple<std::string, memory::desc, memory>> weights;
    // The same for the convolutions run by Winograd's method, by node: transformed (for tiles
    // of the third's output pixels a side, 4 or 6), or (for those of few tiles) as in the file.
    std::vector<std::tuple<std::string, winograd::Transformed, int>> winogradWeights;
    std::vector<std::pair<std::string, winograd::Weights>> winogradPlainWeights;
    // The memory of the layouts converted from the file at once (`weights` points into them).
    std::vector<std::shared_ptr<void>> weightBlocks;
    // Weight tensors that one convolution alone reads: their floats go as soon as that convolution
    // holds them in its own layout, so that a load never holds a net's weights twice.
    std::set<std::string> soleWeights;
    bool bakedSizesFollowInput = false;
};

namespace {

constexpr size_t kMostPlans = 6;

int affinityThreads() { return lb::usableCpus(); }

std::atomic<int> runnerThreads{0};
std::function<int()> passTeam;  // set before any pass runs (setPassTeam)
std::atomic<bool> winogradAllowed{true};
std::atomic<bool> narrowAllowed{true};
std::atomic<bool> winogradSixAllowed{true};
std::atomic<bool> upsamplesInWinograd{true};

// Winograd's F(4x4, 3x3) for 3x3 stride-1 fp32 convolutions where oneDNN has none of its own:
// AVX2 CPUs without AVX-512 (4x fewer multiplications; on a Zen 3, IS-Net's convolutions run
// 1.2-6x faster each). Transformed weights are 4x the size of the plain ones: they are kept for
// convolutions of a 128x128 output or more tiles and fewer weights, and for narrow ones; the
// others keep the plain ones and transform them during each pass, 16 output channels at a time.
// (128x128 outputs: about 16 MB more than from 1025 tiles, which cutout-alpha has room for since
// IS-Net's full-look arena goes before the smaller nets run; from 256 tiles, as timed alone, the
// kept weights cost it 70 MB: over its 500 MB.)
constexpr int64_t kWinogradLeastTiles = 1024;
// Below this many tiles oneDNN is as fast or faster (a 10x10 output is 9 tiles of 16 pixels),
// unless every tile is full: a 16x16 output (16 tiles, also dilated by 2 or 4, where oneDNN 2.6
// takes its GEMM-based convolution) runs 1.8-3.6x faster by Winograd's method, 64 to 512 channels.
constexpr int64_t kWinogradFewestTiles = 20;
// (So IS-Net at 1024 has no GEMM-based convolution left, whose first call in a process costs
// about 15 ms more than the later ones.)
constexpr int64_t kWinogradFewestFullTiles = 16;
constexpr int64_t kWinogradMostKeptWeights = 256 * 512;  // per 3x3 tap
// Kept weights for 6x6 output tiles (1.8x the size of those for 4x4 ones) where that ran faster
// on a Zen 3 with 2 threads: 8-19 % for 16 x 16 to 256 x 64 and 128 x 128 weights per tap on
// outputs of 128x128 and more. From 128 x 256 the larger weights, read again for each block of
// tiles, take most of the gain (512 x 128: 11 % slower); on small outputs the tiles' unused
// pixels do. Outputs of 256x256 and more: at 128x128 the few milliseconds gained cost about 5 MB
// more, which cutout-alpha on 15 cores (over 490 MB) has not to spare.
constexpr int64_t kWinogradSixLeastTiles = 4096;
constexpr int64_t kWinogradSixMostWeights = 128 * 128;
// Narrow convolutions keep them whatever their size: by columns they would leave threads idle
// (16 output channels are one column), and their transformed weights are small (0.6 MB at most).
constexpr int64_t kWinogradLeastWeightsByColumns = 64 * 64;

// AVX2 without AVX-512: where our own kernels beat oneDNN's (16 vector registers, which its
// code generator spills in fused post-ops).
bool cpuBelowAvx512() {
    static const bool below = [] {
        const unsigned isa = unsigned(dnnl_get_effective_cpu_isa());
        const unsigned avx512 = unsigned(dnnl_cpu_isa_avx512_core);
        return (isa & avx512) != avx512;
    }();
    return below;
}

bool cpuWantsWinograd() { return winograd::cpuHasKernels() && cpuBelowAvx512(); }

// Where oneDNN's fused SiLU costs more than the convolution (swish_tail.h): passes on one thread
// (framesift's). On a team the separate walk over the output, and the team sizes it adds, cost
// more than they save (tonescan's 101 photos on 4 cores: 2.2 -> 2.5 s).
bool passWantsSwishTail() {
    const int threads = runnerThreads > 0 ? runnerThreads.load() : affinityThreads();
    return threads == 1 && swish::cpuHasKernel() && cpuBelowAvx512();
}

// Depthwise 3x3 convolutions of stride 1 by depthwise.h, which loads each input column once for
// its three taps (oneDNN 2.6 once per tap): on the same passes of one thread.
bool passWantsOwnDepthwise() {
    const int threads = runnerThreads > 0 ? runnerThreads.load() : affinityThreads();
    return threads == 1 && depthwise::cpuHasKernel() && cpuBelowAvx512();
}

memory::format_tag plainTag(size_t ndims) {
    switch (ndims) {
        case 1: return memory::format_tag::a;
        case 2: return memory::format_tag::ab;
        case 3: return memory::format_tag::abc;
        case 4: return memory::format_tag::abcd;
        case 5: return memory::format_tag::abcde;
        case 6: return memory::format_tag::abcdef;
        default: fail("tensors of " + std::to_string(ndims) + " dimensions are not supported");
    }
}

memory::desc plainMd(const Dims& dims) {
    if (dims.empty()) return memory::desc({1}, memory::data_type::f32, memory::format_tag::a);
    return memory::desc(dims, memory::data_type::f32, plainTag(dims.size()));
}

Dims dimsOf(const memory::desc& md) { return md.dims(); }

void* alignedBuffer(size_t size) {
    constexpr size_t kHuge = size_t(2) << 20;
    const size_t alignment = size >= 4 * kHuge ? kHuge : 64;
    void* p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (!p) throw std::bad_alloc();
    if (alignment == kHuge) adviseHugePages(p, size);
    return p;
}

// The pages of a fresh buffer about to be written, made in one call instead of a fault per 4 kB
// page (each several microseconds on a virtual machine). Where the kernel cannot (before 5.14),
// the writes fault them in as before.
void prefault(void* p, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) / page * page;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)bytes;
#endif
}

// Max pooling of an NHWC f32 tensor by windows that do not overlap (the stride is the kernel);
// window cells outside the input are left out. Bands of output rows go to the pass's team.
struct MaxPool {
    int64_t channels, height, width, outHeight, outWidth, kernelY, kernelX, padY, padX;
};

void maxPoolRows(const MaxPool& m, const float* src, float* dst, int64_t row0, int64_t row1) {
    const int64_t C = m.channels;
    for (int64_t oy = row0; oy < row1; ++oy) {
        const int64_t y0 = std::max<int64_t>(0, oy * m.kernelY - m.padY);
        const int64_t y1 = std::min(m.height, oy * m.kernelY - m.padY + m.kernelY);
        for (int64_t ox = 0; ox < m.outWidth; ++ox) {
            const int64_t x0 = std::max<int64_t>(0, ox * m.kernelX - m.padX);
            const int64_t x1 = std::min(m.width, ox * m.kernelX - m.padX + m.kernelX);
            float* d = dst + (oy * m.outWidth + ox) * C;
            std::memcpy(d, src + (y0 * m.width + x0) * C, size_t(C) * sizeof(float));
            for (int64_t y = y0; y < y1; ++y)
                for (int64_t x = y == y0 ? x0 + 1 : x0; x < x1; ++x) {
                    const float* s = src + (y * m.width + x) * C;
                    for (int64_t c = 0; c < C; ++c) d[c] = s[c] > d[c] ? s[c] : d[c];
                }
        }
    }
}

void maxPool(const MaxPool& m, const float* src, float* dst) {
    // A team only for tensors worth it: a band of about 256 KB of input at least.
    const int64_t bytes = m.channels * m.height * m.width * int64_t(sizeof(float));
    const int threads = int(std::clamp<int64_t>(std::min<int64_t>(bytes >> 18, m.outHeight), 1, omp_get_max_threads()));
    if (threads <= 1) return maxPoolRows(m, src, dst, 0, m.outHeight);
    onTeamByRows(m.outHeight, threads, [&](int64_t first, int64_t end) { maxPoolRows(m, src, dst, first, end); });
}

// Max pooling of an NHWC f32 tensor by windows a pixel apart (YOLOX's 5, 9 and 13 of its
// spatial pyramid), separably: the maxima along each row's windows into `across`, then down the
// columns of those; window cells outside the input are left out. Exact, as any order of maxima
// is; oneDNN 2.6 takes 0.2 ms for YOLOX's 13 x 13 windows on 13 x 13 x 128.
void slidingMaxPool(const MaxPool& m, const float* src, float* dst, float* across) {
    const int64_t C = m.channels;
    for (int64_t y = 0; y < m.height; ++y)
        for (int64_t ox = 0; ox < m.outWidth; ++ox) {
            const int64_t x0 = std::max<int64_t>(0, ox - m.padX), x1 = std::min(m.width, ox - m.padX + m.kernelX);
            float* d = across + (y * m.outWidth + ox) * C;
            std::memcpy(d, src + (y * m.width + x0) * C, size_t(C) * sizeof(float));
            for (int64_t x = x0 + 1; x < x1; ++x) {
                const float* s = src + (y * m.width + x) * C;
                for (int64_t c = 0; c < C; ++c) d[c] = s[c] > d[c] ? s[c] : d[c];
            }
        }
    for (int64_t oy = 0; oy < m.outHeight; ++oy) {
        const int64_t y0 = std::max<int64_t>(0, oy - m.padY), y1 = std::min(m.height, oy - m.padY + m.kernelY);
        float* d = dst + oy * m.outWidth * C;
        std::memcpy(d, across + y0 * m.outWidth * C, size_t(m.outWidth * C) * sizeof(float));
        for (int64_t y = y0 + 1; y < y1; ++y) {
            const float* s = across + y * m.outWidth * C;
            for (int64_t i = 0; i < m.outWidth * C; ++i) d[i] = s[i] > d[i] ? s[i] : d[i];
        }
    }
}

struct Planner {
    Network& net;
    Plan& plan;
    memory::data_type act;  // 4-D activations
    std::map<std::string, int> values;  // tensor name -> value
    std::map<std::string, Constant> folded;
    std::map<std::string, int> readers;  // how many node inputs (and requested outputs) read a tensor
    std::vector<std::tuple<int, memory::desc, int>> converted;  // (value, layout) -> value
    std::map<std::string, std::vector<std::string>> splitConcats;  // a Concat left to its convolution
    // A 2x bilinear upsample left to the Winograd convolution that reads it (alone or as a part of
    // a Concat not made), by its source; made where anything else wants it.
    struct Upsample {
        std::string source;
        const Node* node;
        Dims out;
    };
    std::map<std::string, Upsample> upsamples;
    size_t scratchpadSize = 0;
    // The floats of a constant that is still in the model file, copied out to be converted
    // (aligned, and reused from one convolution to the next).
    std::unique_ptr<void, decltype(&std::free)> staging{nullptr, &std::free};
    size_t stagingSize = 0;  // floats
    const Constant* stagedFrom = nullptr;
    // Weights still in the file, to be put into oneDNN's layout (or transformed for the Winograd
    // kernels) once the walk is done, on the pass threads side by side; the file's floats of sole
    // weights go after that.
    struct Conversion {
        const Constant* from;
        int64_t offset;  // in floats: a part's first input channel
        memory::desc user;
        memory to;  // made without its buffer: the conversions get one block for all of them
        std::vector<float>* transformed = nullptr;  // instead: the Winograd transform, into this
        int tile = 4;                               // for tiles of this many output pixels a side
    };
    std::vector<Conversion> conversions;
    std::vector<std::string> dropAfterConversions;
    // Winograd steps whose output may take the place of their residual addend, where that is the
    // addend's last read: (output, addend, step). Decided by layOut, once every read is known.
    std::vector<std::tuple<int, int, int>> overwrites;

    const Constant* constant(const std::string& name) const {
        if (auto f = folded.find(name); f != folded.end()) return &f->second;
        if (auto c = net.graph.constants.find(name); c != net.graph.constants.end()) return &c->second;
        return nullptr;
    }

    memory::desc activationMd(const Dims& dims) const {
        if (dims.size() == 4) return memory::desc(dims, act, memory::format_tag::nhwc);
        return plainMd(dims);
    }

    int addValue(const memory::desc& md) {
        Value v;
        v.md = md;
        plan.values.push_back(v);
        return int(plan.values.size()) - 1;
    }

    // A constant's floats, aligned: its own, or those of the file staged.
    const float* floatsOf(const Constant& c) {
        if (!c.bytes) return c.f.data();
        if (stagingSize < c.size()) {
            staging.reset();
            staging.reset(alignedBuffer(c.size() * sizeof(float)));
            stagingSize = c.size();
            stagedFrom = nullptr;
        }
        if (stagedFrom != &c) {
            c.copyFloats(static_cast<float*>(staging.get()));
            stagedFrom = &c;
        }
        return static_cast<const float*>(staging.get());
    }

    int constantValue(const memory::desc& md, const float* data) {
        const memory::desc plainLayout = plainMd(dimsOf(md));
        memory mem(md, net.engine);
        if (md == plainLayout) {
            // A copy: a reorder primitive for each bias cost IS-Net's and YOLOX's plans about 10 ms.
            std::memcpy(mem.get_data_handle(), data, md.get_size());
        } else {
            memory plain(plainLayout, net.engine, const_cast<float*>(data));
            dnnl::reorder(plain, mem).execute(net.stream, plain, mem);
            net.stream.wait();
        }
        int v = addValue(md);
        plan.values[size_t(v)].constant = true;
        plan.values[size_t(v)].mem = mem;
        return v;
    }

    int tensorValue(const std::string& name) {
        if (auto v = values.find(name); v != values.end()) return v->second;
        if (auto u = upsamples.find(name); u != upsamples.end()) {
            const Node& n = *u->second.node;
            upsamples.erase(u);
            resize(n, false);
            return values.at(name);
        }
        if (const Constant* c = constant(name)) {
            if (c->isInt) fail("integer tensor " + name + " used as data");
            int v = constantValue(plainMd(c->shape), floatsOf(*c));
            values[name] = v;
            return v;
        }
        fail("tensor " + name + " is never computed");
    }

    Dims dims(const std::string& name) {
        if (const Constant* c = constant(name)) return c->shape;
        if (auto u = upsamples.find(name); u != upsamples.end()) return u->second.out;
        return dimsOf(plan.values[size_t(tensorValue(name))].md);
    }

    void step(dnnl::primitive p, std::vector<std::pair<int, int>> args) {
        for (auto& [arg, v] : args)
            if (arg != DNNL_ARG_DST) plan.values[size_t(v)].lastUse = int(plan.steps.size());
        plan.steps.push_back(Step{std::move(p), std::move(args), {}, {}, {}, {}, {}, false});
    }

    void plainStep(std::vector<int> ins, std::vector<int> outs, std::function<void(const std::vector<float*>&)> run) {
        for (int v : ins) plan.values[size_t(v)].lastUse = int(plan.steps.size());
        ins.insert(ins.end(), outs.begin(), outs.end());
        plan.steps.push_back(Step{{}, {}, std::move(run), std::move(ins), {}, {}, {}, false});
    }

    template <class PrimitiveDesc>
    void noteScratchpad(const PrimitiveDesc& pd) {
        scratchpadSize = std::max(scratchpadSize, pd.scratchpad_desc().get_size());
    }

    // A primitive with one output tensor: the step, and the output as the node's first output.
    template <class Primitive, class PrimitiveDesc>
    void emit(const Node& n, const PrimitiveDesc& pd, std::vector<std::pair<int, int>> args, const memory::desc& dstMd) {
        noteScratchpad(pd);
        int dst = addValue(dstMd);
        args.emplace_back(DNNL_ARG_DST, dst);
        step(Primitive(pd), std::move(args));
        values[n.outputs[0]] = dst;
    }

    dnnl::primitive_attr attributes(const dnnl::post_ops& ops = dnnl::post_ops()) {
        dnnl::primitive_attr attr;
        attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        attr.set_post_ops(ops);
        return attr;
    }

    // The value in layout `md`: itself, or a reordered copy (made once per plan).
    int as(int v, const memory::desc& md) {
        if (plan.values[size_t(v)].md == md) return v;
        for (auto& [from, layout, to] : converted)
            if (from == v && layout == md) return to;
        int out;
        if (plan.values[size_t(v)].constant) {
            memory mem(md, net.engine);
            dnnl::reorder(plan.values[size_t(v)].mem, mem).execute(net.stream, plan.values[size_t(v)].mem, mem);
            net.stream.wait();
            out = addValue(md);
            plan.values[size_t(out)].constant = true;
            plan.values[size_t(out)].mem = mem;
        } else {
            dnnl::reorder::primitive_desc pd(net.engine, plan.values[size_t(v)].md, net.engine, md, attributes());
            noteScratchpad(pd);
            out = addValue(md);
            step(dnnl::reorder(pd), {{DNNL_ARG_FROM, v}, {DNNL_ARG_TO, out}});
        }
        converted.emplace_back(v, md, out);
        return out;
    }

    int asPlain(const std::string& name) {
        int v = tensorValue(name);
        return as(v, plainMd(dims(name)));
    }

    // Only one reader, and not asked for: the tensor can disappear into its producer.
    bool fusible(const std::string& name) const {
        auto r = readers.find(name);
        return r != readers.end() && r->second == 1;
    }

    std::vector<size_t> consumersOf(const std::string& name, size_t from) const {
        std::vector<size_t> out;
        for (size_t k = from; k < net.graph.nodes.size(); ++k)
            for (const std::string& in : net.graph.nodes[k].inputs)
                if (in == name) {
                    out.push_back(k);
                    break;
                }
        return out;
    }

    // A constant scalar (one element) operand of a binary node, or none.
    std::optional<float> scalarOperand(const Node& n, const std::string& other) const {
        for (const std::string& in : n.inputs)
            if (in != other)
                if (const Constant* c = constant(in); c && !c->isInt && c->size() == 1) return float(c->at(0));
        return std::nullopt;
    }

    // Clip's bounds: attributes up to opset 10, constant inputs after.
    std::pair<float, float> clipBounds(const Node& n) const {
        float lo = n.floatOr("min", -INFINITY), hi = n.floatOr("max", INFINITY);
        for (size_t k = 1; k < n.inputs.size(); ++k)
            if (!n.inputs[k].empty() && !constant(n.inputs[k])) fail("node " + n.name + ": Clip bounds must be constant");
        if (n.inputs.size() > 1 && !n.inputs[1].empty() && constant(n.inputs[1])) lo = float(constant(n.inputs[1])->at(0));
        if (n.inputs.size() > 2 && !n.inputs[2].empty() && constant(n.inputs[2])) hi = float(constant(n.inputs[2])->at(0));
        return {lo, hi};
    }

    // Hard-swish written out, as converters leave it: x * clip(x + 3, 0, 6) / 6, the division a
    // Mul by 1/6 or a Div by 6 on either side of the multiplication by x. `next` are the two
    // readers of x; gives the nodes it spans and the tensor that holds the result.
    std::optional<std::pair<std::vector<size_t>, std::string>> hardSwish(const std::string& x,
                                                                         const std::vector<size_t>& next) const {
        const auto& nodes = net.graph.nodes;
        auto only = [&](const std::string& t) -> std::optional<size_t> {
            if (!fusible(t)) return std::nullopt;
            std::vector<size_t> c = consumersOf(t, 0);
            return c.size() == 1 ? std::optional<size_t>(c[0]) : std::nullopt;
        };
        auto isSixth = [&](const Node& n, const std::string& from) {
            std::optional<float> v = scalarOperand(n, from);
            return v && ((n.op == "Mul" && std::abs(*v - 1.f / 6) < 1e-6f) || (n.op == "Div" && *v == 6.f));
        };
        const Node& add = nodes[next[0]];
        if (add.op != "Add" || scalarOperand(add, x) != 3.f) return std::nullopt;
        std::optional<size_t> clip = only(add.outputs[0]);
        if (!clip || nodes[*clip].op != "Clip" || clipBounds(nodes[*clip]) != std::pair{0.f, 6.f}) return std::nullopt;
        std::vector<size_t> spanned = {next[0], *clip};
        std::string gate = nodes[*clip].outputs[0];
        std::optional<size_t> after = only(gate);
        if (after && isSixth(nodes[*after], gate)) {  // x * (clip / 6)
            spanned.push_back(*after);
            gate = nodes[*after].outputs[0];
            after = only(gate);
        }
        if (!after || *after != next[1] || nodes[*after].op != "Mul") return std::nullopt;
        const Node& mul = nodes[*after];
        if (!((mul.inputs[0] == x && mul.inputs[1] == gate) || (mul.inputs[1] == x && mul.inputs[0] == gate)))
            return std::nullopt;
        spanned.push_back(*after);
        std::string out = mul.outputs[0];
        if (spanned.size() == 3) {  // (x * clip) / 6
            std::optional<size_t> last = only(out);
            if (!last || !isSixth(nodes[*last], out)) return std::nullopt;
            spanned.push_back(*last);
            out = nodes[*last].outputs[0];
        }
        return std::pair{spanned, out};
    }

    // ------------------------------------------------------------------ convolution and fusion
    void convolution(size_t at, std::vector<bool>& done, bool transposed) {
        const Node& n = net.graph.nodes[at];
        const Constant* w = constant(n.inputs.at(1));
        if (!w || w->shape.size() != 4) fail("node " + n.name + ": " + n.op + " needs constant 4-D weights");
        const Constant* b = n.inputs.size() > 2 && !n.inputs[2].empty() ? constant(n.inputs[2]) : nullptr;
        if (n.inputs.size() > 2 && !n.inputs[2].empty() && !b) fail("node " + n.name + ": bias must be constant");
        // A Concat read only by this convolution is not made: each of its inputs goes through the
        // weights of its own channels, summed into one output.
        std::vector<std::string> parts = {n.inputs[0]};
        if (auto c = splitConcats.find(n.inputs[0]); c != splitConcats.end()) parts = c->second;
        Dims in = dims(parts[0]);
        if (in.size() != 4) fail("node " + n.name + ": only 2-D convolutions are supported");
        for (size_t k = 1; k < parts.size(); ++k) in[1] += dims(parts[k])[1];
        const int64_t group = n.intOr("group", 1);
        const Dims kernel = {w->shape[2], w->shape[3]};
        Dims strides = n.intsOr("strides", {1, 1}), dil = n.intsOr("dilations", {1, 1});
        Dims pads = n.intsOr("pads", {0, 0, 0, 0});
        const std::string autoPad = n.stringOr("auto_pad", "NOTSET");
        const int64_t outChannels = transposed ? w->shape[1] * group : w->shape[0];
        Dims out = {in[0], outChannels, 0, 0};
        for (int k = 0; k < 2; ++k) {
            int64_t span = dil[size_t(k)] * (kernel[size_t(k)] - 1) + 1;
            if (!transposed) {
                if (autoPad == "SAME_UPPER" || autoPad == "SAME_LOWER") {
                    int64_t o = (in[size_t(k) + 2] + strides[size_t(k)] - 1) / strides[size_t(k)];
                    int64_t total = std::max<int64_t>(0, (o - 1) * strides[size_t(k)] + span - in[size_t(k) + 2]);
                    pads[size_t(k)] = autoPad == "SAME_UPPER" ? total / 2 : total - total / 2;
                    pads[size_t(k) + 2] = total - pads[size_t(k)];
                } else if (autoPad == "VALID") {
                    pads[size_t(k)] = pads[size_t(k) + 2] = 0;
                }
                out[size_t(k) + 2] = (in[size_t(k) + 2] + pads[size_t(k)] + pads[size_t(k) + 2] - span) / strides[size_t(k)] + 1;
            } else {
                Dims shape = n.intsOr("output_shape", {});
                Dims extra = n.intsOr("output_padding", {0, 0});
                int64_t full = strides[size_t(k)] * (in[size_t(k) + 2] - 1) + extra[size_t(k)] + span;
                if (!shape.empty()) {
                    int64_t total = full - shape[size_t(k)];
                    pads[size_t(k)] = total / 2;  // NOTSET and SAME_UPPER put the odd pixel at the end
                    pads[size_t(k) + 2] = total - total / 2;
                    out[size_t(k) + 2] = shape[size_t(k)];
                } else {
                    out[size_t(k) + 2] = full - pads[size_t(k)] - pads[size_t(k) + 2];
                }
            }
            dil[size_t(k)] -= 1;  // oneDNN counts the gaps
        }

        // Post-ops: walk the chain of single readers that oneDNN can take. (PRelu stays a primitive of
        // its own: oneDNN 2.6 has no optimised convolution with a PRelu post-op.) Each link: an
        // element-wise op or the addition of a tensor, and how far the chain has got with it.
        struct Link {
            algorithm alg;
            float alpha = 0, beta = 0;
            int addend = -1;
            size_t nodes = 0;
            std::string result;
        };
        std::vector<Link> chain;
        std::string result = n.outputs[0];
        std::vector<size_t> fused;
        auto link = [&](algorithm alg, float alpha, float beta, int addend = -1) {
            // oneDNN 2.6's AVX2 convolutions get two linear post-ops in a row wrong: one does both.
            if (alg == algorithm::eltwise_linear && !chain.empty() && chain.back().alg == algorithm::eltwise_linear) {
                chain.back().beta = alpha * chain.back().beta + beta;
                chain.back().alpha *= alpha;
                return;
            }
            chain.push_back({alg, alpha, beta, addend, 0, {}});
        };
        for (;;) {
            if (!fusible(result) && !(readers.count(result) && readers.at(result) == 2)) break;
            std::vector<size_t> next = consumersOf(result, at + 1);
            if (next.empty()) break;
            const Node& m = net.graph.nodes[next[0]];
            if (next.size() == 2 && m.op == "Sigmoid" && net.graph.nodes[next[1]].op == "Mul" && fusible(m.outputs[0])) {
                // SiLU: x * sigmoid(x), the sigmoid read only by the multiplication.
                const Node& mul = net.graph.nodes[next[1]];
                bool silu = (mul.inputs[0] == result && mul.inputs[1] == m.outputs[0]) ||
                            (mul.inputs[1] == result && mul.inputs[0] == m.outputs[0]);
                if (!silu) break;
                link(algorithm::eltwise_swish, 1.f, 0.f);
                fused.push_back(next[0]);
                fused.push_back(next[1]);
                result = mul.outputs[0];
            } else if (next.size() == 2) {
                std::optional<std::pair<std::vector<size_t>, std::string>> hs = hardSwish(result, next);
                if (!hs) break;
                link(algorithm::eltwise_hardswish, 0.f, 0.f);
                fused.insert(fused.end(), hs->first.begin(), hs->first.end());
                result = hs->second;
            } else {
                if (next.size() != 1 || !fusible(result)) break;
                if (m.op == "Relu") {
                    link(algorithm::eltwise_relu, 0.f, 0.f);
                } else if (m.op == "Sigmoid") {
                    link(algorithm::eltwise_logistic, 0.f, 0.f);
                } else if (m.op == "Clip") {
                    link(algorithm::eltwise_clip, clipBounds(m).first, clipBounds(m).second);
                } else if (m.op == "HardSwish") {
                    link(algorithm::eltwise_hardswish, 0.f, 0.f);
                } else if ((m.op == "Add" || m.op == "Mul") && scalarOperand(m, result)) {
                    float s = *scalarOperand(m, result);
                    link(algorithm::eltwise_linear, m.op == "Mul" ? s : 1.f, m.op == "Add" ? s : 0.f);
                } else if (m.op == "Add" && m.inputs.size() == 2 && !constant(m.inputs[0]) && !constant(m.inputs[1])) {
                    const std::string& other = m.inputs[0] == result ? m.inputs[1] : m.inputs[0];
                    auto known = values.find(other);  // must be computed before this convolution runs
                    if (other == result || known == values.end() || dims(other) != out) break;
                    link(algorithm::binary_add, 0.f, 0.f, as(known->second, activationMd(out)));
                } else {
                    break;
                }
                fused.push_back(next[0]);
                result = m.outputs[0];
            }
            chain.back().nodes = fused.size();
            chain.back().result = result;
        }

        if (!transposed && group == 1) {
            // The Winograd kernels' post-ops: no SiLU or hard-swish, one addend at most.
            using winograd::PostKind;
            std::vector<winograd::PostOp> plainOps;
            int addend = -1, addends = 0;
            bool plainChain = true;
            for (const Link& l : chain) {
                if (l.alg == algorithm::eltwise_relu) plainOps.push_back({PostKind::relu, 0.f, 0.f});
                else if (l.alg == algorithm::eltwise_logistic) plainOps.push_back({PostKind::logistic, 0.f, 0.f});
                else if (l.alg == algorithm::eltwise_clip) plainOps.push_back({PostKind::clip, l.alpha, l.beta});
                else if (l.alg == algorithm::eltwise_linear) plainOps.push_back({PostKind::linear, l.alpha, l.beta});
                else if (l.alg == algorithm::binary_add) plainOps.push_back({PostKind::add, 0.f, 0.f}), addend = l.addend, ++addends;
                else plainChain = false;
            }
            if (plainChain && addends <= 1) {
                int dst = narrowConvolution(n, *w, b, parts, in, out, strides, pads, dil, plainOps, addend);
                if (dst < 0) dst = winogradConvolution(n, *w, b, parts, in, out, strides, pads, dil, std::move(plainOps), addend);
                if (dst >= 0) {
                    values[result] = dst;
                    for (size_t k : fused) done[k] = true;
                    dropSoleWeights(n, w);
                    return;
                }
            }
        }

        // A depthwise 3x3 convolution by the kernel of depthwise.h, when it takes every link: the
        // element-wise ones in the kernel, from a SiLU on those of swish_tail.h on each output row.
        if (!transposed && parts.size() == 1 && act == memory::data_type::f32 && group == in[1] && group == outChannels &&
            w->shape == Dims{outChannels, 1, 3, 3} && strides == Dims{1, 1} && dil == Dims{0, 0} &&
            (!b || int64_t(b->size()) == outChannels) && passWantsOwnDepthwise()) {
            const depthwise::Shape shape{in[1], in[2], in[3], out[2], out[3], pads[0], pads[1]};
            std::vector<depthwise::PostOp> post;
            std::vector<swish::Op> tail;
            int addend = -1;
            bool each = depthwise::fits(shape);
            for (const Link& l : chain) {
                using depthwise::PostKind;
                if (!each) break;
                if (tail.empty() && l.alg == algorithm::eltwise_relu) post.push_back({PostKind::relu, l.alpha, 0.f});
                else if (tail.empty() && l.alg == algorithm::eltwise_linear) post.push_back({PostKind::linear, l.alpha, l.beta});
                else if (tail.empty() && l.alg == algorithm::eltwise_clip) post.push_back({PostKind::clip, l.alpha, l.beta});
                else if (l.alg == algorithm::eltwise_swish && l.alpha == 1.f) tail.push_back({swish::Kind::silu, 1.f, 0.f});
                else if (!tail.empty() && l.alg == algorithm::eltwise_linear) tail.push_back({swish::Kind::linear, l.alpha, l.beta});
                else if (!tail.empty() && l.alg == algorithm::binary_add && addend < 0)
                    tail.push_back({swish::Kind::add, 0.f, 0.f}), addend = l.addend;
                else each = false;
            }
            if (each) {
                std::vector<float> back, bias;
                const float* weights = w->hasFloats() ? floatsOf(*w) : nullptr;
                if (!weights) weights = (back = plainWeights(n, *w, n.name + "/" + n.outputs[0])).data();
                if (b) bias.resize(b->size()), b->copyFloats(bias.data());
                depthwise::Conv conv = depthwise::prepare(shape, weights, b ? bias.data() : nullptr, std::move(post), std::move(tail));
                std::vector<int> ins = {as(tensorValue(parts[0]), activationMd(in))};
                if (addend >= 0) ins.push_back(addend);
                const int dst = addValue(activationMd(out));
                plainStep(ins, {dst}, [conv = std::move(conv), withAddend = addend >= 0](const std::vector<float*>& p) {
                    depthwise::run(conv, p[0], withAddend ? p[1] : nullptr, p.back());
                });
                values[result] = dst;
                for (size_t k : fused) done[k] = true;
                return;
            }
        }

        // From a SiLU on, the chain runs after the convolution, by the kernel of swish_tail.h (in
        // f32 on AVX2 CPUs without AVX-512, on one thread, when it can do every link from there).
        size_t oneDnnLinks = chain.size();
        std::vector<swish::Op> tail;
        int tailAddend = -1;
        auto silu = std::find_if(chain.begin(), chain.end(), [](const Link& l) { return l.alg == algorithm::eltwise_swish; });
        if (act == memory::data_type::f32 && silu != chain.end() && passWantsSwishTail()) {
            bool each = true;
            for (auto l = silu; l != chain.end() && each; ++l) {
                if (l->alg == algorithm::eltwise_swish && l->alpha == 1.f) {
                    tail.push_back({swish::Kind::silu, 1.f, 0.f});
                } else if (l->alg == algorithm::eltwise_linear) {
                    tail.push_back({swish::Kind::linear, l->alpha, l->beta});
                } else if (l->alg == algorithm::binary_add && tailAddend < 0) {
                    tail.push_back({swish::Kind::add, 0.f, 0.f});
                    tailAddend = l->addend;
                } else {
                    each = false;
                }
            }
            if (each) {
                oneDnnLinks = size_t(silu - chain.begin());
            } else {
                tail.clear();
                tailAddend = -1;
            }
        }

        // The first `links` of the chain as oneDNN post-ops, with the addends' arguments; with the
        // input in parts, after the sum of the parts before (post-op 0).
        const int sumOps = parts.size() > 1 ? 1 : 0;
        std::vector<std::pair<int, int>> extraArgs;
        auto postOpsOf = [&](size_t links) {
            dnnl::post_ops ops;
            extraArgs.clear();
            if (sumOps) ops.append_sum(1.f);
            for (size_t k = 0; k < links; ++k) {
                const Link& l = chain[k];
                if (l.addend < 0) {
                    ops.append_eltwise(1.f, l.alg, l.alpha, l.beta);
                    continue;
                }
                ops.append_binary(algorithm::binary_add, plan.values[size_t(l.addend)].md);
                extraArgs.emplace_back(DNNL_ARG_ATTR_MULTIPLE_POST_OP(int(k) + sumOps) | DNNL_ARG_SRC_1, l.addend);
            }
            return ops;
        };
        dnnl::post_ops ops = postOpsOf(oneDnnLinks);

        const memory::data_type wt = act;
        const memory::desc dstMd = activationMd(out);
        memory::desc biasMd({outChannels}, memory::data_type::f32, memory::format_tag::a);
        if (b && int64_t(b->size()) != outChannels) fail("node " + n.name + ": bias size does not match the channels");
        std::vector<float> zeros(b && parts.size() == 1 ? 0 : size_t(outChannels), 0.f);
        const Dims padL = {pads[0], pads[1]}, padR = {pads[2], pads[3]};
        const int dst = addValue(dstMd);
        const std::string wholeKey = n.name + "/" + n.outputs[0];
        std::vector<float> original;  // the whole convolution's weights, when the file's floats are gone
        int64_t firstChannel = 0;
        for (size_t part = 0; part < parts.size(); ++part) {
            Dims partIn = in;
            partIn[1] = parts.size() == 1 ? in[1] : dims(parts[part])[1];
            const memory::desc srcMd = activationMd(partIn);
            Dims wDims = transposed ? Dims{outChannels, w->shape[0], kernel[0], kernel[1]} : w->shape;
            memory::desc userMd;
            if (group > 1) {
                wDims = transposed ? Dims{group, outChannels / group, w->shape[0] / group, kernel[0], kernel[1]}
                                   : Dims{group, w->shape[0] / group, w->shape[1], kernel[0], kernel[1]};
                userMd = memory::desc(wDims, memory::data_type::f32,
                                      transposed ? memory::format_tag::giohw : memory::format_tag::goihw);
            } else if (parts.size() > 1) {  // this part's input channels of the file's weights
                wDims[1] = partIn[1];
                const int64_t area = kernel[0] * kernel[1];
                userMd = memory::desc(wDims, memory::data_type::f32, memory::dims{w->shape[1] * area, area, kernel[1], 1});
            } else {
                userMd = memory::desc(wDims, memory::data_type::f32,
                                      transposed ? memory::format_tag::iohw : memory::format_tag::oihw);
            }
            memory::desc wAny(wDims, wt, memory::format_tag::any);
            const bool last = part + 1 == parts.size();
            dnnl::post_ops partOps;
            if (part > 0 && !last) partOps.append_sum(1.f);
            dnnl::primitive prim;
            memory::desc wChosen;
            if (transposed) {
                dnnl::deconvolution_forward::desc d(dnnl::prop_kind::forward_inference, algorithm::deconvolution_direct,
                                                    srcMd, wAny, biasMd, dstMd, strides, dil, padL, padR);
                dnnl::deconvolution_forward::primitive_desc pd(d, attributes(last ? ops : partOps), net.engine);
                noteScratchpad(pd);
                wChosen = pd.weights_desc();
                prim = dnnl::deconvolution_forward(pd);
            } else {
                dnnl::convolution_forward::desc d(dnnl::prop_kind::forward_inference, algorithm::convolution_direct, srcMd,
                                                  wAny, biasMd, dstMd, strides, dil, padL, padR);
                dnnl::convolution_forward::primitive_desc pd(d, attributes(last ? ops : partOps), net.engine);
                // oneDNN 2.6's GEMM-based convolution (its choice for wide dilations on AVX2) adds a
                // fused tensor wrongly: the chain stops before the first addition, which then runs
                // as an op of its own.
                auto firstAddend = std::find_if(chain.begin(), chain.begin() + ptrdiff_t(oneDnnLinks), [](const Link& l) { return l.addend >= 0; });
                if (last && firstAddend != chain.begin() + ptrdiff_t(oneDnnLinks) &&
                    std::string(pd.impl_info_str()).find("gemm") != std::string::npos) {
                    const size_t links = size_t(firstAddend - chain.begin());
                    tail.clear();
                    result = links ? chain[links - 1].result : n.outputs[0];
                    fused.resize(links ? chain[links - 1].nodes : 0);
                    ops = postOpsOf(links);
                    pd = dnnl::convolution_forward::primitive_desc(d, attributes(ops), net.engine);
                }
                noteScratchpad(pd);
                wChosen = pd.weights_desc();
                prim = dnnl::convolution_forward(pd);
            }
            int weights = -1;
            const std::string key = wholeKey + (parts.size() > 1 ? "/part" + std::to_string(part) : std::string());
            memory earlier;  // these weights in another layout
            for (auto& [node, layout, mem] : net.weights) {
                if (node != key) continue;
                earlier = mem;
                if (layout != wChosen || weights >= 0) continue;
                weights = addValue(wChosen);
                plan.values[size_t(weights)].constant = true;
                plan.values[size_t(weights)].mem = mem;
            }
            if (weights < 0) {
                // From the file's floats, or (once those are dropped) from the layout made before,
                // or from the weights of the Winograd kernels.
                memory mem = w->bytes ? memory(wChosen, net.engine, DNNL_MEMORY_NONE) : memory(wChosen, net.engine);
                if (w->bytes) {
                    conversions.push_back({w, firstChannel * kernel[0] * kernel[1], userMd, mem});
                } else {
                    if (!w->hasFloats() && !earlier && original.empty()) original = plainWeights(n, *w, wholeKey);
                    const float* floats = w->hasFloats() ? w->f.data() : original.empty() ? nullptr : original.data();
                    memory user = floats ? memory(userMd, net.engine,
                                                  const_cast<float*>(floats + firstChannel * kernel[0] * kernel[1]))
                                         : earlier;
                    if (!user) fail("node " + n.name + ": weights are gone");
                    dnnl::reorder(user, mem).execute(net.stream, user, mem);
                    net.stream.wait();
                }
                net.weights.emplace_back(key, wChosen, mem);
                weights = addValue(wChosen);
                plan.values[size_t(weights)].constant = true;
                plan.values[size_t(weights)].mem = mem;
            }
            // The bias once, in the first part.
            const int bias = constantValue(biasMd, b && part == 0 ? b->f.data() : zeros.data());
            const int source = as(tensorValue(parts[part]), srcMd);
            std::vector<std::pair<int, int>> args = {{DNNL_ARG_SRC, source}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_BIAS, bias}};
            if (last) args.insert(args.end(), extraArgs.begin(), extraArgs.end());
            args.emplace_back(DNNL_ARG_DST, dst);
            step(prim, args);
            firstChannel += partIn[1];
        }
        if (!tail.empty()) {
            std::vector<int> ins = {dst};
            if (tailAddend >= 0) ins.push_back(tailAddend);
            plainStep(ins, {dst}, [tail, withAddend = tailAddend >= 0, count = product(out)](const std::vector<float*>& p) {
                swish::apply(tail, p.back(), withAddend ? p[1] : nullptr, count);
            });
        }
        dropSoleWeights(n, w);
        values[result] = dst;
        for (size_t k : fused) done[k] = true;
    }

    // The file's floats of weights that this convolution alone reads, once it holds them in its
    // own form.
    void dropSoleWeights(const Node& n, const Constant* w) {
        if (auto c = net.graph.constants.find(n.inputs[1]);
            c != net.graph.constants.end() && &c->second == w && net.soleWeights.count(n.inputs[1])) {
            if (std::any_of(conversions.begin(), conversions.end(), [&](const Conversion& k) { return k.from == w; })) {
                dropAfterConversions.push_back(n.inputs[1]);
                return;
            }
            dropFloats(net.graph, c->second);
            stagedFrom = nullptr;
        }
    }

    std::pair<winograd::Transformed, int> winogradWeights(const std::string& key) const {
        for (auto& [node, u, tile] : net.winogradWeights)
            if (node == key) return {u, tile};
        return {nullptr, 4};
    }

    winograd::Weights winogradPlainWeights(const std::string& key) const {
        for (auto& [node, weights] : net.winogradPlainWeights)
            if (node == key) return weights;
        return nullptr;
    }

    // A convolution's weights in ONNX's layout from whichever form is left: the file's floats, a
    // copy kept for the Winograd kernels, oneDNN's layout (whole, or by the parts of a Concat not
    // made), the transformed weights.
    std::vector<float> plainWeights(const Node& n, const Constant& w, const std::string& key) {
        std::vector<float> back(size_t(product(w.shape)));
        if (w.hasFloats()) {
            w.copyFloats(back.data());
            return back;
        }
        if (winograd::Weights kept = winogradPlainWeights(key)) {
            std::memcpy(back.data(), kept.get(), back.size() * sizeof(float));
            return back;
        }
        const int64_t area = w.shape[2] * w.shape[3];
        auto fetch = [&](const std::string& name, int64_t firstChannel) -> int64_t {
            for (auto& [node, layout, mem] : net.weights) {
                if (node != name) continue;
                Dims d = layout.dims();
                memory user(memory::desc(d, memory::data_type::f32, memory::dims{w.shape[1] * area, area, w.shape[3], 1}),
                            net.engine, back.data() + firstChannel * area);
                memory from = mem;
                dnnl::reorder(from, user).execute(net.stream, from, user);
                net.stream.wait();
                return d[1];
            }
            return 0;
        };
        if (fetch(key, 0) > 0) return back;
        int64_t channels = 0;
        for (int part = 0;; ++part) {
            const int64_t got = fetch(key + "/part" + std::to_string(part), channels);
            if (got == 0) break;
            channels += got;
        }
        if (channels > 0 && channels == w.shape[1]) return back;
        if (auto [u, tile] = winogradWeights(key); u) return winograd::originalWeights(*u, w.shape[0], w.shape[1], tile);
        fail("node " + n.name + ": weights are gone");
    }

    // The convolution's weights are in a layout of oneDNN's (whole or by parts).
    bool madeForOneDnn(const std::string& key) const {
        return std::any_of(net.weights.begin(), net.weights.end(), [&](const auto& w) {
            return std::get<0>(w) == key || std::get<0>(w).rfind(key + "/part", 0) == 0;
        });
    }

    // The convolution by the Winograd kernels, when they take it: its output value, else -1.
    // `gaps`: the dilations as oneDNN counts them.
    int winogradConvolution(const Node& n, const Constant& w, const Constant* b, const std::vector<std::string>& parts,
                            const Dims& in, const Dims& out, const Dims& strides, const Dims& pads, const Dims& gaps,
                            std::vector<winograd::PostOp> post, int addend) {
        if (act != memory::data_type::f32 || !winogradAllowed || !cpuWantsWinograd()) return -1;
        const int64_t K = w.shape[0], C = w.shape[1];
        const bool fits = w.shape[2] == 3 && w.shape[3] == 3 && strides == Dims{1, 1} && in[1] == C && C >= 8 && K >= 8 &&
                          out[2] > 0 && out[3] > 0 && std::all_of(pads.begin(), pads.end(), [](int64_t p) { return p >= 0; });
        if (!fits || (b && int64_t(b->size()) != K)) return -1;
        // A Concat not made: each of its inputs is transformed into its channels of the tiles,
        // which the kernels' 8-channel vectors allow when every part but the last fills them.
        std::vector<int64_t> partChannels;
        if (parts.size() > 1)
            for (size_t k = 0; k < parts.size(); ++k) {
                partChannels.push_back(dims(parts[k])[1]);
                if (k + 1 < parts.size() && partChannels.back() % 8 != 0) return -1;
            }
        // Upsamples that waited for this convolution are made in its input transform (dense ones).
        std::vector<bool> upsampled;
        for (const std::string& part : parts) upsampled.push_back(gaps == Dims{0, 0} && upsamples.count(part));
        if (std::none_of(upsampled.begin(), upsampled.end(), [](bool u) { return u; })) upsampled.clear();
        const std::string key = n.name + "/" + n.outputs[0];
        const winograd::Shape shape{C, K, in[2], in[3], out[2], out[3], pads[0], pads[1], gaps[0] + 1, gaps[1] + 1};
        const int threads = std::max(affinityThreads(), runnerThreads.load());
        // Each convolution holds its weights in one form: whichever an earlier plan (another input
        // shape, such as the 640 look) made serves this one too.
        auto [u, tile] = winogradWeights(key);
        winograd::Weights plain = u ? nullptr : winogradPlainWeights(key);
        if (!u && !plain) {
            const int64_t tiles = winograd::tileCount(shape);
            const bool full = out[2] * out[3] == 16 * tiles;
            const bool few = tiles < kWinogradFewestTiles && !(full && tiles >= kWinogradFewestFullTiles);
            if (few || madeForOneDnn(key)) return -1;
            const bool large = tiles >= kWinogradLeastTiles;
            const bool keep = C * K < kWinogradLeastWeightsByColumns || (large && C * K < kWinogradMostKeptWeights);
            const bool six = keep && tiles >= kWinogradSixLeastTiles && C * K <= kWinogradSixMostWeights;
            tile = six && winogradSixAllowed ? 6 : 4;
            if (keep && w.bytes) {
                // Sized by its conversion, so that its pages are first touched there, not in the walk.
                auto out = std::make_shared<std::vector<float>>();
                conversions.push_back({&w, 0, {}, {}, out.get(), tile});
                u = std::move(out);
                net.winogradWeights.emplace_back(key, u, tile);
            } else if (keep) {
                u = winograd::transformWeights(w.hasFloats() ? floatsOf(w) : plainWeights(n, w, key).data(), K, C, tile);
                net.winogradWeights.emplace_back(key, u, tile);
            } else if (w.bytes && net.soleWeights.count(n.inputs[1]) && (plain = mapOnTheirOwn(net.graph, w))) {
                // Read where they lie in the model file: IS-Net's 128 MB of them are never copied.
                net.winogradPlainWeights.emplace_back(key, plain);
            } else {
                plain = winograd::ownWeights(plainWeights(n, w, key));
                net.winogradPlainWeights.emplace_back(key, plain);
            }
        }
        winograd::Conv conv =
            winograd::prepare(shape, std::move(u), std::move(plain), b ? b->f.data() : nullptr, std::move(post), threads,
                              plain ? 4 : tile);
        conv.parts = partChannels;
        conv.upsampled = upsampled;
        scratchpadSize = std::max(scratchpadSize, winograd::scratchBytes(conv));
        std::vector<int> ins;
        for (size_t k = 0; k < parts.size(); ++k) {
            std::string name = parts[k];
            if (!upsampled.empty() && upsampled[k]) {
                name = upsamples.at(parts[k]).source;
                upsamples.erase(parts[k]);
            }
            ins.push_back(as(tensorValue(name), activationMd(dims(name))));
        }
        if (addend >= 0) ins.push_back(addend);
        const int dst = addValue(activationMd(out));
        // Each output value is written right after its addend value is read, by the same thread.
        if (addend >= 0 && plan.values[size_t(addend)].md == plan.values[size_t(dst)].md)
            overwrites.emplace_back(dst, addend, int(plan.steps.size()));
        plainStep(ins, {dst}, [conv = std::move(conv), sources = parts.size(), withAddend = addend >= 0](const std::vector<float*>& p) {
            const std::vector<const float*> srcs(p.begin(), p.begin() + ptrdiff_t(sources));
            winograd::runParts(conv, srcs.data(), withAddend ? p[sources] : nullptr, p[sources + (withAddend ? 1 : 0)], p.back());
        });
        plan.steps.back().scratch = true;
        return dst;
    }

    // The convolution by the direct kernel of narrow_conv.h (3x3 in fp32 with few output
    // channels), when it takes it: its output value, else -1. Its weights are kept as the
    // Winograd kernels keep plain ones (small: 64 x 9 floats for IS-Net's side output).
    int narrowConvolution(const Node& n, const Constant& w, const Constant* b, const std::vector<std::string>& parts,
                          const Dims& in, const Dims& out, const Dims& strides, const Dims& pads, const Dims& gaps,
                          const std::vector<winograd::PostOp>& post, int addend) {
        if (act != memory::data_type::f32 || !narrowAllowed || !narrow::cpuHasKernels() || !cpuBelowAvx512()) return -1;
        const int64_t K = w.shape[0], C = w.shape[1];
        if (parts.size() != 1 || in[0] != 1 || in[1] != C || w.shape[2] != 3 || w.shape[3] != 3 || (b && int64_t(b->size()) != K))
            return -1;
        const narrow::Shape shape{C, K, in[2], in[3], out[2], out[3], 3, 3, strides[0], strides[1], pads[0], pads[1],
                                  gaps[0] + 1, gaps[1] + 1};
        if (!narrow::takes(shape)) return -1;
        const std::string key = n.name + "/" + n.outputs[0];
        winograd::Weights kept = winogradPlainWeights(key);
        if (!kept) {
            kept = winograd::ownWeights(plainWeights(n, w, key));
            net.winogradPlainWeights.emplace_back(key, kept);
        }
        std::vector<float> floats(size_t(K * C * 9));
        std::memcpy(floats.data(), kept.get(), floats.size() * sizeof(float));
        narrow::Conv conv = narrow::prepare(shape, floats.data(), b ? b->f.data() : nullptr, post,
                                            std::max(affinityThreads(), runnerThreads.load()));
        std::vector<int> ins = {as(tensorValue(parts[0]), activationMd(in))};
        if (addend >= 0) ins.push_back(addend);
        const int dst = addValue(activationMd(out));
        plainStep(ins, {dst}, [conv = std::move(conv), withAddend = addend >= 0](const std::vector<float*>& p) {
            narrow::run(conv, p[0], withAddend ? p[1] : nullptr, p.back());
        });
        return dst;
    }

    // ------------------------------------------------------------------ element-wise and binary
    void eltwise(const Node& n, algorithm alg, float alpha, float beta) {
        int src = tensorValue(n.inputs[0]);
        const memory::desc& md = plan.values[size_t(src)].md;
        dnnl::eltwise_forward::desc d(dnnl::prop_kind::forward_inference, alg, md, alpha, beta);
        emit<dnnl::eltwise_forward>(n, dnnl::eltwise_forward::primitive_desc(d, attributes(), net.engine),
                                    {{DNNL_ARG_SRC, src}}, md);
    }

    void binaryOp(const Node& n) {
        if (n.inputs.size() != 2) fail("node " + n.name + ": " + n.op + " takes two inputs");
        std::string a = n.inputs[0], b = n.inputs[1];
        const bool commutes = n.op == "Add" || n.op == "Mul";
        if (std::optional<float> s = scalarOperand(n, a); s && !constant(a) && (commutes || constant(b))) {
            float v = *s;
            if (n.op == "Add") return eltwise(n, algorithm::eltwise_linear, 1.f, v);
            if (n.op == "Sub") return eltwise(n, algorithm::eltwise_linear, 1.f, -v);
            if (n.op == "Mul") return eltwise(n, algorithm::eltwise_linear, v, 0.f);
            if (n.op == "Div" && v != 0) return eltwise(n, algorithm::eltwise_linear, 1.f / v, 0.f);
        }
        if (commutes && (constant(a) || product(dims(a)) < product(dims(b)))) std::swap(a, b);
        Dims da = dims(a), db = dims(b);
        if (product(da) < product(db)) fail("node " + n.name + ": broadcasting of the first operand is not supported");
        while (db.size() < da.size()) db.insert(db.begin(), 1);
        if (db.size() != da.size()) fail("node " + n.name + ": operands of different ranks");
        for (size_t k = 0; k < da.size(); ++k)
            if (db[k] != da[k] && db[k] != 1) fail("node " + n.name + ": operands do not broadcast");
        int src0 = tensorValue(a);
        const memory::desc md0 = plan.values[size_t(src0)].md;
        memory::desc md1 = activationMd(db);
        if (da.size() != 4) md1 = plainMd(db);
        if (da.size() == 4 && md0.data_type() != act) src0 = as(src0, activationMd(da));
        const memory::desc src0Md = plan.values[size_t(src0)].md;
        int src1;
        if (const Constant* c = constant(b)) {
            src1 = constantValue(md1, c->f.data());
        } else {
            int v = tensorValue(b);
            if (dims(b) != db) {  // a lower-rank operand: the same data under its broadcast shape
                v = as(v, plainMd(dims(b)));
                int view = addValue(plainMd(db));
                plainStep({v}, {view}, [count = size_t(product(db))](const std::vector<float*>& p) {
                    std::memcpy(p[1], p[0], count * sizeof(float));
                });
                v = view;
            }
            src1 = as(v, md1);
        }
        algorithm alg = n.op == "Add" ? algorithm::binary_add
                        : n.op == "Mul" ? algorithm::binary_mul
                        : n.op == "Sub" ? algorithm::binary_sub
                                        : algorithm::binary_div;
        dnnl::binary::desc d(alg, src0Md, plan.values[size_t(src1)].md, src0Md);
        emit<dnnl::binary>(n, dnnl::binary::primitive_desc(d, attributes(), net.engine),
                           {{DNNL_ARG_SRC_0, src0}, {DNNL_ARG_SRC_1, src1}}, src0Md);
    }

    void prelu(const Node& n) {
        const Constant* slope = constant(n.inputs.at(1));
        if (!slope) fail("node " + n.name + ": PRelu needs a constant slope");
        Dims in = dims(n.inputs[0]);
        if (in.size() != 4 || (int64_t(slope->size()) != in[1] && slope->size() != 1))
            fail("node " + n.name + ": PRelu slope must be per channel");
        std::vector<float> perChannel(static_cast<size_t>(in[1]));
        for (size_t k = 0; k < perChannel.size(); ++k) perChannel[k] = slope->f[slope->size() == 1 ? 0 : k];
        int src = as(tensorValue(n.inputs[0]), activationMd(in));
        const memory::desc md = plan.values[size_t(src)].md;
        memory::desc wMd({1, in[1], 1, 1}, memory::data_type::f32, memory::format_tag::abcd);
        int w = constantValue(wMd, perChannel.data());
        dnnl::prelu_forward::desc d(dnnl::prop_kind::forward_inference, md, wMd);
        emit<dnnl::prelu_forward>(n, dnnl::prelu_forward::primitive_desc(d, attributes(), net.engine),
                                  {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, w}}, md);
    }

    // ------------------------------------------------------------------ pooling, concat, resize
    void pooling(const Node& n) {
        Dims in = dims(n.inputs[0]);
        if (in.size() != 4) fail("node " + n.name + ": only 2-D pooling is supported");
        const bool global = n.op == "GlobalAveragePool";
        Dims kernel = global ? Dims{in[2], in[3]} : n.intsOr("kernel_shape", {});
        if (kernel.size() != 2) fail("node " + n.name + ": pooling needs a 2-D kernel");
        Dims strides = global ? Dims{1, 1} : n.intsOr("strides", {1, 1});
        Dims pads = global ? Dims{0, 0, 0, 0} : n.intsOr("pads", {0, 0, 0, 0});
        const std::string autoPad = n.stringOr("auto_pad", "NOTSET");
        const bool ceil = n.intOr("ceil_mode", 0) != 0;
        Dims out = {in[0], in[1], 0, 0};
        for (size_t k = 0; k < 2; ++k) {
            if (autoPad == "VALID") pads[k] = pads[k + 2] = 0;
            if (autoPad == "SAME_UPPER" || autoPad == "SAME_LOWER") {
                int64_t o = (in[k + 2] + strides[k] - 1) / strides[k];
                int64_t total = std::max<int64_t>(0, (o - 1) * strides[k] + kernel[k] - in[k + 2]);
                pads[k] = autoPad == "SAME_UPPER" ? total / 2 : total - total / 2;
                pads[k + 2] = total - pads[k];
            }
            int64_t span = in[k + 2] + pads[k] + pads[k + 2] - kernel[k];
            out[k + 2] = (ceil ? (span + strides[k] - 1) / strides[k] : span / strides[k]) + 1;
            // A ceil-mode window may not start in the right padding only.
            if (ceil && (out[k + 2] - 1) * strides[k] >= in[k + 2] + pads[k]) --out[k + 2];
            pads[k + 2] = (out[k + 2] - 1) * strides[k] + kernel[k] - in[k + 2] - pads[k];
        }
        int src = as(tensorValue(n.inputs[0]), activationMd(in));
        memory::desc dstMd = activationMd(out);
        if (n.op == "MaxPool" && act == memory::data_type::f32 && kernel == strides && pads[0] < kernel[0] &&
            pads[1] < kernel[1]) {
            // Windows side by side (YuNet's 2 x 2, IS-Net's in ceil mode): oneDNN 2.6 takes about
            // 1 ms for 4.6 MB of NHWC input on AVX2, ten times a plain walk (exact either way).
            const MaxPool pool{in[1], in[2], in[3], out[2], out[3], kernel[0], kernel[1], pads[0], pads[1]};
            int dst = addValue(dstMd);
            plainStep({src}, {dst}, [pool](const std::vector<float*>& p) { maxPool(pool, p[0], p[1]); });
            values[n.outputs[0]] = dst;
            return;
        }
        const int64_t inBytes = in[1] * in[2] * in[3] * int64_t(sizeof(float));
        if (n.op == "MaxPool" && act == memory::data_type::f32 && strides == Dims{1, 1} && pads[0] < kernel[0] &&
            pads[1] < kernel[1] && pads[2] < kernel[0] && pads[3] < kernel[1] && inBytes <= (1 << 20)) {
            // Small ones only: this walk keeps to the calling thread.
            const MaxPool pool{in[1], in[2], in[3], out[2], out[3], kernel[0], kernel[1], pads[0], pads[1]};
            scratchpadSize = std::max(scratchpadSize, size_t(in[1] * in[2] * out[3]) * sizeof(float));
            int dst = addValue(dstMd);
            plainStep({src}, {dst}, [pool](const std::vector<float*>& p) { slidingMaxPool(pool, p[0], p[1], p[2]); });
            plan.steps.back().scratch = true;
            values[n.outputs[0]] = dst;
            return;
        }
        algorithm alg = n.op == "MaxPool" ? algorithm::pooling_max
                        : n.intOr("count_include_pad", 0) ? algorithm::pooling_avg_include_padding
                                                         : algorithm::pooling_avg_exclude_padding;
        dnnl::pooling_forward::desc d(dnnl::prop_kind::forward_inference, alg, plan.values[size_t(src)].md, dstMd,
                                      strides, kernel, {pads[0], pads[1]}, {pads[2], pads[3]});
        emit<dnnl::pooling_forward>(n, dnnl::pooling_forward::primitive_desc(d, attributes(), net.engine),
                                    {{DNNL_ARG_SRC, src}}, dstMd);
    }

    // A channel Concat whose one reader is a plain convolution need not be made: the convolution
    // runs on each input with the weights of its channels and sums the parts in its output (in
    // f32; a bf16 output would round the partial sums). IS-Net's decoders concatenate their
    // inputs so; at 1024 the largest (2 x 64 MB into 128 MB) set the arena.
    bool splitsIntoConvolution(const Node& n) const {
        if (act != memory::data_type::f32 || n.inputs.size() < 2 || n.outputs.size() != 1 || !fusible(n.outputs[0]))
            return false;
        const std::vector<size_t> next = consumersOf(n.outputs[0], 0);
        if (next.size() != 1) return false;
        const Node& conv = net.graph.nodes[next[0]];
        if (conv.op != "Conv" || conv.inputs.empty() || conv.inputs[0] != n.outputs[0] || conv.intOr("group", 1) != 1)
            return false;
        const Constant* w = conv.inputs.size() > 1 ? constant(conv.inputs[1]) : nullptr;
        if (!w || w->isInt || w->shape.size() != 4) return false;
        int64_t channels = 0;
        for (const std::string& in : n.inputs) {
            if (in.empty() || constant(in) || (!values.count(in) && !upsamples.count(in))) return false;
            auto u = upsamples.find(in);
            const Dims d = u != upsamples.end() ? u->second.out : dimsOf(plan.values[size_t(values.at(in))].md);
            if (d.size() != 4) return false;
            channels += d[1];
        }
        int64_t axis = n.intOr("axis", 0);
        if (axis < 0) axis += 4;
        return axis == 1 && channels == w->shape[1];
    }

    void concat(const Node& n) {
        Dims first = dims(n.inputs.at(0));
        int64_t axis = n.intOr("axis", 0);
        if (axis < 0) axis += int64_t(first.size());
        std::vector<memory::desc> mds;
        std::vector<std::pair<int, int>> args;
        Dims out = first;
        out[size_t(axis)] = 0;
        for (size_t k = 0; k < n.inputs.size(); ++k) {
            Dims d = dims(n.inputs[k]);
            out[size_t(axis)] += d[size_t(axis)];
            int v = as(tensorValue(n.inputs[k]), activationMd(d));
            mds.push_back(plan.values[size_t(v)].md);
            args.emplace_back(DNNL_ARG_MULTIPLE_SRC + int(k), v);
        }
        memory::desc dstMd = activationMd(out);
        dnnl::concat::primitive_desc pd(dstMd, int(axis), mds, net.engine, attributes());
        noteScratchpad(pd);
        int dst = addValue(dstMd);
        args.emplace_back(DNNL_ARG_DST, dst);
        step(dnnl::concat(pd), args);
        values[n.outputs[0]] = dst;
    }

    // An exact 2x bilinear upsample (half-pixel) read by nothing but a convolution, alone or as a
    // part of a Concat: it may wait for it, whose Winograd input transform then makes its pixels
    // from the source (IS-Net's decoders and RSU blocks: at 1024 the largest, 64 MB, was a third
    // of the arena at its peak). Whoever else takes it makes it.
    bool waitsForWinograd(const Node& n, const Dims& in, const Dims& out) const {
        if (act != memory::data_type::f32 || !upsamplesInWinograd || !winogradAllowed || !cpuWantsWinograd() ||
            n.outputs.size() != 1 || !fusible(n.outputs[0]) || out[2] != 2 * in[2] || out[3] != 2 * in[3])
            return false;
        const std::vector<size_t> next = consumersOf(n.outputs[0], 0);
        if (next.size() != 1) return false;
        const Node& m = net.graph.nodes[next[0]];
        return (m.op == "Conv" && m.inputs[0] == n.outputs[0]) || m.op == "Concat";
    }

    // Sizes made of the input's leading dimensions and a constant height and width: the latter are
    // the ones the file was made for.
    bool bakedSizes(const std::string& name) const {
        for (const Node& m : net.graph.nodes) {
            if (std::find(m.outputs.begin(), m.outputs.end(), name) == m.outputs.end()) continue;
            if (m.op != "Concat" || m.inputs.size() != 2) return false;
            for (const Node& c : net.graph.nodes)
                if (c.op == "Constant" && !c.outputs.empty() && c.outputs[0] == m.inputs[1]) return true;
            return false;
        }
        return false;
    }

    void resize(const Node& n, bool mayWait = true) {
        Dims in = dims(n.inputs[0]);
        if (in.size() != 4) fail("node " + n.name + ": only 4-D resizing is supported");
        Dims out = in;
        const Constant* scales = nullptr;
        const Constant* sizes = nullptr;
        if (n.op == "Upsample") scales = constant(n.inputs.at(1));
        else {
            if (n.inputs.size() > 3 && !n.inputs[3].empty()) sizes = constant(n.inputs[3]);
            if (n.inputs.size() > 2 && !n.inputs[2].empty()) scales = constant(n.inputs[2]);
        }
        if (sizes && sizes->size() == 4) {
            for (size_t k = 0; k < 4; ++k) out[k] = sizes->i[k];
            if (net.bakedSizesFollowInput && bakedSizes(n.inputs[3])) {
                const Dims& declared = net.graph.inputs.at(0).second;
                const Dims& given = plan.inputShapes.at(0).second;
                if (declared.size() != 4 || given.size() != 4) fail("node " + n.name + ": baked sizes need a 4-D input");
                for (size_t k = 2; k < 4; ++k) {
                    if (declared[k] <= 0 || (out[k] * given[k]) % declared[k] != 0)
                        fail("node " + n.name + ": baked size " + std::to_string(out[k]) + " does not scale to input " +
                             shapeText(given));
                    out[k] = out[k] * given[k] / declared[k];
                }
            }
        } else if (scales && scales->size() == 4) {
            for (size_t k = 0; k < 4; ++k) out[k] = int64_t(std::floor(in[k] * scales->f[k]));
        } else {
            fail("node " + n.name + ": resize needs constant scales or sizes");
        }
        if (out[0] != in[0] || out[1] != in[1]) fail("node " + n.name + ": only spatial resizing is supported");
        const std::string mode = n.stringOr("mode", "nearest");
        const std::string coords = n.stringOr("coordinate_transformation_mode", n.op == "Upsample" ? "asymmetric" : "half_pixel");
        const bool integerScale = out[2] % in[2] == 0 && out[3] % in[3] == 0;
        const bool linear = mode == "linear" || mode == "bilinear";
        const bool nearestFloor = n.stringOr("nearest_mode", "round_prefer_floor") == "floor" || n.op == "Upsample";
        // oneDNN's nearest picks floor((d + 0.5) / s), the same source as the asymmetric floor
        // rule for whole-number factors; its linear mode is ONNX's half-pixel one.
        const bool onednn = (linear && (coords == "half_pixel" || (coords == "pytorch_half_pixel" && out[2] > 1 && out[3] > 1))) ||
                            (!linear && integerScale && nearestFloor && (coords == "asymmetric" || coords == "half_pixel"));
        if (onednn && linear && mayWait && waitsForWinograd(n, in, out)) {
            upsamples[n.outputs[0]] = Upsample{n.inputs[0], &n, out};
            return;
        }
        if (onednn) {
            int src = as(tensorValue(n.inputs[0]), activationMd(in));
            memory::desc dstMd = activationMd(out);
            dnnl::resampling_forward::desc d(dnnl::prop_kind::forward_inference,
                                             linear ? algorithm::resampling_linear : algorithm::resampling_nearest,
                                             plan.values[size_t(src)].md, dstMd);
            emit<dnnl::resampling_forward>(n, dnnl::resampling_forward::primitive_desc(d, attributes(), net.engine),
                                           {{DNNL_ARG_SRC, src}}, dstMd);
            return;
        }
        if (!linear || (coords != "asymmetric" && coords != "align_corners"))
            fail("node " + n.name + ": resize mode " + mode + "/" + coords + " is not supported");
        // Bilinear with the asymmetric or corner-aligned source rule, on plain f32.
        int src = asPlain(n.inputs[0]);
        int dst = addValue(plainMd(out));
        const bool corners = coords == "align_corners";
        plainStep({src}, {dst}, [in, out, corners](const std::vector<float*>& p) {
            auto source = [&](int64_t d, size_t k) {
                double x = corners ? (out[k] > 1 ? double(d) * double(in[k] - 1) / double(out[k] - 1) : 0.0)
                                   : double(d) * double(in[k]) / double(out[k]);
                x = std::clamp(x, 0.0, double(in[k] - 1));
                int64_t lo = int64_t(std::floor(x));
                return std::tuple<int64_t, int64_t, float>{lo, std::min(lo + 1, in[k] - 1), float(x - double(lo))};
            };
            for (int64_t plane = 0; plane < in[0] * in[1]; ++plane) {
                const float* s = p[0] + plane * in[2] * in[3];
                float* d = p[1] + plane * out[2] * out[3];
                for (int64_t y = 0; y < out[2]; ++y) {
                    auto [y0, y1, fy] = source(y, 2);
                    for (int64_t x = 0; x < out[3]; ++x) {
                        auto [x0, x1, fx] = source(x, 3);
                        float top = s[y0 * in[3] + x0] * (1 - fx) + s[y0 * in[3] + x1] * fx;
                        float bottom = s[y1 * in[3] + x0] * (1 - fx) + s[y1 * in[3] + x1] * fx;
                        d[y * out[3] + x] = top * (1 - fy) + bottom * fy;
                    }
                }
            }
        });
        values[n.outputs[0]] = dst;
    }

    // ------------------------------------------------------------------ layout ops on plain f32
    // Copies a strided view (dims, source strides in elements, source offset) densely.
    static void gather(const float* src, float* dst, const Dims& d, const Dims& strides, int64_t offset) {
        const size_t rank = d.size();
        Dims index(rank, 0);
        const int64_t total = product(d);
        for (int64_t k = 0; k < total; ++k) {
            int64_t at = offset;
            for (size_t r = 0; r < rank; ++r) at += index[r] * strides[r];
            dst[k] = src[at];
            for (size_t r = rank; r-- > 0;) {
                if (++index[r] < d[r]) break;
                index[r] = 0;
            }
        }
    }

    static Dims denseStrides(const Dims& d) {
        Dims s(d.size(), 1);
        for (size_t r = d.size(); r-- > 1;) s[r - 1] = s[r] * d[r];
        return s;
    }

    void transpose(const Node& n) {
        Dims in = dims(n.inputs[0]);
        Dims perm = n.intsOr("perm", {});
        if (perm.empty())
            for (size_t k = in.size(); k-- > 0;) perm.push_back(int64_t(k));
        if (perm.size() != in.size()) fail("node " + n.name + ": permutation does not match the rank");
        Dims out(in.size()), strides(in.size());
        Dims dense = denseStrides(in);
        for (size_t k = 0; k < in.size(); ++k) {
            out[k] = in[size_t(perm[k])];
            strides[k] = dense[size_t(perm[k])];
        }
        // A tensor in a strided (not inner-blocked) layout is read in the output's index order
        // through a layout with permuted strides: one reorder, which also converts bf16.
        const int v = tensorValue(n.inputs[0]);
        const dnnl_memory_desc_t& c = plan.values[size_t(v)].md.data;
        if (c.format_kind == dnnl_blocked && c.format_desc.blocking.inner_nblks == 0 && !plan.values[size_t(v)].constant) {
            Dims viewStrides(in.size());
            for (size_t k = 0; k < in.size(); ++k) viewStrides[k] = c.format_desc.blocking.strides[perm[k]];
            memory::desc view(out, plan.values[size_t(v)].md.data_type(), viewStrides);
            dnnl::reorder::primitive_desc pd(net.engine, view, net.engine, plainMd(out), attributes());
            noteScratchpad(pd);
            int dst = addValue(plainMd(out));
            step(dnnl::reorder(pd), {{DNNL_ARG_FROM, v}, {DNNL_ARG_TO, dst}});
            plan.steps.back().views.emplace_back(DNNL_ARG_FROM, view);
            values[n.outputs[0]] = dst;
            return;
        }
        int src = asPlain(n.inputs[0]);
        int dst = addValue(plainMd(out));
        plainStep({src}, {dst}, [out, strides](const std::vector<float*>& p) { gather(p[0], p[1], out, strides, 0); });
        values[n.outputs[0]] = dst;
    }

    void slice(const Node& n) {
        Dims in = dims(n.inputs[0]);
        auto list = [&](size_t k) -> std::optional<std::vector<int64_t>> {
            if (k >= n.inputs.size() || n.inputs[k].empty()) return std::nullopt;
            const Constant* c = constant(n.inputs[k]);
            if (!c || !c->isInt) fail("node " + n.name + ": slice bounds must be constant");
            return c->i;
        };
        std::vector<int64_t> starts = list(1).value_or(n.intsOr("starts", {})), ends = list(2).value_or(n.intsOr("ends", {}));
        std::vector<int64_t> axes = list(3).value_or(n.intsOr("axes", {}));
        std::vector<int64_t> steps = list(4).value_or(std::vector<int64_t>(starts.size(), 1));
        if (axes.empty())
            for (size_t k = 0; k < starts.size(); ++k) axes.push_back(int64_t(k));
        Dims out = in, first(in.size(), 0), every(in.size(), 1);
        for (size_t k = 0; k < axes.size(); ++k) {
            size_t a = size_t(axes[k] < 0 ? axes[k] + int64_t(in.size()) : axes[k]);
            int64_t len = in[a];
            if (steps[k] <= 0) fail("node " + n.name + ": only forward slices are supported");
            auto clampIndex = [&](int64_t v) { return std::clamp(v < 0 ? v + len : v, int64_t(0), len); };
            int64_t b = clampIndex(starts[k]), e = clampIndex(ends[k]);
            out[a] = e > b ? (e - b + steps[k] - 1) / steps[k] : 0;
            first[a] = b;
            every[a] = steps[k];
        }
        // A computed tensor in a strided layout is read through a view of the slice (its strides
        // times the steps, offset to the first element): one reorder, straight into the layout a
        // convolution reads. (YOLOX's space-to-depth input, four slices of the picture, took 4 ms
        // through the plain copy and the generic walk.)
        const int v = tensorValue(n.inputs[0]);
        const dnnl_memory_desc_t& c = plan.values[size_t(v)].md.data;
        if (c.format_kind == dnnl_blocked && c.format_desc.blocking.inner_nblks == 0 && !plan.values[size_t(v)].constant &&
            c.ndims == int(in.size()) && product(out) > 0) {
            Dims viewStrides(in.size());
            int64_t offset = 0;
            for (size_t k = 0; k < in.size(); ++k) {
                viewStrides[k] = c.format_desc.blocking.strides[k] * every[k];
                offset += c.format_desc.blocking.strides[k] * first[k];
            }
            memory::desc view(out, plan.values[size_t(v)].md.data_type(), viewStrides);
            view.data.offset0 = offset;
            const memory::desc dstMd = out.size() == 4 ? memory::desc(out, memory::data_type::f32, memory::format_tag::nhwc)
                                                       : plainMd(out);
            dnnl::reorder::primitive_desc pd(net.engine, view, net.engine, dstMd, attributes());
            noteScratchpad(pd);
            int dst = addValue(dstMd);
            step(dnnl::reorder(pd), {{DNNL_ARG_FROM, v}, {DNNL_ARG_TO, dst}});
            plan.steps.back().views.emplace_back(DNNL_ARG_FROM, view);
            values[n.outputs[0]] = dst;
            return;
        }
        Dims strides = denseStrides(in);
        int64_t offset = 0;
        for (size_t k = 0; k < in.size(); ++k) {
            offset += first[k] * strides[k];
            strides[k] *= every[k];
        }
        int src = asPlain(n.inputs[0]);
        int dst = addValue(plainMd(out));
        plainStep({src}, {dst}, [out, strides, offset](const std::vector<float*>& p) { gather(p[0], p[1], out, strides, offset); });
        values[n.outputs[0]] = dst;
    }

    void reshape(const Node& n) {
        Dims in = dims(n.inputs[0]);
        Dims target;
        if (n.op == "Flatten") {
            int64_t axis = n.intOr("axis", 1);
            if (axis < 0) axis += int64_t(in.size());
            target = {product(Dims(in.begin(), in.begin() + axis)), product(Dims(in.begin() + axis, in.end()))};
        } else if (n.op == "Squeeze" || n.op == "Unsqueeze") {
            const Constant* c = n.inputs.size() > 1 ? constant(n.inputs[1]) : nullptr;
            std::vector<int64_t> axes = c ? c->i : n.intsOr("axes", {});
            target = in;
            if (n.op == "Unsqueeze") {
                std::sort(axes.begin(), axes.end());
                for (int64_t a : axes) target.insert(target.begin() + (a < 0 ? a + int64_t(target.size()) + 1 : a), 1);
            } else {
                Dims kept;
                for (size_t k = 0; k < in.size(); ++k) {
                    bool drop = axes.empty() ? in[k] == 1
                                             : std::find_if(axes.begin(), axes.end(), [&](int64_t a) {
                                                   return size_t(a < 0 ? a + int64_t(in.size()) : a) == k;
                                               }) != axes.end();
                    if (!drop) kept.push_back(in[k]);
                }
                target = kept;
            }
        } else {
            const Constant* c = constant(n.inputs.at(1));
            if (!c || !c->isInt) fail("node " + n.name + ": reshape needs a constant shape");
            target.assign(c->i.begin(), c->i.end());
            int64_t known = 1;
            int unknown = -1;
            for (size_t k = 0; k < target.size(); ++k) {
                if (target[k] == 0 && k < in.size()) target[k] = in[k];
                if (target[k] == -1) unknown = int(k);
                else known *= target[k];
            }
            if (unknown >= 0 && known > 0) target[size_t(unknown)] = product(in) / known;
        }
        if (product(target) != product(in))
            fail("node " + n.name + ": cannot reshape " + shapeText(in) + " to " + shapeText(target));
        int src = asPlain(n.inputs[0]);
        int dst = addValue(plainMd(target));
        plainStep({src}, {dst}, [count = size_t(product(in))](const std::vector<float*>& p) {
            std::memcpy(p[1], p[0], count * sizeof(float));
        });
        values[n.outputs[0]] = dst;
    }

    // ------------------------------------------------------------------ the walk
    void build() {
        const Graph& g = net.graph;
        // Nodes the asked outputs need.
        std::map<std::string, size_t> producer;
        for (size_t k = 0; k < g.nodes.size(); ++k)
            for (const std::string& o : g.nodes[k].outputs) producer[o] = k;
        std::vector<bool> needed(g.nodes.size(), false);
        std::vector<std::string> stack = plan.outputNames;
        std::set<std::string> seen;
        while (!stack.empty()) {
            std::string name = stack.back();
            stack.pop_back();
            if (!seen.insert(name).second) continue;
            auto p = producer.find(name);
            if (p == producer.end()) continue;
            needed[p->second] = true;
            for (const std::string& in : g.nodes[p->second].inputs)
                if (!in.empty()) stack.push_back(in);
        }
        for (size_t k = 0; k < g.nodes.size(); ++k)
            if (needed[k])
                for (const std::string& in : g.nodes[k].inputs) ++readers[in];
        for (const std::string& o : plan.outputNames) readers[o] += 2;  // never fused away

        for (auto& [name, shape] : plan.inputShapes) {
            int v = addValue(plainMd(shape));
            values[name] = v;
            plan.inputValues.push_back(v);
        }

        std::vector<bool> done(g.nodes.size(), false);
        for (size_t k = 0; k < g.nodes.size(); ++k) {
            if (!needed[k] || done[k]) continue;
            requirePlanningHeadroom();
            const Node& n = g.nodes[k];
            // Fold a node whose inputs are all constant (Shape needs only its input's size).
            std::vector<const Constant*> in;
            bool allConstant = true;
            for (const std::string& name : n.inputs) {
                const Constant* c = name.empty() ? nullptr : constant(name);
                if (!c && !name.empty()) allConstant = false;
                in.push_back(c);
            }
            if (n.op == "Shape") {
                Constant c;
                c.isInt = true;
                c.i = dims(n.inputs.at(0));
                c.shape = {int64_t(c.i.size())};
                folded[n.outputs[0]] = c;
                continue;
            }
            if (allConstant) {
                std::optional<Constant> c = foldNode(n, in);
                if (!c) fail("node " + n.name + ": cannot fold " + n.op + " on constants");
                folded[n.outputs[0]] = std::move(*c);
                continue;
            }
            if (n.op == "Conv" || n.op == "ConvTranspose") convolution(k, done, n.op == "ConvTranspose");
            else if (n.op == "Relu") eltwise(n, algorithm::eltwise_relu, 0.f, 0.f);
            else if (n.op == "Sigmoid") eltwise(n, algorithm::eltwise_logistic, 0.f, 0.f);
            else if (n.op == "HardSwish") eltwise(n, algorithm::eltwise_hardswish, 0.f, 0.f);
            else if (n.op == "Clip")
                eltwise(n, algorithm::eltwise_clip, clipBounds(n).first, clipBounds(n).second);
            else if (n.op == "Identity") values[n.outputs[0]] = tensorValue(n.inputs[0]);
            else if (n.op == "PRelu") prelu(n);
            else if (n.op == "Add" || n.op == "Mul" || n.op == "Sub" || n.op == "Div") binaryOp(n);
            else if (n.op == "MaxPool" || n.op == "AveragePool" || n.op == "GlobalAveragePool") pooling(n);
            else if (n.op == "Concat" && splitsIntoConvolution(n)) splitConcats[n.outputs[0]] = n.inputs;
            else if (n.op == "Concat") concat(n);
            else if (n.op == "Resize" || n.op == "Upsample") resize(n);
            else if (n.op == "Transpose") transpose(n);
            else if (n.op == "Slice") slice(n);
            else if (n.op == "Reshape" || n.op == "Flatten" || n.op == "Squeeze" || n.op == "Unsqueeze") reshape(n);
            else fail("node " + n.name + ": " + n.op + " on computed tensors is not supported");
        }
        for (const std::string& o : plan.outputNames) {
            if (values.find(o) == values.end() && constant(o) == nullptr) fail("no tensor named " + o);
            int v = tensorValue(o);
            plan.values[size_t(v)].lastUse = INT_MAX;
            plan.outputValues.push_back(v);
        }
        convertWeights();
        layOut();
    }

    // An aligned copy of some of the file's floats, grown to the most its thread has needed.
    struct Staging {
        std::unique_ptr<void, decltype(&std::free)> floats{nullptr, &std::free};
        size_t size = 0;  // floats
        float* atLeast(size_t n) {
            if (size < n) {
                floats.reset();
                floats.reset(alignedBuffer(n * sizeof(float)));
                prefault(floats.get(), n * sizeof(float));
                size = n;
            }
            return static_cast<float*>(floats.get());
        }
    };

    // Output channels at a time, where the new layout keeps them outermost (and has no padding):
    // each slice's copy of the file's floats is small and the next slice reuses its pages,
    // instead of a whole tensor's (up to 9 MB, fresh pages) per thread. How many channels a slice
    // has (a multiple of the layout's block of them); 0 where the weights go whole.
    static constexpr int64_t kSliceFloats = int64_t(64) << 10;

    // How many output channels a layout's innermost blocks hold together.
    static int64_t outputChannelsPerBlock(const dnnl_blocking_desc_t& b) {
        int64_t channels = 1;
        for (int k = 0; k < b.inner_nblks; ++k)
            if (b.inner_idxs[k] == 0) channels *= b.inner_blks[k];
        return channels;
    }

    static int64_t sliceChannels(const Conversion& job) {
        const dnnl_memory_desc_t& user = job.user.data;
        const dnnl_memory_desc_t& to = job.to.get_desc().data;
        if (user.ndims != 4 || to.ndims != 4 || user.format_kind != dnnl_blocked || to.format_kind != dnnl_blocked ||
            to.offset0 != 0 || user.offset0 != 0)
            return 0;
        const dnnl_blocking_desc_t& u = user.format_desc.blocking;
        if (u.inner_nblks != 0 || u.strides[3] != 1 || u.strides[2] != user.dims[3] || u.strides[1] != user.dims[2] * user.dims[3] ||
            u.strides[0] < user.dims[1] * user.dims[2] * user.dims[3])
            return 0;
        const dnnl_blocking_desc_t& b = to.format_desc.blocking;
        const int64_t block = outputChannelsPerBlock(b);
        int64_t inner = 1;
        for (int k = 0; k < b.inner_nblks; ++k) inner *= b.inner_blks[k];
        int64_t elements = 1;
        for (int d = 0; d < 4; ++d) {
            if (to.padded_dims[d] != to.dims[d] || to.dims[d] != user.dims[d]) return 0;
            elements *= to.dims[d];
            if (d > 0 && b.strides[d] >= b.strides[0]) return 0;
        }
        if (to.dims[0] % block != 0 || b.strides[0] * (to.dims[0] / block) != elements || b.strides[0] % inner != 0) return 0;
        const int64_t perChannel = user.dims[1] * user.dims[2] * user.dims[3];
        const int64_t channels = std::max<int64_t>(1, kSliceFloats / perChannel) / block * block;
        return channels > 0 && channels < to.dims[0] ? channels : 0;
    }

    void convert(const Conversion& job, Staging& staging, dnnl::stream& stream) {
        const unsigned char* bytes = job.from->bytes;
        if (job.transformed) {
            const Dims& shape = job.from->shape;
            const size_t size = winograd::transformedSize(shape[0], shape[1], job.tile);
            job.transformed->reserve(size);
            prefault(job.transformed->data(), size * sizeof(float));
            job.transformed->resize(size);
            // The transform reads its weights as bytes, at any alignment: no copy.
            winograd::transformWeightsInto(reinterpret_cast<const float*>(bytes), shape[0], shape[1], job.transformed->data(),
                                           job.tile);
            return;
        }
        memory to = job.to;
        if (const int64_t slice = sliceChannels(job)) {
            const memory::dims d = job.user.dims();
            const int64_t perChannel = d[1] * d[2] * d[3], rowStride = job.user.data.format_desc.blocking.strides[0];
            const memory::desc toMd = to.get_desc();
            const int64_t block = toMd.data.format_desc.blocking.strides[0];  // floats per block of output channels
            const int64_t channelsPerBlock = outputChannelsPerBlock(toMd.data.format_desc.blocking);
            float* floats = staging.atLeast(size_t(slice * perChannel));
            for (int64_t first = 0; first < d[0]; first += slice) {
                const int64_t n = std::min(slice, d[0] - first);
                for (int64_t o = 0; o < n; ++o)
                    std::memcpy(floats + o * perChannel, bytes + ((first + o) * rowStride + job.offset) * int64_t(sizeof(float)),
                                size_t(perChannel) * sizeof(float));
                memory user(memory::desc({n, d[1], d[2], d[3]}, memory::data_type::f32, memory::format_tag::abcd), net.engine, floats);
                memory part(toMd.submemory_desc({n, d[1], d[2], d[3]}, {0, 0, 0, 0}), net.engine,
                            static_cast<float*>(to.get_data_handle()) + first / channelsPerBlock * block);
                dnnl::reorder(user, part).execute(stream, user, part);
                stream.wait();
            }
            return;
        }
        float* floats = staging.atLeast(job.from->size());
        job.from->copyFloats(floats);
        memory user(job.user, net.engine, floats + job.offset);
        dnnl::reorder(user, to).execute(stream, user, to);
        stream.wait();
    }

    // The conversions the walk left, each thread with its own aligned copies of the file's floats.
    struct Conversions {
        Planner* planner;
        char* block = nullptr;  // the new layouts' memory, to be populated
        size_t blockSize = 0, team = 1;
        std::atomic<size_t> next{0};
        std::atomic<bool> failed{false};
        std::mutex lock;
        std::exception_ptr error;
    };

    static void convertOnTeam(void* data) {
        Conversions& c = *static_cast<Conversions*>(data);
        Planner& p = *c.planner;
        try {
            if (c.block) {
                constexpr size_t kHuge = size_t(2) << 20;
                const size_t share = (c.blockSize / c.team + kHuge - 1) / kHuge * kHuge, first = size_t(omp_get_thread_num()) * share;
                if (first < c.blockSize) prefault(c.block + first, std::min(share, c.blockSize - first));
            }
            Staging staging;
            dnnl::stream stream(p.net.engine);
            for (size_t k; !c.failed && (k = c.next.fetch_add(1)) < p.conversions.size();) p.convert(p.conversions[k], staging, stream);
        } catch (...) {
            std::lock_guard<std::mutex> hold(c.lock);
            if (!c.error) c.error = std::current_exception();
            c.failed = true;
        }
    }

    void convertWeights() {
        if (conversions.empty()) return;
        // One block for every new layout, its pages made in one go by the team, a share each
        // (whole 2 MB pages where the kernel has them): faulted in 4 kB at a time by the
        // reorders, IS-Net's 44 MB took half the conversions' time on a virtual machine.
        Conversions c;
        c.planner = this;
        size_t total = 0, most = 0;  // bytes; floats
        for (const Conversion& job : conversions) {
            most = std::max(most, job.from->size());
            if (!job.transformed) total += (job.to.get_desc().get_size() + 63) / 64 * 64;
        }
        if (total > 0) {
            std::shared_ptr<void> block(alignedBuffer(total), &std::free);
            c.block = static_cast<char*>(block.get());
            c.blockSize = total;
            char* at = static_cast<char*>(block.get());
            for (Conversion& job : conversions)
                if (!job.transformed) {
                    job.to.set_data_handle(at);
                    at += (job.to.get_desc().get_size() + 63) / 64 * 64;
                }
            net.weightBlocks.push_back(std::move(block));
        }
        // A few threads at most, and their copies within 64 MB: each thread that allocates may
        // take a malloc arena of its own (64 MB of address space each), and under a tight
        // address-space limit oneDNN's code generator crashes where it cannot have its buffer.
        constexpr size_t kMostThreads = 4, kStagingBytes = size_t(64) << 20;
        const int threads = runnerThreads > 0 ? runnerThreads.load() : affinityThreads();
        const size_t byMemory = std::max<size_t>(1, kStagingBytes / std::max<size_t>(1, most * sizeof(float)));
        const size_t team = std::min({size_t(std::max(threads, 1)), kMostThreads, byMemory, conversions.size()});
        c.team = team;
        GOMP_parallel(&Planner::convertOnTeam, &c, unsigned(team), 0);
        if (c.error) std::rethrow_exception(c.error);
        conversions.clear();
        for (const std::string& name : dropAfterConversions) dropFloats(net.graph, net.graph.constants.at(name));
        dropAfterConversions.clear();
    }

    // Buffers: every computed tensor gets a place in one arena, for the steps from the one that
    // writes it to the last that reads it. Largest first, each at the lowest offset that no
    // tensor alive at the same time covers: the arena comes out near the most bytes ever alive
    // at once (IS-Net at 1024 in fp32: 144 MB alive at most, and an arena of 144 MB). A Winograd
    // convolution's output takes its residual addend's place where nothing reads the addend
    // after it and it is none of the convolution's inputs (IS-Net's RSU blocks end so).
    void layOut() {
        std::vector<int> producedAt(plan.values.size(), INT_MIN);
        for (size_t s = 0; s < plan.steps.size(); ++s) {
            for (auto& [arg, v] : plan.steps[s].args)
                if ((arg == DNNL_ARG_DST || arg == DNNL_ARG_TO) && producedAt[size_t(v)] == INT_MIN)
                    producedAt[size_t(v)] = int(s);  // the first writer (later parts of a split add to it)
            // A plain step's last value is the one it writes.
            if (plan.steps[s].plain && producedAt[size_t(plan.steps[s].plainValues.back())] == INT_MIN)
                producedAt[size_t(plan.steps[s].plainValues.back())] = int(s);  // the first writer: a step may work in place
        }
        for (int v : plan.inputValues) producedAt[size_t(v)] = -1;
        // The value whose place each one takes (itself, or an addend it is written over).
        std::vector<int> home(plan.values.size());
        std::iota(home.begin(), home.end(), 0);
        for (auto& [dst, addend, at] : overwrites) {
            const Value& a = plan.values[size_t(addend)];
            const std::vector<int>& reads = plan.steps[size_t(at)].plainValues;
            const int place = home[size_t(addend)];  // (clang's lambdas take no structured binding)
            const bool readAsInput = std::any_of(reads.begin(), reads.end() - 2,  // the sources
                                                 [&](int v) { return home[size_t(v)] == place; });
            if (!a.constant && a.lastUse == at && !readAsInput) home[size_t(dst)] = place;
        }
        struct Span {
            int value, first, last;
            size_t size;
        };
        std::vector<Span> spans;
        std::vector<int> spanOf(plan.values.size(), -1);
        for (size_t v = 0; v < plan.values.size(); ++v) {
            const Value& value = plan.values[v];
            if (value.constant) continue;
            if (producedAt[v] == INT_MIN) fail("internal: a tensor that no step writes");
            const int first = producedAt[v], last = std::max(first, value.lastUse);
            const size_t size = (value.md.get_size() + 63) / 64 * 64;
            if (home[v] != int(v)) {  // later than its home, of its size
                Span& h = spans[size_t(spanOf[size_t(home[v])])];
                h.last = std::max(h.last, last);
                continue;
            }
            spanOf[v] = int(spans.size());
            spans.push_back({int(v), first, last, size});
        }
        std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.size > b.size; });
        std::vector<std::pair<size_t, const Span*>> placed;  // offset, span
        size_t arena = 64;
        for (const Span& s : spans) {
            std::vector<std::pair<size_t, size_t>> taken;  // [begin, end) of tensors alive with s
            for (auto& [offset, other] : placed)
                if (other->first <= s.last && s.first <= other->last) taken.emplace_back(offset, offset + other->size);
            std::sort(taken.begin(), taken.end());
            size_t offset = 0;
            for (auto& [begin, end] : taken) {
                if (begin >= offset + s.size) break;
                offset = std::max(offset, end);
            }
            placed.emplace_back(offset, &s);
            plan.values[size_t(s.value)].offset = offset;
            arena = std::max(arena, offset + s.size);
        }
        for (size_t v = 0; v < plan.values.size(); ++v)
            if (home[v] != int(v)) plan.values[v].offset = plan.values[size_t(home[v])].offset;
        plan.arenaSize = arena;
        plan.scratchpadSize = std::max<size_t>(scratchpadSize, 1);
    }
};

// The thread's buffers grown to the plan's needs (the old ones go first, so that growing never
// holds both) and the plan's steps pointed into them. Made on a plan's first pass: a plan made
// only to check a load (or for a shape never run) costs no activation memory.
void bindBuffers(Network& net, Plan& plan) {
    PassBuffers& buffers = threadPassBuffers();
    if (buffers.arenaSize < plan.arenaSize || buffers.scratchpadSize < plan.scratchpadSize || buffers.generation == 0) {
        const size_t arenaSize = std::max(buffers.arenaSize, plan.arenaSize);
        const size_t scratchpadSize = std::max(buffers.scratchpadSize, plan.scratchpadSize);
        buffers = PassBuffers();  // a failed try leaves nothing behind
        buffers.arena.reset(alignedBuffer(arenaSize));
        buffers.scratchpad.reset(alignedBuffer(scratchpadSize));
        buffers.arenaSize = arenaSize;
        buffers.scratchpadSize = scratchpadSize;
        buffers.generation = ++passBufferGenerations;
    }
    if (plan.boundTo == buffers.generation) return;
    char* arena = static_cast<char*>(buffers.arena.get());
    for (Value& v : plan.values)
        if (!v.constant) v.mem = memory(v.md, net.engine, arena + v.offset);
    plan.scratchpad = memory(memory::desc({int64_t(plan.scratchpadSize)}, memory::data_type::u8, memory::format_tag::a),
                             net.engine, buffers.scratchpad.get());
    for (Step& s : plan.steps) {
        s.plainPointers.clear();
        if (s.plain) {
            for (int v : s.plainValues) s.plainPointers.push_back(static_cast<float*>(plan.values[size_t(v)].mem.get_data_handle()));
            if (s.scratch) s.plainPointers.push_back(static_cast<float*>(plan.scratchpad.get_data_handle()));
            continue;
        }
        for (auto& [arg, v] : s.args) s.bound[arg] = plan.values[size_t(v)].mem;
        for (auto& [arg, view] : s.views) s.bound[arg] = memory(view, net.engine, s.bound[arg].get_data_handle());
        s.bound[DNNL_ARG_SCRATCHPAD] = plan.scratchpad;
    }
    plan.boundTo = buffers.generation;
}

// The ONNX name of a node's first output when `name` names a node instead of a tensor.
std::string tensorName(const Graph& g, const std::string& name) {
    for (const Node& n : g.nodes)
        for (const std::string& o : n.outputs)
            if (o == name) return name;
    for (const Node& n : g.nodes)
        if (n.name == name && !n.outputs.empty()) return n.outputs[0];
    return name;
}

// The threads a pass on the calling thread takes (setRunnerThreads).
int passThreads() { return runnerThreads > 0 ? runnerThreads.load() : affinityThreads(); }

// A plan whose oneDNN primitives are made for `team` threads (passThreads() unless a pass team
// is chosen, see setPassTeam).
Plan& planFor(Network& net, const std::vector<std::pair<std::string, Dims>>& shapes, const std::vector<std::string>& outputs,
              int team) {
    for (auto& p : net.plans)
        if (p->inputShapes == shapes && p->outputNames == outputs && p->team == team) {
            p->lastUsed = ++net.passes;
            return *p;
        }
    requirePlanningHeadroom();
    // oneDNN sizes a primitive's team when it makes it, from the calling thread's team size, so the
    // plan is made with the one it is for: a thread's first plan, made before its first pass set
    // it, had the default of every CPU (framesift's YuNet on teams of two in each of three workers).
    omp_set_num_threads(team);
    auto plan = std::make_unique<Plan>();
    plan->inputShapes = shapes;
    plan->outputNames = outputs;
    plan->team = team;
    Planner planner{net, *plan, net.precision == Precision::bf16 ? memory::data_type::bf16 : memory::data_type::f32,
                    {}, {}, {}, {}, {}, {}, 0, {nullptr, &std::free}, 0, nullptr, {}, {}, {}};
    planner.build();
    if (net.plans.size() >= kMostPlans) {
        auto oldest = std::min_element(net.plans.begin(), net.plans.end(),
                                       [](const auto& a, const auto& b) { return a->lastUsed < b->lastUsed; });
        net.plans.erase(oldest);
    }
    plan->lastUsed = ++net.passes;
    net.plans.push_back(std::move(plan));
    return *net.plans.back();
}

// After the first plan every convolution holds its weights in the layout its primitive chose;
// the file's floats of weights that nothing else reads go (IS-Net's are 176 MB). A later plan
// that wants another layout reorders from the kept one.
void dropConvolutionFloats(Network& net) {
    std::map<std::string, int> otherReads;
    std::set<std::string> weightInputs;
    for (const Node& n : net.graph.nodes)
        for (size_t k = 0; k < n.inputs.size(); ++k) {
            if ((n.op == "Conv" || n.op == "ConvTranspose") && k == 1) weightInputs.insert(n.inputs[k]);
            else ++otherReads[n.inputs[k]];
        }
    std::set<std::string> kept;
    for (const Node& n : net.graph.nodes) {
        if (n.op != "Conv" && n.op != "ConvTranspose") continue;
        const std::string key = n.name + "/" + n.outputs[0];
        auto ownKey = [&](const std::string& name) {  // whole, or one part of a Concat not made
            return name == key || name.rfind(key + "/part", 0) == 0;
        };
        bool made = std::any_of(net.weights.begin(), net.weights.end(), [&](const auto& w) { return ownKey(std::get<0>(w)); }) ||
                    std::any_of(net.winogradWeights.begin(), net.winogradWeights.end(),
                                [&](const auto& w) { return std::get<0>(w) == key; }) ||
                    std::any_of(net.winogradPlainWeights.begin(), net.winogradPlainWeights.end(),
                                [&](const auto& w) { return w.first == key; });
        if (!made) kept.insert(n.inputs.at(1));
    }
    for (const std::string& name : weightInputs) {
        auto c = net.graph.constants.find(name);
        if (c == net.graph.constants.end() || otherReads.count(name) || kept.count(name)) continue;
        dropFloats(net.graph, c->second);
    }
}

std::set<std::string> soleConvolutionWeights(const Graph& g) {
    std::map<std::string, int> reads;
    for (const Node& n : g.nodes)
        for (const std::string& in : n.inputs) ++reads[in];
    for (const std::string& o : g.outputs) ++reads[o];
    std::set<std::string> sole;
    for (const Node& n : g.nodes)
        if ((n.op == "Conv" || n.op == "ConvTranspose") && n.inputs.size() > 1 && reads[n.inputs[1]] == 1 &&
            g.constants.count(n.inputs[1]))
            sole.insert(n.inputs[1]);
    return sole;
}

// Once per process, before any net is planned:
// - Every pool thread that allocates would get a malloc arena of its own, each reserving 64 MB of
//   address space: with a pool as wide as a large machine that alone nears the address-space
//   bound the tools run under. A few arenas serve the pool as well.
// - libgomp ends the surplus threads of its pool whenever a team is smaller than the one before
//   and starts new ones when a larger team follows; oneDNN sizes each primitive's team to its
//   work, so a pass starts hundreds of threads. A thread it cannot start (no address space left
//   for its stack) ends the process inside libgomp, with no answer. With stacks of 2 MB instead
//   of the 8 MB default, a new thread mostly reuses a cached stack and needs little address space
//   when it does not. Their work (oneDNN's kernels and ours) keeps its data off the stack.
// - oneDNN makes its global state (CPU query, primitive cache and its lock) lazily on first use.
//   Making it here, under call_once, orders that first use before every thread's planning in a
//   way ThreadSanitizer can see (the library itself is not instrumented).
// Threads started from here on without a stack size of their own get `bytes`, if the default is
// larger. An OMP_STACKSIZE the user set still applies to libgomp's threads.
void limitThreadStacks(size_t bytes) {
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return;
    size_t current = 0;
    if (pthread_attr_getstacksize(&attr, &current) == 0 && current > bytes && pthread_attr_setstacksize(&attr, bytes) == 0)
        pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
}

void prepareProcess() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (std::getenv("MALLOC_ARENA_MAX") == nullptr && lb::chosenMallocArenas() == 0) mallopt(M_ARENA_MAX, 8);
        limitThreadStacks(size_t(2) << 20);
        (void)dnnl_get_effective_cpu_isa();
        dnnl::engine engine(dnnl::engine::kind::cpu, 0);
        dnnl::stream stream(engine);
        memory::desc md({1}, memory::data_type::f32, memory::format_tag::a);
        memory x(md, engine);
        dnnl::eltwise_forward::desc d(dnnl::prop_kind::forward_inference, algorithm::eltwise_relu, md, 0.f, 0.f);
        dnnl::eltwise_forward(dnnl::eltwise_forward::primitive_desc(d, engine)).execute(stream, {{DNNL_ARG_SRC, x}, {DNNL_ARG_DST, x}});
        stream.wait();
    });
}

}  // namespace

namespace {

bool cpuRunsBf16() {
    prepareProcess();
    const unsigned isa = unsigned(dnnl_get_effective_cpu_isa());
    const unsigned bf16 = unsigned(dnnl_cpu_isa_avx512_core_bf16);
    return (isa & bf16) == bf16;
}

}  // namespace

Precision defaultPrecision() {
    const char* forced = std::getenv("LB_VISION_FP32");
    if (forced && *forced && std::string(forced) != "0") return Precision::fp32;
    return cpuRunsBf16() ? Precision::bf16 : Precision::fp32;
}

Precision networkPrecision(const Network& net) { return net.precision; }

void scaleBakedSizes(Network& net) { net.bakedSizesFollowInput = true; }

std::vector<std::string> networkInputs(const Network& net) {
    std::vector<std::string> names;
    for (auto& [name, shape] : net.graph.inputs) names.push_back(name);
    return names;
}

void setRunnerThreads(int threads) { runnerThreads = std::max(0, threads); }

void setPassTeam(std::function<int()> choose) { passTeam = std::move(choose); }

void setWinogradConvolutions(bool allowed) { winogradAllowed = allowed; }

void setWinogradSixTiles(bool allowed) { winogradSixAllowed = allowed; }

void setUpsamplesInWinograd(bool allowed) { upsamplesInWinograd = allowed; }

void setNarrowConvolutions(bool allowed) { narrowAllowed = allowed; }

void releasePassBuffers() { threadPassBuffers() = PassBuffers(); }

size_t passArenaBytes() { return threadPassBuffers().arenaSize; }

namespace {

// Why a net cannot take `shape` as its one input, if it cannot.
std::optional<NetError> oneInputError(const std::string& path, const Graph& graph, const std::vector<int64_t>& shape) {
    if (graph.inputs.size() != 1) return NetError{path + ": the net has more than one input"};
    if (shape.empty() || std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d <= 0; }))
        return NetError{path + ": no input values for shape " + shapeText(shape)};
    return std::nullopt;
}

// The input shapes of a load's plan, from the imported graph; or why there are none.
using LoadShapes = std::variant<std::vector<std::pair<std::string, Dims>>, NetError>;

// The plan's outputs: the graph's, or those named (tensors, or nodes for their first output).
std::variant<std::shared_ptr<Network>, NetError> loadPlanned(const std::string& path, Precision precision,
                                                             const std::function<LoadShapes(const Graph&)>& shapesOf,
                                                             const std::vector<std::string>& outputs = {}) {
    try {
        prepareProcess();
        auto net = std::make_shared<Network>();
        net->path = path;
        // oneDNN has no bf16 convolutions below AVX512-BF16 (AVX2 machines): such a CPU runs fp32.
        net->precision = precision == Precision::bf16 && !cpuRunsBf16() ? Precision::fp32 : precision;
        net->graph = importGraph(path);
        net->soleWeights = soleConvolutionWeights(net->graph);
        LoadShapes shapes = shapesOf(net->graph);
        if (auto* error = std::get_if<NetError>(&shapes)) return *error;
        std::vector<std::string> names;
        for (const std::string& o : outputs) names.push_back(tensorName(net->graph, o));
        planFor(*net, std::get<0>(shapes), names.empty() ? net->graph.outputs : names, passThreads());
        dropConvolutionFloats(*net);
        return net;
    } catch (const PlanFailure& e) {
        return NetError{e.message.rfind(path, 0) == 0 ? e.message : path + ": " + e.message};
    } catch (const dnnl::error& e) {
        // Running out of memory is no fault of the file: it goes on up to the caller's guard.
        if (e.status == dnnl_out_of_memory) throw std::bad_alloc();
        return NetError{path + ": " + e.what()};
    }
}

}  // namespace

std::variant<std::shared_ptr<Network>, NetError> loadNetwork(
    const std::string& path, const std::map<std::string, std::vector<int64_t>>& inputShapes, Precision precision) {
    return loadPlanned(path, precision, [&](const Graph& graph) -> LoadShapes {
        std::vector<std::pair<std::string, Dims>> shapes;
        for (auto& [name, shape] : graph.inputs) {
            auto given = inputShapes.find(name);
            Dims s = given != inputShapes.end() ? given->second : shape;
            for (int64_t d : s)
                if (d <= 0) return NetError{path + ": input " + name + " needs a shape (the file leaves it open)"};
            shapes.emplace_back(name, s);
        }
        for (const auto& given : inputShapes)
            if (std::none_of(shapes.begin(), shapes.end(), [&](const auto& s) { return s.first == given.first; }))
                return NetError{path + ": the graph has no input " + given.first};
        return shapes;
    });
}

std::variant<std::shared_ptr<Network>, NetError> loadNetworkAt(const std::string& path, const std::vector<int64_t>& shape,
                                                               const std::vector<std::string>& outputs, Precision precision) {
    return loadPlanned(path, precision, [&](const Graph& graph) -> LoadShapes {
        if (std::optional<NetError> error = oneInputError(path, graph, shape)) return *error;
        return std::vector<std::pair<std::string, Dims>>{{graph.inputs[0].first, Dims(shape.begin(), shape.end())}};
    }, outputs);
}

namespace {

// A pass on the plan for these input shapes; `fill(k, to)` writes input k into the pass's buffer,
// `read` gets the outputs where they lie (plain ones in the arena, the others reordered).
template <class Fill, class Read>
std::optional<NetError> runPlanRead(Network& net, const std::vector<std::pair<std::string, Dims>>& shapes,
                                    const std::vector<std::string>& outputNames, const Fill& fill, const Read& read) {
    try {
        std::vector<std::string> names;
        for (const std::string& o : outputNames) names.push_back(tensorName(net.graph, o));
        if (names.empty()) names = net.graph.outputs;
        const int threads = passThreads();
        const int team = threads == 1 && passTeam ? std::clamp(passTeam(), 1, affinityThreads()) : threads;
        Plan& plan = planFor(net, shapes, names, team);
        bindBuffers(net, plan);
        for (size_t k = 0; k < shapes.size(); ++k)
            fill(k, static_cast<float*>(plan.values[size_t(plan.inputValues[k])].mem.get_data_handle()));
        // The runner's own kernels stay on this thread whatever the primitives' team.
        omp_set_num_threads(threads);
        for (Step& s : plan.steps) {
            if (s.plain) {
                net.stream.wait();
                s.plain(s.plainPointers);
            } else {
                s.primitive.execute(net.stream, s.bound);
            }
        }
        net.stream.wait();
        std::vector<TensorView> views;
        std::vector<std::vector<float>> reordered;
        reordered.reserve(plan.outputValues.size());  // the views point into them
        for (int v : plan.outputValues) {
            const memory& mem = plan.values[size_t(v)].mem;
            TensorView view;
            view.shape = dimsOf(mem.get_desc());
            if (mem.get_desc() == plainMd(view.shape)) {  // already plain (most heads end in a Reshape)
                view.data = static_cast<const float*>(mem.get_data_handle());
            } else {
                reordered.emplace_back(size_t(product(view.shape)));
                memory user(plainMd(view.shape), net.engine, reordered.back().data());
                memory from = mem;
                dnnl::reorder(from, user).execute(net.stream, from, user);
                net.stream.wait();
                view.data = reordered.back().data();
            }
            views.push_back(std::move(view));
        }
        read(views);
        return std::nullopt;
    } catch (const PlanFailure& e) {
        return NetError{net.path + ": " + e.message};
    } catch (const dnnl::error& e) {
        if (e.status == dnnl_out_of_memory) throw std::bad_alloc();
        return NetError{net.path + ": " + e.what()};
    }
}

// runPlanRead with the outputs copied out.
template <class Fill>
std::variant<std::vector<Tensor>, NetError> runPlan(Network& net, const std::vector<std::pair<std::string, Dims>>& shapes,
                                                    const std::vector<std::string>& outputNames, const Fill& fill) {
    std::vector<Tensor> out;
    std::optional<NetError> error = runPlanRead(net, shapes, outputNames, fill, [&](const std::vector<TensorView>& views) {
        for (const TensorView& view : views) {
            Tensor t;
            t.shape = view.shape;
            t.data.assign(view.data, view.data + product(view.shape));
            out.push_back(std::move(t));
        }
    });
    if (error) return *error;
    return out;
}

}  // namespace

std::variant<std::vector<Tensor>, NetError> runNetwork(Network& net, const std::map<std::string, Tensor>& inputs,
                                                       const std::vector<std::string>& outputNames) {
    std::vector<std::pair<std::string, Dims>> shapes;
    std::vector<const Tensor*> given;
    for (auto& [name, shape] : net.graph.inputs) {
        auto found = inputs.find(name);
        if (found == inputs.end()) return NetError{net.path + ": no data for input " + name};
        if (int64_t(found->second.data.size()) != product(found->second.shape))
            return NetError{net.path + ": input " + name + " has " + std::to_string(found->second.data.size()) +
                            " values for shape " + shapeText(found->second.shape)};
        shapes.emplace_back(name, found->second.shape);
        given.push_back(&found->second);
    }
    return runPlan(net, shapes, outputNames, [&](size_t k, float* to) {
        std::memcpy(to, given[k]->data.data(), given[k]->data.size() * sizeof(float));
    });
}

std::variant<std::vector<Tensor>, NetError> runNetworkFilled(Network& net, const std::vector<int64_t>& shape,
                                                             const std::function<void(float*)>& fill,
                                                             const std::vector<std::string>& outputNames) {
    if (std::optional<NetError> error = oneInputError(net.path, net.graph, shape)) return *error;
    return runPlan(net, {{net.graph.inputs[0].first, shape}}, outputNames, [&](size_t, float* to) { fill(to); });
}

std::optional<NetError> runNetworkFilledRead(Network& net, const std::vector<int64_t>& shape,
                                             const std::function<void(float*)>& fill,
                                             const std::vector<std::string>& outputNames,
                                             const std::function<void(const std::vector<TensorView>&)>& read) {
    if (std::optional<NetError> error = oneInputError(net.path, net.graph, shape)) return *error;
    return runPlanRead(net, {{net.graph.inputs[0].first, shape}}, outputNames, [&](size_t, float* to) { fill(to); }, read);
}

}  // namespace lb::vision
