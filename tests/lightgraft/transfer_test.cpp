// The region list and the light transfer, on fabricated boxes and buffers made here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "regions.h"
#include "transfer.h"

using namespace lightgraft;

namespace {

using Boxes = std::vector<std::vector<double>>;

std::vector<Box> boxes(const Boxes& list) {
    std::vector<Box> out;
    for (const auto& b : list) out.push_back({b[0], b[1], b[2], b[3]});
    return out;
}

// A buffer with smooth light and fine texture, alpha as given.
RasterBuffer texture(int w, int h, unsigned seed, uint8_t alpha = 255) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-20, 20);
    RasterBuffer b(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                int base = 40 + (x * 150) / w + (y * 50) / h + c * 10;
                b[(size_t(y) * w + x) * 4 + c] = c == 3 ? alpha : uint8_t(std::clamp(base + noise(rng), 0, 255));
            }
    return b;
}

RasterBuffer flat(int w, int h, uint8_t v) {
    RasterBuffer b(size_t(w) * h * 4, v);
    for (size_t i = 3; i < b.size(); i += 4) b[i] = 255;
    return b;
}

// Nearest-neighbour stand-in for the grid drawing: enough for maps of flat or smooth buffers.
RasterBuffer shrink(const RasterBuffer& src, int w, int h, int gw, int gh) {
    RasterBuffer out(size_t(gw) * gh * 4);
    for (int y = 0; y < gh; ++y)
        for (int x = 0; x < gw; ++x)
            for (int c = 0; c < 4; ++c)
                out[(size_t(y) * gw + x) * 4 + c] = src[(size_t(y * h / gh) * w + x * w / gw) * 4 + c];
    return out;
}

struct Maps {
    LinearMap srcLow, genLow;
    int h;
};

Maps lowMaps(const RasterBuffer& src, const RasterBuffer& gen, int w, int h, int gridH) {
    SrgbTable t = srgbDecodingTable();
    return {blur(linearMap(shrink(src, w, h, kGridWidth, gridH), t), kGridWidth, gridH, kBlurRadius),
            blur(linearMap(shrink(gen, w, h, kGridWidth, gridH), t), kGridWidth, gridH, kBlurRadius), gridH};
}

size_t at(int w, int x, int y) { return (size_t(y) * w + x) * 4; }

}  // namespace

TEST(Regions, DropsInvalidBoxes) {
    Boxes caller = {{0.2, 0.3, 0.2, 0.5},        // zero width
                    {0.1, 0.1, 0.3, 0.1},        // zero height
                    {0.1, 0.1, 0.3, 0.3, 0.5},   // five numbers
                    {0.1, 0.1, 0.3},             // three
                    {0.1, 0.1, 1.2, 0.3},        // beyond the right edge
                    {-0.1, 0.1, 0.3, 0.3},       // before the left edge
                    {0.5, 0.5, 0.4, 0.6},        // reversed
                    {0.1, NAN, 0.3, 0.3},        // not a number
                    {0, 0, 1, 1}};               // the whole frame is fine
    auto list = regions(caller, boxes({{0.4, 0.2, 1.05, 0.6}}));  // a face past the edge is dropped too
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (Box{0, 0, 1, 1}));
}

TEST(Regions, MergesOnlyBeyondFortyFivePercentOfTheSmallerBox) {
    // q is 0.2 x 0.2; r slides across it so the overlap is 44 % or 46 % of q's area (r is bigger).
    Box q{0.1, 0.1, 0.3, 0.3};
    struct Case {
        Box r;
        size_t expected;
    } cases[] = {
        {{0.1 + 0.2 * 0.56, 0.1, 0.6, 0.3}, 2},  // overlap 0.44 of q
        {{0.1 + 0.2 * 0.54, 0.1, 0.6, 0.3}, 1},  // overlap 0.46 of q
        {{0.1, 0.1 + 0.2 * 0.56, 0.3, 0.7}, 2},
        {{0.1, 0.1 + 0.2 * 0.54, 0.3, 0.7}, 1},
    };
    for (const auto& c : cases) {
        // Either order: the smaller box decides, and the union stays at the first box's place.
        for (bool qFirst : {true, false}) {
            Box first = qFirst ? q : c.r, second = qFirst ? c.r : q;
            auto list = regions({{first.begin(), first.end()}, {0.8, 0.8, 0.9, 0.9}},
                                boxes({{second[0], second[1], second[2], second[3]}}));
            ASSERT_EQ(list.size(), c.expected + 1) << c.r[0] << "," << c.r[1];
            if (c.expected == 1) {
                EXPECT_EQ(list[0], (Box{0.1, 0.1, c.r[2], c.r[3]}));
                EXPECT_EQ(list[1], (Box{0.8, 0.8, 0.9, 0.9}));
            } else {
                EXPECT_EQ(list[0], first);
                EXPECT_EQ(list[2], second);
            }
        }
    }
}

