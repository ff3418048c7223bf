// Eye-centre locator: stored table, loader and its budget, feature arithmetic of every
// kind against a pixel-sum oracle, scan geometry, grouping, region copy and fallback.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "cascade_writer.h"
#include "eye_locator.h"

using facefeature::LutHaarClassifier;
using facefeature::LutHaarStage;

namespace {

// A grey image that owns its pixels, with a header whose data pointer refers to them. Moving a
// Grey keeps that pointer valid, because a moved vector keeps its buffer; a copy's header would
// still point at the source's pixels, so pass it by reference.
struct Grey {
    int w, h;
    std::vector<uint8_t> px;
    JESTINE_ecl_afImage hdr;
    Grey(int w_, int h_) : w(w_), h(h_), px((size_t)w_ * h_), hdr{w_, h_, AF_DEPTH_8U, 1, w_, nullptr, false} {
        hdr.data = px.data();
    }
    uint8_t& at(int x, int y) { return px[(size_t)y * w + x]; }
    // Describes the same pixels without copying them, so the Grey must outlive the descriptor. The
    // format can be chosen freely, which lets the tests present valid pixels under a format that
    // the callee has to refuse.
    __tag_PSVL_OFFSCREEN Desc(uint32_t format = 0x701) {
        __tag_PSVL_OFFSCREEN d;
        std::memset(&d, 0, sizeof(d));
        d.u32PixelArrayFormat = format;
        d.i32Width = w;
        d.i32Height = h;
        d.ppu8Plane[0] = px.data();
        d.pi32Pitch[0] = w;
        return d;
    }
};

// The generator's sequence is fixed by the C++ standard, so a seed gives the same picture on each
// platform and the expected hit counts stay stable.
Grey Noise(int w, int h, unsigned seed) {
    Grey g(w, h);
    std::mt19937 rng(seed);
    for (auto& v : g.px) v = (uint8_t)(rng() & 255);
    return g;
}

// Sets the kind and the rectangles, each as x, y, width, height in window units. Lookup table,
// offset and bin scale keep their defaults until a test assigns them. `c` is given just for kind
// 4.
LutHaarClassifier Cls(int kind, std::array<uint8_t, 4> a, std::array<uint8_t, 4> b, std::array<uint8_t, 4> c = {}) {
    LutHaarClassifier k;
    k.kind = kind;
    k.a = a;
    k.b = b;
    k.c = c;
    return k;
}

TEST(EyeCascadeFormat, BlockSizesAndVarianceAreas) {
    // The size is a part per scale times the number of scales, plus a fixed part, rounded up to a
    // multiple of four. In the next check that is 2088 * 3 + 33888 = 40152, which needs no
    // padding.
    EXPECT_EQ(JESTINE_ecl_LUTHaarCascadeBytes(1, 3), 145240u);
    EXPECT_EQ(JESTINE_ecl_LUTHaarCascadeBytes(0, 3), (2088u * 3 + 33888u + 3) & ~3u);
    EXPECT_EQ(JESTINE_ecl_LUTHaarCascadeBytes(2, 3), 12888u * 3 + 85256u);
    EXPECT_EQ(JESTINE_ecl_LUTHaarCascadeBytes(7, 1), (43218u + 95750u + 3) & ~3u);
    JESTINE_ecl_LUTHaarCascade* c =
        JESTINE_ecl_LoadLUTHidCascade(nullptr, cascade_open_eye_jestine, cascade_open_eye_jestine_size, 3, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->windowWidth, 20);
    EXPECT_EQ(c->windowHeight, 20);
    // The areas are 36, 31 and 27 squared: the sides of the square over which a window's variance
    // is taken at each of the three scales. EveryFeatureKindMatchesPixelSums derives the same
    // sides from the scales.
    EXPECT_EQ(c->areas[0], 1296);
    EXPECT_EQ(c->areas[1], 961);
    EXPECT_EQ(c->areas[2], 729);
    JESTINE_ecl_ReleaseLUTHidCascade(nullptr, &c);
}

// A table shaped like the trained open-eye table (8 stages, 285 classifiers of every
// kind) fits the loader's block for three scales; a much larger one is refused.
TEST(EyeCascadeFormat, FullSizeTableFitsItsBudget) {
    const int counts[8] = {5, 10, 20, 30, 40, 50, 60, 70};
    // One classifier of each of the eleven kinds; build deals them out in turn.
    const LutHaarClassifier pool[] = {
        Cls(0, {2, 3, 12, 8}, {2, 3, 6, 8}),   Cls(1, {3, 2, 10, 12}, {3, 2, 10, 6}),
        Cls(2, {1, 4, 18, 6}, {7, 4, 6, 6}),   Cls(3, {4, 1, 6, 18}, {4, 7, 6, 6}),
        Cls(4, {2, 2, 16, 12}, {2, 2, 8, 6}, {10, 8, 8, 6}), Cls(5, {3, 2, 8, 6}, {3, 9, 8, 6}),
        Cls(6, {2, 2, 8, 4}, {10, 6, 4, 8}),   Cls(7, {1, 5, 18, 6}, {13, 5, 6, 6}),
        Cls(8, {5, 1, 6, 18}, {5, 13, 6, 6}),  Cls(9, {2, 4, 16, 6}, {6, 4, 4, 6}),
        Cls(10, {4, 2, 6, 16}, {4, 10, 6, 4}),
    };
    // `scale` multiplies the classifiers per stage but not the stages: 1 gives 285 in total, 4
    // gives 1140. n runs on across the stages, so the kinds stay evenly mixed in the whole table.
    auto build = [&](int scale) {
        std::vector<LutHaarStage> stages;
        int n = 0;
        for (int s = 0; s < 8; ++s) {
            LutHaarStage st;
            st.threshold = -60000000;
            for (int i = 0; i < counts[s] * scale; ++i) st.classifiers.push_back(pool[(n++) % 11]);
            stages.push_back(st);
        }
        return facefeature::WriteLutHaarTable(20, 20, stages);
    };
    const std::vector<uint8_t> t = build(1);
    int32_t size;
    // The first four bytes of a table hold its total size. Copying them out avoids an unaligned
    // read through a cast pointer.
    std::memcpy(&size, t.data(), 4);
    EXPECT_EQ(size, (int32_t)t.size());
    JESTINE_ecl_LUTHaarCascade* c = JESTINE_ecl_LoadLUTHidCascade(nullptr, t.data(), (uint32_t)t.size(), 3, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->stageCount, 8);
    int total = 0;
    for (int s = 0; s < 8; ++s) total += c->stages[s].count;
    EXPECT_EQ(total, 285);
    // The loader keeps the threshold less one. A stage sum equal to the threshold then exceeds the
    // stored value by 1, which is how equality counts as a pass.
    EXPECT_EQ(c->stages[0].thresholdMinus1, -60000001);
    JESTINE_ecl_ReleaseLUTHidCascade(nullptr, &c);
    const std::vector<uint8_t> big = build(4);
    EXPECT_EQ(JESTINE_ecl_LoadLUTHidCascade(nullptr, big.data(), (uint32_t)big.size(), 3, 1), nullptr);
}

TEST(EyeCascadeFormat, MalformedTablesAreRefused) {
    LutHaarStage st;
    st.classifiers.push_back(Cls(0, {2, 3, 12, 8}, {2, 3, 6, 8}));
    const std::vector<uint8_t> good = facefeature::WriteLutHaarTable(20, 20, {st});
    ASSERT_NE(good.size(), 0u);
    // Reports whether a table loads. Release runs in both cases, so after a refusal it receives
    // the address of a null pointer.
    auto loads = [](const std::vector<uint8_t>& t) {
        JESTINE_ecl_LUTHaarCascade* c = JESTINE_ecl_LoadLUTHidCascade(nullptr, t.data(), (uint32_t)t.size(), 3, 1);
        const bool ok = c != nullptr;
        JESTINE_ecl_ReleaseLUTHidCascade(nullptr, &c);
        return ok;
    };
    EXPECT_TRUE(loads(good));
    // One byte short, so the size in the header no longer matches the length passed in.
    std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
    EXPECT_FALSE(loads(truncated));
    std::vector<uint8_t> badCount = good;
    badCount[16] = 2;  // classifier count no longer the sum of the kind counts
    EXPECT_FALSE(loads(badCount));
    LutHaarStage k5;
    k5.classifiers.push_back(Cls(5, {3, 2, 8, 6}, {3, 9, 7, 6}));  // kind 5 needs equal widths
    EXPECT_FALSE(loads(facefeature::WriteLutHaarTable(20, 20, {k5})));
    LutHaarStage k6;
    k6.classifiers.push_back(Cls(6, {2, 2, 8, 4}, {10, 6, 8, 8}));  // kind 6 needs different widths
    EXPECT_FALSE(loads(facefeature::WriteLutHaarTable(20, 20, {k6})));
    LutHaarStage outside;
    // x 12 plus width 12 ends at 24, beyond the 20-wide window.
    outside.classifiers.push_back(Cls(0, {12, 3, 12, 8}, {12, 3, 6, 8}));  // leaves the window
    EXPECT_FALSE(loads(facefeature::WriteLutHaarTable(20, 20, {outside})));
    // Zero scales and a null table with a nonzero size are refused as well.
    EXPECT_EQ(JESTINE_ecl_LoadLUTHidCascade(nullptr, good.data(), (uint32_t)good.size(), 0, 1), nullptr);
    EXPECT_EQ(JESTINE_ecl_LoadLUTHidCascade(nullptr, nullptr, 100, 3, 1), nullptr);
}

// ---- Oracle of one classifier's value, written from the feature table with pixel sums ----
struct Win {
    const Grey* g;
    int x, y;
    // Adds up the pixels one by one, with the rectangle given relative to the window's corner.
    // There is no bounds check: window and rectangle together must lie inside the image.
    int64_t S(int cx, int cy, int w, int h) const {
        int64_t s = 0;
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) s += g->px[(size_t)(y + cy + j) * g->w + x + cx + i];
        return s;
    }
};

