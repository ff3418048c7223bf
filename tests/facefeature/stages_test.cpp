// The stages inside the first and second stage: mouth and nose search, dark-line
// response, eye-point refinement, brows and lips, chin and cheek refinement.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "cascade_writer.h"
#include "feature_cascade.h"
#include "ff_stages.h"
#include "ff_test_util.h"

namespace {

struct Img {
    std::vector<uint8_t> px;
    JESTINE_ecl_afImage hdr;
    Img(int w, int h) : px((size_t)w * h), hdr{w, h, AF_DEPTH_8U, 1, w, nullptr, false} { hdr.data = px.data(); }
    uint8_t& at(int x, int y) { return px[(size_t)y * hdr.width + x]; }
};
Img Noise(int w, int h, unsigned seed, int lo = 60, int span = 140) {
    Img m(w, h);
    std::mt19937 rng(seed);
    for (auto& v : m.px) v = (uint8_t)(lo + (int)(rng() % span));
    return m;
}
const PMJB_CASCADEREF kCascades[4] = {{nullptr, 0}, {nullptr, 0}, {afNoseModel, afNoseModelSize},
                                      {afMouthModel, afMouthModelSize}};

// A stump table whose first stage no window passes (threshold 1.0, every alpha 0): the
// scans find nothing and, failing at the first stage, leave no fallback windows either.
const std::vector<uint8_t>& SilentStumpTable() {
    static const std::vector<uint8_t> t = [] {
        std::vector<facefeature::StumpStage> stages(3);
        for (auto& st : stages) {
            st.threshold = (int64_t)1 << 40;
            facefeature::Stump s;
            s.rects = {{-1, 0, 0, 18, 13}, {2, 0, 0, 9, 13}};
            st.stumps.push_back(s);
        }
        return facefeature::WriteStumpTable(18, 13, stages);
    }();
    return t;
}
PMJB_CASCADEREF SilentRef() { return PMJB_CASCADEREF{SilentStumpTable().data(), (uint32_t)SilentStumpTable().size()}; }

PMJB_WORKPOINTS Eyes(__tag_point a, __tag_point b) {
    PMJB_WORKPOINTS w;
    std::memset(&w, 0, sizeof(w));
    w.pt[0] = a;
    w.pt[7] = b;
    return w;
}

TEST(MouthNose, NoseFromTheEyesWhenNothingIsFound) {
    // A nose table that nothing passes, on texture (no window is flat): the scan finds
    // nothing, not even fallback windows, and the nose is placed from the eyes.
    Img crop = Noise(260, 300, 1);
    PMJB_WORKPOINTS w = Eyes({100, 120}, {160, 120});
    const PMJB_CASCADEREF silent[4] = {{nullptr, 0}, {nullptr, 0}, SilentRef(), SilentRef()};
    ASSERT_EQ(DetectMouthAndNose(nullptr, silent, &crop.hdr, nullptr, &w, 40, nullptr, 0, 100), 0);
    EXPECT_EQ(w.pt[PMJB_PT_NOSE].x, 130);
    EXPECT_EQ(w.pt[PMJB_PT_NOSE].y, 168);
    EXPECT_EQ(w.pt[PMJB_PT_NOSE_LEFT].x, 124);
    EXPECT_EQ(w.pt[PMJB_PT_NOSE_RIGHT].x, 136);
    EXPECT_EQ(w.pt[PMJB_PT_NOSE_LEFT].y, 168);
    for (int i : {8, 10, 18}) EXPECT_TRUE(fftest::Inside(w.pt[i], 260, 300)) << i;
    EXPECT_LE(w.pt[8].x, w.pt[10].x);
}

TEST(MouthNose, DarkMouthLineGivesItsCorners) {
    // With tables that find nothing, the mouth area is the box below the nose placed from
    // the eyes (rows 171 .. 182 for these eyes). A dark horizontal line inside it: the
    // centre lands on it and the corner walks follow it outward.
    Img crop = Noise(260, 300, 2, 150, 30);
    for (int y = 175; y < 177; ++y)
        for (int x = 105; x < 156; ++x) crop.at(x, y) = 30;
    PMJB_WORKPOINTS w = Eyes({100, 120}, {160, 120});
    const PMJB_CASCADEREF silent[4] = {{nullptr, 0}, {nullptr, 0}, SilentRef(), SilentRef()};
    ASSERT_EQ(DetectMouthAndNose(nullptr, silent, &crop.hdr, nullptr, &w, 40, nullptr, 0, 100), 0);
    EXPECT_NEAR(w.pt[PMJB_PT_MOUTH_CENTRE].y, 175, 2);
    EXPECT_NEAR(w.pt[PMJB_PT_MOUTH_CENTRE].x, 130, 6);
    EXPECT_NEAR(w.pt[8].y, 175, 3);
    EXPECT_NEAR(w.pt[10].y, 175, 3);
    EXPECT_LT(w.pt[8].x, 122);
    EXPECT_GT(w.pt[10].x, 138);
}

TEST(MouthNose, DegenerateGeometryStaysInside) {
    struct C {
        __tag_point a, b;
    } cases[] = {
        {{100, 100}, {100, 100}},  // coinciding eyes: no eye line to compare the mouth with
        {{100, 290}, {160, 292}},  // eyes at the bottom: the nose and mouth areas are empty
        {{0, 0}, {3, 0}},          // eyes in the corner
        {{120, 20}, {122, 200}},   // a vertical eye line
        {{250, 10}, {259, 12}},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.x << "," << c.a.y << " " << c.b.x << "," << c.b.y);
        for (int flat = 0; flat < 2; ++flat) {
            Img crop = flat ? Img(260, 300) : Noise(260, 300, 3);
            if (flat) std::memset(crop.px.data(), 128, crop.px.size());
            PMJB_WORKPOINTS w = Eyes(c.a, c.b);
            ASSERT_EQ(DetectMouthAndNose(nullptr, kCascades, &crop.hdr, nullptr, &w, 40, nullptr, 0, 100), 0);
            for (int i : {8, 10, 18}) EXPECT_TRUE(fftest::Inside(w.pt[i], 260, 300)) << i;
            RefineEyePoints(nullptr, &w, &crop.hdr);
            for (int i = 0; i < 12; ++i) EXPECT_TRUE(fftest::Inside(w.pt[i], 260, 300)) << i;
        }
    }
}

