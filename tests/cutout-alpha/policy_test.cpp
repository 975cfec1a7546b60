/*
 * Runs the mask selection policy against canned engine answers, so every decision can be checked
 * without a model or a photo. A table case fills a Fake, the Harness wraps it in callbacks that
 * log their calls, and selectMask picks, merges or refuses masks from what they return. The test
 * then compares the engine name, instance count, dark-boost flag and the exact sequence of calls,
 * plus the matte where a case gives one. Masks are runs of solid pixels on a 10 000-pixel canvas,
 * so coverages and overlaps can be read off the run lengths. A second test checks the mask
 * arithmetic by itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "policy.h"

namespace {

constexpr int kW = 100, kH = 100;  // 10 000 pixels: a mask of k solid pixels covers k / 10 000

// Solid pixels [start, start + count) in reading order.
lb::Grey8 span(int start, int count, uint8_t value = 255) {
    // The range is not checked, so start + count must stay within the 10 000 pixels.
    lb::Grey8 m = lb::makeGrey(kW, kH);
    for (int i = start; i < start + count; ++i) m.pixels[i] = value;
    return m;
}

// The answers the engines will give; an empty optional stands for an engine that found nothing.
// The foreground engine has two, one for the work image and one for the probe. The table fills
// these by position: fgWork, fgProbe, pim, seg.
struct Fake {
    std::optional<EngineMask> fgWork, fgProbe, pim;
    std::optional<lb::Grey8> seg;
};

// Owns the images and the call log that the callbacks use. The callbacks capture this, so a
// Harness must stay in place and outlive the Engines it hands out.
struct Harness {
    Fake fake;
    lb::Rgba8 work = lb::makeRgba(kW, kH);
    lb::Rgba8 probe = lb::makeRgba(kW, kH);
    std::vector<std::string> calls;

    Engines engines() {
        Engines e;
        e.foreground = [this](const lb::Rgba8& img, int w, int h, std::optional<PickPoint> pt) {
            EXPECT_EQ(w, kW);
            EXPECT_EQ(h, kH);
            // The images are told apart by address, not content, so the policy has to pass the
            // work image on by reference; a copy of it would be logged as the probe.
            bool onProbe = &img != &work;  // the probe source hands out a copy of `probe`
            calls.push_back(std::string(onProbe ? "fg(probe)" : "fg(work)") + (pt ? "@" : ""));
            return onProbe ? fake.fgProbe : fake.fgWork;
        };
        e.personInstance = [this](const lb::Rgba8& img, int, int, std::optional<PickPoint> pt) {
            // The person engines may only see the work image. The probe is for the foreground
            // engine alone.
            EXPECT_EQ(&img, &work);
            calls.push_back(pt ? "pim@" : "pim");
            return fake.pim;
        };
        e.personSegmentation = [this](const lb::Rgba8& img, int, int) {
            EXPECT_EQ(&img, &work);
            calls.push_back("seg");
            return fake.seg;
        };
        return e;
    }
};

// One row of the table, filled by position, so the order of the fields must match the rows below.
struct Case {
    const char* name;
    std::string mode;
    bool point;
    bool dark;  // a shadow-lifted probe exists
    Fake fake;
    std::optional<std::string> engine;  // none: nothing is set
    int count;
    bool darkBoost;
    std::vector<std::string> calls;
    std::optional<lb::Grey8> mask;  // the expected matte, when the case checks it
};

EngineMask em(lb::Grey8 m, int n) { return EngineMask{std::move(m), n}; }

// Builds the expected union without calling unionMax, so the policy's result is not checked
// against its own helper. Both masks must have the same size, as b is indexed by a's length.
lb::Grey8 unionOf(const lb::Grey8& a, const lb::Grey8& b) {
    lb::Grey8 out = a;
    for (size_t i = 0; i < out.pixels.size(); ++i) out.pixels[i] = std::max(a.pixels[i], b.pixels[i]);
    return out;
}

TEST(CutoutPolicy, EveryBranch) {
    // The order in which smart mode asks its engines. The person engine runs even when the
    // foreground mask ends up used alone, the probe comes third if there is one, and segmentation
    // is asked only when nothing before it was usable.
    const std::vector<std::string> smartCalls{"fg(work)", "pim"};
    const std::vector<std::string> smartSeg{"fg(work)", "pim", "seg"};
    const std::vector<std::string> smartDark{"fg(work)", "pim", "fg(probe)"};
    const std::vector<std::string> smartDarkSeg{"fg(work)", "pim", "fg(probe)", "seg"};
    const std::vector<std::string> personCalls{"pim", "seg"};

    // F 0.30 and D 0.40 holding 90 % of F's mass.
    lb::Grey8 m30 = span(0, 3000), d40 = span(300, 4000);
    // D shares pixels 300..2999 with F, 2700 of 3000, and is 1.33 times as large, so it qualifies
    // for the merge. Pixels that only D has come in at 245 instead of 255: the result is 255 for
    // 0..2999 and 245 for 3000..4299.
    lb::Grey8 darkMerged = m30;
    for (int i = 300; i < 4300; ++i) darkMerged.pixels[i] = std::max<uint8_t>(darkMerged.pixels[i], 245);
    // Person mode: P 0.5, S 0.3 with 80 % (or 70 %) of S inside P.
    lb::Grey8 p50 = span(0, 5000), s30in80 = span(5000 - 2400, 3000), s30in70 = span(5000 - 2100, 3000);
    lb::Grey8 s30in70weighted = s30in70;
    for (auto& v : s30in70weighted.pixels) v = v ? 230 : 0;  // round(255 * 0.9) = 229.5 -> 230
    // The pixelwise minimum of P (0..4999) and S (2600..5599) is their common run, 2600..4999.
    lb::Grey8 clean = span(2600, 2400);
    // 900 of the person's 1000 pixels (1600..2499) lie inside F, enough to unite them.
    lb::Grey8 fg25 = span(0, 2500), pim10in = span(1600, 1000);

    // Many rows sit on or just beside a limit, so changing a comparison from strict to inclusive
    // makes one fail. F at 0.88 loses to a person mask, yet F alone is still taken at 0.9. Without
    // overlap, 2700 against 1000 pixels (2.7) unites and 2900 (2.9) does not. For the probe merge,
    // 3090 / 3000 is exactly 1.03 and not enough, 4700 / 3000 = 1.57 is too much, and a run from
    // 600 covers only 2400 / 3000 = 0.8 of F. In person mode, 5000 / 3000 = 1.67 passes the 1.42
    // limit while 4000 / 3000 = 1.33 does not.
    const std::vector<Case> cases = {
        // ---- smart ----
        {"smart: F swallows the frame, person wins", "smart", false, false,
         {em(span(0, 9500), 1), {}, em(span(0, 2000), 1), {}}, "kt-vision-person-guard", 1, false, smartCalls, span(0, 2000)},
        {"smart: F at exactly 0.88 is refused", "smart", false, false,
         {em(span(0, 8800), 1), {}, em(span(0, 2000), 1), {}}, "kt-vision-person-guard", 1, false, smartCalls, {}},
        {"smart: F disagrees with P (overlap 0.2, ratio 5)", "smart", false, false,
         {em(span(0, 5000), 2), {}, em(span(4800, 1000), 1), {}}, "kt-vision-person-guard", 1, false, smartCalls, {}},
        {"smart: overlapping F and P unite, larger count", "smart", false, false,
         {em(fg25, 1), {}, em(pim10in, 3), {}}, "kt-vision-smart-union", 3, false, smartCalls, unionOf(fg25, pim10in)},
        {"smart: no overlap but F <= 2.8 P unites", "smart", false, false,
         {em(span(0, 2700), 2), {}, em(span(5000, 1000), 1), {}}, "kt-vision-smart-union", 2, false, smartCalls, {}},
        {"smart: no overlap and F > 2.8 P is guarded", "smart", false, false,
         {em(span(0, 2900), 2), {}, em(span(5000, 1000), 1), {}}, "kt-vision-person-guard", 1, false, smartCalls, {}},
        {"smart: F alone", "smart", false, false,
         {em(span(0, 3000), 4), {}, {}, {}}, "kt-vision-fg", 4, false, smartCalls, span(0, 3000)},
        {"smart: F alone at exactly 0.9", "smart", false, false,
         {em(span(0, 9000), 1), {}, {}, {}}, "kt-vision-fg", 1, false, smartCalls, {}},
        {"smart: P below 0.002 does not guard; F alone", "smart", false, false,
         {em(span(0, 3000), 1), {}, em(span(0, 19), 1), {}}, "kt-vision-fg", 1, false, smartCalls, {}},
        {"smart: F 0.95 without P, weak segmentation: nothing", "smart", false, false,
         {em(span(0, 9500), 1), {}, {}, span(0, 10)}, std::nullopt, 0, false, smartSeg, {}},
        {"smart: F below 0.002 then segmentation at exactly 0.0015", "smart", false, false,
         {em(span(0, 19), 1), {}, {}, span(0, 15)}, "kt-vision-person-seg", 1, false, smartSeg, {}},
        {"smart: no F, P 0.0017 falls back to person", "smart", false, false,
         {{}, {}, em(span(0, 17), 2), {}}, "kt-vision-person", 2, false, smartCalls, {}},
        {"smart: no F, P 0.0014 is too small", "smart", false, false,
         {{}, {}, em(span(0, 14), 2), {}}, std::nullopt, 0, false, smartSeg, {}},
        {"smart dark: probe mask merges", "smart", false, true,
         {em(m30, 1), em(d40, 2), {}, {}}, "kt-vision-fg+dark-boost", 2, true, smartDark, darkMerged},
        {"smart dark: probe not larger than 1.03 M", "smart", false, true,
         {em(m30, 1), em(span(0, 3090), 2), {}, {}}, "kt-vision-fg", 1, false, smartDark, m30},
        {"smart dark: probe above 1.55 M", "smart", false, true,
         {em(m30, 1), em(span(0, 4700), 2), {}, {}}, "kt-vision-fg", 1, false, smartDark, {}},
        {"smart dark: probe overlap below 0.82", "smart", false, true,
         {em(m30, 1), em(span(600, 3300), 2), {}, {}}, "kt-vision-fg", 1, false, smartDark, {}},
        {"smart dark: merged union keeps its name", "smart", false, true,
         {em(span(0, 2000), 1), em(span(0, 3000), 5), em(span(1000, 1000), 2), {}},
         "kt-vision-smart-union+dark-boost", 5, true, smartDark, {}},
        {"smart dark: probe alone", "smart", false, true,
         {{}, em(span(0, 5000), 3), {}, {}}, "kt-vision-dark-boost", 3, true, smartDark, {}},
        {"smart dark: probe alone at exactly 0.88", "smart", false, true,
         {{}, em(span(0, 8800), 3), {}, {}}, "kt-vision-dark-boost", 3, true, smartDark, {}},
        {"smart dark: probe alone too large, segmentation", "smart", false, true,
         {{}, em(span(0, 8900), 3), {}, span(0, 2000)}, "kt-vision-person-seg", 1, false, smartDarkSeg, {}},
        {"smart dark: merge against an empty probe never happens", "smart", false, true,
         {em(m30, 1), em(span(0, 0), 1), {}, {}}, "kt-vision-fg", 1, false, smartDark, {}},
        {"portrait runs the smart pipeline", "portrait", false, false,
         {em(span(0, 3000), 1), {}, {}, {}}, "kt-vision-fg", 1, false, smartCalls, {}},
        // ---- person ----
        {"person: clean minimum", "person", false, false,
         {{}, {}, em(p50, 2), s30in80}, "kt-vision-person-clean", 2, false, personCalls, clean},
        {"person: overlap 0.7 unites with weight 0.9", "person", false, false,
         {{}, {}, em(p50, 2), s30in70}, "kt-vision-person", 2, false, personCalls, unionOf(p50, s30in70weighted)},
        {"person: not 1.42 x larger unites", "person", false, false,
         {{}, {}, em(span(0, 4000), 1), span(0, 3000)}, "kt-vision-person", 1, false, personCalls, {}},
        {"person: weak segmentation, instance mask alone", "person", false, false,
         {{}, {}, em(p50, 2), span(0, 19)}, "kt-vision-person", 2, false, personCalls, p50},
        {"person: segmentation alone", "person", false, true,
         {em(span(0, 5000), 1), em(span(0, 5000), 1), em(span(0, 19), 3), span(0, 20)}, "kt-vision-person-seg", 1, false,
         personCalls, span(0, 20)},
        {"person: nothing usable", "person", false, false,
         {{}, {}, em(span(0, 10), 1), span(0, 19)}, std::nullopt, 0, false, personCalls, {}},
        // ---- subject ----
        {"subject: F whatever its size", "subject", false, true,
         {em(span(0, 9900), 7), em(span(0, 100), 1), em(span(0, 100), 1), span(0, 100)}, "kt-vision-fg", 7, false,
         {"fg(work)"}, {}},
        {"subject: no F, no fallback", "subject", false, true,
         {{}, em(span(0, 100), 1), em(span(0, 100), 1), span(0, 100)}, std::nullopt, 0, false, {"fg(work)"}, {}},
        // ---- pick (any mode) ----
        {"pick: the object under the point", "person", true, true,
         {em(span(0, 50), 1), em(span(0, 60), 1), em(span(0, 70), 1), {}}, "kt-vision-object-pick", 1, false,
         {"fg(work)@"}, span(0, 50)},
        {"pick: the object on the probe", "smart", true, true,
         {{}, em(span(0, 60), 1), em(span(0, 70), 1), {}}, "kt-vision-object-pick+dark", 1, true,
         {"fg(work)@", "fg(probe)@"}, span(0, 60)},
        {"pick: bright scene falls to the person", "subject", true, false,
         {{}, em(span(0, 60), 1), em(span(0, 70), 1), {}}, "kt-vision-person-pick", 1, false,
         {"fg(work)@", "pim@"}, span(0, 70)},
        {"pick: nothing under the point", "smart", true, true,
         {{}, {}, {}, span(0, 5000)}, std::nullopt, 0, false, {"fg(work)@", "fg(probe)@", "pim@"}, {}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Harness for each case, so the call log starts empty.
        Harness h;
        h.fake = c.fake;
        std::optional<PickPoint> point;
        // The fakes ignore where the point is; only its presence matters, as it switches to the
        // pick rules and adds "@" to the log.
        if (c.point) point = PickPoint{0.5, 0.5};
        // The probe is made only for its look, once.
        int probesMade = 0;
        ProbeSource probe;
        // Returns a copy of h.probe, whose address differs from h.work, which is what the
        // foreground callback relies on. Without a dark scene the source stays an empty function,
        // and the policy must not call it.
        if (c.dark) probe = [&] { return ++probesMade, std::optional<lb::Rgba8>(h.probe); };
        Selection s = selectMask(c.mode, h.work, probe, point, h.engines());
        // Ties the number of probes made to the number of looks at one. In the case where the
        // object is found on the work image in a dark scene, both are 0: the probe must not be
        // built ahead of need.
        EXPECT_EQ(probesMade, std::count(h.calls.begin(), h.calls.end(), std::string("fg(probe)")) +
                                  std::count(h.calls.begin(), h.calls.end(), std::string("fg(probe)@")));
        // Compares order as well as content, so an extra engine run fails even if the selected
        // mask is right.
        EXPECT_EQ(h.calls, c.calls);
        // With nothing selected the other fields must keep their neutral values, and there is no
        // mask to read, so the case ends here.
        if (!c.engine) {
            EXPECT_FALSE(s.finalWork);
            EXPECT_EQ(s.usedEngine, "kt-vision");
            EXPECT_EQ(s.instCount, 0);
            EXPECT_FALSE(s.usedDarkBoost);
            continue;
        }
        // A failure here leaves the whole test, not just this case, since the lines below read the
        // mask.
        ASSERT_TRUE(s.finalWork);
        EXPECT_EQ(s.usedEngine, *c.engine);
        EXPECT_EQ(s.instCount, c.count);
        EXPECT_EQ(s.usedDarkBoost, c.darkBoost);
        if (c.mask) {
            EXPECT_TRUE(s.finalWork->pixels == c.mask->pixels);
        }
    }
}

TEST(CutoutPolicy, MaskArithmetic) {
    EXPECT_EQ(measureCoverage(lb::Grey8{}), 0.0);
    EXPECT_EQ(measureCoverage(span(0, 2500)), 0.25);
    // Coverage weighs pixel values instead of counting pixels: a full canvas at 51 gives 51 / 255
    // = 0.2.
    EXPECT_DOUBLE_EQ(measureCoverage(span(0, 10000, 51)), 0.2);

    // overlapRatio is the share of b's mass inside a, over the shorter length.
    lb::Grey8 a = span(0, 100), b = span(50, 100);
    EXPECT_DOUBLE_EQ(overlapRatio(a, b), 0.5);
    EXPECT_DOUBLE_EQ(overlapRatio(span(0, 100), span(0, 25)), 1.0);
    // The same two runs swapped: only 25 of b's 100 pixels lie inside a. The ratio is not
    // symmetric, so argument order matters to callers.
    EXPECT_DOUBLE_EQ(overlapRatio(span(0, 25), span(0, 100)), 0.25);
    // A b without mass gives 0 instead of dividing by zero.
    EXPECT_EQ(overlapRatio(a, span(0, 0)), 0.0);
    EXPECT_EQ(overlapRatio(lb::Grey8{}, b), 0.0);
    lb::Grey8 shortB = lb::makeGrey(10, 1);
    shortB.pixels.assign(10, 100);
    // Only the first 10 pixels are compared. There a is 0 for five pixels and 50 for the other
    // five, and the smaller value counts at each pixel, so 250 of b's mass of 1000 is shared:
    // 0.25.
    EXPECT_DOUBLE_EQ(overlapRatio(span(5, 10000 - 5, 50), shortB), (5 * 50.0) / 1000.0);

    // unionMax rounds b * weight half away from zero and keeps a beyond b's length.
    lb::Grey8 ua = lb::makeGrey(5, 1), ub = lb::makeGrey(3, 1);
    ua.pixels = {10, 200, 0, 7, 9};
    ub.pixels = {5, 128, 255};
    // 255 * 0.5 = 127.5 becomes 128 in the third pixel; the first two keep a's larger values.
    EXPECT_EQ(unionMax(ua, ub, 0.5).pixels, (std::vector<uint8_t>{10, 200, 128, 7, 9}));
    EXPECT_EQ(unionMax(ua, ub, 0.9).pixels, (std::vector<uint8_t>{10, 200, 230, 7, 9}));
    ua.pixels = {0, 0, 0, 0, 0};
    // With a at zero the weighted values show directly: 2.5 becomes 3, 64 stays and 127.5 becomes
    // 128.
    EXPECT_EQ(unionMax(ua, ub, 0.5).pixels, (std::vector<uint8_t>{3, 64, 128, 0, 0}));
    // 128 * 2 = 256 has to be held at 255; stored in a byte unclamped it would wrap to 0.
    EXPECT_EQ(unionMax(ua, ub, 2.0).pixels, (std::vector<uint8_t>{10, 255, 255, 0, 0}));

    lb::Grey8 ma = lb::makeGrey(3, 1), mb = lb::makeGrey(3, 1);
    ma.pixels = {10, 200, 30};
    mb.pixels = {20, 100, 30};
    EXPECT_EQ(minimumMask(ma, mb).pixels, (std::vector<uint8_t>{10, 100, 30}));
}

}  // namespace