// Computes a classifier's raw value at scale q, in 1/1024 units. The lambdas scale a length: R
// rounds it, H halves the rounded length, T takes a third of it (1365 / 4096), Q takes a quarter
// directly. At q = 2059, R(12) = 24 and H(12) = 12, while T(18) = (36 * 1365 + 2048) >> 12 = 12.
int32_t OracleValue(const LutHaarClassifier& k, int q, const Win& W) {
    auto R = [&](int v) { return (v * q + 512) >> 10; };
    auto H = [&](int v) { return (R(v) + 1) >> 1; };
    auto T = [&](int v) { return (R(v) * 1365 + 2048) >> 12; };
    auto Q = [&](int v) { return (v * q + 512) >> 12; };
    // D rounds twice the length and then halves it, which can differ from R: at q = 1790 a length
    // of 6 gives R = 10 but D = 11. Kind 5 depends on this difference.
    auto D = [&](int v) { return (((2 * v * q + 512) >> 10) + 1) >> 1; };
    const auto& a = k.a;
    const auto& b = k.b;
    const int ox = R(a[0]), oy = R(a[1]);
    int64_t v = 0;
    switch (k.kind) {
        // Left half minus right half. The right half starts at ox + w, so the two always touch,
        // whatever the rounding; kind 1 does the same from top to bottom.
        case 0: { const int w = H(a[2]), h = R(a[3]); v = W.S(ox, oy, w, h) - W.S(ox + w, oy, w, h); break; }
        case 1: { const int w = R(b[2]), h = H(a[3]); v = W.S(ox, oy, w, h) - W.S(ox, oy + h, w, h); break; }
        // Three times the middle third minus the whole. The whole is taken as 3 * w, not as
        // R(a[2]), so that both terms cover equal weighted areas and a flat region gives 0.
        case 2: { const int w = T(a[2]), h = R(a[3]); v = 3 * W.S(ox + w, oy, w, h) - W.S(ox, oy, 3 * w, h); break; }
        case 3: { const int w = R(b[2]), h = T(a[3]); v = 3 * W.S(ox, oy + h, w, h) - W.S(ox, oy, w, 3 * h); break; }
        // One diagonal pair of quadrants minus the other. All four follow from `a`; `b` and `c`
        // are not read.
        case 4: {
            const int w = H(a[2]), h = H(a[3]);
            v = W.S(ox, oy, w, h) + W.S(ox + w, oy + h, w, h) - W.S(ox + w, oy, w, h) - W.S(ox, oy + h, w, h);
            break;
        }
        // Rectangle b minus rectangle a, both of a's size. How they are placed depends on how they
        // lie to each other, and the first matching relation wins.
        case 5: {
            const int w = D(a[2]), h = D(a[3]);
            int ax = ox, ay = oy, bx, by;
            // Same column, same row and an offset of half the height use b's scaled position. The
            // last two branches are diagonal and join the corners instead: with a = {2, 2, 6, 6}
            // and b = {8, 9, 6, 6}, b's y of 9 is ignored and R(2) + D(6) used. In the last branch
            // a's x is likewise derived from b's left edge.
            if (a[0] == b[0]) { bx = R(a[0]); by = R(b[1]); }
            else if (a[1] == b[1]) { bx = R(b[0]); by = R(a[1]); }
            else if (b[1] - a[1] == (a[3] >> 1)) { bx = R(b[0]); by = R(b[1]); }
            else if (a[0] < b[0]) { bx = R(a[0]) + D(a[2]); by = R(a[1]) + D(a[3]); }
            else { bx = R(b[0]); by = R(a[1]) + D(a[3]); ax = R(b[0]) + D(a[2]); }
            v = W.S(bx, by, w, h) - W.S(ax, ay, w, h);
            break;
        }
        // b is a turned on its side, so its width is a's height and its height a's width. It hangs
        // from a's lower right corner, or lies to the lower left, where a then starts at b's right
        // edge.
        case 6: {
            int ax = ox, ay = oy, bx, by;
            if (a[0] < b[0]) { bx = R(a[0]) + R(a[2]); by = R(a[1]) + R(a[3]); }
            else { bx = R(b[0]); by = R(a[1]) + R(a[3]); ax = R(b[0]) + R(a[3]); }
            v = W.S(bx, by, R(a[3]), R(a[2])) - W.S(ax, ay, R(a[2]), R(a[3]));
            break;
        }
        // Like kind 2, but the strip with weight 3 sits wherever b puts it: for b = {13, 5, 6, 6}
        // in a = {1, 5, 18, 6} it is the last third. Kind 8 is the vertical counterpart.
        case 7: { const int w = T(a[2]), h = R(a[3]); v = 3 * W.S(R(b[0]), oy, w, h) - W.S(ox, oy, 3 * w, h); break; }
        case 8: { const int w = R(b[2]), h = T(a[3]); v = 3 * W.S(ox, R(b[1]), w, h) - W.S(ox, oy, w, 3 * h); break; }
        // A quarter-wide strip with weight 4 against the whole, again taken as 4 * w to keep the
        // weighted areas equal.
        case 9: { const int w = Q(a[2]), h = R(a[3]); v = 4 * W.S(R(b[0]), oy, w, h) - W.S(ox, oy, 4 * w, h); break; }
        default: { const int w = R(b[2]), h = Q(a[3]); v = 4 * W.S(ox, R(b[1]), w, h) - W.S(ox, oy, w, 4 * h); break; }
    }
    return (int32_t)v;
}