int32_t Stop(int32_t, int32_t, int32_t) { return 1; }

TEST(MouthNose, StopAndBadCrop) {
    Img crop = Noise(260, 300, 1);
    PMJB_WORKPOINTS w = Eyes({100, 120}, {160, 120});
    EXPECT_EQ(DetectMouthAndNose(nullptr, kCascades, &crop.hdr, nullptr, &w, 40, Stop, 0, 100), 6);
    EXPECT_EQ(w.pt[PMJB_PT_NOSE].x, 0);
    EXPECT_EQ(DetectMouthAndNose(nullptr, kCascades, &crop.hdr, nullptr, &w, 400, nullptr, 0, 100), 2);
    const PMJB_CASCADEREF broken[4] = {{nullptr, 0}, {nullptr, 0}, {afNoseModel, 5}, {afMouthModel, afMouthModelSize}};
    EXPECT_EQ(DetectMouthAndNose(nullptr, broken, &crop.hdr, nullptr, &w, 40, nullptr, 0, 100), 4);
}

TEST(MouthNose, PlausibleMouthRectangle) {
    Img crop = Noise(260, 300, 1);
    PMJB_WORKPOINTS w;
    std::memset(&w, 0, sizeof(w));
    w.pt[PMJB_PT_NOSE] = {130, 168};
    w.pt[PMJB_PT_NOSE_LEFT] = {124, 168};
    w.pt[PMJB_PT_NOSE_RIGHT] = {136, 168};
    // d = 13, a = 22, h = 8: expected box [122, 138] x [171, 182], 17 x 12 = 204 pixels.
    EXPECT_EQ(isValidMouth({0, 0, 5, 5}, 0, &w, &crop.hdr), 1);   // no nose: anything goes
    EXPECT_EQ(isValidMouth({0, 0, 5, 5}, -2, &w, &crop.hdr), 1);  // fallback nose too
    EXPECT_EQ(isValidMouth({100, 160, 160, 200}, 1, &w, &crop.hdr), 1);
    EXPECT_EQ(isValidMouth({0, 0, 50, 50}, 1, &w, &crop.hdr), 0);
    EXPECT_EQ(isValidMouth({122, 171, 130, 179}, 1, &w, &crop.hdr), 0);  // 9 x 9 = 81 < 81.6
    EXPECT_EQ(isValidMouth({122, 171, 131, 179}, 1, &w, &crop.hdr), 1);  // 10 x 9 = 90
}

