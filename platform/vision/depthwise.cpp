/*
 * Runs a 3 x 3 depthwise convolution with stride 1 over float pictures whose channels are
 * interleaved, eight channels per AVX2 vector. prepare reorders the weights once; run then makes
 * one output row at a time, choosing kernels by how many window rows lie inside the picture and by
 * channel count, and applies the post operations and the swish tail while that row is fresh.
 * Callers need cpuHasKernel and fits to hold before run, which checks neither. reference computes
 * the same convolution in plain scalar code for comparison.
 */
#include "vision/depthwise.h"

#include <immintrin.h>

#include <algorithm>

namespace lb::vision::depthwise {

namespace {

// Applies the operations in list order to eight values, each one working on the result of the one
// before.
[[gnu::always_inline]] inline __m256 post8(const std::vector<PostOp>& post, __m256 x) __attribute__((target("avx2,fma")));
[[gnu::always_inline]] inline __m256 post8(const std::vector<PostOp>& post, __m256 x) {
    for (const PostOp& op : post) {
        if (op.kind == PostKind::relu && op.a == 0.f) {  // as oneDNN's: max(x, +0)
            // Operand order matters: the instruction returns its second operand when either is NaN
            // or both are zero, so NaN and -0 come out as +0.
            x = _mm256_max_ps(x, _mm256_setzero_ps());
        } else if (op.kind == PostKind::relu) {  // x where x > 0, else x * slope
            const __m256 scaled = _mm256_mul_ps(x, _mm256_set1_ps(op.a));
            x = _mm256_blendv_ps(scaled, x, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OS));
        } else if (op.kind == PostKind::linear) {
            x = _mm256_fmadd_ps(x, _mm256_set1_ps(op.a), _mm256_set1_ps(op.b));
        } else {
            // Any other kind is a clamp to the range from a to b.
            x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(op.a)), _mm256_set1_ps(op.b));
        }
    }
    return x;
}

// One output vector near the edges: only the columns inside the row, in the same order.
template <int Rows>
[[gnu::always_inline]] inline void edge(const Conv& conv, const float* const* in, int firstTap, int64_t c, int64_t ox,
                                        float* out) __attribute__((target("avx2,fma")));
// in holds only the rows inside the picture, packed from index 0, and firstTap is the weight index
// matching in[0]. With padY = 1 the top output row has two input rows and firstTap = 3, so taps 3
// to 8 are used.
template <int Rows>
[[gnu::always_inline]] inline void edge(const Conv& conv, const float* const* in, int firstTap, int64_t c, int64_t ox,
                                        float* out) {
    const Shape& s = conv.shape;
    const int64_t C = s.channels, x0 = ox - s.padX;
    __m256 acc = _mm256_loadu_ps(conv.bias.data() + c);
    // Columns outside the row are skipped, which equals padding with zeros: at ox = 0 with padX =
    // 1, x0 is -1 and tap column 0 drops out.
    for (int r = 0; r < Rows; ++r)
        for (int kx = 0; kx < 3; ++kx)
            if (x0 + kx >= 0 && x0 + kx < s.width)
                acc = _mm256_fmadd_ps(_mm256_loadu_ps(in[r] + (x0 + kx) * C + c),
                                      _mm256_loadu_ps(conv.weights.data() + (firstTap + r * 3 + kx) * C + c), acc);
    if (conv.reluOnly) acc = _mm256_max_ps(acc, _mm256_setzero_ps());
    _mm256_storeu_ps(out + ox * C + c, acc);
}

// `Across` outputs from `ox` on whose windows lie inside the row, each vector of 8 channels in
// turn: neighbouring outputs share their columns, so each column is loaded once for the three
// taps that read it, and the sums side by side keep both multiply-add units busy.
template <int Rows, int Channels, int Across>
[[gnu::always_inline]] inline void inner(const Conv& conv, const float* const* in, const float* weights, int64_t ox,
                                         float* out) __attribute__((target("avx2,fma")));