TEST(EyeCascadeScan, EveryFeatureKindMatchesPixelSums) {
    const LutHaarClassifier kinds[] = {
        Cls(0, {2, 3, 12, 8}, {2, 3, 6, 8}),   Cls(1, {3, 2, 10, 12}, {3, 2, 10, 6}),
        Cls(2, {1, 4, 18, 6}, {7, 4, 6, 6}),   Cls(3, {4, 1, 6, 18}, {4, 7, 6, 6}),
        Cls(4, {2, 2, 16, 12}, {2, 2, 8, 6}, {10, 8, 8, 6}),
        Cls(5, {3, 2, 8, 6}, {3, 9, 8, 6}),    Cls(5, {2, 4, 6, 8}, {10, 4, 6, 8}),
        Cls(5, {2, 2, 6, 8}, {9, 6, 6, 8}),    Cls(5, {2, 2, 6, 6}, {8, 9, 6, 6}),
        Cls(5, {10, 2, 6, 6}, {3, 9, 6, 6}),   Cls(6, {2, 2, 8, 4}, {10, 6, 4, 8}),
        Cls(6, {10, 2, 8, 4}, {2, 6, 4, 8}),   Cls(7, {1, 5, 18, 6}, {13, 5, 6, 6}),
        Cls(8, {5, 1, 6, 18}, {5, 13, 6, 6}),  Cls(9, {2, 4, 16, 6}, {6, 4, 4, 6}),
        Cls(10, {4, 2, 6, 16}, {4, 10, 6, 4}),
    };
    // After the mix below, half the noise (at most 127) plus a ramp masked to 127 gives at most
    // 254, so the cast to a byte loses nothing.
    Grey img = Noise(68, 68, 5);
    // Smooth it a little so that the values have structure.
    for (int y = 0; y < 68; ++y)
        for (int x = 0; x < 68; ++x) img.at(x, y) = (uint8_t)((img.at(x, y) / 2) + ((x * 3 + y * 2) & 127));
    // Largest scale first, each 1.15 times the next: about 2.011, 1.749 and 1.521. The factor in
    // 1/1024 units is truncated, not rounded, so 1790.98 becomes 1790.
    const double scales[3] = {1.520875 * 1.15 * 1.15, 1.520875 * 1.15 * 1.15 * 0.8695652173913044,
                              1.520875 * 1.15 * 1.15 * 0.8695652173913044 * 0.8695652173913044};
    const int qs[3] = {2059, 1790, 1557};
    const int64_t areas[3] = {1296, 961, 729};
    for (const LutHaarClassifier& proto : kinds) {
        SCOPED_TRACE(testing::Message() << "kind " << proto.kind);
        // One stage that every non-flat window passes, with bin b scoring b * 1024, so the
        // hit's confidence is the bin the classifier chose.
        LutHaarClassifier k = proto;
        // The stage subtracts threshold - 1 and shifts by 10, so bin 7 gives (7168 + 1) >> 10 = 7.
        for (int j = 0; j < 48; ++j) k.lut[j] = j * 1024;
        // With this offset and bin scale a feature value of 0 lands in bin 19: (82000000 + 8192)
        // >> 14 = 5005, then (5005 * 8000 + 1048576) >> 21 = 19. Positive and negative values
        // therefore both have bins to spread into.
        k.offset = -82000000;
        k.binScale = 8000;
        LutHaarStage st;
        st.threshold = 0;
        st.classifiers.push_back(k);
        const std::vector<uint8_t> t = facefeature::WriteLutHaarTable(20, 20, {st});
        JESTINE_ecl_LUTHaarCascade* c = JESTINE_ecl_LoadLUTHidCascade(nullptr, t.data(), (uint32_t)t.size(), 3, 1);
        ASSERT_NE(c, nullptr);
        JESTINE_ecl_afMemStorage* mst = JESTINE_ecl_afCreateMemStorage(nullptr, 0);
        JESTINE_ecl_afSeq* hits = JESTINE_ecl_HaarDetectObjects(&img.hdr, c, mst, nullptr, 0);
        ASSERT_NE(hits, nullptr);
        int idx = 0, checked = 0;
        std::vector<int> binsSeen(48, 0);
        for (int si = 0; si < 3; ++si) {
            const double s = scales[si];
            EXPECT_EQ((int)(s * 1024), qs[si]);
            // The window advances by the scale, but by no less than two pixels: 2059 / 1024 at the
            // first scale, exactly 2 at the others.
            const int step = (int)((s > 2.0 ? s : 2.0) * 1024);
            const int ww = (int)(20 * s + 0.5);
            // Positions per axis. At the first scale the window is 40 pixels wide, so (28 * 1024 -
            // 1029) / 2059 = 13.
            const int n = ((68 - ww) * 1024 - step / 2) / step;
            EXPECT_EQ(n, si == 0 ? 13 : (si == 1 ? 16 : 18));
            // The variance square starts r pixels inside the window and has the side e - r: 36, 31
            // and 27, the square roots of the areas above.
            const int r = (int)(s + 0.5), e = (int)(18 * s + 0.5) + r;
            // Rows are all visited but only every second column, so 13 positions give 7 windows
            // per row. The loops must run in the order in which the scan stores its hits, since
            // idx simply counts up.
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; i += 2) {
                    const int x = (512 + i * step) >> 10, y = (512 + j * step) >> 10;
                    const Win W{&img, x, y};
                    const int64_t sum = W.S(r, r, e - r, e - r);
                    int64_t sq = 0;
                    for (int yy = r; yy < e; ++yy)
                        for (int xx = r; xx < e; ++xx) {
                            const int64_t p = img.at(x + xx, y + yy);
                            sq += p * p;
                        }
                    // Area times the sum of squares minus the squared sum is the variance times
                    // the squared area, obtained without a division.
                    const int64_t var = areas[si] * sq - sum * sum;
                    // Zero would divide by zero below, and since the scan skips flat windows, idx
                    // would also lose step with the hits.
                    ASSERT_GT(var, 0);
                    const int32_t norm = (int32_t)((1ll << 28) / (int64_t)std::floor(std::sqrt((double)var)));
                    const int32_t v = OracleValue(k, qs[si], W);
                    // The unsigned arithmetic wraps modulo 2^32 where signed overflow would be
                    // undefined. The cast binds before the shift, so the shift works on the signed
                    // value; 8192 is half of 2^14 and rounds the result.
                    const int32_t tt = (int32_t)((uint32_t)v * (uint32_t)norm + (uint32_t)(8192 - k.offset)) >> 14;
                    int32_t bin = (int32_t)((uint32_t)tt * (uint32_t)k.binScale + 1048576u) >> 21;
                    // Values beyond either end share the outermost bin.
                    bin = bin < 0 ? 0 : (bin > 47 ? 47 : bin);
                    ASSERT_LT(idx, hits->total);
                    const auto* h = static_cast<const JESTINE_ecl_Hit*>(JESTINE_ecl_afGetSeqElem(hits, idx++));
                    ASSERT_EQ(h->x, x);
                    ASSERT_EQ(h->y, y);
                    ASSERT_EQ(h->width, ww);
                    ASSERT_EQ(h->confidence, bin) << "window " << x << "," << y;
                    binsSeen[bin] = 1;
                    ++checked;
                }
        }
        // No hits may be left over; the next check adds up the windows of the three scales, 91 +
        // 128 + 162.
        EXPECT_EQ(idx, hits->total);
        EXPECT_EQ(checked, 13 * 7 + 16 * 8 + 18 * 9);
        int distinct = 0;
        for (int b : binsSeen) distinct += b;
        EXPECT_GE(distinct, 6) << "the oracle comparison needs values spread over the bins";
        JESTINE_ecl_afReleaseMemStorage(&mst);
        JESTINE_ecl_ReleaseLUTHidCascade(nullptr, &c);
    }
}

