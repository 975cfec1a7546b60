// Resampling of rasters: nearest neighbour for `none`; otherwise area averaging for reductions
// (every source pixel counts) and bilinear (low, medium) or bicubic (high) for enlargements.
//
// The area average is our own separable box filter. OpenCV's INTER_AREA is fast for halving
// only: for other factors (4096 -> 192) it walks a per-element table, on one thread when the
// output is small, several times slower than reading the source once. Here each output row sums
// its source rows (exact overlap weights, contiguous and vectorisable), then each output pixel
// sums its columns of that row; output rows are independent, so bands of them run in parallel.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image.h"
#include "image/rowsum.h"

namespace lb {
namespace {

// Box-filter taps of one axis. Output index d averages source indices first[d] ..
// first[d] + count[d] - 1 with weights weights[d * taps ...]; every index has `taps` slots, the
// unused ones zero, so the column loop runs the same length for every pixel (a loop whose length
// changes from pixel to pixel costs a mispredicted branch each).
struct AreaTaps {
    int taps = 0;
    std::vector<int> first, count;
    std::vector<float> weights;
    // For the RGBA rows on AVX2: per four output pixels and tap, the weights of pixels 0 and 1,
    // then of 2 and 3, each spread over its pixel's four channels (two 256-bit vectors).
    std::vector<float> spread;
};

// The spread weights of `t` (see AreaTaps).
void spreadWeights(AreaTaps& t) {
    const size_t taps = size_t(t.taps), groups = t.first.size() / 4;
    t.spread.assign(groups * taps * 16, 0.0f);
    for (size_t g = 0; g < groups; ++g)
        for (size_t j = 0; j < taps; ++j)
            for (size_t p = 0; p < 4; ++p)
                for (size_t c = 0; c < 4; ++c) t.spread[(g * taps + j) * 16 + p * 4 + c] = t.weights[(g * 4 + p) * taps + j];
}

// In units of 1 / size, source index i covers [i * size, (i + 1) * size) and output index d covers
// [d * n, (d + 1) * n): the overlaps are exact integers and a weight is overlap / n. size <= n.
AreaTaps areaTaps(int n, int size) {
    AreaTaps t;
    const int64_t sn = n, ds = size;
    t.first.resize(size_t(size));
    t.count.resize(size_t(size));
    for (int64_t d = 0; d < ds; ++d) {
        const int64_t i0 = d * sn / ds, i1 = ((d + 1) * sn + ds - 1) / ds;  // [i0, i1)
        t.first[size_t(d)] = int(i0);
        t.count[size_t(d)] = int(i1 - i0);
        t.taps = std::max(t.taps, t.count[size_t(d)]);
    }
    t.weights.assign(size_t(size) * size_t(t.taps), 0.0f);
    for (int64_t d = 0; d < ds; ++d) {
        const int64_t lo = d * sn, hi = (d + 1) * sn;
        const int64_t i0 = t.first[size_t(d)], i1 = i0 + t.count[size_t(d)];
        float* w = t.weights.data() + size_t(d) * size_t(t.taps);
        for (int64_t i = i0; i < i1; ++i) {
            const int64_t overlap = std::min((i + 1) * ds, hi) - std::max(i * ds, lo);
            w[i - i0] = float(double(overlap) / double(sn));
        }
    }
    return t;
}

// Rounds half up; v is a weighted mean of bytes, so only float error can leave 0..255.
[[gnu::always_inline]] inline uint8_t toByte(float v) { return uint8_t(int(std::clamp(v, 0.0f, 255.0f) + 0.5f)); }

// One RGBA pixel as a vector, so that a tap is one multiply-add on every target.
typedef float Float4 __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Float4 load4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void store4(uint8_t* d, Float4 v) {
    const Float4 zero = {0, 0, 0, 0}, top = {255, 255, 255, 255};
    v = v < zero ? zero : v;
    v = v > top ? top : v;
    // Truncated to 0..255 and packed into four bytes in one go (a byte at a time took 40 % of a
    // 1620 -> 640 reduction); the saturating packs never bite on values already in range.
    __m128 f;
    std::memcpy(&f, &v, sizeof f);
    const __m128i n = _mm_cvttps_epi32(_mm_add_ps(f, _mm_set1_ps(0.5f)));
    const int packed = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(n, n), _mm_packs_epi32(n, n)));
    std::memcpy(d, &packed, 4);
}