TEST(Regions, CallerBoxAbsorbsTheDetectedFace) {
    auto list = regions({{0.42, 0.18, 0.58, 0.4}, {0.05, 0.05, 0.1, 0.1}}, boxes({{0.4, 0.2, 0.6, 0.42}}));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (Box{0.4, 0.18, 0.6, 0.42}));
    EXPECT_EQ(list[1], (Box{0.05, 0.05, 0.1, 0.1}));
}

TEST(Regions, GrownBoxIsNotComparedAgain) {
    // a and b are apart; c joins a, and the union now covers b entirely, yet b stays.
    Boxes caller = {{0.0, 0.0, 0.3, 0.3}, {0.5, 0.0, 0.6, 0.1}, {0.1, 0.0, 0.65, 0.3}};
    auto list = regions(caller, {});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (Box{0.0, 0.0, 0.65, 0.3}));
    EXPECT_EQ(list[1], (Box{0.5, 0.0, 0.6, 0.1}));
    // A later box is compared with the grown one as it now is.
    caller.push_back({0.5, 0.2, 0.65, 0.3});
    list = regions(caller, {});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (Box{0.0, 0.0, 0.65, 0.3}));
}

TEST(Regions, KeepsTheFirstTwelve) {
    Boxes caller;
    for (int i = 0; i < 10; ++i) caller.push_back({i * 0.1, 0.0, i * 0.1 + 0.05, 0.05});
    std::vector<Box> faces;
    for (int i = 0; i < 5; ++i) faces.push_back({i * 0.1, 0.5, i * 0.1 + 0.05, 0.55});
    auto list = regions(caller, faces);
    ASSERT_EQ(list.size(), 12u);
    EXPECT_EQ(list[9], (Box{caller[9][0], caller[9][1], caller[9][2], caller[9][3]}));
    EXPECT_EQ(list[11], faces[1]);
}

TEST(Transfer, SrgbTableRoundTripsEveryCode) {
    SrgbTable t = srgbDecodingTable();
    EXPECT_EQ(t[0], 0.0);
    EXPECT_EQ(t[255], 1.0);
    for (int j = 0; j < 256; ++j) {
        if (j > 0) {
            EXPECT_LT(t[j - 1], t[j]);
        }
        EXPECT_EQ(std::round(srgbEncode(t[j]) * 255), j) << j;
    }
    EXPECT_NEAR(t[128], 0.2158605, 1e-7);
}

TEST(Transfer, BlurMatchesDirectWindowSums) {
    // Direct sums over a clamped window, three horizontal-then-vertical rounds.
    auto reference = [](LinearMap m, int w, int h, int r) {
        for (int round = 0; round < 3; ++round) {
            LinearMap across(m.size()), down(m.size());
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < 3; ++c) {
                        double s = 0;
                        for (int k = -r; k <= r; ++k) s += m[(size_t(y) * w + std::clamp(x + k, 0, w - 1)) * 3 + c];
                        across[(size_t(y) * w + x) * 3 + c] = s / (2 * r + 1);
                    }
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < 3; ++c) {
                        double s = 0;
                        for (int k = -r; k <= r; ++k)
                            s += across[(size_t(std::clamp(y + k, 0, h - 1)) * w + x) * 3 + c];
                        down[(size_t(y) * w + x) * 3 + c] = s / (2 * r + 1);
                    }
            m = down;
        }
        return m;
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    struct Size {
        int w, h, r;
    } sizes[] = {{192, 30, 4}, {192, 24, 4}, {5, 3, 4}, {1, 1, 4}, {20, 9, 2}};
    for (auto s : sizes) {
        LinearMap m(size_t(s.w) * s.h * 3);
        for (double& v : m) v = u(rng);
        LinearMap got = blur(m, s.w, s.h, s.r), want = reference(m, s.w, s.h, s.r);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-12) << s.w << "x" << s.h << " at " << i;
    }
    // A flat map stays flat: clamped edges add nothing.
    LinearMap flatMap(192 * 24 * 3, 0.25);
    for (double v : blur(flatMap, 192, 24, 4)) ASSERT_NEAR(v, 0.25, 1e-15);
}