// Scans with a single classifier whose lookup entries are all equal, so the stage sum is lutValue
// whatever bin a window falls into. The hits live in the caller's storage and can be read until
// that is released.
JESTINE_ecl_afSeq* ScanWithConstantLut(const Grey& img, int32_t lutValue, int32_t threshold,
                                       JESTINE_ecl_afMemStorage* st) {
    LutHaarClassifier k = Cls(0, {2, 3, 12, 8}, {2, 3, 6, 8});
    k.lut.fill(lutValue);
    LutHaarStage s;
    s.threshold = threshold;
    s.classifiers.push_back(k);
    const std::vector<uint8_t> t = facefeature::WriteLutHaarTable(20, 20, {s});
    JESTINE_ecl_LUTHaarCascade* c = JESTINE_ecl_LoadLUTHidCascade(nullptr, t.data(), (uint32_t)t.size(), 3, 1);
    JESTINE_ecl_afSeq* r = JESTINE_ecl_HaarDetectObjects(&img.hdr, c, st, nullptr, 0);
    // The hits do not depend on the cascade, so it can go before they are returned.
    JESTINE_ecl_ReleaseLUTHidCascade(nullptr, &c);
    return r;
}

TEST(EyeCascadeScan, StageThresholdAndFlatWindows) {
    Grey img = Noise(68, 68, 9);
    JESTINE_ecl_afMemStorage* st = JESTINE_ecl_afCreateMemStorage(nullptr, 0);
    // A stage sum equal to T passes and adds (1 >> 10) = 0 to the confidence.
    JESTINE_ecl_afSeq* eq = ScanWithConstantLut(img, 5000, 5000, st);
    ASSERT_NE(eq, nullptr);
    EXPECT_EQ(eq->total, 91 + 128 + 162);
    for (int i = 0; i < eq->total; ++i)
        EXPECT_EQ(static_cast<const JESTINE_ecl_Hit*>(JESTINE_ecl_afGetSeqElem(eq, i))->confidence, 0);
    // (9096 - 4999) >> 10 = 4.
    JESTINE_ecl_afSeq* above = ScanWithConstantLut(img, 5000 + 4096, 5000, st);
    ASSERT_GT(above->total, 0);
    EXPECT_EQ(static_cast<const JESTINE_ecl_Hit*>(JESTINE_ecl_afGetSeqElem(above, 0))->confidence, 4);
    JESTINE_ecl_afSeq* below = ScanWithConstantLut(img, 4999, 5000, st);
    EXPECT_EQ(below->total, 0);
    // A flat image has variance 0 everywhere: no stage runs, no hit.
    Grey flat(68, 68);
    std::fill(flat.px.begin(), flat.px.end(), 77);
    // The lookup value 5000 would easily pass the threshold 0, so an empty result shows that the
    // variance check stops the window before the stage.
    JESTINE_ecl_afSeq* none = ScanWithConstantLut(flat, 5000, 0, st);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->total, 0);
    JESTINE_ecl_afReleaseMemStorage(&st);
}