// The output rows [y0, y1) of an area reduction (see areaReduce). Always inlined into its two
// callers below: one built for the baseline instruction set, one for AVX2 (without FMA, so that
// every multiply and add rounds as in the baseline build and the bytes come out the same).
struct AreaJob {
    const uint8_t* src;
    int w;
    uint8_t* dst;
    int width;
    const AreaTaps* xs;
    const AreaTaps* ys;
    float fullY;
};

// The horizontal half for one summed RGBA row, two output pixels to a 256-bit vector: per
// pixel the same multiplies and adds in the same order as the Float4 loop in areaRows, the
// same clamps and rounding.
__attribute__((target("avx2"))) void spreadRgbaRowAvx2(const float* a, const AreaTaps& xs, int width, uint8_t* d) {
    const int taps = xs.taps;
    const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f), half = _mm256_set1_ps(0.5f);
    int x = 0;
    // Four pixels a round, as two independent pairs: each pair's sum waits on its own adds only.
    for (; x + 4 <= width; x += 4, d += 16) {
        const float* p0 = a + size_t(xs.first[size_t(x)]) * 4;
        const float* p1 = a + size_t(xs.first[size_t(x) + 1]) * 4;
        const float* p2 = a + size_t(xs.first[size_t(x) + 2]) * 4;
        const float* p3 = a + size_t(xs.first[size_t(x) + 3]) * 4;
        const float* spread = xs.spread.data() + size_t(x / 4) * size_t(taps) * 16;
        __m256 v = zero, u = zero;
        for (int j = 0; j < taps; ++j) {
            const __m256 wv = _mm256_loadu_ps(spread + 16 * j), wu = _mm256_loadu_ps(spread + 16 * j + 8);
            const __m256 sv = _mm256_set_m128(_mm_loadu_ps(p1 + 4 * j), _mm_loadu_ps(p0 + 4 * j));
            const __m256 su = _mm256_set_m128(_mm_loadu_ps(p3 + 4 * j), _mm_loadu_ps(p2 + 4 * j));
            v = _mm256_add_ps(v, _mm256_mul_ps(wv, sv));
            u = _mm256_add_ps(u, _mm256_mul_ps(wu, su));
        }
        v = _mm256_blendv_ps(v, zero, _mm256_cmp_ps(v, zero, _CMP_LT_OQ));
        v = _mm256_blendv_ps(v, top, _mm256_cmp_ps(v, top, _CMP_GT_OQ));
        u = _mm256_blendv_ps(u, zero, _mm256_cmp_ps(u, zero, _CMP_LT_OQ));
        u = _mm256_blendv_ps(u, top, _mm256_cmp_ps(u, top, _CMP_GT_OQ));
        const __m256i nv = _mm256_cvttps_epi32(_mm256_add_ps(v, half));
        const __m256i nu = _mm256_cvttps_epi32(_mm256_add_ps(u, half));
        const __m128i wordsV = _mm_packs_epi32(_mm256_castsi256_si128(nv), _mm256_extracti128_si256(nv, 1));
        const __m128i wordsU = _mm_packs_epi32(_mm256_castsi256_si128(nu), _mm256_extracti128_si256(nu, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(wordsV, wordsU));
    }
    for (; x + 2 <= width; x += 2, d += 8) {
        const float* p0 = a + size_t(xs.first[size_t(x)]) * 4;
        const float* p1 = a + size_t(xs.first[size_t(x) + 1]) * 4;
        const float* w0 = xs.weights.data() + size_t(x) * size_t(taps);
        const float* w1 = w0 + taps;
        __m256 v = zero;
        for (int j = 0; j < taps; ++j) {
            const __m256 w = _mm256_set_m128(_mm_set1_ps(w1[j]), _mm_set1_ps(w0[j]));
            const __m256 s = _mm256_set_m128(_mm_loadu_ps(p1 + 4 * j), _mm_loadu_ps(p0 + 4 * j));
            v = _mm256_add_ps(v, _mm256_mul_ps(w, s));
        }
        v = _mm256_blendv_ps(v, zero, _mm256_cmp_ps(v, zero, _CMP_LT_OQ));
        v = _mm256_blendv_ps(v, top, _mm256_cmp_ps(v, top, _CMP_GT_OQ));
        const __m256i n = _mm256_cvttps_epi32(_mm256_add_ps(v, half));
        const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(n), _mm256_extracti128_si256(n, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(words, words));
    }
    for (; x < width; ++x, d += 4) {
        const float* p = a + size_t(xs.first[size_t(x)]) * 4;
        const float* wx = xs.weights.data() + size_t(x) * size_t(taps);
        Float4 v = {0, 0, 0, 0};
        for (int j = 0; j < taps; ++j, p += 4) v += wx[j] * load4(p);
        store4(d, v);
    }
}

