// The HFIM half-float image file and its statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

void appendLE32(std::vector<uint8_t>& data, uint32_t value);

constexpr size_t kHfimHeaderSize = 24;

// binary16 -> float for the statistics; always finite (+inf -> 65504, -inf and NaN -> 0).
float halfToFloat(uint16_t bits);

// float -> binary16, round to nearest even; overflow gives infinity, NaN stays NaN.
uint16_t floatToHalf(float value);

struct HfimStats {
    float peak = 0;
    int64_t overOne = 0;
    int64_t sampleStep = 1;
};

// float -> little-endian binary16 words, n values (F16C where the processor has it).
void floatsToHalf(const float* src, uint8_t* dst, int64_t n);

// The bytes of a whole HFIM file: its header, then room for width * height RGB half-float pixels.
// The pixel words are left unset for the developer to fill (zeroing a 144 MB buffer first cost
// a single-threaded pass over it).
struct HfimFile {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    uint8_t* pixels() { return bytes.get() + kHfimHeaderSize; }
};
HfimFile hfimBuffer(uint32_t width, uint32_t height, uint32_t natW, uint32_t natH);

// Statistics over every sampleStep-th pixel of the stored half floats (pixels after the header).
HfimStats measureHfim(const HfimFile& file, int64_t pxCount);

// The status line, without the trailing line feed.
std::string statusLine(int64_t outW, int64_t outH, int64_t natW, int64_t natH, const HfimStats& stats,
                       int64_t pxCount, int64_t bytes, int64_t ms);