TEST(DarkLine, ResponseAgainstDirectSums) {
    for (int n : {3, 6}) {
        SCOPED_TRACE(n);
        Img src = Noise(31, 20, 5, 120, 60);
        for (int x = 0; x < 31; ++x) src.at(x, 10) = src.at(x, 9) = 20;
        Img dst(31, 20);
        JESTINE_afMemManager* arena = JESTINE_afCreateMemManager(nullptr, 65536);
        ASSERT_EQ(pmjb_DarkLineResponse(&src.hdr, &dst.hdr, arena, n), 0);
        JESTINE_afDestroyMemManager(&arena);
        std::vector<int64_t> r(31 * 20, 0);
        int64_t rmax = 0;
        auto S = [&](int y0, int y1, int x) {
            int64_t s = 0;
            for (int y = y0; y <= y1; ++y)
                for (int xx = x - 2; xx <= x + 1; ++xx) s += src.at(xx, y);
            return s;
        };
        for (int y = n; y <= 20 - n - 1; ++y)
            for (int x = 2; x <= 31 - 3; ++x) {
                const int64_t U = S(y - n, y - n / 3 - 1, x), M = S(y - n / 3, y + n / 3 - 1, x), L = S(y + n / 3, y + n - 1, x);
                const int64_t v = U + L - 2 * M - std::llabs(U - L);
                if (v > 0) {
                    r[y * 31 + x] = v;
                    rmax = std::max(rmax, v);
                }
            }
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 31; ++x)
                ASSERT_EQ(dst.at(x, y), (uint8_t)std::min<int64_t>(255, r[y * 31 + x] * 255 / (rmax + 1))) << x << "," << y;
        EXPECT_GT(dst.at(15, 10), 200);
    }
    // Too small for the bands: a centred block of 255.
    Img tiny(4, 20), out(4, 20);
    JESTINE_afMemManager* arena = JESTINE_afCreateMemManager(nullptr, 4096);
    ASSERT_EQ(pmjb_DarkLineResponse(&tiny.hdr, &out.hdr, arena, 3), 0);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(out.at(x, y), (y >= 5 && y < 15 && x >= 1 && x < 3) ? 255 : 0);
    Img one(1, 1), out1(1, 1);
    ASSERT_EQ(pmjb_DarkLineResponse(&one.hdr, &out1.hdr, arena, 6), 0);
    EXPECT_EQ(out1.at(0, 0), 255);
    JESTINE_afDestroyMemManager(&arena);
}

TEST(DarkLine, PercentileLevel) {
    Img m(10, 10);
    for (int i = 0; i < 100; ++i) m.px[i] = (uint8_t)i;
    EXPECT_EQ(pmjb_PercentileLevel(&m.hdr, 0.9), 89);
    std::memset(m.px.data(), 0, 100);
    EXPECT_EQ(pmjb_PercentileLevel(&m.hdr, 0.9), 0);
}

TEST(EyeRefine, LogTable) {
    EXPECT_EQ(afLogTab[0], 0);
    EXPECT_EQ(afLogTab[255], 5814539);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(afLogTab[v], (int32_t)(std::log(v + 1.0) * 1048576.0)) << v;
}