// Does no bounds checks on columns, so the caller must pass only outputs whose windows lie wholly
// inside the row. weights already starts at the first tap row in use, unlike in edge, which adds
// firstTap itself.
template <int Rows, int Channels, int Across>
[[gnu::always_inline]] inline void inner(const Conv& conv, const float* const* in, const float* weights, int64_t ox,
                                         float* out) {
    const Shape& s = conv.shape;
    const int64_t C = Channels > 0 ? Channels : s.channels;  // known, the loads' offsets are constants
    const int64_t x0 = ox - s.padX;
    for (int64_t c = 0; c < C; c += 8) {
        __m256 acc[Across];
        const __m256 b = _mm256_loadu_ps(conv.bias.data() + c);
        for (int j = 0; j < Across; ++j) acc[j] = b;
        for (int r = 0; r < Rows; ++r) {
            const float* base = in[r] + x0 * C + c;
            const float* wr = weights + r * 3 * C + c;
            __m256 x[Across + 2];
            // Across outputs of three taps each touch Across + 2 columns: six outputs read eight.
            for (int i = 0; i < Across + 2; ++i) x[i] = _mm256_loadu_ps(base + i * C);
            for (int kx = 0; kx < 3; ++kx) {
                const __m256 wk = _mm256_loadu_ps(wr + kx * C);
                // Output j reads column j + kx for tap kx, so one loaded weight serves all the
                // sums.
                for (int j = 0; j < Across; ++j) acc[j] = _mm256_fmadd_ps(x[j + kx], wk, acc[j]);
            }
        }
        if (conv.reluOnly)
            for (int j = 0; j < Across; ++j) acc[j] = _mm256_max_ps(acc[j], _mm256_setzero_ps());
        for (int j = 0; j < Across; ++j) _mm256_storeu_ps(out + (ox + j) * C + c, acc[j]);
    }
}

// One output row from `Rows` input rows (those inside the picture), the window wholly inside the
// row from output `from` to `to`; the outputs nearer the edges take only their columns inside it.
template <int Rows, int Channels>
__attribute__((target("avx2,fma"))) void row(const Conv& conv, const float* const* in, int firstTap, int64_t from,
                                             int64_t to, float* out) {
    const Shape& s = conv.shape;
    const int64_t C = Channels > 0 ? Channels : s.channels;
    // Skips the tap rows that fall above the picture, so that weight row 0 here pairs with in[0].
    const float* weights = conv.weights.data() + firstTap * C;
    int64_t ox = 0;
    for (; ox < std::min(from, s.outWidth); ++ox)
        for (int64_t c = 0; c < C; c += 8) edge<Rows>(conv, in, firstTap, c, ox, out);
    constexpr int kAcross = 6;  // with its 8 columns and a weight: 15 of the 16 vector registers
    // For a row 40 wide with padX = 1, from is 1 and to is 39: six groups of six cover outputs 1
    // to 36, single steps cover 37 and 38, and outputs 0 and 39 go through edge.
    for (; ox + kAcross <= to; ox += kAcross) inner<Rows, Channels, kAcross>(conv, in, weights, ox, out);
    for (; ox < to; ++ox) inner<Rows, Channels, 1>(conv, in, weights, ox, out);
    for (; ox < s.outWidth; ++ox)
        for (int64_t c = 0; c < C; c += 8) edge<Rows>(conv, in, firstTap, c, ox, out);
}

// Turns the channel count into a template argument for the listed sizes; 0 makes the kernel read
// it from the shape at run time.
template <int Rows>
void rowByChannels(const Conv& conv, const float* const* in, int firstTap, int64_t from, int64_t to, float* out) {
    switch (conv.shape.channels) {
        case 16: return row<Rows, 16>(conv, in, firstTap, from, to, out);
        case 32: return row<Rows, 32>(conv, in, firstTap, from, to, out);
        case 64: return row<Rows, 64>(conv, in, firstTap, from, to, out);
        case 128: return row<Rows, 128>(conv, in, firstTap, from, to, out);
        default: return row<Rows, 0>(conv, in, firstTap, from, to, out);
    }
}

// The element-wise links on a row just made (but a ReLU alone, which the kernel applies itself).
__attribute__((target("avx2,fma"))) void links(const std::vector<PostOp>& post, float* row, int64_t count) {
    // count is a multiple of 8 because the channel count is, so the last vector ends exactly at
    // the row's end.
    for (int64_t i = 0; i < count; i += 8) _mm256_storeu_ps(row + i, post8(post, _mm256_loadu_ps(row + i)));
}

}  // namespace

// The processor is queried on the first call and the answer is kept for later ones.
bool cpuHasKernel() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

// Channels must fill whole vectors, since the kernels have no scalar remainder loop. The padding
// and output limits leave each window at least one real row and column: with height 5 and padY 1,
// outHeight may be at most 6.
bool fits(const Shape& s) {
    // Every window overlaps the picture by a row and a column at least.
    return s.channels > 0 && s.channels % 8 == 0 && s.height > 0 && s.width > 0 && s.outHeight > 0 && s.outWidth > 0 &&
           s.padY >= 0 && s.padY <= 2 && s.padX >= 0 && s.padX <= 2 && s.outHeight - 1 - s.padY < s.height &&
           s.outWidth - 1 - s.padX < s.width;
}