// detail::accumulateRows with all the source rows of an output row in one pass, eight values at
// a time: per value the same multiplies and adds in the same order (the partly covered rows in
// turn, then the whole rows' integer sum times their weight), but the sum stays in a register
// instead of going back to `acc` after every row (the vertical half was most of a 1620 -> 640
// RGBA reduction). False where it does not apply: rows enough for accumulateRows' 16-bit
// sums to spill midway.
__attribute__((target("avx2"))) bool accumulateRowsAvx2(const uint8_t* const* rows, const float* weights, int count,
                                                        float fullWeight, size_t length, float* acc) {
    constexpr int kMostRows = 16;
    const uint8_t* full[kMostRows];
    const uint8_t* part[kMostRows];
    float partWeight[kMostRows];
    int fulls = 0, parts = 0;
    if (count > kMostRows) return false;
    for (int k = 0; k < count; ++k) {
        if (weights[k] == fullWeight) {
            full[fulls++] = rows[k];
        } else {
            part[parts] = rows[k];
            partWeight[parts++] = weights[k];
        }
    }
    const __m256 fw = _mm256_set1_ps(fullWeight);
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        __m256 v = _mm256_setzero_ps();
        for (int k = 0; k < parts; ++k) {
            const __m256 x = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(part[k] + i))));
            const __m256 t = _mm256_mul_ps(_mm256_set1_ps(partWeight[k]), x);
            v = k == 0 ? t : _mm256_add_ps(v, t);
        }
        if (fulls > 0) {
            __m256i sum = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(full[0] + i)));
            for (int k = 1; k < fulls; ++k)
                sum = _mm256_add_epi32(sum, _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(full[k] + i))));
            const __m256 t = _mm256_mul_ps(fw, _mm256_cvtepi32_ps(sum));
            v = parts == 0 ? t : _mm256_add_ps(v, t);
        }
        _mm256_storeu_ps(acc + i, v);
    }
    for (; i < length; ++i) {
        float v = 0;
        for (int k = 0; k < parts; ++k) {
            const float t = partWeight[k] * float(part[k][i]);
            v = k == 0 ? t : v + t;
        }
        if (fulls > 0) {
            int sum = 0;
            for (int k = 0; k < fulls; ++k) sum += full[k][i];
            const float t = fullWeight * float(sum);
            v = parts == 0 ? t : v + t;
        }
        acc[i] = v;
    }
    return true;
}

template <int Channels, bool Avx2>
[[gnu::always_inline]] inline void areaRows(const AreaJob& job, int y0, int y1) {
    const AreaTaps& xs = *job.xs;
    const AreaTaps& ys = *job.ys;
    const size_t rowLength = size_t(job.w) * Channels;
    // Past the row, zeros for the unused column slots of the last pixels to read.
    std::vector<float> acc(rowLength + size_t(xs.taps) * Channels, 0.0f);
    std::vector<uint16_t> scratch(rowLength);
    std::vector<const uint8_t*> under;
    float* a = acc.data();
    const int taps = xs.taps;
    for (int y = y0; y < y1; ++y) {
        // Vertical: the weighted sum of the source rows under this output row.
        const int r0 = ys.first[size_t(y)], count = ys.count[size_t(y)];
        under.clear();
        for (int k = 0; k < count; ++k) under.push_back(job.src + size_t(r0 + k) * rowLength);
        const float* wy = ys.weights.data() + size_t(y) * size_t(ys.taps);
        bool summed = false;
        if constexpr (Avx2) summed = accumulateRowsAvx2(under.data(), wy, count, job.fullY, rowLength, a);
        if (!summed) detail::accumulateRows(under.data(), wy, count, job.fullY, rowLength, a, scratch.data());
        // Horizontal: each output pixel from its columns of the summed row.
        uint8_t* d = job.dst + size_t(y) * size_t(job.width) * Channels;
        if constexpr (Channels == 4 && Avx2) {
            spreadRgbaRowAvx2(a, xs, job.width, d);
            continue;
        }
        const float* wx = xs.weights.data();
        for (int x = 0; x < job.width; ++x, d += Channels, wx += taps) {
            const float* p = a + size_t(xs.first[size_t(x)]) * Channels;
            if constexpr (Channels == 4) {
                Float4 v = {0, 0, 0, 0};
                for (int j = 0; j < taps; ++j, p += 4) v += wx[j] * load4(p);
                store4(d, v);
            } else {
                float v[Channels] = {};
                for (int j = 0; j < taps; ++j, p += Channels)
                    for (int c = 0; c < Channels; ++c) v[c] += wx[j] * p[c];
                for (int c = 0; c < Channels; ++c) d[c] = toByte(v[c]);
            }
        }
    }
}