// A square hit whose fifth field starts at 0.
JESTINE_ecl_Hit H(int x, int y, int w, int conf = 0) { return JESTINE_ecl_Hit{x, y, w, w, 0, conf}; }

TEST(EyeCascadeGrouping, PredicateAndMerging) {
    auto same = [](JESTINE_ecl_Hit a, JESTINE_ecl_Hit b) { return JESTINE_ecl_afIsSameGroup(&a, &b); };
    // For a width of 20 a shift of 4 still groups and 5 does not, along either axis. Widths 20 and
    // 24 group, 20 and 25 do not, whichever comes first.
    EXPECT_EQ(same(H(10, 10, 20), H(14, 10, 20)), 1);
    EXPECT_EQ(same(H(10, 10, 20), H(15, 10, 20)), 0);
    EXPECT_EQ(same(H(10, 10, 20), H(10, 15, 20)), 0);
    EXPECT_EQ(same(H(10, 10, 20), H(10, 10, 24)), 1);
    EXPECT_EQ(same(H(10, 10, 20), H(10, 10, 25)), 0);
    EXPECT_EQ(same(H(10, 10, 25), H(10, 10, 20)), 0);

    JESTINE_ecl_afMemStorage* st = JESTINE_ecl_afCreateMemStorage(nullptr, 0);
    JESTINE_ecl_afSeq* raw = JESTINE_ecl_afCreateSeq(st, sizeof(JESTINE_ecl_Hit));
    // Three classes of 4, 4 and 2 members, far apart: only the classes of 4 survive.
    const JESTINE_ecl_Hit hits[] = {H(0, 0, 20, 8), H(1, 0, 20, 4), H(0, 1, 20, 0), H(1, 1, 21, 0),
                                    H(40, 0, 20), H(41, 0, 20), H(40, 1, 20), H(41, 1, 20),
                                    H(0, 40, 20), H(1, 40, 20)};
    for (const auto& h : hits) JESTINE_ecl_afSeqPush(raw, &h);
    JESTINE_ecl_afSeq* g = JESTINE_ecl_GroupHits(raw, st, 2);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->total, 2);
    const auto* a = static_cast<const JESTINE_ecl_Hit*>(JESTINE_ecl_afGetSeqElem(g, 0));
    EXPECT_EQ(a->neighbours, 4);
    EXPECT_EQ(a->x, 1);   // (2*2 + 4) / 8 = 1: 0.5 rounds up
    EXPECT_EQ(a->width, 20);  // (2*81 + 4) / 8 = 20.75 -> 20
    // The mean of the four confidences: (8 + 4 + 0 + 0) / 4.
    EXPECT_EQ(a->confidence, 3);
    EXPECT_EQ(static_cast<const JESTINE_ecl_Hit*>(JESTINE_ecl_afGetSeqElem(g, 1))->x, 41);
    // An averaged coordinate of 10.5 rounds to 11.
    JESTINE_ecl_afSeq* two = JESTINE_ecl_afCreateSeq(st, sizeof(JESTINE_ecl_Hit));
    const JESTINE_ecl_Hit p0 = H(10, 4, 20), p1 = H(11, 4, 20);
    JESTINE_ecl_afSeqPush(two, &p0);
    JESTINE_ecl_afSeqPush(two, &p1);
    // The same minimum of 2 that lost the pair beside the two larger classes keeps this pair,
    // which stands alone. Its x is (2 * 21 + 2) / 4 = 11.
    JESTINE_ecl_afSeq* g2 = JESTINE_ecl_GroupHits(two, st, 2);
    ASSERT_EQ(g2->total, 1);
    EXPECT_EQ(static_cast<const JESTINE_ecl_Hit*>(JESTINE_ecl_afGetSeqElem(g2, 0))->x, 11);
    // Too few neighbours for the minimum: nothing.
    EXPECT_EQ(JESTINE_ecl_GroupHits(two, st, 3)->total, 0);
    JESTINE_ecl_afReleaseMemStorage(&st);
}

