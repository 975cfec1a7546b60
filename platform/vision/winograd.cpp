// Winograd F(4x4, 3x3), and F(6x6, 3x3) with kept weights, on NHWC fp32, in one of two orders.
// With kept transformed weights (convolutions of many tiles), a pass goes over blocks of tiles
// (6x6 input pixels giving 4x4 output pixels, or 8x8 giving 6x6); each thread takes one block at
// a time and keeps it in its own scratch:
//   1. the input transform B^T d B of every tile and channel (8 channels per AVX2 vector),
//   2. 36 (or 64) small matrix products, tiles x channels times channels x output channels (a 6 x 16
//      register-blocked kernel), against the transformed weights G g G^T,
//   3. the output transform A^T m A with the bias and the post-ops, straight into the output.
// The block stays in the core's caches between the three, so the transformed tiles never travel
// to memory.
// By columns (few tiles, or many weights): every tile's input transform into a shared buffer,
// then each thread takes a group of columns of 16 output channels at a time: their weights
// transformed, the products of all tiles, the output transform. Each weight is then read once
// per pass (per chunk of tiles).
#include "vision/winograd.h"

#include "vision/gomp.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <type_traits>
#include <cmath>
#include <cstring>

namespace lb::vision::winograd {

namespace {

// Positions of a tile of M x M output pixels (F(4x4, 3x3): 36; F(6x6, 3x3): 64).
template <int M>
constexpr int kPositionsOf = (M + 2) * (M + 2);
constexpr int kPositions = kPositionsOf<4>;  // by columns, whose tiles are 4x4
constexpr int kWidth = 16;              // output channels per kernel column block
constexpr int kRows = 6;                // tiles per kernel row block
// A block's transformed tiles and products, aimed at the core's second-level cache (Zen 3: 512 KB);
// the passes are insensitive to it within a factor of 4 either way.
constexpr int64_t kBlockBytes = 256 << 10;
constexpr size_t kChunkBytes = 8 << 20;
constexpr size_t kGroupBytes = 3 << 20;
constexpr size_t kColumnSlotsBytes = 16 << 20;

int64_t roundUp(int64_t v, int64_t to) { return (v + to - 1) / to * to; }

// Floats from one of the 36 positions of a tile buffer to the next: whole cache lines, an odd
// number of them. A transform reads or writes all 36 at a time, and a stride of a multiple of
// many lines would crowd them into a few of the first-level cache's sets (12 tiles of 64
// channels, 48 lines: 4 sets of 8 ways for 36 lines).
int64_t oddLines(int64_t floats) {
    const int64_t lines = (floats + 15) / 16;
    return (lines | 1) * 16;
}

struct Block {
    int64_t first, count;  // tiles
};

int64_t tilesOf(const Conv& c) { return int64_t(c.tiles.size() / 2); }
int positionsOf(const Conv& c) { return c.tile == 6 ? kPositionsOf<6> : kPositionsOf<4>; }

// ------------------------------------------------------------------------------ AVX2 kernels

#define LB_AVX2 __attribute__((target("avx2,fma")))

// B^T along one line of six vectors.
LB_AVX2 inline void inputLine(const __m256 d[6], __m256 r[6]) {
    const __m256 four = _mm256_set1_ps(4.f), five = _mm256_set1_ps(-5.f), two = _mm256_set1_ps(2.f);
    __m256 t1 = _mm256_fnmadd_ps(four, d[2], d[4]);  // d4 - 4 d2
    __m256 t2 = _mm256_fnmadd_ps(four, d[1], d[3]);  // d3 - 4 d1
    __m256 t3 = _mm256_sub_ps(d[4], d[2]);
    __m256 t4 = _mm256_mul_ps(two, _mm256_sub_ps(d[3], d[1]));
    r[0] = _mm256_fmadd_ps(four, d[0], _mm256_fmadd_ps(five, d[2], d[4]));
    r[1] = _mm256_add_ps(t1, t2);
    r[2] = _mm256_sub_ps(t1, t2);
    r[3] = _mm256_add_ps(t3, t4);
    r[4] = _mm256_sub_ps(t3, t4);
    r[5] = _mm256_fmadd_ps(four, d[1], _mm256_fmadd_ps(five, d[3], d[5]));
}

// B^T of F(6x6, 3x3) along one line of eight vectors (the points 0, +-1, +-2, +-1/2).
LB_AVX2 inline void inputLine(const __m256 d[8], __m256 r[8], std::integral_constant<int, 6>) {
    const __m256 k525 = _mm256_set1_ps(5.25f), k425 = _mm256_set1_ps(4.25f), k4 = _mm256_set1_ps(4.f);
    const __m256 k25 = _mm256_set1_ps(2.5f), k125 = _mm256_set1_ps(1.25f), k2 = _mm256_set1_ps(2.f);
    const __m256 half = _mm256_set1_ps(0.5f), quarter = _mm256_set1_ps(0.25f);
    r[0] = _mm256_fmadd_ps(k525, _mm256_sub_ps(d[4], d[2]), _mm256_sub_ps(d[0], d[6]));
    r[7] = _mm256_fmadd_ps(k525, _mm256_sub_ps(d[3], d[5]), _mm256_sub_ps(d[7], d[1]));
    __m256 t1 = _mm256_fnmadd_ps(k425, d[4], _mm256_add_ps(d[2], d[6]));
    __m256 t2 = _mm256_fnmadd_ps(k425, d[3], _mm256_add_ps(d[1], d[5]));
    r[1] = _mm256_add_ps(t1, t2);
    r[2] = _mm256_sub_ps(t1, t2);
    t1 = _mm256_fnmadd_ps(k125, d[4], _mm256_fmadd_ps(quarter, d[2], d[6]));
    t2 = _mm256_fmadd_ps(k2, d[5], _mm256_fnmadd_ps(k25, d[3], _mm256_mul_ps(half, d[1])));
    r[3] = _mm256_add_ps(t1, t2);
    r[4] = _mm256_sub_ps(t1, t2);
    t1 = _mm256_fmadd_ps(k4, _mm256_fnmadd_ps(k125, d[4], d[2]), d[6]);
    t2 = _mm256_fmadd_ps(half, d[5], _mm256_fnmadd_ps(k25, d[3], _mm256_mul_ps(k2, d[1])));
    r[5] = _mm256_add_ps(t1, t2);
    r[6] = _mm256_sub_ps(t1, t2);
}

LB_AVX2 inline void inputLine(const __m256 d[6], __m256 r[6], std::integral_constant<int, 4>) { inputLine(d, r); }

// The second half of a tile's input transform: down its columns, into the tile's positions.
template <int M>
LB_AVX2 inline void inputColumns(const __m256 (&tmp)[M + 2][M + 2], float* out, int64_t stride, int64_t ch) {
    constexpr int A = M + 2;
    for (int k = 0; k < A; ++k) {
        __m256 d[A], r[A];
        for (int j = 0; j < A; ++j) d[j] = tmp[j][k];
        inputLine(d, r, std::integral_constant<int, M>());
        for (int j = 0; j < A; ++j) _mm256_store_ps(out + (j * A + k) * stride + ch, r[j]);
    }
}

// A^T along one line of six vectors.
LB_AVX2 inline void outputLine(const __m256 m[6], __m256 o[4]) {
    __m256 s12 = _mm256_add_ps(m[1], m[2]), d12 = _mm256_sub_ps(m[1], m[2]);
    __m256 s34 = _mm256_add_ps(m[3], m[4]), d34 = _mm256_sub_ps(m[3], m[4]);
    o[0] = _mm256_add_ps(_mm256_add_ps(m[0], s12), s34);
    o[1] = _mm256_fmadd_ps(_mm256_set1_ps(2.f), d34, d12);
    o[2] = _mm256_fmadd_ps(_mm256_set1_ps(4.f), s34, s12);
    o[3] = _mm256_add_ps(_mm256_fmadd_ps(_mm256_set1_ps(8.f), d34, d12), m[5]);
}

// A^T of F(6x6, 3x3) along one line of eight vectors.
LB_AVX2 inline void outputLine(const __m256 m[8], __m256 o[6], std::integral_constant<int, 6>) {
    const __m256 a = _mm256_add_ps(m[1], m[2]), b = _mm256_sub_ps(m[1], m[2]);
    const __m256 c = _mm256_add_ps(m[3], m[4]), d = _mm256_sub_ps(m[3], m[4]);
    const __m256 e = _mm256_add_ps(m[5], m[6]), f = _mm256_sub_ps(m[5], m[6]);
    o[0] = _mm256_add_ps(_mm256_add_ps(m[0], a), _mm256_add_ps(c, e));
    o[1] = _mm256_fmadd_ps(_mm256_set1_ps(0.5f), f, _mm256_fmadd_ps(_mm256_set1_ps(2.f), d, b));
    o[2] = _mm256_fmadd_ps(_mm256_set1_ps(0.25f), e, _mm256_fmadd_ps(_mm256_set1_ps(4.f), c, a));
    o[3] = _mm256_fmadd_ps(_mm256_set1_ps(0.125f), f, _mm256_fmadd_ps(_mm256_set1_ps(8.f), d, b));
    o[4] = _mm256_fmadd_ps(_mm256_set1_ps(0.0625f), e, _mm256_fmadd_ps(_mm256_set1_ps(16.f), c, a));
    o[5] = _mm256_add_ps(_mm256_fmadd_ps(_mm256_set1_ps(0.03125f), f, _mm256_fmadd_ps(_mm256_set1_ps(32.f), d, b)), m[7]);
}

LB_AVX2 inline void outputLine(const __m256 m[6], __m256 o[4], std::integral_constant<int, 4>) { outputLine(m, o); }

LB_AVX2 inline __m256i tailMask(int64_t left) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(std::min<int64_t>(left, 8))), lanes);
}

