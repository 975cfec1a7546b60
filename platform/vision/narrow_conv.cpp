// The narrow direct convolution of narrow_conv.h. A pass walks bands of output rows; in each row
// the pixels whose taps all fall inside the input are taken several at a time (their weights
// loaded once for all of them), the border pixels one at a time with the taps outside left out.
#include "vision/narrow_conv.h"

#include "vision/gomp.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace lb::vision::narrow {

namespace {

// Set per function, so the rest of the file keeps the build's own target. run() does not ask about
// the CPU itself: cpuHasKernels() must have said yes before it is called.
#define LB_AVX2 __attribute__((target("avx2,fma")))

int64_t roundUp(int64_t v, int64_t to) { return (v + to - 1) / to * to; }

// Output pixels of one row: [begin, end) have every tap inside the input across.
struct Interior {
    int64_t begin = 0, end = 0;
};

// begin is padLeft / strideX rounded up, the first pixel whose leftmost tap is out of the padding;
// end keeps the rightmost tap at or below width - 1. Width 8, kernel 3, padding 1, stride and
// dilation 1: begin 1, room 6, end 7, so pixels 0 and 7 are border.
Interior interiorOf(const Shape& s) {
    Interior r;
    r.begin = std::min(s.outWidth, (s.padLeft + s.strideX - 1) / s.strideX);
    const int64_t room = s.width - 1 - (s.kernelX - 1) * s.dilationX + s.padLeft;
    // A negative room is caught before the division, which rounds towards zero: -1 / 2 + 1 would
    // admit a pixel. The range is then empty and the whole row takes the border path.
    r.end = room < 0 ? r.begin : std::clamp(room / s.strideX + 1, r.begin, s.outWidth);
    return r;
}

// The kernel rows whose taps fall inside the input for output row oy.
int rowsInside(const Shape& s, int64_t oy, int* rows) {
    int count = 0;
    for (int64_t ky = 0; ky < s.kernelY; ++ky) {
        const int64_t iy = oy * s.strideY - s.padTop + ky * s.dilationY;
        if (iy >= 0 && iy < s.height) rows[count++] = int(ky);
    }
    return count;
}

// The ops run in list order on one output value. addend is read by an add op alone, so it may be
// null when the list has none.
float postOps(const std::vector<PostOp>& post, float v, const float* addend) {
    for (const PostOp& op : post) switch (op.kind) {
            case PostKind::relu: v = v > 0.f ? v : 0.f; break;
            case PostKind::logistic: v = 1.f / (1.f + std::exp(-v)); break;
            case PostKind::clip: v = std::min(std::max(v, op.a), op.b); break;
            case PostKind::linear: v = op.a * v + op.b; break;
            case PostKind::add: v += *addend; break;
        }
    return v;
}

struct Row {
    const Conv* c;
    const float* src;
    const float* addend;
    float* dst;
    int64_t oy;
    const int* rows;  // kernel rows inside the input
    int rowCount;
};

LB_AVX2 inline float lanesSum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// The sums of eight vectors, lane by lane, as one vector.
LB_AVX2 inline __m256 eightSums(const __m256 a[8]) {
    // hadd adds neighbours within each 128-bit half, so u0 and u1 keep low-half and high-half sums
    // apart. The two permutes line them up, and lane i of the result is the whole sum of a[i].
    const __m256 t0 = _mm256_hadd_ps(a[0], a[1]), t1 = _mm256_hadd_ps(a[2], a[3]);
    const __m256 t2 = _mm256_hadd_ps(a[4], a[5]), t3 = _mm256_hadd_ps(a[6], a[7]);
    const __m256 u0 = _mm256_hadd_ps(t0, t1), u1 = _mm256_hadd_ps(t2, t3);
    return _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
}

// P output pixels from ox on, K output channels each. checkX: leave out the taps outside the
// input across (border pixels, P = 1).
template <int K, int P>
LB_AVX2 void fewOutputsPixels(const Row& r, int64_t ox, bool checkX) {
    const Shape& s = r.c->shape;
    const int64_t C = s.channels, Cp = roundUp(C, 8), full = C / 8 * 8;
    // Lane j is on when j < C - full: 67 channels give full = 64 and lanes 0-2.
    const __m256i tailMask = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(C - full)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    __m256 acc[P][K];
    #pragma GCC unroll 16
    for (int p = 0; p < P; ++p)
        #pragma GCC unroll 16
        for (int k = 0; k < K; ++k) acc[p][k] = _mm256_setzero_ps();
    for (int j = 0; j < r.rowCount; ++j) {
        const int64_t ky = r.rows[j], iy = r.oy * s.strideY - s.padTop + ky * s.dilationY;
        for (int64_t kx = 0; kx < s.kernelX; ++kx) {
            const int64_t ix = ox * s.strideX - s.padLeft + kx * s.dilationX;
            if (checkX && (ix < 0 || ix >= s.width)) continue;
            const float* in = r.src + (iy * s.width + ix) * C;
            const int64_t pixelStep = s.strideX * C;
            const float* wt = r.c->weights.data() + (ky * s.kernelX + kx) * K * Cp;
            for (int64_t ch = 0; ch < full; ch += 8) {
                __m256 w[K];
                #pragma GCC unroll 16
                for (int k = 0; k < K; ++k) w[k] = _mm256_loadu_ps(wt + k * Cp + ch);
                #pragma GCC unroll 16
                for (int p = 0; p < P; ++p) {
                    const __m256 x = _mm256_loadu_ps(in + p * pixelStep + ch);
                    #pragma GCC unroll 16
                    for (int k = 0; k < K; ++k) acc[p][k] = _mm256_fmadd_ps(x, w[k], acc[p][k]);
                }
            }
            // The weights are padded to Cp, so a whole vector can be loaded; the input is not, and
            // the masked load keeps from reading past the pixel's channels.
            if (full < C) {
                __m256 w[K];
                #pragma GCC unroll 16
                for (int k = 0; k < K; ++k) w[k] = _mm256_loadu_ps(wt + k * Cp + full);
                #pragma GCC unroll 16
                for (int p = 0; p < P; ++p) {
                    const __m256 x = _mm256_maskload_ps(in + p * pixelStep + full, tailMask);
                    #pragma GCC unroll 16
                    for (int k = 0; k < K; ++k) acc[p][k] = _mm256_fmadd_ps(x, w[k], acc[p][k]);
                }
            }
        }
    }
    alignas(32) float sums[P * K];
    if constexpr (K == 1 && P == 8) {
        _mm256_store_ps(sums, eightSums(acc[0]));
    } else {
        #pragma GCC unroll 16
        for (int p = 0; p < P; ++p)
            #pragma GCC unroll 16
            for (int k = 0; k < K; ++k) sums[p * K + k] = lanesSum(acc[p][k]);
    }
    // The output is NHWC: i / K is the pixel within the group, i % K its channel. The bias goes in
    // before the post-ops.
    const int64_t first = (r.oy * s.outWidth + ox) * K;
    for (int i = 0; i < P * K; ++i)
        r.dst[first + i] = postOps(r.c->post, sums[i] + r.c->bias[size_t(i % K)], r.addend ? r.addend + first + i : nullptr);
}

// Pixels side by side per group: P x K accumulators, K weight vectors and an input one within
// AVX2's 16 registers.
template <int K>
constexpr int fewOutputsGroup() {
    // Registers in use are P * K + K + 1: 10 + 2 + 1 = 13 for K = 2, 7 + 7 + 1 = 15 for K = 7.
    return K == 1 ? 8 : K == 2 ? 5 : K == 3 ? 3 : K == 4 ? 2 : 1;
}

template <int K>
void fewOutputsRow(const Row& r) {
    constexpr int P = fewOutputsGroup<K>();
    const Interior in = interiorOf(r.c->shape);
    // ox runs through the four loops without a reset, so each pixel is computed once: left border,
    // groups, the interior's remainder, right border. 510 interior pixels with P = 8 are 63 groups
    // and 6 singles.
    int64_t ox = 0;
    for (; ox < in.begin; ++ox) fewOutputsPixels<K, 1>(r, ox, true);
    for (; ox + P <= in.end; ox += P) fewOutputsPixels<K, P>(r, ox, false);
    for (; ox < in.end; ++ox) fewOutputsPixels<K, 1>(r, ox, false);
    for (; ox < r.c->shape.outWidth; ++ox) fewOutputsPixels<K, 1>(r, ox, true);
}

void row(const Conv& c, const float* src, const float* addend, float* dst, int64_t oy) {
    // rowsInside writes without a bound of its own; takes() limits kernelY to these 64 entries,
    // and outChannels to the cases of the switch below, where default stands for 7.
    int rows[64];
    const Row r{&c, src, addend, dst, oy, rows, rowsInside(c.shape, oy, rows)};
    switch (c.shape.outChannels) {
        case 1: return fewOutputsRow<1>(r);
        case 2: return fewOutputsRow<2>(r);
        case 3: return fewOutputsRow<3>(r);
        case 4: return fewOutputsRow<4>(r);
        case 5: return fewOutputsRow<5>(r);
        case 6: return fewOutputsRow<6>(r);
        default: return fewOutputsRow<7>(r);
    }
}

}  // namespace