TEST(EyeRegionCopy, IdentityMirrorTurnAndFormats) {
    Grey img = Noise(100, 100, 2);
    JESTINE_ecl_afImage* work = JESTINE_ecl_afCreateImage(nullptr, 68, 68, AF_DEPTH_8U, 1);
    ASSERT_NE(work, nullptr);
    const __tag_PSVL_OFFSCREEN d = img.Desc();
    // Region and work image are both 68 x 68, so each sample falls exactly on a pixel and the copy
    // has to be identical.
    ASSERT_EQ(JESTINE_ecl_CropRegionToImage(&d, work, 10, 12, 68, 68, 0, 1), 0);
    for (int r = 0; r < 68; ++r)
        for (int c = 0; c < 68; ++c) ASSERT_EQ(afRow(work, r)[c], img.at(10 + c, 12 + r));
    // The seventh argument mirrors the region from left to right.
    ASSERT_EQ(JESTINE_ecl_CropRegionToImage(&d, work, 10, 12, 68, 68, 1, 1), 0);
    for (int r = 0; r < 68; ++r)
        for (int c = 0; c < 68; ++c) ASSERT_EQ(afRow(work, r)[67 - c], img.at(10 + c, 12 + r));
    // Orientation 2 turns the region upright: work (c, r) samples (x0 + r, y0 + h - c).
    ASSERT_EQ(JESTINE_ecl_CropRegionToImage(&d, work, 10, 12, 68, 68, 0, 2), 0);
    // Column 0 reads row 80, one below the region's last row, and column 67 reads row 13; row 12
    // is not sampled. The 100-row image leaves room for that.
    for (int r = 0; r < 68; ++r)
        for (int c = 0; c < 68; ++c) ASSERT_EQ(afRow(work, r)[c], img.at(10 + r, 12 + 68 - c));
    // Half-pixel steps interpolate between neighbours without a rounding term.
    ASSERT_EQ(JESTINE_ecl_CropRegionToImage(&d, work, 0, 0, 34, 34, 0, 1), 0);
    // 34 source pixels spread over 68 make a step of 32768 in 1/65536 units. Pixel 1 lies halfway
    // between a and b: for 10 and 13 that is 11.5, which is cut to 11.
    const int a = img.at(0, 0), b = img.at(1, 0);
    EXPECT_EQ(afRow(work, 0)[1], ((a << 16) + (b - a) * 32768) >> 16);
    const __tag_PSVL_OFFSCREEN rgb = img.Desc(0x201);
    EXPECT_EQ(JESTINE_ecl_CropRegionToImage(&rgb, work, 0, 0, 34, 34, 0, 1), 3);
    JESTINE_ecl_afReleaseImage(nullptr, &work);
}

TEST(EyeFallback, TwoMeansFindsTwoBlobsAndStops) {
    std::vector<uint8_t> map(100 * 45, 0);
    for (int y = 18; y < 23; ++y)
        for (int x = 20; x < 30; ++x) map[y * 100 + x] = 200;
    for (int y = 20; y < 25; ++y)
        for (int x = 66; x < 76; ++x) map[y * 100 + x] = 100;
    int32_t c[4];
    JESTINE_ecl_TwoMeans(map.data(), 100, 45, 100, c);
    // The first blob covers x 20 to 29 and y 18 to 22, so its centre (24.5, 20) is cut to (24,
    // 20); the second gives (70.5, 22), cut to (70, 22). Each blob has one uniform value, so
    // weighting does not move its centre.
    EXPECT_EQ(c[0], 24);
    EXPECT_EQ(c[1], 20);
    EXPECT_EQ(c[2], 70);
    EXPECT_EQ(c[3], 22);
    // An empty map sends both centres to (0, 0).
    std::vector<uint8_t> empty(100 * 45, 0);
    JESTINE_ecl_TwoMeans(empty.data(), 100, 45, 100, c);
    EXPECT_EQ(c[0] + c[1] + c[2] + c[3], 0);
}