// Transforms the block's tiles of one input tensor (`C` channels, going to channels `first`.. of
// the tile buffer) into v: [positions][stride / paddedChannels][paddedChannels], from its row 0.
// `first` is a multiple of 8, as the aligned stores need.
template <int M>
LB_AVX2 void inputTransform(const Conv& c, const Block& b, const float* src, int64_t C, int64_t first, float* v,
                            int64_t stride) {
    constexpr int A = M + 2;
    const Shape& s = c.shape;
    const int64_t Cp = c.paddedChannels;
    for (int64_t t = 0; t < b.count; ++t) {
        const int64_t oy = c.tiles[size_t(2 * (b.first + t))], ox = c.tiles[size_t(2 * (b.first + t) + 1)];
        const float* row[A];
        int64_t col[A];
        bool colIn[A];
        for (int k = 0; k < A; ++k) {
            const int64_t y = oy - s.padTop + s.dilationY * k, x = ox - s.padLeft + s.dilationX * k;
            row[k] = y >= 0 && y < s.height ? src + y * s.width * C : nullptr;
            colIn[k] = x >= 0 && x < s.width;
            col[k] = x * C;
        }
        float* out = v + t * Cp + first;
        // Tiles inside the input, of whole vectors (nearly all): no tests per pixel.
        if (C % 8 == 0 && row[0] && row[A - 1] && colIn[0] && colIn[A - 1]) {
            const float* at = row[0] + col[0];
            const int64_t down = s.dilationY * s.width * C, across = s.dilationX * C;
            for (int64_t ch = 0; ch < C; ch += 8) {
                __m256 tmp[A][A];
                for (int r = 0; r < A; ++r) {
                    __m256 d[A];
                    for (int k = 0; k < A; ++k) d[k] = _mm256_loadu_ps(at + r * down + k * across + ch);
                    inputLine(d, tmp[r], std::integral_constant<int, M>());
                }
                inputColumns<M>(tmp, out, stride, ch);
            }
            continue;
        }
        for (int64_t ch = 0; ch < C; ch += 8) {
            const bool full = ch + 8 <= C;
            const __m256i mask = tailMask(C - ch);
            __m256 tmp[A][A];
            for (int r = 0; r < A; ++r) {
                __m256 d[A];
                for (int k = 0; k < A; ++k) {
                    if (!row[r] || !colIn[k]) d[k] = _mm256_setzero_ps();
                    else if (full) d[k] = _mm256_loadu_ps(row[r] + col[k] + ch);
                    else d[k] = _mm256_maskload_ps(row[r] + col[k] + ch, mask);
                }
                inputLine(d, tmp[r], std::integral_constant<int, M>());
            }
            inputColumns<M>(tmp, out, stride, ch);
        }
    }
}