bool cpuHasKernels() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

bool takes(const Shape& s) {
    return s.channels > 0 && s.outChannels > 0 && s.outChannels <= kMostOutChannels && s.outHeight > 0 && s.outWidth > 0 &&
           s.kernelY > 0 && s.kernelX > 0 && s.kernelY <= 64 && s.strideY > 0 && s.strideX > 0 && s.dilationY > 0 &&
           s.dilationX > 0 && s.padTop >= 0 && s.padLeft >= 0;
}

Conv prepare(const Shape& s, const float* weights, const float* bias, std::vector<PostOp> post, int threads) {
    Conv c;
    c.shape = s;
    c.post = std::move(post);
    c.threads = std::max(1, threads);
    const int64_t C = s.channels, K = s.outChannels, taps = s.kernelY * s.kernelX, Cp = roundUp(C, 8);
    c.bias.assign(size_t(K), 0.f);
    if (bias) std::copy(bias, bias + K, c.bias.begin());
    c.weights.assign(size_t(taps * K * Cp), 0.f);
    // From channel-major to the tap-major order fewOutputsPixels reads. With C = 3, K = 2 and 9
    // taps (Cp = 8), the value at t = 4, k = 1, ch = 2 moves from (3 + 2) * 9 + 4 = 49 to (8 + 1)
    // * 8 + 2 = 74.
    for (int64_t t = 0; t < taps; ++t)
        for (int64_t k = 0; k < K; ++k)
            for (int64_t ch = 0; ch < C; ++ch) c.weights[size_t((t * K + k) * Cp + ch)] = weights[(k * C + ch) * taps + t];
    return c;
}

void run(const Conv& c, const float* src, const float* addend, float* dst) {
    const Shape& s = c.shape;
    const int64_t work = s.outHeight * s.outWidth * s.outChannels * s.channels * s.kernelY * s.kernelX;
    // 64 -> 1 channels at 512 x 512 with a 3 x 3 kernel is about 151 million multiply-adds, enough
    // for 36 threads at the default leastWorkPerThread, so c.threads decides up to there. A small
    // pass comes out at 0 and is clamped to one thread.
    const int64_t wanted = std::min<int64_t>({work / std::max<int64_t>(1, c.leastWorkPerThread), s.outHeight, c.threads});
    const int threads = int(std::clamp<int64_t>(wanted, 1, std::max(1, omp_get_max_threads())));
    if (threads <= 1) {
        for (int64_t oy = 0; oy < s.outHeight; ++oy) row(c, src, addend, dst, oy);
        return;
    }
    // Each row writes its own part of dst and src is only read, so the bands need no locking.
    onTeamByRows(s.outHeight, threads, [&](int64_t first, int64_t end) {
        for (int64_t oy = first; oy < end; ++oy) row(c, src, addend, dst, oy);
    });
}

}  // namespace lb::vision::narrow