TEST(Transfer, SampleInterpolatesAndClamps) {
    // 3 x 2 map, channel c of cell (x, y) = 10 * y + x + 100 * c.
    LinearMap m;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 3; ++c) m.push_back(10 * y + x + 100 * c);
    struct Case {
        double x, y;
        int c;
        double want;
    } cases[] = {{0, 0, 0, 0},    {2, 1, 2, 212}, {1, 0, 1, 101},  {0.5, 0, 0, 0.5}, {0, 0.5, 0, 5},
                 {1.5, 0.5, 0, 6.5}, {-3, -1, 0, 0}, {9, 9, 1, 112}, {2.0, 0.25, 0, 4.5}};
    for (auto c : cases) EXPECT_DOUBLE_EQ(sample(m, 3, 2, c.x, c.y, c.c), c.want) << c.x << "," << c.y;
}

TEST(Transfer, IdenticalImagesKeepEveryWrittenByte) {
    const int W = 240, H = 180;
    RasterBuffer src = texture(W, H, 1), out = texture(W, H, 1, 0);
    Maps maps = lowMaps(src, out, W, H, 144);
    std::vector<Box> list = {{0.2, 0.25, 0.7, 0.8}, {0.5, 0.1, 0.9, 0.5}};  // overlapping
    int64_t n = transfer(src, out, W, H, maps.srcLow, maps.genLow, maps.h, list);

    int64_t inside = 0;
    for (const Box& b : list)
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                double dx = ((x + 0.5) / W - (b[0] + b[2]) / 2) / ((b[2] - b[0]) * 0.69);
                double dy = ((y + 0.5) / H - (b[1] + b[3]) / 2) / ((b[3] - b[1]) * 0.72);
                inside += dx * dx + dy * dy < 1;
            }
    EXPECT_EQ(n, inside);
    int64_t opaque = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            for (int c = 0; c < 3; ++c) ASSERT_EQ(out[at(W, x, y) + c], src[at(W, x, y) + c]) << x << "," << y;
            opaque += out[at(W, x, y) + 3] == 255;
        }
    EXPECT_GT(opaque, 0);
    EXPECT_LT(opaque, n);  // the overlap was written twice
}

TEST(Transfer, WholeFrameBoxLeavesTheCornersAlone) {
    // Large enough that the corner pixels' centres lie outside the ellipse too.
    const int W = 1000, H = 750;
    RasterBuffer src = flat(W, H, 150), gen = flat(W, H, 100), out = gen;
    Maps maps = lowMaps(src, gen, W, H, 144);
    int64_t n = transfer(src, out, W, H, maps.srcLow, maps.genLow, maps.h, {{0, 0, 1, 1}});
    EXPECT_GT(n, 0);
    EXPECT_LT(n, int64_t(W) * H);
    for (auto [x, y] : {std::pair{0, 0}, {W - 1, 0}, {0, H - 1}, {W - 1, H - 1}})
        for (int c = 0; c < 4; ++c) EXPECT_EQ(out[at(W, x, y) + c], gen[at(W, x, y) + c]) << x << "," << y;
    // At the centre: code 150 times the light ratio (0.1270 + 0.012) / (0.3050 + 0.012) is 102.47.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(out[at(W, W / 2, H / 2) + c], 102);
    // Along the diagonal the feather moves from one value to the other without overshoot.
    for (int y = 0; y < H; ++y) {
        int v = out[at(W, y * W / H, y)];
        EXPECT_GE(v, 100);
        EXPECT_LE(v, 102);
    }
}

TEST(Transfer, BlackRenditionDarkensToTheClamp) {
    const int W = 100, H = 100;
    RasterBuffer src = flat(W, H, 128), gen = flat(W, H, 0), out = gen;
    Maps maps = lowMaps(src, gen, W, H, 192);
    int64_t n = transfer(src, out, W, H, maps.srcLow, maps.genLow, maps.h, {{0.2, 0.2, 0.8, 0.8}});
    EXPECT_GT(n, 0);
    // 0.28 of the linear light of code 128 encodes to 69.54.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(out[at(W, 50, 50) + c], 70);
    EXPECT_EQ(out[at(W, 50, 50) + 3], 255);
    // Towards the rim the feather blends towards black.
    int rim = out[at(W, 86, 50)];  // d = 0.88
    EXPECT_GT(rim, 0);
    EXPECT_LT(rim, 70);
    EXPECT_EQ(out[at(W, 1, 1)], 0);
}