// Where the pixels of a tile's line (A of them from `start`, on an upsampled side of `size`) come
// from in the source, of half that size: ONNX's half-pixel rule at a factor of 2, the pixel 2i
// 0.25 of source pixel i - 1 and 0.75 of pixel i, the pixel 2i + 1 0.75 of i and 0.25 of i + 1,
// the neighbours clamped at the edges. Source pixels from `first`, `count` of them.
template <int A>
struct Taps {
    int64_t first = 0;
    int count = 0;
    bool in[A];        // inside the upsampled side (outside: padding, zero)
    int lo[A], hi[A];  // the two source pixels, from `first`
    float wLo[A], wHi[A];
};

template <int A>
Taps<A> tapsOf(int64_t start, int64_t size) {
    Taps<A> t;
    const int64_t half = size / 2;
    int64_t last = -1;
    for (int k = 0; k < A; ++k) {
        const int64_t x = start + k;
        t.in[k] = x >= 0 && x < size;
        t.lo[k] = t.hi[k] = 0;
        t.wLo[k] = t.wHi[k] = 0.f;
        if (!t.in[k]) continue;
        const int64_t i = x / 2;
        const bool odd = x % 2 != 0;
        const int64_t lo = odd ? i : std::max<int64_t>(i - 1, 0), hi = odd ? std::min(i + 1, half - 1) : i;
        if (last < 0) t.first = lo;
        last = hi;
        t.lo[k] = int(lo - t.first), t.hi[k] = int(hi - t.first);
        t.wLo[k] = odd ? 0.75f : 0.25f, t.wHi[k] = odd ? 0.25f : 0.75f;
    }
    t.count = last < 0 ? 0 : int(last - t.first + 1);
    return t;
}

// inputTransform for an input tensor that is the 2x bilinear upsample of `src` (half the input's
// height and width; dense convolutions only), its pixels made on the way: each tile's source
// pixels (M / 2 + 3 a side at most) are read once, blended along the rows, then down the
// columns, each way as oneDNN's resampling does it (the lower pixel's product, then an FMA of the
// higher one's), so the tiles hold the very floats the upsampled tensor would.
template <int M>
LB_AVX2 void upsampledTransform(const Conv& c, const Block& b, const float* src, int64_t C, int64_t first, float* v,
                                int64_t stride) {
    constexpr int A = M + 2, L = A / 2 + 2;
    const Shape& s = c.shape;
    const int64_t w = s.width / 2, Cp = c.paddedChannels;
    const __m256 zero = _mm256_setzero_ps();
    for (int64_t t = 0; t < b.count; ++t) {
        const int64_t oy = c.tiles[size_t(2 * (b.first + t))], ox = c.tiles[size_t(2 * (b.first + t) + 1)];
        const Taps<A> ys = tapsOf<A>(oy - s.padTop, s.height), xs = tapsOf<A>(ox - s.padLeft, s.width);
        __m256 yLo[A], yHi[A], xLo[A], xHi[A];
        for (int k = 0; k < A; ++k) {
            yLo[k] = _mm256_set1_ps(ys.wLo[k]), yHi[k] = _mm256_set1_ps(ys.wHi[k]);
            xLo[k] = _mm256_set1_ps(xs.wLo[k]), xHi[k] = _mm256_set1_ps(xs.wHi[k]);
        }
        float* out = v + t * Cp + first;
        for (int64_t ch = 0; ch < C; ch += 8) {
            const bool full = ch + 8 <= C;
            const __m256i mask = tailMask(C - ch);
            __m256 across[L][A];  // the source rows, blended along
            for (int r = 0; r < ys.count; ++r) {
                const float* line = src + ((ys.first + r) * w + xs.first) * C + ch;
                __m256 q[L];
                for (int k = 0; k < xs.count; ++k)
                    q[k] = full ? _mm256_loadu_ps(line + k * C) : _mm256_maskload_ps(line + k * C, mask);
                for (int k = 0; k < A; ++k)
                    across[r][k] = xs.in[k] ? _mm256_fmadd_ps(q[xs.hi[k]], xHi[k], _mm256_mul_ps(q[xs.lo[k]], xLo[k])) : zero;
            }
            __m256 tmp[A][A];
            for (int r = 0; r < A; ++r) {
                __m256 d[A];
                for (int k = 0; k < A; ++k)
                    d[k] = ys.in[r] ? _mm256_fmadd_ps(across[ys.hi[r]][k], yHi[r], _mm256_mul_ps(across[ys.lo[r]][k], yLo[r]))
                                    : zero;
                inputLine(d, tmp[r], std::integral_constant<int, M>());
            }
            inputColumns<M>(tmp, out, stride, ch);
        }
    }
}

// The block's tiles of every input tensor, in channel order.
template <int M>
void inputTransforms(const Conv& c, const Block& b, const float* const* srcs, float* v, int64_t stride) {
    const size_t count = c.parts.empty() ? 1 : c.parts.size();
    int64_t first = 0;
    for (size_t k = 0; k < count; ++k) {
        const int64_t C = c.parts.empty() ? c.shape.channels : c.parts[k];
        if (k < c.upsampled.size() && c.upsampled[k]) upsampledTransform<M>(c, b, srcs[k], C, first, v, stride);
        else inputTransform<M>(c, b, srcs[k], C, first, v, stride);
        first += C;
    }
}

