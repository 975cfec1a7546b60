#include "vision/swish_tail.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace lb::vision::swish {

namespace {

[[gnu::always_inline]] inline __m256 bits(uint32_t value) __attribute__((target("avx2,fma")));
[[gnu::always_inline]] inline __m256 bits(uint32_t value) { return _mm256_castsi256_ps(_mm256_set1_epi32(int(value))); }

// x * sigmoid(x) as oneDNN's injector computes it: the sigmoid of -|x| from exp(-|x|), mirrored
// for positive x; exp by 2^(n-1) * p(r) * 2 with n = floor(x log2(e) + 1/2), r = x - n ln 2 in
// one rounding and p its degree-5 polynomial, zero below ln(FLT_MIN). The same floats for every
// number in fewer steps (a NaN stays a NaN, with x's payload): -|x| never reaches oneDNN's upper
// clamp, 2^(n-1) comes from n's exponent bias less one, and x's own sign bit picks the half.
[[gnu::always_inline]] inline __m256 silu8(__m256 x) __attribute__((target("avx2,fma")));
[[gnu::always_inline]] inline __m256 silu8(__m256 x) {
    const __m256 sign = bits(0x80000000u);
    __m256 v = _mm256_or_ps(x, sign);
    const __m256 lnMin = bits(0xc2aeac50u);  // ln(FLT_MIN)
    const __m256 under = _mm256_cmp_ps(v, lnMin, _CMP_LT_OS);
    v = _mm256_max_ps(v, lnMin);
    __m256 n = _mm256_floor_ps(_mm256_add_ps(_mm256_mul_ps(v, bits(0x3fb8aa3bu)), _mm256_set1_ps(0.5f)));
    const __m256 r = _mm256_fnmadd_ps(n, bits(0x3f317218u), v);
    const __m256i exponent = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(126)), 23);
    const __m256 scale = _mm256_blendv_ps(_mm256_castsi256_ps(exponent), _mm256_setzero_ps(), under);
    __m256 p = bits(0x3c07cfceu);
    p = _mm256_fmadd_ps(p, r, bits(0x3d2b9d0du));
    p = _mm256_fmadd_ps(p, r, bits(0x3e2aad40u));
    p = _mm256_fmadd_ps(p, r, bits(0x3efffee3u));
    p = _mm256_fmadd_ps(p, r, bits(0x3f7ffffbu));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.f));
    const __m256 e = _mm256_mul_ps(_mm256_mul_ps(p, scale), _mm256_set1_ps(2.f));
    const __m256 s = _mm256_div_ps(e, _mm256_add_ps(e, _mm256_set1_ps(1.f)));
    return _mm256_mul_ps(_mm256_blendv_ps(_mm256_sub_ps(_mm256_set1_ps(1.f), s), s, x), x);
}

__m256 apply8(const std::vector<Op>& ops, __m256 x, const float* addend) __attribute__((target("avx2,fma")));
__m256 apply8(const std::vector<Op>& ops, __m256 x, const float* addend) {
    for (const Op& op : ops) {
        if (op.kind == Kind::silu) x = silu8(x);
        else if (op.kind == Kind::linear) x = _mm256_fmadd_ps(x, _mm256_set1_ps(op.a), _mm256_set1_ps(op.b));
        else x = _mm256_add_ps(x, _mm256_loadu_ps(addend));
    }
    return x;
}

void run(const std::vector<Op>& ops, float* data, const float* addend, int64_t count) __attribute__((target("avx2,fma")));
void run(const std::vector<Op>& ops, float* data, const float* addend, int64_t count) {
    int64_t i = 0;
    if (ops.size() == 1 && ops[0].kind == Kind::silu) {  // the common case, two vectors at a time (four ran slower)
        for (; i + 16 <= count; i += 16) {
            const __m256 a = silu8(_mm256_loadu_ps(data + i)), b = silu8(_mm256_loadu_ps(data + i + 8));
            _mm256_storeu_ps(data + i, a);
            _mm256_storeu_ps(data + i + 8, b);
        }
    }
    for (; i + 8 <= count; i += 8) _mm256_storeu_ps(data + i, apply8(ops, _mm256_loadu_ps(data + i), addend ? addend + i : nullptr));
    if (i == count) return;
    // The last few through a full vector, so that they get the same floats.
    alignas(32) float rest[8] = {}, restAddend[8] = {};
    const size_t left = size_t(count - i);
    std::memcpy(rest, data + i, left * sizeof(float));
    if (addend) std::memcpy(restAddend, addend + i, left * sizeof(float));
    _mm256_store_ps(rest, apply8(ops, _mm256_load_ps(rest), restAddend));
    std::memcpy(data + i, rest, left * sizeof(float));
}

}  // namespace

bool cpuHasKernel() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

void apply(const std::vector<Op>& ops, float* data, const float* addend, int64_t count) {
    run(ops, data, addend, count);
}

float silu(float x) {
    std::vector<float> one = {x};
    run({Op{}}, one.data(), nullptr, 1);
    return one[0];
}

}  // namespace lb::vision::swish
