#include "refine.h"

#include <algorithm>
#include <cmath>

// One running-sum pass along `n` samples spaced `stride` apart, starting at `src` / `dst`.
static void boxPass(const float* src, float* dst, int n, size_t stride, int r) {
    const float norm = static_cast<float>(2 * r + 1);
    auto at = [&](int i) { return src[static_cast<size_t>(i) * stride]; };
    float sum = static_cast<float>(r + 1) * at(0);
    for (int j = 1; j <= r; ++j) sum += at(std::min(j, n - 1));
    for (int x = 0; x < n; ++x) {
        dst[static_cast<size_t>(x) * stride] = sum / norm;
        sum += at(std::min(x + r + 1, n - 1)) - at(std::max(x - r, 0));
    }
}

std::vector<float> boxFilter(const std::vector<float>& src, int w, int h, int r) {
    std::vector<float> horiz(src.size()), out(src.size());
    if (w <= 0 || h <= 0) return out;
    for (int y = 0; y < h; ++y) {
        size_t off = static_cast<size_t>(y) * w;
        boxPass(src.data() + off, horiz.data() + off, w, 1, r);
    }
    for (int x = 0; x < w; ++x) boxPass(horiz.data() + x, out.data() + x, h, static_cast<size_t>(w), r);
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

    std::vector<float> band = boxFilter(edge, w, h, std::max(2, radius));
    edge = {};

    std::vector<float> p(n), guide(n), ii(n), ip(n);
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
    std::vector<float> meanI = boxFilter(guide, w, h, rg);
    std::vector<float> meanP = boxFilter(p, w, h, rg);
    std::vector<float> corrII = boxFilter(ii, w, h, rg);
    std::vector<float> corrIP = boxFilter(ip, w, h, rg);
    ii = {};
    ip = {};

    // Reuse the correlation planes for the coefficients a and b.
    std::vector<float>& a = corrII;
    std::vector<float>& b = corrIP;
    for (size_t i = 0; i < n; ++i) {
        float varI = std::max(0.0f, corrII[i] - meanI[i] * meanI[i]);
        float ai = (corrIP[i] - meanI[i] * meanP[i]) / (varI + 0.0022f);
        a[i] = ai;
        b[i] = meanP[i] - ai * meanI[i];
    }
    meanI = {};
    meanP = {};
    std::vector<float> meanA = boxFilter(a, w, h, rg);
    std::vector<float> meanB = boxFilter(b, w, h, rg);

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
