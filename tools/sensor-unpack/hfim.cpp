/*
 * Builds an HFIM file in one memory block, then converts and measures its pixels. hfimBuffer
 * allocates the block and writes the header, and floatsToHalf fills pixel words through F16C
 * instructions or the scalar floatToHalf. measureHfim reads a sample back through halfToFloat, and
 * statusLine prints the outcome. The pixel words start uninitialised, so they must be written
 * before anything measures them.
 */
#include "hfim.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cpuid.h>
#include <immintrin.h>

void appendLE32(std::vector<uint8_t>& data, uint32_t value) {
    // Shifting takes the low byte first whatever the host's byte order: 1680 (0x690) becomes 90 06
    // 00 00.
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

float halfToFloat(uint16_t bits) {
    const bool s = bits & 0x8000;
    const int e = (bits >> 10) & 0x1f;
    const int m = bits & 0x3ff;
    const float sigma = s ? -1.0f : 1.0f;
    // Keeping the result finite lets the peak be compared and printed as a plain JSON number.
    if (e == 31) return (!s && m == 0) ? 65504.0f : 0.0f;
    if (e == 0 && m == 0) return 0.0f;
    if (e == 0) return (static_cast<float>(m) * 0x1p-10f) * (sigma * 0x1p-14f);
    return (1.0f + static_cast<float>(m) * 0x1p-10f) * (sigma * exp2f(static_cast<float>(e - 15)));
}

uint16_t floatToHalf(float value) {
    uint32_t f;
    std::memcpy(&f, &value, 4);
    const uint16_t sign = static_cast<uint16_t>((f >> 16) & 0x8000);
    const uint32_t absf = f & 0x7fffffffu;
    if (absf >= 0x7f800000u) {  // inf or NaN
        return static_cast<uint16_t>(sign | 0x7c00 | (absf > 0x7f800000u ? 0x200 : 0));
    }
    // 65520 (0x477ff000) lies midway between 65504 and 65536; the tie goes to the even side, which
    // is infinity.
    if (absf >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00);  // rounds past 65504
    if (absf < 0x38800000u) {                                                // subnormal half or zero
        if (absf < 0x33000000u) return sign;                                 // below half the smallest subnormal
        // The shift expresses the 24-bit significand in units of 2^-24, the smallest subnormal:
        // 2^-24 itself has exponent field 103, so shift 23 and result 1. Rounding 0x3ff up gives
        // 0x400, which is already the smallest normal half.
        const int shift = 126 - static_cast<int>(absf >> 23);                // 14..24
        uint32_t mant = (absf & 0x7fffffu) | 0x800000u;
        uint32_t halfMant = mant >> shift;
        const uint32_t rem = mant & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        if (rem > halfway || (rem == halfway && (halfMant & 1))) ++halfMant;
        return static_cast<uint16_t>(sign | halfMant);
    }
    // Dropping 13 mantissa bits and rebiasing the exponent maps 1.0 (0x3f800000) to 0x1fc00 -
    // 0x1c000 = 0x3c00. A round-up that overflows the mantissa carries into the exponent and so
    // still yields the next half.
    uint32_t h = ((absf >> 13) - ((127 - 15) << 10));
    const uint32_t rem = absf & 0x1fffu;
    if (rem > 0x1000u || (rem == 0x1000u && (h & 1))) ++h;
    return static_cast<uint16_t>(sign | h);
}

namespace {

// Bulk float -> half with the F16C instructions (round to nearest even, like floatToHalf).
__attribute__((target("avx,f16c"))) void toHalfF16c(const float* src, uint8_t* dst, int64_t n) {
    int64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + k), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * k), h);  // little-endian words
    }
    // Fewer than eight values remain; another full vector would run past both buffers.
    for (; k < n; ++k) {
        const uint16_t h = floatToHalf(src[k]);
        dst[2 * k] = static_cast<uint8_t>(h);
        dst[2 * k + 1] = static_cast<uint8_t>(h >> 8);
    }
}