TEST(EyeRefine, CornersBrowsAndLips) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        Img crop = Noise(300, 300, seed);
        // Two dark eyes so that the corner strength has something to find.
        for (int y = 96; y < 105; ++y)
            for (int x = 88; x < 113; ++x) crop.at(x, y) = 30;
        for (int y = 96; y < 105; ++y)
            for (int x = 148; x < 173; ++x) crop.at(x, y) = 30;
        PMJB_WORKPOINTS w = Eyes({100, 100}, {160, 100});
        w.pt[8] = {110, 190};
        w.pt[10] = {150, 190};
        ASSERT_EQ(RefineEyePoints(nullptr, &w, &crop.hdr), 0);
        const __tag_point* P = w.pt;
        // Either the corners keep within 25 degrees of the eye line (reference angle 0 for
        // level eyes), or they come from the extended line A = (85, 100), B = (175, 100).
        auto check = [&](int l, int r, __tag_point la, __tag_point rb) {
            const bool replaced = P[l].x == la.x && P[l].y == la.y && P[r].x == rb.x && P[r].y == rb.y;
            if (!replaced) {
                ASSERT_NE(P[r].x, P[l].x);
                EXPECT_LE(std::fabs(std::atan((double)(P[r].y - P[l].y) / (P[r].x - P[l].x))), 0.4363323129985824);
            }
        };
        check(0, 3, {85, 100}, {112, 100});
        check(4, 7, {148, 100}, {175, 100});
        const int d = 27;  // (3 * (380 - 200)) / 20, from the points on entry
        EXPECT_EQ(P[1].x, P[0].x - P[0].y / 10);
        EXPECT_EQ(P[1].y, P[3].y - (10 * d) / 9);
        EXPECT_EQ(P[2].x, P[3].x + P[0].y / 10);
        EXPECT_EQ(P[2].y, P[3].y - (9 * d) / 10);
        EXPECT_EQ(P[5].x, P[4].x - P[4].y / 10);
        EXPECT_EQ(P[5].y, P[4].y - (9 * d) / 10);
        EXPECT_EQ(P[6].x, P[7].x + P[7].y / 10);
        EXPECT_EQ(P[6].y, P[4].y - (10 * d) / 9);
        EXPECT_EQ(P[9].x, 130);
        EXPECT_EQ(P[9].y, 190 - 9);
        EXPECT_EQ(P[11].y, 190 + 18);
    }
}

TEST(EyeRefine, CloseEyesAndBrowsAboveTheCrop) {
    Img crop = Noise(200, 200, 4);
    PMJB_WORKPOINTS w = Eyes({100, 100}, {102, 100});  // D = 2: no corner refinement
    w.pt[3] = {7, 8};
    w.pt[8] = {90, 150};
    w.pt[10] = {110, 150};
    RefineEyePoints(nullptr, &w, &crop.hdr);
    EXPECT_EQ(w.pt[0].x, 100);
    EXPECT_EQ(w.pt[7].x, 102);
    EXPECT_EQ(w.pt[3].x, 7);
    // Brows far above the top of the crop end on row 0.
    PMJB_WORKPOINTS h = Eyes({60, 5}, {140, 5});
    h.pt[8] = {80, 190};
    h.pt[10] = {120, 190};
    RefineEyePoints(nullptr, &h, &crop.hdr);
    for (int i : {1, 2, 5, 6}) EXPECT_EQ(h.pt[i].y, 0) << i;
}