// rows (1..6) x 16 of m = v (rows x C) * u (C x 16). Named accumulators: GCC keeps an array of
// them in memory. Rows past `rows` repeat the last one and are not stored.
LB_AVX2 void product(int rows, const float* v, int64_t vStride, const float* u, int64_t C, float* m, int64_t mStride) {
    const float* a0 = v;
    const float* a1 = v + std::min(1, rows - 1) * vStride;
    const float* a2 = v + std::min(2, rows - 1) * vStride;
    const float* a3 = v + std::min(3, rows - 1) * vStride;
    const float* a4 = v + std::min(4, rows - 1) * vStride;
    const float* a5 = v + std::min(5, rows - 1) * vStride;
    __m256 c00 = _mm256_setzero_ps(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00;
    __m256 c30 = c00, c31 = c00, c40 = c00, c41 = c00, c50 = c00, c51 = c00;
    for (int64_t k = 0; k < C; ++k) {
        const __m256 u0 = _mm256_loadu_ps(u + k * kWidth), u1 = _mm256_loadu_ps(u + k * kWidth + 8);
        __m256 a = _mm256_broadcast_ss(a0 + k);
        c00 = _mm256_fmadd_ps(a, u0, c00);
        c01 = _mm256_fmadd_ps(a, u1, c01);
        a = _mm256_broadcast_ss(a1 + k);
        c10 = _mm256_fmadd_ps(a, u0, c10);
        c11 = _mm256_fmadd_ps(a, u1, c11);
        a = _mm256_broadcast_ss(a2 + k);
        c20 = _mm256_fmadd_ps(a, u0, c20);
        c21 = _mm256_fmadd_ps(a, u1, c21);
        a = _mm256_broadcast_ss(a3 + k);
        c30 = _mm256_fmadd_ps(a, u0, c30);
        c31 = _mm256_fmadd_ps(a, u1, c31);
        a = _mm256_broadcast_ss(a4 + k);
        c40 = _mm256_fmadd_ps(a, u0, c40);
        c41 = _mm256_fmadd_ps(a, u1, c41);
        a = _mm256_broadcast_ss(a5 + k);
        c50 = _mm256_fmadd_ps(a, u0, c50);
        c51 = _mm256_fmadd_ps(a, u1, c51);
    }
    const __m256 out[6][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}, {c40, c41}, {c50, c51}};
    for (int r = 0; r < rows; ++r) {
        _mm256_store_ps(m + r * mStride, out[r][0]);
        _mm256_store_ps(m + r * mStride + 8, out[r][1]);
    }
}

template <int M>
LB_AVX2 void products(const Conv& c, const Block& b, const float* v, float* m) {
    const int64_t C = c.shape.channels, Cp = c.paddedChannels, Kp = c.paddedOutChannels;
    const int64_t columns = Kp / kWidth;
    const float* u = c.u->data();
    for (int p = 0; p < kPositionsOf<M>; ++p) {
        const float* vp = v + p * c.vPlane;
        float* mp = m + p * c.mPlane;
        for (int64_t col = 0; col < columns; ++col) {
            const float* up = u + (p * columns + col) * C * kWidth;
            for (int64_t t = 0; t < b.count; t += kRows)
                product(int(std::min<int64_t>(kRows, b.count - t)), vp + t * Cp, Cp, up, C, mp + t * Kp + col * kWidth, Kp);
        }
    }
}

// The post-ops on the N output pixels of a tile, 8 channels each (`at`: each pixel's offset in
// the output, `in`: inside it), one op at a time for all N: the op's dispatch was most of the
// output transform when it was taken per vector.
template <int N>
LB_AVX2 inline void finish(const Conv& c, __m256 x[N], const float* addend, const int64_t at[N], const bool in[N],
                           bool full, __m256i mask) {
    for (const PostOp& op : c.post) {
        switch (op.kind) {
            case PostKind::relu:
                for (int q = 0; q < N; ++q) x[q] = _mm256_max_ps(x[q], _mm256_setzero_ps());
                break;
            case PostKind::clip: {
                const __m256 lo = _mm256_set1_ps(op.a), hi = _mm256_set1_ps(op.b);
                for (int q = 0; q < N; ++q) x[q] = _mm256_min_ps(_mm256_max_ps(x[q], lo), hi);
                break;
            }
            case PostKind::linear: {
                const __m256 a = _mm256_set1_ps(op.a), b = _mm256_set1_ps(op.b);
                for (int q = 0; q < N; ++q) x[q] = _mm256_fmadd_ps(a, x[q], b);
                break;
            }
            case PostKind::add:
                for (int q = 0; q < N; ++q) {
                    if (!in[q]) continue;
                    x[q] = _mm256_add_ps(x[q], full ? _mm256_loadu_ps(addend + at[q]) : _mm256_maskload_ps(addend + at[q], mask));
                }
                break;
            case PostKind::logistic:
                for (int q = 0; q < N; ++q) {
                    alignas(32) float lanes[8];
                    _mm256_store_ps(lanes, x[q]);
                    for (float& l : lanes) l = 1.f / (1.f + std::exp(-l));
                    x[q] = _mm256_load_ps(lanes);
                }
                break;
        }
    }
}

