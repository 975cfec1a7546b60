#include "refine.h"

#include <algorithm>
#include <cmath>

namespace {

// Horizontal running sums of `rows` rows at once: each row's sum is its own dependency chain, so
// interleaving a few rows keeps the adder busy. Every row sees exactly the operations of a single
// row pass.
template <int Rows>
void boxRows(const float* src, float* dst, int w, int r) {
    const float norm = static_cast<float>(2 * r + 1);
    float sum[Rows];
    for (int k = 0; k < Rows; ++k) {
        const float* s = src + static_cast<size_t>(k) * w;
        sum[k] = static_cast<float>(r + 1) * s[0];
        for (int j = 1; j <= r; ++j) sum[k] += s[std::min(j, w - 1)];
    }
    for (int x = 0; x < w; ++x) {
        const int add = std::min(x + r + 1, w - 1), sub = std::max(x - r, 0);
        for (int k = 0; k < Rows; ++k) {
            const float* s = src + static_cast<size_t>(k) * w;
            dst[static_cast<size_t>(k) * w + x] = sum[k] / norm;
            sum[k] += s[add] - s[sub];
        }
    }
}

// src -> dst through `scratch` (all w * h).
void boxFilterInto(const float* src, float* dst, float* scratch, int w, int h, int r) {
    if (w <= 0 || h <= 0) return;
    int y = 0;
    for (; y + 4 <= h; y += 4) boxRows<4>(src + static_cast<size_t>(y) * w, scratch + static_cast<size_t>(y) * w, w, r);
    for (; y < h; ++y) boxRows<1>(src + static_cast<size_t>(y) * w, scratch + static_cast<size_t>(y) * w, w, r);

    // Vertical pass: the same running sum per column, advanced a whole row at a time so that
    // memory is read in order. `dst` row y is written only after row y's sums are final, and
    // the sums themselves live in a separate row buffer.
    const float norm = static_cast<float>(2 * r + 1);
    auto row = [&](int yy) { return scratch + static_cast<size_t>(yy) * w; };
    std::vector<float> sum(row(0), row(0) + w);
    for (float& v : sum) v *= static_cast<float>(r + 1);
    for (int j = 1; j <= r; ++j) {
        const float* add = row(std::min(j, h - 1));
        for (int x = 0; x < w; ++x) sum[x] += add[x];
    }
    for (int yy = 0; yy < h; ++yy) {
        float* out = dst + static_cast<size_t>(yy) * w;
        const float* add = row(std::min(yy + r + 1, h - 1));
        const float* sub = row(std::max(yy - r, 0));
        for (int x = 0; x < w; ++x) {
            out[x] = sum[x] / norm;
            sum[x] += add[x] - sub[x];
        }
    }
}

}  // namespace

std::vector<float> boxFilter(const std::vector<float>& src, int w, int h, int r) {
    std::vector<float> scratch(src.size()), out(src.size());
    boxFilterInto(src.data(), out.data(), scratch.data(), w, h, r);
    return out;
}

int refineRadius(int w, int h) {
    int r = static_cast<int>(std::round(std::max(w, h) / 360.0));
    return std::clamp(r, 3, 7);
}

uint8_t toMatteByte(float v) {
    v = std::round(v);
    if (!(v >= 3.0f)) return 0;  // also NaN
    if (v >= 253.0f) return 255;
    return static_cast<uint8_t>(v);
}

lb::Grey8 refineAlphaEdgeGuided(const lb::Grey8& mask, const lb::Rgba8& rgba, int radius) {
    const int w = mask.width, h = mask.height;
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    if (mask.empty() || rgba.width != w || rgba.height != h || mask.pixels.size() != n) return mask;
    const uint8_t* m = mask.pixels.data();

    // Edge pixels: soft values, and solid pixels next to background.
    std::vector<float> edge(n, 0.0f);
    bool anyEdge = false;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            size_t i = static_cast<size_t>(y) * w + x;
            int a = m[i];
            bool isEdge = false;
            if (a >= 7 && a <= 248) {
                isEdge = true;
            } else if (a >= 249) {
                isEdge = (x > 0 && m[i - 1] < 128) || (x + 1 < w && m[i + 1] < 128) ||
                         (y > 0 && m[i - w] < 128) || (y + 1 < h && m[i + w] < 128);
            }
            if (isEdge) {
                edge[i] = 1.0f;
                anyEdge = true;
            }
        }
    }
    if (!anyEdge) return mask;

    std::vector<float> scratch(n);
    std::vector<float> band(n);
    boxFilterInto(edge.data(), band.data(), scratch.data(), w, h, std::max(2, radius));

    // `edge` is reused for I * I once the band is known.
    std::vector<float> p(n), guide(n), ip(n);
    std::vector<float>& ii = edge;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* px = rgba.pixels.data() + 4 * i;
        float r = px[0] / 255.0f, g = px[1] / 255.0f, b = px[2] / 255.0f;
        float I = 0.35f * std::max({r, g, b}) + 0.65f * ((0.299f * r + 0.587f * g) + 0.114f * b);
        p[i] = m[i] / 255.0f;
        guide[i] = I;
        ii[i] = I * I;
        ip[i] = I * p[i];
    }

    const int rg = std::clamp(radius, 2, 8);
    std::vector<float> meanI(n), meanP(n), corrII(n), corrIP(n);
    boxFilterInto(guide.data(), meanI.data(), scratch.data(), w, h, rg);
    boxFilterInto(p.data(), meanP.data(), scratch.data(), w, h, rg);
    boxFilterInto(ii.data(), corrII.data(), scratch.data(), w, h, rg);
    boxFilterInto(ip.data(), corrIP.data(), scratch.data(), w, h, rg);

    // The coefficients a and b overwrite the correlation planes; their means go to ii and ip.
    std::vector<float>& a = corrII;
    std::vector<float>& b = corrIP;
    for (size_t i = 0; i < n; ++i) {
        float varI = std::max(0.0f, corrII[i] - meanI[i] * meanI[i]);
        float ai = (corrIP[i] - meanI[i] * meanP[i]) / (varI + 0.0022f);
        a[i] = ai;
        b[i] = meanP[i] - ai * meanI[i];
    }
    std::vector<float>& meanA = ii;
    std::vector<float>& meanB = ip;
    boxFilterInto(a.data(), meanA.data(), scratch.data(), w, h, rg);
    boxFilterInto(b.data(), meanB.data(), scratch.data(), w, h, rg);

    lb::Grey8 out = mask;
    for (size_t i = 0; i < n; ++i) {
        float weight = band[i] * 3.4f;
        if (weight >= 1.0f) {
            weight = 1.0f;
        } else if (weight <= 0.01f) {
            continue;
        }
        weight *= 0.72f;  // the guided value never replaces more than 72 % of the input
        float q = meanA[i] * guide[i] + meanB[i];
        q = q >= 1.0f ? 1.0f : q >= 0.0f ? q : 0.0f;  // also maps NaN to 0
        out.pixels[i] = toMatteByte((weight * q + (1.0f - weight) * p[i]) * 255.0f);
    }
    return out;
}

void clearBarRows(lb::Grey8& mask, int top, int bot) {
    const int w = mask.width, h = mask.height;
    if (mask.empty()) return;
    top = std::clamp(top, 0, h);
    bot = std::clamp(bot, 0, h);
    if (top > 0) std::fill_n(mask.pixels.begin(), static_cast<size_t>(top) * w, 0);
    if (bot > 0) std::fill(mask.pixels.begin() + static_cast<size_t>(h - bot) * w, mask.pixels.end(), 0);
}