template <int Channels>
void areaRowsBaseline(const AreaJob& job, int y0, int y1) {
    areaRows<Channels, false>(job, y0, y1);
}

template <int Channels>
__attribute__((target("avx2"))) void areaRowsAvx2(const AreaJob& job, int y0, int y1) {
    areaRows<Channels, true>(job, y0, y1);
}

// Exact area average of src (w x h, `Channels` bytes a pixel) into dst (width x height), where
// width <= w and height <= h.
template <int Channels>
void areaReduce(const uint8_t* src, int w, int h, uint8_t* dst, int width, int height) {
    if (w == 2 * width && h == 2 * height) {
        // Halving: OpenCV's own 2 x 2 path is exact too, and faster still.
        const cv::Mat in(h, w, CV_8UC(Channels), const_cast<uint8_t*>(src));
        cv::Mat out(height, width, CV_8UC(Channels), dst);
        cv::resize(in, out, out.size(), 0, 0, cv::INTER_AREA);
        return;
    }
    AreaTaps xs = areaTaps(w, width);
    const AreaTaps ys = areaTaps(h, height);
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (Channels == 4 && avx2) spreadWeights(xs);
    // Source rows wholly inside an output row all carry this weight.
    const AreaJob job{src, w, dst, width, &xs, &ys, float(double(height) / double(h))};
    auto rows = [&](const cv::Range& band) {
        if (avx2) areaRowsAvx2<Channels>(job, band.start, band.end);
        else areaRowsBaseline<Channels>(job, band.start, band.end);
    };
    // About a quarter megabyte of source per stripe; small images stay on the calling thread.
    const double stripes = std::min<double>(height, double(size_t(w) * Channels) * h / double(1 << 18));
    if (stripes < 2) {
        rows(cv::Range(0, height));
        return;
    }
    cv::parallel_for_(cv::Range(0, height), rows, stripes);
}

template <typename Image, int Type>
Image resizeImpl(const Image& src, int width, int height, Interpolation quality) {
    constexpr int channels = CV_MAT_CN(Type);
    Image dst;
    if (src.empty() || width <= 0 || height <= 0 ||
        src.pixels.size() != size_t(src.width) * size_t(src.height) * channels)
        return dst;
    if (width == src.width && height == src.height) return src;
    dst.width = width;
    dst.height = height;
    dst.pixels.resize(size_t(width) * size_t(height) * channels);
    const cv::Mat in(src.height, src.width, Type, const_cast<uint8_t*>(src.pixels.data()));
    cv::Mat out(height, width, Type, dst.pixels.data());
    if (quality == Interpolation::none) {
        cv::resize(in, out, out.size(), 0, 0, cv::INTER_NEAREST_EXACT);
        return dst;
    }
    // Reduce the shrinking axes by area first, then enlarge the others.
    const int midW = std::min(width, src.width), midH = std::min(height, src.height);
    if (midW == width && midH == height) {
        areaReduce<channels>(src.pixels.data(), src.width, src.height, dst.pixels.data(), width, height);
        return dst;
    }
    cv::Mat reduced = in;
    if (midW != src.width || midH != src.height) {
        reduced.create(midH, midW, Type);
        areaReduce<channels>(src.pixels.data(), src.width, src.height, reduced.data, midW, midH);
    }
    const int mode = quality == Interpolation::high ? cv::INTER_CUBIC : cv::INTER_LINEAR;
    cv::resize(reduced, out, out.size(), 0, 0, mode);
    if constexpr (channels == 4) {
        // Bicubic overshoot must not leave a colour above its (premultiplied) alpha.
        if (mode == cv::INTER_CUBIC) {
            for (size_t i = 0; i < dst.pixels.size(); i += 4) {
                const uint8_t a = dst.pixels[i + 3];
                for (int c = 0; c < 3; ++c) dst.pixels[i + c] = std::min(dst.pixels[i + c], a);
            }
        }
    }
    return dst;
}

}  // namespace

Rgba8 resize(const Rgba8& src, int width, int height, Interpolation quality) {
    return resizeImpl<Rgba8, CV_8UC4>(src, width, height, quality);
}

Grey8 resize(const Grey8& src, int width, int height, Interpolation quality) {
    return resizeImpl<Grey8, CV_8UC1>(src, width, height, quality);
}

}  // namespace lb