// m: [positions][tiles][row] from the block's first tile, holding output channels k0.. -> the
// output pixels of the block's tiles, channels k0 to k1, with the bias and the post-ops.
template <int M>
LB_AVX2 void outputTransform(const Conv& c, const Block& b, const float* m, int64_t stride, int64_t row, int64_t k0,
                             int64_t k1, const float* addend, float* dst) {
    constexpr int A = M + 2, N = M * M;
    const Shape& s = c.shape;
    const int64_t K = s.outChannels;
    for (int64_t t = 0; t < b.count; ++t) {
        const int64_t oy = c.tiles[size_t(2 * (b.first + t))], ox = c.tiles[size_t(2 * (b.first + t) + 1)];
        int64_t at[N];  // pixel (i, j) at M i + j
        bool in[N];
        for (int i = 0; i < M; ++i)
            for (int j = 0; j < M; ++j) {
                const int64_t y = oy + s.dilationY * i, x = ox + s.dilationX * j;
                in[M * i + j] = y < s.outHeight && x < s.outWidth;
                at[M * i + j] = (y * s.outWidth + x) * K;
            }
        const float* mt = m + t * row - k0;
        for (int64_t k = k0; k < k1; k += 8) {
            const bool full = k + 8 <= K;
            const __m256i mask = tailMask(K - k);
            const __m256 bias = _mm256_loadu_ps(c.bias.data() + k);
            __m256 tmp[A][M];
            for (int r = 0; r < A; ++r) {
                __m256 line[A];
                for (int j = 0; j < A; ++j) line[j] = _mm256_load_ps(mt + (r * A + j) * stride + k);
                outputLine(line, tmp[r], std::integral_constant<int, M>());
            }
            __m256 x[N];
            for (int j = 0; j < M; ++j) {
                __m256 line[A], o[M];
                for (int r = 0; r < A; ++r) line[r] = tmp[r][j];
                outputLine(line, o, std::integral_constant<int, M>());
                for (int i = 0; i < M; ++i) x[M * i + j] = _mm256_add_ps(o[i], bias);
            }
            finish<N>(c, x, addend + k, at, in, full, mask);
            for (int q = 0; q < N; ++q) {
                if (!in[q]) continue;
                if (full) _mm256_storeu_ps(dst + at[q] + k, x[q]);
                else _mm256_maskstore_ps(dst + at[q] + k, mask, x[q]);
            }
        }
    }
}

struct Pass {
    const Conv* conv;
    const float* const* srcs;  // one per part
    const float* addend;
    float* dst;
    char* scratch;
    int64_t blocks;
    int64_t first = 0, count = 0;  // by columns: the chunk of tiles this step takes
    // The team's own hand-overs, as atomics: the runtime's barriers are not instrumented, and
    // ThreadSanitizer sees these (the caller releases `next` before a team starts; each member
    // acquires it on its first take and releases `finished` when it is done).
    std::atomic<int64_t> next{0};
    std::atomic<int> finished{0};
};

size_t slotBytes(const Conv& c) { return size_t(positionsOf(c) * (c.vPlane + c.mPlane)) * sizeof(float); }

template <int M>
void workOn(Pass& pass, int slot) {
    const Conv& c = *pass.conv;
    float* v = reinterpret_cast<float*>(pass.scratch + size_t(slot) * slotBytes(c));
    float* m = v + kPositionsOf<M> * c.vPlane;
    const int64_t total = tilesOf(c);
    for (int64_t k; (k = pass.next.fetch_add(1, std::memory_order_acq_rel)) < pass.blocks;) {
        Block b{k * c.blockTiles, std::min(c.blockTiles, total - k * c.blockTiles)};
        inputTransforms<M>(c, b, pass.srcs, v, c.vPlane);
        products<M>(c, b, v, m);
        outputTransform<M>(c, b, m, c.mPlane, c.paddedOutChannels, 0, c.shape.outChannels,
                           pass.addend, pass.dst);
    }
}

void work(Pass& pass, int slot) {
    if (pass.conv->tile == 6) workOn<6>(pass, slot);
    else workOn<4>(pass, slot);
}

// G, the weight transform of F(4, 3), times three vectors (a row or column of taps, 8 lanes each):
//   1/4 0 0;  -1/6 -1/6 -1/6;  -1/6 1/6 -1/6;  1/24 1/12 1/6;  1/24 -1/12 1/6;  0 0 1
// in 10 operations instead of 18, each row rounded as the plain sum of its three products from
// the last (so the transformed weights, and every answer, are the same bits as the plain sums').
LB_AVX2 inline void weightLine(__m256 x0, __m256 x1, __m256 x2, __m256 r[6]) {
    const __m256 sixth = _mm256_set1_ps(float(1.0 / 6)), twelfth = _mm256_set1_ps(float(1.0 / 12));
    const __m256 quarter = _mm256_set1_ps(0.25f), twentyFourth = _mm256_set1_ps(float(1.0 / 24));
    const __m256 last = _mm256_mul_ps(sixth, x2);  // -1/6 x2 is its negation, exactly
    r[0] = _mm256_mul_ps(quarter, x0);
    r[1] = _mm256_fnmsub_ps(sixth, x0, _mm256_fmadd_ps(sixth, x1, last));
    r[2] = _mm256_fnmadd_ps(sixth, x0, _mm256_fmsub_ps(sixth, x1, last));
    r[3] = _mm256_fmadd_ps(twentyFourth, x0, _mm256_fmadd_ps(twelfth, x1, last));
    r[4] = _mm256_fmadd_ps(twentyFourth, x0, _mm256_fnmadd_ps(twelfth, x1, last));
    r[5] = x2;
}

LB_AVX2 inline void weightLine(__m256 x0, __m256 x1, __m256 x2, __m256 r[6], std::integral_constant<int, 4>) {
    weightLine(x0, x1, x2, r);
}