void toHalf(const float* src, uint8_t* dst, int64_t n) {
    // The processor is queried once, on the first call, and later calls reuse the answer.
    static const bool f16c = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) && (c & bit_AVX) && (c & bit_OSXSAVE);
    }();
    if (f16c) return toHalfF16c(src, dst, n);
    for (int64_t k = 0; k < n; ++k) {
        const uint16_t h = floatToHalf(src[k]);
        dst[2 * k] = static_cast<uint8_t>(h);
        dst[2 * k + 1] = static_cast<uint8_t>(h >> 8);
    }
}

}  // namespace

void floatsToHalf(const float* src, uint8_t* dst, int64_t n) {
    // A multiple of 8, so only the last chunk can leave a scalar tail. Chunks write disjoint bytes
    // and need no locking; up to 1,048,576 values stay on the calling thread.
    const int64_t chunk = 1 << 18;
#pragma omp parallel for schedule(static) if (n > 4 * chunk)
    for (int64_t k = 0; k < n; k += chunk) toHalf(src + k, dst + 2 * k, std::min(chunk, n - k));
}

HfimFile hfimBuffer(uint32_t width, uint32_t height, uint32_t natW, uint32_t natH) {
    std::vector<uint8_t> header{'H', 'F', 'I', 'M'};
    appendLE32(header, 1);
    appendLE32(header, width);
    appendLE32(header, height);
    appendLE32(header, natW);
    appendLE32(header, natH);
    HfimFile file;
    // The cast makes the product size_t rather than 32-bit: 1680 x 1120 gives 24 + 11,289,600
    // bytes.
    file.size = kHfimHeaderSize + 6 * static_cast<size_t>(width) * height;
    file.bytes.reset(new uint8_t[file.size]);  // default-initialised: the pixels are written next
    std::copy(header.begin(), header.end(), file.bytes.get());
    return file;
}

HfimStats measureHfim(const HfimFile& file, int64_t pxCount) {
    HfimStats stats;
    const uint8_t* px = file.bytes.get() + kHfimHeaderSize;
    // Aims at roughly 40,000 samples: 1,881,600 pixels give step 47, while fewer than 80,000 are
    // all read.
    stats.sampleStep = std::max<int64_t>(1, pxCount / 40000);
    for (int64_t i = 0; i < pxCount; i += stats.sampleStep) {
        float v = 0;
        for (int c = 0; c < 3; ++c) {
            const uint8_t* p = px + 6 * i + 2 * c;
            const float f = halfToFloat(static_cast<uint16_t>(p[0] | (p[1] << 8)));
            // A pixel counts by its largest channel; starting from the first one lets an
            // all-negative pixel stay negative.
            v = c == 0 ? f : std::max(v, f);
        }
        if (v > stats.peak) stats.peak = v;
        if (v > 1.005f) ++stats.overOne;
    }
    return stats;
}

std::string statusLine(int64_t outW, int64_t outH, int64_t natW, int64_t natH, const HfimStats& stats,
                       int64_t pxCount, int64_t bytes, int64_t ms) {
    char peak[64], pct[64];
    std::snprintf(peak, sizeof peak, "%.3f", static_cast<double>(stats.peak));
    // Each sample stands for sampleStep pixels: 400 hits at step 47 in 1,881,600 pixels print as
    // 1.00. The floor of 1 avoids dividing by zero.
    const double over = static_cast<double>(stats.overOne * stats.sampleStep) * 100.0 /
                        static_cast<double>(std::max<int64_t>(1, pxCount));
    std::snprintf(pct, sizeof pct, "%.2f", over);
    return "{\"ok\":true,\"width\":" + std::to_string(outW) + ",\"height\":" + std::to_string(outH) +
           ",\"natW\":" + std::to_string(natW) + ",\"natH\":" + std::to_string(natH) + ",\"peak\":" + peak +
           ",\"hdrPct\":" + pct + ",\"bytes\":" + std::to_string(bytes) + ",\"ms\":" + std::to_string(ms) + "}";
}
