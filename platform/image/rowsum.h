// The vertical half of the separable area filters in resize.cpp and draw.cpp: one output row's
// weighted sum of source rows. In a large reduction nearly every row under an output row lies
// wholly inside it and carries the same weight; those rows are summed as 16-bit integers (a few
// instructions per byte) and weighted once, and only the partly covered edge rows take the float
// multiply-add.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lb::detail {

// Adds (or, for the first rows, stores) fullWeight times the pending integer sums.
[[gnu::always_inline]] inline void flushRows(float* acc, const uint16_t* scratch, size_t length, float fullWeight,
                                             bool started) {
    if (started) {
        for (size_t i = 0; i < length; ++i) acc[i] += fullWeight * float(scratch[i]);
    } else {
        for (size_t i = 0; i < length; ++i) acc[i] = fullWeight * float(scratch[i]);
    }
}

// acc[i] = sum over k of weights[k] * rows[k][i], for i < length. Rows whose weight equals
// fullWeight go through scratch (length 16-bit values), at most 257 at a time, so that
// 257 * 255 still fits. Always inlined, so that a caller built for a wider instruction set (the
// reductions' AVX2 paths) vectorises it so too; no lambdas inside for the same reason.
[[gnu::always_inline]] inline void accumulateRows(const uint8_t* const* rows, const float* weights, int count,
                                                  float fullWeight, size_t length, float* acc, uint16_t* scratch) {
    bool started = false;
    int pending = 0;
    for (int k = 0; k < count; ++k) {
        const uint8_t* s = rows[k];
        if (weights[k] == fullWeight) {
            if (pending == 0) {
                for (size_t i = 0; i < length; ++i) scratch[i] = s[i];
            } else {
                for (size_t i = 0; i < length; ++i) scratch[i] = uint16_t(scratch[i] + s[i]);
            }
            if (++pending == 257) {
                flushRows(acc, scratch, length, fullWeight, started);
                started = true;
                pending = 0;
            }
            continue;
        }
        const float w = weights[k];
        if (started) {
            for (size_t i = 0; i < length; ++i) acc[i] += w * float(s[i]);
        } else {
            for (size_t i = 0; i < length; ++i) acc[i] = w * float(s[i]);
        }
        started = true;
    }
    if (pending > 0) {
        flushRows(acc, scratch, length, fullWeight, started);
        started = true;
    }
    if (!started) {
        for (size_t i = 0; i < length; ++i) acc[i] = 0;
    }
}

}  // namespace lb::detail