TEST(Transfer, RelitSourceFollowsTheRenditionsLight) {
    // The rendition is the source with its linear light scaled per channel; inside the inner
    // ellipse the result should come back close to the rendition, texture included.
    const int W = 300, H = 200;
    SrgbTable t = srgbDecodingTable();
    RasterBuffer src = texture(W, H, 3), gen = src;
    const double gain[3] = {1.4, 0.9, 0.6};
    for (size_t i = 0; i < gen.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            gen[i + c] = uint8_t(std::round(std::clamp(srgbEncode(std::min(1.0, t[src[i + c]] * gain[c])), 0.0, 1.0) * 255));
    RasterBuffer out = gen;
    Maps maps = lowMaps(src, gen, W, H, 128);
    transfer(src, out, W, H, maps.srcLow, maps.genLow, maps.h, {{0.3, 0.3, 0.7, 0.7}});
    int worst = 0;
    for (int y = 90; y < 110; ++y)
        for (int x = 135; x < 165; ++x)
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(out[at(W, x, y) + c] - gen[at(W, x, y) + c]));
    EXPECT_LE(worst, 4);
}

TEST(Transfer, BoxTooThinForAnyPixelChangesNothing) {
    const int W = 100, H = 80;
    RasterBuffer src = flat(W, H, 220), gen = flat(W, H, 30), out = gen;
    Maps maps = lowMaps(src, gen, W, H, 154);
    std::vector<Box> list = {{0.501, 0.2, 0.502, 0.6}, {0.999, 0.4, 1.0, 0.5}, {0.2, 0.5, 0.6, 0.5001}};
    EXPECT_EQ(transfer(src, out, W, H, maps.srcLow, maps.genLow, maps.h, list), 0);
    EXPECT_EQ(out, gen);
}

TEST(Transfer, MatchesThePlainFormulasOnNoise) {
    // The formulas written out per pixel with sample() and pow, against the transfer on noise
    // (every byte value, every weight) with overlapping boxes and one past the canvas corner.
    const int W = 331, H = 217, gridH = 150;
    RasterBuffer src = texture(W, H, 11), gen = texture(W, H, 12);
    std::mt19937 rng(5);
    for (auto& b : src) b = uint8_t(rng());
    for (size_t i = 3; i < src.size(); i += 4) src[i] = 255;
    Maps maps = lowMaps(texture(W, H, 13), gen, W, H, gridH);
    std::vector<Box> list = {{0.1, 0.1, 0.6, 0.7}, {0.4, 0.3, 0.9, 0.95}, {0.0, 0.0, 1.0, 1.0}, {0.8, 0.8, 1.0, 1.0}};

    RasterBuffer want = gen;
    SrgbTable t = srgbDecodingTable();
    int64_t wantCount = 0;
    for (const Box& b : list) {
        double cx = (b[0] + b[2]) * 0.5, cy = (b[1] + b[3]) * 0.5, rx = (b[2] - b[0]) * 0.69, ry = (b[3] - b[1]) * 0.72;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                double dx = ((x + 0.5) / W - cx) / rx, dy = ((y + 0.5) / H - cy) / ry;
                double d = std::sqrt(dx * dx + dy * dy);
                if (d >= 1) continue;
                double w = d <= 0.77 ? 1 : std::pow(std::cos((d - 0.77) / 0.23 * M_PI * 0.5), 2);
                double gx = double(x) / W * 191, gy = double(y) / H * (gridH - 1);
                for (int c = 0; c < 3; ++c) {
                    double ratio = (sample(maps.genLow, 192, gridH, gx, gy, c) + 0.012) /
                                   (sample(maps.srcLow, 192, gridH, gx, gy, c) + 0.012);
                    ratio = std::clamp(ratio, 0.28, 3.5);
                    double v = std::clamp(ratio * t[src[at(W, x, y) + c]], 0.0, 1.0);
                    double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
                    double o = std::round(e * 255 * w + want[at(W, x, y) + c] * (1 - w));
                    want[at(W, x, y) + c] = uint8_t(std::clamp(o, 0.0, 255.0));
                }
                want[at(W, x, y) + 3] = 255;
                ++wantCount;
            }
    }
    RasterBuffer out = gen;
    EXPECT_EQ(transfer(src, out, W, H, maps.srcLow, maps.genLow, gridH, list), wantCount);
    size_t differ = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_LE(std::abs(out[i] - want[i]), 1) << i;
        differ += out[i] != want[i];
    }
    EXPECT_EQ(differ, 0u);
}