// A face with two dark eye bands: the locator, given a table that no window passes,
// falls back to the dark-band clusters, left first.
TEST(EyeLocator, FallbackOnSyntheticFaceAndChecks) {
    Grey img(240, 240);
    std::mt19937 rng(1);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 240; ++x) img.at(x, y) = (uint8_t)(170 + (int)(rng() % 9));
    for (int y = 86; y < 92; ++y)
        for (int x = 0; x < 240; ++x)
            if ((x >= 50 && x < 90) || (x >= 140 && x < 180)) img.at(x, y) = 40;
    PL_JESTINE_ENGINE* e = nullptr;
    ASSERT_EQ(PL_JESTINE_InitialEngine(nullptr, &e), 0);
    {
        LutHaarStage never;
        never.threshold = 1 << 20;  // above any sum of zero lookup entries
        LutHaarClassifier k;
        k.kind = 0;
        k.a = {4, 4, 12, 12};
        k.b = {4, 4, 6, 12};
        never.classifiers.push_back(k);
        static const std::vector<uint8_t> table = facefeature::WriteLutHaarTable(20, 20, {never});
        // Release the engine's own cascade before its pointer is overwritten.
        JESTINE_ecl_ReleaseLUTHidCascade(nullptr, &e->cascade);
        e->cascade = JESTINE_ecl_LoadLUTHidCascade(nullptr, table.data(), (uint32_t)table.size(), 3, 1);
        ASSERT_NE(e->cascade, nullptr);
    }
    const __tag_PSVL_OFFSCREEN d = img.Desc();
    // Sixteen entries, one more than a call accepts, so that the limit can be tried from both
    // sides with the same arrays.
    __tag_rect rects[16];
    int32_t orient[16];
    for (int i = 0; i < 16; ++i) {
        rects[i] = __tag_rect{20, 20, 219, 219};
        orient[i] = 1;
    }
    PL_JESTINE_EYERESULT res;
    // The input holds pointers to the arrays, so the later edits to rects[0] and orient[0] take
    // effect without building it again.
    PL_JESTINE_FACEINPUT one{rects, orient, 1};
    ASSERT_EQ(PL_JESTINE_EyeCenterLocation(e, &d, &one, &res), 0);
    EXPECT_EQ(res.faceCount, 1);
    EXPECT_EQ(res.twoEyeFaces, 1);
    EXPECT_EQ(res.flags[0], 1);
    const PL_JESTINE_FACEEYES& f = res.faces[0];
    ASSERT_EQ(f.count, 2);
    // A width of 1 marks an eye from the fallback; HitsMapBackIntoTheirRegions relies on cascade
    // hits being wider.
    EXPECT_EQ(f.eye[0].width, 1);
    EXPECT_GE(f.eye[0].x, 50);
    EXPECT_LT(f.eye[0].x, 90);
    EXPECT_GE(f.eye[1].x, 140);
    EXPECT_LT(f.eye[1].x, 180);
    // The dark bands cover rows 86 to 91.
    EXPECT_NEAR(f.eye[0].y, 88, 4);
    EXPECT_NEAR(f.eye[1].y, 88, 4);
    // Orientation 5 has no search regions and goes straight to the fallback.
    orient[0] = 5;
    ASSERT_EQ(PL_JESTINE_EyeCenterLocation(e, &d, &one, &res), 0);
    EXPECT_EQ(res.faces[0].count, 2);
    orient[0] = 1;
    // Fifteen faces are the most that one call takes; sixteen return 2.
    PL_JESTINE_FACEINPUT fifteen{rects, orient, 15}, sixteen{rects, orient, 16};
    EXPECT_EQ(PL_JESTINE_EyeCenterLocation(e, &d, &fifteen, &res), 0);
    EXPECT_EQ(res.twoEyeFaces, 15);
    EXPECT_EQ(PL_JESTINE_EyeCenterLocation(e, &d, &sixteen, &res), 2);
    orient[0] = 13;
    EXPECT_EQ(PL_JESTINE_EyeCenterLocation(e, &d, &one, &res), 2);
    // Each refusal below changes one thing from a valid call and restores the others first, so the
    // return value can be traced to it. Here the rectangle has left equal to right.
    orient[0] = 1;
    rects[0] = __tag_rect{100, 20, 100, 219};
    EXPECT_EQ(PL_JESTINE_EyeCenterLocation(e, &d, &one, &res), 2);
    // Right edge 240 is one past the last column, 239.
    rects[0] = __tag_rect{20, 20, 240, 219};
    EXPECT_EQ(PL_JESTINE_EyeCenterLocation(e, &d, &one, &res), 2);
    const __tag_PSVL_OFFSCREEN bad = img.Desc(0x702);
    rects[0] = __tag_rect{20, 20, 219, 219};
    EXPECT_EQ(PL_JESTINE_EyeCenterLocation(e, &bad, &one, &res), 2);
    EXPECT_EQ(PL_JESTINE_EyeCenterLocation(e, nullptr, &one, &res), 2);
    EXPECT_EQ(PL_JESTINE_UnInitialEngine(e), 0);
    EXPECT_EQ(PL_JESTINE_UnInitialEngine(nullptr), 2);
    EXPECT_EQ(PL_JESTINE_InitialEngine(nullptr, nullptr), 2);
}

}  // namespace