// G of F(6x6, 3x3):
//   1 0 0;  -2/9 -2/9 -2/9;  -2/9 2/9 -2/9;  1/90 1/45 2/45;  1/90 -1/45 2/45;
//   32/45 16/45 8/45;  32/45 -16/45 8/45;  0 0 1
LB_AVX2 inline void weightLine(__m256 x0, __m256 x1, __m256 x2, __m256 r[8], std::integral_constant<int, 6>) {
    const __m256 twoNinths = _mm256_set1_ps(float(2.0 / 9));
    const __m256 even = _mm256_add_ps(x0, x2);
    r[0] = x0;
    r[1] = _mm256_mul_ps(twoNinths, _mm256_sub_ps(_mm256_setzero_ps(), _mm256_add_ps(even, x1)));
    r[2] = _mm256_mul_ps(twoNinths, _mm256_sub_ps(x1, even));
    const __m256 e3 = _mm256_fmadd_ps(_mm256_set1_ps(float(1.0 / 90)), x0, _mm256_mul_ps(_mm256_set1_ps(float(2.0 / 45)), x2));
    const __m256 o3 = _mm256_mul_ps(_mm256_set1_ps(float(1.0 / 45)), x1);
    r[3] = _mm256_add_ps(e3, o3);
    r[4] = _mm256_sub_ps(e3, o3);
    const __m256 e5 = _mm256_fmadd_ps(_mm256_set1_ps(float(32.0 / 45)), x0, _mm256_mul_ps(_mm256_set1_ps(float(8.0 / 45)), x2));
    const __m256 o5 = _mm256_mul_ps(_mm256_set1_ps(float(16.0 / 45)), x1);
    r[5] = _mm256_add_ps(e5, o5);
    r[6] = _mm256_sub_ps(e5, o5);
    r[7] = x2;
}