TEST(EyeRefine, MinMaxLoc) {
    JESTINE_ecl_afImage* f = JESTINE_ecl_afCreateImage(nullptr, 5, 4, AF_DEPTH_32F, 1);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) afRowT<float>(f, y)[x] = (float)((x - 2) * (y - 1));
    double lo, hi;
    __tag_point pos;
    pmjb_afMinMaxLoc(f, nullptr, &lo, &hi, &pos);
    EXPECT_EQ(lo, -4);
    EXPECT_EQ(hi, 4);
    EXPECT_EQ(pos.x, 0);
    EXPECT_EQ(pos.y, 3);
    const __tag_rect r{3, 0, 4, 1};
    pmjb_afMinMaxLoc(f, &r, &lo, &hi, &pos);
    EXPECT_EQ(lo, -2);  // (4 - 2) * (0 - 1), first in row order
    EXPECT_EQ(hi, 0);
    EXPECT_EQ(pos.x, 4);
    EXPECT_EQ(pos.y, 0);
    const __tag_rect none{0, 3, 4, 2};
    pmjb_afMinMaxLoc(f, &none, &lo, &hi, nullptr);
    EXPECT_EQ(lo, 3.4028234663852886e38);
    EXPECT_EQ(hi, -3.4028234663852886e38);
    JESTINE_ecl_afReleaseImage(nullptr, &f);
}

// A 24-bit crop with a bright face over a dark background below row `chinRow`.
std::vector<uint8_t> ChinCrop(int W, int H, int chinRow, unsigned seed) {
    std::vector<uint8_t> c((size_t)((W * 3 + 3) & ~3) * H);
    std::mt19937 rng(seed);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int v = (y < chinRow ? 190 : 40) + (int)(rng() % 9);
            uint8_t* p = &c[(size_t)y * ((W * 3 + 3) & ~3) + 3 * x];
            p[0] = (uint8_t)(v - 30);
            p[1] = (uint8_t)v;
            p[2] = (uint8_t)(y < chinRow ? v + 40 > 255 ? 255 : v + 40 : v);
        }
    return c;
}

PMJB_WORKPOINTS FacePoints(int E) {
    PMJB_WORKPOINTS w;
    std::memset(&w, 0, sizeof(w));
    // Eye and brow points whose corner means are E apart; mouth corners (80,150), (120,150).
    w.pt[0] = {75, 100};
    w.pt[2] = {75, 100};
    w.pt[3] = {90, 100};
    w.pt[4] = {75 + E, 100};
    w.pt[6] = {75 + E, 100};
    w.pt[7] = {90 + E, 100};
    w.pt[8] = {80, 150};
    w.pt[10] = {120, 150};
    return w;
}

TEST(SecondStageRefine, ChinBandAndFallbacks) {
    const int W = 200, H = 260;
    std::vector<uint8_t> crop = ChinCrop(W, H, 188, 1);
    // E = 50: chin band rows 173 .. 193 between the mouth corners; the chin's row is
    // the centre of a seven-row window of that band.
    PMJB_WORKPOINTS w = FacePoints(50);
    ASSERT_EQ(RefineFeaturePoints(nullptr, crop.data(), W, H, 24, 0x201, {0, 0, W - 1, H - 1}, &w, nullptr, 0, 85), 0);
    EXPECT_EQ(w.pt[PMJB_PT_CHIN].x, 100);
    EXPECT_GE(w.pt[PMJB_PT_CHIN].y, 173 + 1 + 3);
    EXPECT_LE(w.pt[PMJB_PT_CHIN].y, 193 - 1 - 3);
    EXPECT_NEAR(w.pt[PMJB_PT_CHIN].y, 188, 4);
    // Cheeks: row yc = (9 * 150 + 200 / 2 + 5) / 10 = 145; bands left of 72 and right of 128.
    EXPECT_EQ(w.pt[PMJB_PT_LEFT_CHEEK].y, 145);
    EXPECT_EQ(w.pt[PMJB_PT_RIGHT_CHEEK].y, 145);
    EXPECT_LE(w.pt[PMJB_PT_LEFT_CHEEK].x, 72);
    EXPECT_GE(w.pt[PMJB_PT_RIGHT_CHEEK].x, 128);

    // A chin band of fewer than three rows: the chin from the band's middle, no cheeks.
    PMJB_WORKPOINTS s = FacePoints(2);
    s.pt[12] = s.pt[13] = {-9, -9};
    ASSERT_EQ(RefineFeaturePoints(nullptr, crop.data(), W, H, 24, 0x201, {0, 0, W - 1, H - 1}, &s, nullptr, 0, 85), 0);
    EXPECT_EQ(s.pt[PMJB_PT_CHIN].x, 100);
    EXPECT_EQ(s.pt[PMJB_PT_CHIN].y, (151 + 152) / 2);
    EXPECT_EQ(s.pt[12].x, -9);

    // A cheek row too low for its 25 rows: each cheek takes its band's left column.
    const int shortH = 155;
    std::vector<uint8_t> low = ChinCrop(W, shortH, 150, 2);
    PMJB_WORKPOINTS l = FacePoints(50);
    ASSERT_EQ(RefineFeaturePoints(nullptr, low.data(), W, shortH, 24, 0x201, {0, 0, W - 1, shortH - 1}, &l, nullptr, 0, 85), 0);
    EXPECT_EQ(l.pt[12].x, 32);      // max(0, 80 - 6 - 42)
    EXPECT_EQ(l.pt[13].x, 128);     // 120 - 6 + 14
    EXPECT_EQ(l.pt[12].y, 145);
}

