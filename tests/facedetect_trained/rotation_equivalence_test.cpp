// The scan looks for faces lying on their side or upside down by evaluating the upright
// cascades with rotated feature offsets, not by turning the image. With the trained
// tables, a window of a photograph turned by a quarter, half or three-quarter turn must
// therefore get exactly the result and score that the upright window gets from the
// upright cascade, at every position.
#include <gtest/gtest.h>

#include <vector>

#include "../facedetect/fd_eval_fixture.h"
#include "fd_cascade.h"
#include "fd_tables.h"
#include "vl_test_support.h"

namespace {

constexpr int kN = 96;  // level side: the astronaut's face comes out about 22 pixels wide

// The astronaut photograph as a kN x kN grey level (box means of 5 x 5 pixel blocks from
// its top-left 480 x 480 pixels).
std::vector<uint8_t> AstronautLevel() {
    const vltest::BgrImage bgr = vltest::DecodeJpegBgr(vltest::FixturePath("astronaut.jpg"));
    std::vector<uint8_t> out(static_cast<size_t>(kN) * kN);
    for (int y = 0; y < kN; ++y)
        for (int x = 0; x < kN; ++x) {
            int s = 0;
            for (int yy = 0; yy < 5; ++yy)
                for (int xx = 0; xx < 5; ++xx) {
                    const uint8_t* p = &bgr.px[3 * (static_cast<size_t>(5 * y + yy) * bgr.w + 5 * x + xx)];
                    s += (117 * p[0] + 601 * p[1] + 306 * p[2]) >> 10;
                }
            out[static_cast<size_t>(y) * kN + x] = static_cast<uint8_t>(s / 25);
        }
    return out;
}

// Pixel (x, y) of the image turned so that the upright content's top lies at the left
// (rotation 2), at the right (rotation 3) or at the bottom (rotation 4), and where the
// upright window with top-left (c, r) lands in it.
uint8_t TurnedPixel(const std::vector<uint8_t>& up, int rot, int x, int y) {
    int u = x, v = y;
    if (rot == 2) { u = kN - 1 - y; v = x; }
    if (rot == 3) { u = y; v = kN - 1 - x; }
    if (rot == 4) { u = kN - 1 - x; v = kN - 1 - y; }
    return up[static_cast<size_t>(v) * kN + u];
}
void TurnedWindow(int rot, int c, int r, int* tc, int* tr) {
    *tc = c;
    *tr = r;
    if (rot == 2) { *tc = r; *tr = kN - 20 - c; }
    if (rot == 3) { *tc = kN - 20 - r; *tr = c; }
    if (rot == 4) { *tc = kN - 20 - c; *tr = kN - 20 - r; }
}

struct Level {
    fdtest::SparseImages img{kN};
    explicit Level(const std::vector<uint8_t>& px, int rot) {
        for (int y = 0; y < kN; ++y)
            for (int x = 0; x < kN; ++x) img.level0()[y * img.step + x] = TurnedPixel(px, rot, x, y);
        img.build(kN, kN);
    }
};

TEST(TrainedRotations, SparseCascadesScoreTurnedWindowsAsTheUprightOnes) {
    const std::vector<uint8_t> up = AstronautLevel();
    const uint8_t* tables[] = {afSmallFaceSparseModelTable, afSmallFaceSparseModelTableRoll30,
                               afSmallFaceSparseModelTableyaw60};
    for (const uint8_t* table : tables) {
        AfSparseClassifierCascade* c = fcdt_LoadLUTHidSparseCascade(0, nullptr, table, 5);
        ASSERT_NE(nullptr, c);
        // The detector runs the frontal cascade without its last two stages.
        if (table == afSmallFaceSparseModelTable) c->count -= 2;
        Level upright(up, 1);
        std::vector<AfSparseWindow> base;
        for (int r = 0; r + 20 <= kN; ++r)
            for (int col = 0; col + 20 <= kN; ++col) base.push_back({r << 9 | col, 0});
        upright.img.bind(c);
        fcdt_ComputeSparseInvVar_32shift(c, 4, base.data(), static_cast<int32_t>(base.size()));
        std::vector<int32_t> result(base.size()), score(base.size());
        int passed = 0;
        for (size_t i = 0; i < base.size(); ++i) {
            result[i] = runSparseClassifier_32shift(c, &base[i], 1, &score[i], 0);
            passed += result[i] > 0;
        }
        // The astronaut's face passes the frontal cascade upright (it is neither tilted nor
        // turned sideways, so the other views reject it, at stages the comparison checks).
        if (table == afSmallFaceSparseModelTable) {
            EXPECT_GT(passed, 0);
        }
        for (int rot = 2; rot <= 4; ++rot) {
            SCOPED_TRACE(testing::Message() << "rotation " << rot);
            Level turned(up, rot);
            turned.img.bind(c);
            std::vector<AfSparseWindow> w(base.size());
            for (size_t i = 0; i < base.size(); ++i) {
                int tc, tr;
                TurnedWindow(rot, base[i].position & 511, base[i].position >> 9, &tc, &tr);
                w[i] = {tr << 9 | tc, 0};
            }
            fcdt_ComputeSparseInvVar_32shift(c, 4, w.data(), static_cast<int32_t>(w.size()));
            int mismatches = 0;
            for (size_t i = 0; i < w.size(); ++i) {
                int32_t s = 0;
                const int32_t res = runSparseClassifier_32shift(c, &w[i], rot, &s, 0);
                mismatches += w[i].invDev != base[i].invDev || res != result[i] || s != score[i];
            }
            EXPECT_EQ(0, mismatches) << "of " << w.size() << " windows";
        }
        fcdt_ReleaseSparseCascade(0, &c);
    }
}

}  // namespace