namespace {

// An engine whose cascade accepts every textured window, so that hits can be steered.
PL_JESTINE_ENGINE* PassingEngine() {
    PL_JESTINE_ENGINE* e = nullptr;
    if (PL_JESTINE_InitialEngine(nullptr, &e) != 0) return nullptr;
    LutHaarClassifier k = Cls(0, {2, 3, 12, 8}, {2, 3, 6, 8});
    // Every entry is 100 against a threshold of 0, so the stage passes whatever the bin; only flat
    // windows, which never reach the stage, are left out.
    k.lut.fill(100);
    LutHaarStage s;
    s.threshold = 0;
    s.classifiers.push_back(k);
    const std::vector<uint8_t> t = facefeature::WriteLutHaarTable(20, 20, {s});
    JESTINE_ecl_ReleaseLUTHidCascade(nullptr, &e->cascade);
    e->cascade = JESTINE_ecl_LoadLUTHidCascade(nullptr, t.data(), (uint32_t)t.size(), 3, 1);
    // On success the caller owns the engine and must hand it to PL_JESTINE_UnInitialEngine.
    return e->cascade ? e : nullptr;
}

TEST(EyeLocator, HitsMapBackIntoTheirRegions) {
    Grey img = Noise(300, 300, 12);
    PL_JESTINE_ENGINE* e = PassingEngine();
    ASSERT_NE(e, nullptr);
    const __tag_PSVL_OFFSCREEN d = img.Desc();
    const __tag_rect face{40, 50, 240, 250};
    // The face is the same for all four orientations; the noise gives hits in each turned region,
    // so what is tested is the way back from region to image coordinates.
    for (int o = 1; o <= 4; ++o) {
        SCOPED_TRACE(o);
        PL_JESTINE_FACEINPUT in{&face, &o, 1};
        PL_JESTINE_EYERESULT res;
        ASSERT_EQ(PL_JESTINE_EyeCenterLocation(e, &d, &in, &res), 0);
        ASSERT_EQ(res.faces[0].count, 2);
        EXPECT_EQ(res.twoEyeFaces, 1);
        // Both hits are real rectangles (not the fallback's 1 x 1) inside their regions.
        const int rw = 200 * 18 / 24;
        // rw is 150, three quarters of the 200-pixel face: the side of a search region and so the
        // upper limit for an eye's width. The edge checks allow 2 pixels beyond the face.
        for (int k = 0; k < 2; ++k) {
            const PL_JESTINE_EYERECT& r = res.faces[0].eye[k];
            EXPECT_GT(r.width, 1);
            EXPECT_GT(r.height, 1);
            EXPECT_GE(r.x, face.left);
            EXPECT_GE(r.y, face.top);
            EXPECT_LE(r.x + r.width, face.left + 200 + 2);
            EXPECT_LE(r.y + r.height, face.top + 200 + 2);
            EXPECT_LE(r.width, rw);
        }
    }
    PL_JESTINE_UnInitialEngine(e);
}

TEST(EyeLocator, OneEyeFoundMeansTheFallbackForBoth) {
    // Texture only in the face's right quarter: the first region (the left three
    // quarters) is flat and finds nothing, the mirrored second region finds its eye.
    Grey img(300, 300);
    // The first region covers x 40 to 189 and the texture starts at 195, so it sees only the flat
    // 120. The second covers 90 to 239 and takes in the texture.
    std::fill(img.px.begin(), img.px.end(), 120);
    std::mt19937 rng(3);
    for (int y = 50; y < 250; ++y)
        for (int x = 195; x < 241; ++x) img.at(x, y) = (uint8_t)(rng() & 255);
    PL_JESTINE_ENGINE* e = PassingEngine();
    ASSERT_NE(e, nullptr);
    const __tag_PSVL_OFFSCREEN d = img.Desc();
    const __tag_rect face{40, 50, 240, 250};
    const int32_t o = 1;
    // The second region on its own does give hits.
    JESTINE_ecl_afImage* work = JESTINE_ecl_afCreateImage(nullptr, 68, 68, AF_DEPTH_8U, 1);
    JESTINE_ecl_afMemStorage* st = JESTINE_ecl_afCreateMemStorage(nullptr, 0);
    // The second region starts 50 pixels further right, a quarter of the face's width, and is
    // mirrored. Crop and scan repeat the locator's own search by hand, to show that the fallback
    // below is not caused by two empty regions.
    ASSERT_EQ(JESTINE_ecl_CropRegionToImage(&d, work, 40 + 50, 50, 150, 150, 1, 1), 0);
    JESTINE_ecl_afSeq* second = JESTINE_ecl_HaarDetectObjects(work, e->cascade, st, nullptr, 2);
    ASSERT_NE(second, nullptr);
    EXPECT_GT(second->total, 0);
    // This overwrites the work image; the hits of the second region are in the storage and have
    // already been checked.
    ASSERT_EQ(JESTINE_ecl_CropRegionToImage(&d, work, 40, 50, 150, 150, 0, 1), 0);
    JESTINE_ecl_afSeq* first = JESTINE_ecl_HaarDetectObjects(work, e->cascade, st, nullptr, 2);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->total, 0);
    JESTINE_ecl_afReleaseMemStorage(&st);
    JESTINE_ecl_afReleaseImage(nullptr, &work);
    PL_JESTINE_FACEINPUT in{&face, &o, 1};
    PL_JESTINE_EYERESULT res;
    ASSERT_EQ(PL_JESTINE_EyeCenterLocation(e, &d, &in, &res), 0);
    ASSERT_EQ(res.faces[0].count, 2);
    // Both widths are 1, so the eye that the second region could supply is given up as well and
    // the pair comes from one source.
    EXPECT_EQ(res.faces[0].eye[0].width, 1);
    EXPECT_EQ(res.faces[0].eye[1].width, 1);
    PL_JESTINE_UnInitialEngine(e);
}

}  // namespace