int gCalls = 0;
int32_t StopSecond(int32_t, int32_t, int32_t) { return ++gCalls >= 2 ? 1 : 0; }

TEST(SecondStageRefine, StopsAfterTheLeftCheek) {
    const int W = 200, H = 260;
    std::vector<uint8_t> crop = ChinCrop(W, H, 188, 1);
    PMJB_WORKPOINTS w = FacePoints(50);
    w.pt[13] = {-9, -9};
    gCalls = 0;
    EXPECT_EQ(RefineFeaturePoints(nullptr, crop.data(), W, H, 24, 0x201, {0, 0, W - 1, H - 1}, &w, StopSecond, 0, 85), 6);
    EXPECT_EQ(gCalls, 2);
    EXPECT_EQ(w.pt[13].x, -9);
    EXPECT_EQ(w.pt[12].y, 145);
}

TEST(SecondStageRefine, EveryCropLayout) {
    // Grey, 4:2:2 in both byte orders, 16-bit and 24-bit crops of the same face.
    const int W = 180, H = 220;
    for (auto fb : {std::make_pair(0x701u, 8), std::make_pair(0x501u, 16), std::make_pair(0x503u, 16),
                    std::make_pair(0x101u, 16), std::make_pair(0x201u, 24), std::make_pair(0x204u, 24)}) {
        SCOPED_TRACE(fb.first);
        const int stride = ((W * fb.second / 8) + 3) & ~3;
        std::vector<uint8_t> crop((size_t)stride * H);
        std::mt19937 rng(fb.first);
        for (auto& v : crop) v = (uint8_t)(rng() & 255);
        PMJB_WORKPOINTS w = FacePoints(50);
        ASSERT_EQ(RefineFeaturePoints(nullptr, crop.data(), W, H, fb.second, fb.first, {0, 0, W - 1, H - 1}, &w,
                                      nullptr, 0, 85), 0);
        for (int i : {12, 13, 14}) EXPECT_TRUE(fftest::Inside(w.pt[i], W, H)) << i;
    }
}

TEST(SecondStageRefine, RadialResponse) {
    // Gradients pointing at the centre respond with their length; ones 20 degrees off do not.
    const int w = 9, h = 9, cx = 4, cy = 4;
    std::vector<int32_t> gx(w * h), gy(w * h), out(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double a = std::atan2(cy - y, cx - x) + ((x + y) % 2 ? 0.35 : 0.1);
            gx[y * w + x] = (int32_t)std::lround(100 * std::cos(a));
            gy[y * w + x] = (int32_t)std::lround(100 * std::sin(a));
        }
    const int32_t best = RadialEdgeResponse(w, h, cx, cy, gx.data(), gy.data(), out.data());
    EXPECT_GT(best, 90);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (x == cx && y == cy) {
                EXPECT_EQ(out[y * w + x], 0);
                continue;
            }
            if ((x + y) % 2) {
                EXPECT_EQ(out[y * w + x], 0) << x << "," << y;
            } else {
                EXPECT_GT(out[y * w + x], 80) << x << "," << y;
            }
        }
}

}  // namespace