// Eight vectors as the columns of an 8x8 block.
LB_AVX2 inline void transpose8(__m256 r[8]) {
    __m256 t[8], q[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        q[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        q[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        q[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        q[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = _mm256_permute2f128_ps(q[i], q[i + 4], 0x20);
        r[i + 4] = _mm256_permute2f128_ps(q[i], q[i + 4], 0x31);
    }
}

// By columns: first every tile's transform into the shared v, then each 16 output channels in
// turn: their weights transformed into the thread's scratch, the products of all tiles, the
// output transform of those channels.
// G g G^T of the 16 output channels of column `col` (ONNX weights, K x C x 3 x 3) into
// u[position * positionStride + channel * 16 + k]. Eight channels at a time: their taps of the
// 16 output channels turned side by side in staging ([8][9][16], in the first-level cache), then
// transformed.
template <int M>
LB_AVX2 void transformColumn(const unsigned char* weights, int64_t K, int64_t C, int64_t col, float* u, int64_t positionStride,
                             float* staging) {
    constexpr int A = M + 2;
    const int64_t k0 = col * kWidth;
    const int64_t rowBytes = C * 9 * int64_t(sizeof(float));
    for (int64_t c0 = 0; c0 < C; c0 += 8) {
        const int64_t n = std::min<int64_t>(8, C - c0);
        // staging[(channel * 9 + tap) * 16 + k]: the file's floats, at any alignment.
        for (int64_t h = 0; h < kWidth; h += 8) {
            const unsigned char* g[8];
            for (int r = 0; r < 8; ++r)
                g[r] = k0 + h + r < K ? weights + (k0 + h + r) * rowBytes + c0 * 9 * int64_t(sizeof(float)) : nullptr;
            if (n == 8) {
                for (int i = 0; i < 72; i += 8) {
                    __m256 r[8];
                    for (int k = 0; k < 8; ++k)
                        r[k] = g[k] ? _mm256_loadu_ps(reinterpret_cast<const float*>(g[k] + i * int64_t(sizeof(float))))
                                    : _mm256_setzero_ps();
                    transpose8(r);
                    for (int k = 0; k < 8; ++k) _mm256_storeu_ps(staging + (i + k) * kWidth + h, r[k]);
                }
            } else {
                for (int64_t i = 0; i < n * 9; ++i)
                    for (int k = 0; k < 8; ++k) {
                        float x = 0.f;
                        if (g[k]) std::memcpy(&x, g[k] + i * int64_t(sizeof(float)), sizeof(float));
                        staging[i * kWidth + h + k] = x;
                    }
            }
        }
        for (int64_t ch = 0; ch < n; ++ch)
            for (int h = 0; h < kWidth; h += 8) {
                const float* st = staging + ch * 9 * kWidth + h;
                __m256 gt[3][A];  // G g, by tap column
                for (int j = 0; j < 3; ++j)
                    weightLine(_mm256_loadu_ps(st + j * kWidth), _mm256_loadu_ps(st + (3 + j) * kWidth),
                               _mm256_loadu_ps(st + (6 + j) * kWidth), gt[j], std::integral_constant<int, M>());
                float* out = u + (c0 + ch) * kWidth + h;
                for (int a = 0; a < A; ++a) {
                    __m256 r[A];
                    weightLine(gt[0][a], gt[1][a], gt[2][a], r, std::integral_constant<int, M>());
                    for (int b = 0; b < A; ++b) _mm256_storeu_ps(out + (a * A + b) * positionStride, r[b]);
                }
            }
    }
}

// The products of a group of columns (u: one column's transformed weights after another, m:
// [36][tiles][16 x group]): each tile row of v is read once for the whole group, from the
// first-level cache for all but the first column.
LB_AVX2 void columnProducts(const Conv& c, int64_t tiles, int64_t group, const float* v, const float* u, float* m) {
    const int64_t C = c.shape.channels, Cp = c.paddedChannels, row = group * kWidth;
    for (int p = 0; p < kPositions; ++p)
        for (int64_t t = 0; t < tiles; t += kRows)
            for (int64_t g = 0; g < group; ++g)
                product(int(std::min<int64_t>(kRows, tiles - t)), v + p * c.vPlane + t * Cp, Cp,
                        u + (g * kPositions + p) * c.uPlane, C, m + p * c.mPlane + t * row + g * kWidth, row);
}

// A thread's scratch by columns: one group's transformed weights, its products, the staging.
size_t columnSlotBytes(const Conv& c) {
    return size_t(c.groupColumns * kPositions * c.uPlane + kPositions * c.mPlane + 72 * kWidth) * sizeof(float);
}

void transformAll(Pass& pass) {
    const Conv& c = *pass.conv;
    float* v = reinterpret_cast<float*>(pass.scratch);
    const int64_t tiles = pass.count;
    for (int64_t k; (k = pass.next.fetch_add(1, std::memory_order_acq_rel)) < pass.blocks;) {
        Block b{pass.first + k * c.blockTiles, std::min(c.blockTiles, tiles - k * c.blockTiles)};
        inputTransforms<4>(c, b, pass.srcs, v + k * c.blockTiles * c.paddedChannels, c.vPlane);
    }
}

void columns(Pass& pass, int slot) {
    const Conv& c = *pass.conv;
    const int64_t tiles = pass.count, C = c.shape.channels, K = c.shape.outChannels;
    const float* v = reinterpret_cast<const float*>(pass.scratch);
    const size_t shared = size_t(kPositions * c.vPlane) * sizeof(float);
    float* u = reinterpret_cast<float*>(pass.scratch + shared + size_t(slot) * columnSlotBytes(c));
    float* m = u + c.groupColumns * kPositions * c.uPlane;
    float* staging = m + kPositions * c.mPlane;
    const int64_t columnCount = c.paddedOutChannels / kWidth;
    const int64_t count = (columnCount + c.groupColumns - 1) / c.groupColumns;
    for (int64_t k; (k = pass.next.fetch_add(1, std::memory_order_acq_rel)) < count;) {
        const int64_t first = k * c.groupColumns, group = std::min(c.groupColumns, columnCount - first);
        for (int64_t g = 0; g < group; ++g)
            transformColumn<4>(c.weights.get(), K, C, first + g, u + g * kPositions * c.uPlane, c.uPlane, staging);
        columnProducts(c, tiles, group, v, u, m);
        outputTransform<4>(c, Block{pass.first, tiles}, m, c.mPlane, group * kWidth, first * kWidth,
                        std::min(K, (first + group) * kWidth), pass.addend, pass.dst);
    }
}

void teamTransformAll(void* data) {
    Pass& pass = *static_cast<Pass*>(data);
    transformAll(pass);
    pass.finished.fetch_add(1, std::memory_order_release);
}

void teamColumns(void* data) {
    Pass& pass = *static_cast<Pass*>(data);
    columns(pass, omp_get_thread_num());
    pass.finished.fetch_add(1, std::memory_order_release);
}

// Runs fn on a team of `threads` (the caller among them), the pass's counters fenced around it.
void onTeam(void (*fn)(void*), Pass& pass, int threads) {
    pass.next.store(0, std::memory_order_release);
    GOMP_parallel(fn, &pass, unsigned(threads), 0);
    (void)pass.finished.load(std::memory_order_acquire);
}

void teamWorker(void* data) {
    Pass& pass = *static_cast<Pass*>(data);
    work(pass, omp_get_thread_num());
    pass.finished.fetch_add(1, std::memory_order_release);
}

}  // namespace

bool cpuHasKernels() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

Weights ownWeights(std::vector<float> weights) {
    auto owned = std::make_shared<const std::vector<float>>(std::move(weights));
    return Weights(owned, reinterpret_cast<const unsigned char*>(owned->data()));
}

size_t transformedSize(int64_t outChannels, int64_t channels, int tile) {
    return size_t((tile + 2) * (tile + 2) * roundUp(outChannels, kWidth) * channels);
}

void transformWeightsInto(const float* weights, int64_t outChannels, int64_t channels, float* u, int tile) {
    const int64_t C = channels, columns = roundUp(outChannels, kWidth) / kWidth;
    std::vector<float> staging(size_t(72 * kWidth));
    for (int64_t col = 0; col < columns; ++col) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(weights);
        if (tile == 6) transformColumn<6>(bytes, outChannels, C, col, u + col * C * kWidth, columns * C * kWidth, staging.data());
        else transformColumn<4>(bytes, outChannels, C, col, u + col * C * kWidth, columns * C * kWidth, staging.data());
    }
}

Transformed transformWeights(const float* weights, int64_t outChannels, int64_t channels, int tile) {
    auto u = std::make_shared<std::vector<float>>(transformedSize(outChannels, channels, tile));
    transformWeightsInto(weights, outChannels, channels, u->data(), tile);
    return u;
}

std::vector<float> originalWeights(const std::vector<float>& u, int64_t outChannels, int64_t channels, int tile) {
    // H G = I for F(4x4, 3x3)'s H = [4 0 0 0 0 0; 0 -3 3 0 0 0; 0 0 0 0 0 1] and F(6x6, 3x3)'s
    // [1 0 0 0 0 0 0 0; 0 -9/4 9/4 0 0 0 0 0; 0 0 0 0 0 0 0 1]: g = H u H^T, three rows of u.
    const int side = tile + 2;
    const int kRow[3][2] = {{0, 0}, {1, 2}, {side - 1, side - 1}};
    const double kScale[3][2] = {{tile == 6 ? 1.0 : 4.0, 0}, {tile == 6 ? -2.25 : -3, tile == 6 ? 2.25 : 3}, {1, 0}};
    const int64_t C = channels, columns = roundUp(outChannels, kWidth) / kWidth;
    std::vector<float> g(size_t(outChannels * C * 9));
    for (int64_t k = 0; k < outChannels; ++k)
        for (int64_t ch = 0; ch < C; ++ch)
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) {
                    double sum = 0;
                    for (int a = 0; a < 2; ++a)
                        for (int b = 0; b < 2; ++b) {
                            const int p = kRow[i][a] * side + kRow[j][b];
                            sum += kScale[i][a] * kScale[j][b] *
                                   u[size_t(((p * columns + k / kWidth) * C + ch) * kWidth + k % kWidth)];
                        }
                    g[size_t((k * C + ch) * 9 + i * 3 + j)] = float(sum);
                }
    return g;
}

int64_t tileCount(const Shape& s) {
    // Each dilation phase (every dilation-th pixel) is a dense sub-image cut into 4x4 blocks.
    auto along = [](int64_t size, int64_t step) {
        int64_t t = 0;
        for (int64_t phase = 0; phase < std::min(step, size); ++phase) t += ((size - phase + step - 1) / step + 3) / 4;
        return t;
    };
    return along(s.outHeight, s.dilationY) * along(s.outWidth, s.dilationX);
}

Conv prepare(const Shape& s, Transformed u, Weights weights, const float* bias, std::vector<PostOp> post, int threads,
             int tile) {
    Conv c;
    c.shape = s;
    c.post = std::move(post);
    c.paddedChannels = roundUp(s.channels, 8);
    c.paddedOutChannels = roundUp(s.outChannels, kWidth);
    c.threads = std::max(1, threads);
    c.tile = u && tile == 6 ? 6 : 4;  // plain weights are transformed for 4x4 tiles
    const int M = c.tile, positions = positionsOf(c);
    // Tiles: each dilation phase is a dense sub-image cut into M x M output blocks.
    for (int64_t py = 0; py < std::min(s.dilationY, s.outHeight); ++py)
        for (int64_t px = 0; px < std::min(s.dilationX, s.outWidth); ++px) {
            const int64_t h = (s.outHeight - py + s.dilationY - 1) / s.dilationY;
            const int64_t w = (s.outWidth - px + s.dilationX - 1) / s.dilationX;
            for (int64_t ty = 0; ty < h; ty += M)
                for (int64_t tx = 0; tx < w; tx += M) {
                    c.tiles.push_back(int32_t(py + s.dilationY * ty));
                    c.tiles.push_back(int32_t(px + s.dilationX * tx));
                }
        }
    // Every thread gets a few blocks.
    const int64_t total = tilesOf(c);
    const int64_t perBlock = std::clamp<int64_t>(
        kBlockBytes / (positions * int64_t(sizeof(float)) * (c.paddedChannels + c.paddedOutChannels)) / kRows * kRows,
        kRows, 16 * kRows);
    const int64_t fair = roundUp((total + 2 * c.threads - 1) / (2 * c.threads), kRows);
    c.blockTiles = std::max<int64_t>(kRows, std::min(perBlock, fair));
    // By columns, the transformed input of a chunk of tiles is held at once: at most about
    // kChunkBytes (IS-Net's 1024-channel decoder input would take 38 MB whole).
    const int64_t fitting = int64_t(kChunkBytes / (kPositions * sizeof(float) * size_t(c.paddedChannels)));
    c.chunkTiles = std::min(total, std::max(c.blockTiles, fitting / c.blockTiles * c.blockTiles));
    // Columns a thread takes at a time: up to 4 while their transformed weights and products
    // stay within kGroupBytes per thread of two (less each on more threads), and while every
    // thread still gets a group.
    const int64_t columnCount = c.paddedOutChannels / kWidth;
    const int64_t perColumn = kPositions * kWidth * (s.channels + c.chunkTiles) * int64_t(sizeof(float));
    const int64_t groupBytes = int64_t(kGroupBytes) * 2 / std::max(2, c.threads);
    c.groupColumns = std::clamp<int64_t>(std::min<int64_t>(groupBytes / perColumn, columnCount / c.threads), 1, 4);
    if (weights) {  // by columns
        c.vPlane = oddLines(c.chunkTiles * c.paddedChannels);
        c.mPlane = oddLines(c.chunkTiles * c.groupColumns * kWidth);
        c.uPlane = oddLines(s.channels * kWidth);
        // Each thread's slot holds its columns' transformed weights (IS-Net's 1024-channel decoder
        // input: 2.4 MB): on many cores the slots would grow the scratch by tens of MB, so as many
        // threads take part as kColumnSlotsBytes holds (two at least).
        const int64_t fit = int64_t(kColumnSlotsBytes / columnSlotBytes(c));
        c.threads = std::max(std::min(c.threads, 2), int(std::min<int64_t>(c.threads, fit)));
    } else {
        c.vPlane = oddLines(c.blockTiles * c.paddedChannels);
        c.mPlane = oddLines(c.blockTiles * c.paddedOutChannels);
    }
    c.u = std::move(u);
    c.weights = std::move(weights);
    c.bias.assign(size_t(c.paddedOutChannels), 0.f);
    if (bias) std::copy(bias, bias + s.outChannels, c.bias.begin());
    return c;
}

size_t scratchBytes(const Conv& c) {
    if (!c.weights) return slotBytes(c) * size_t(c.threads);
    return size_t(kPositions * c.vPlane) * sizeof(float) + columnSlotBytes(c) * size_t(c.threads);
}

void run(const Conv& c, const float* src, const float* addend, float* dst, void* scratch) {
    runParts(c, &src, addend, dst, scratch);
}

void runParts(const Conv& c, const float* const* srcs, const float* addend, float* dst, void* scratch) {
    Pass pass;
    pass.conv = &c;
    pass.srcs = srcs;
    pass.addend = addend;
    pass.dst = dst;
    pass.scratch = static_cast<char*>(scratch);
    pass.blocks = (tilesOf(c) + c.blockTiles - 1) / c.blockTiles;
    const int threads = int(std::min<int64_t>({omp_get_max_threads(), c.threads, pass.blocks}));
    if (!c.weights) {
        if (threads <= 1) work(pass, 0);
        else onTeam(teamWorker, pass, threads);
        return;
    }
    // Chunk by chunk of tiles: each chunk's transforms, then every column over them (the columns'
    // weight transforms are repeated per chunk, a small cost beside the products).
    const int64_t columnCount = c.paddedOutChannels / kWidth;
    const int columnThreads = int(std::min<int64_t>({omp_get_max_threads(), c.threads, columnCount}));
    for (pass.first = 0; pass.first < tilesOf(c); pass.first += c.chunkTiles) {
        pass.count = std::min(c.chunkTiles, tilesOf(c) - pass.first);
        pass.blocks = (pass.count + c.blockTiles - 1) / c.blockTiles;
        const int transformThreads = int(std::min<int64_t>({omp_get_max_threads(), c.threads, pass.blocks}));
        pass.next = 0;
        if (transformThreads <= 1) transformAll(pass);
        else onTeam(teamTransformAll, pass, transformThreads);
        pass.next = 0;
        if (columnThreads <= 1) columns(pass, 0);
        else onTeam(teamColumns, pass, columnThreads);
    }
}

}  // namespace lb::vision::winograd