// Expects nine consecutive weights per channel and stores them tap by tap, so that one load
// fetches the same tap for eight channels. A null bias leaves the biases at zero.
Conv prepare(const Shape& shape, const float* weights, const float* bias, std::vector<PostOp> post,
             std::vector<swish::Op> tail) {
    // Worked out before post is moved into the Conv, after which its contents could no longer be
    // relied on.
    const bool reluOnly = post.size() == 1 && post[0].kind == PostKind::relu && post[0].a == 0.f;
    Conv conv{shape, std::vector<float>(size_t(9 * shape.channels)), std::vector<float>(size_t(shape.channels), 0.f),
              std::move(post), std::move(tail), reluOnly};
    for (int64_t c = 0; c < shape.channels; ++c) {
        // With 16 channels, tap 4 of channel 3 moves from index 31 to index 67.
        for (int t = 0; t < 9; ++t) conv.weights[size_t(t * shape.channels + c)] = weights[c * 9 + t];
        if (bias) conv.bias[size_t(c)] = bias[c];
    }
    return conv;
}

// src, addend and dst use rows of interleaved channels; addend is indexed like dst and may be
// null.
void run(const Conv& conv, const float* src, const float* addend, float* dst) {
    const Shape& s = conv.shape;
    const int64_t C = s.channels, rowFloats = s.outWidth * C;
    // Outputs whose three columns all lie inside the row.
    const int64_t from = std::min(s.outWidth, s.padX);
    // The last full window starts at width - 3, hence the exclusive bound width - 2 + padX. A row
    // narrower than three columns gives to = from, which leaves the whole row to edge.
    const int64_t to = std::max(from, std::min(s.outWidth, s.width - 2 + s.padX));
    for (int64_t oy = 0; oy < s.outHeight; ++oy) {
        const int64_t y0 = oy - s.padY;
        // The window rows inside the picture: at oy = 0 with padY = 1, y0 is -1 and rows 1 and 2
        // remain.
        const int first = int(std::max<int64_t>(0, -y0)), last = int(std::min<int64_t>(3, s.height - y0));
        const float* in[3] = {};
        for (int r = first; r < last; ++r) in[r - first] = src + (y0 + r) * s.width * C;
        float* out = dst + oy * rowFloats;
        switch (last - first) {
            case 3: rowByChannels<3>(conv, in, first * 3, from, to, out); break;
            case 2: rowByChannels<2>(conv, in, first * 3, from, to, out); break;
            case 1: rowByChannels<1>(conv, in, first * 3, from, to, out); break;
            default: break;
        }
        // A lone ReLU was already applied inside the kernel, so it is not run again here.
        if (!conv.reluOnly && !conv.post.empty()) links(conv.post, out, rowFloats);
        // Comes after the post operations, as in reference. The addend moves on with the output
        // row, and a null one is passed on without an offset.
        if (!conv.tail.empty()) swish::apply(conv.tail, out, addend ? addend + oy * rowFloats : nullptr, rowFloats);
    }
}

// Visits one output value at a time and sums in double, so its last bits can differ from run,
// which accumulates in float with fused multiply-adds. It reads the reordered weights of the same
// Conv and therefore also depends on prepare.
void reference(const Conv& conv, const float* src, const float* addend, float* dst) {
    const Shape& s = conv.shape;
    const int64_t C = s.channels;
    for (int64_t oy = 0; oy < s.outHeight; ++oy)
        for (int64_t ox = 0; ox < s.outWidth; ++ox)
            for (int64_t c = 0; c < C; ++c) {
                double sum = conv.bias[size_t(c)];
                for (int ky = 0; ky < 3; ++ky)
                    for (int kx = 0; kx < 3; ++kx) {
                        const int64_t y = oy - s.padY + ky, x = ox - s.padX + kx;
                        // Taps outside the picture add nothing, the same zero padding that edge
                        // and the row selection in run produce.
                        if (y < 0 || y >= s.height || x < 0 || x >= s.width) continue;
                        sum += double(src[(y * s.width + x) * C + c]) * conv.weights[size_t((ky * 3 + kx) * C + c)];
                    }
                float v = float(sum);
                for (const PostOp& op : conv.post) {
                    if (op.kind == PostKind::relu) v = v > 0 ? v : v * op.a;
                    else if (op.kind == PostKind::linear) v = op.a * v + op.b;
                    else v = std::min(std::max(v, op.a), op.b);
                }
                dst[(oy * s.outWidth + ox) * C + c] = v;
            }
    // The tail runs once over the whole picture here, where run applies it row by row.
    if (!conv.tail.empty()) swish::apply(conv.tail, dst, addend, s.outHeight * s.outWidth * C);
}

}  // namespace lb::vision::depthwise
