// Random requests over random images: only the documented results, and on success every
// point of the mode inside the image (run under the sanitizers as well).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ff_test_util.h"
#include "pmjb.h"

namespace {

// Sends 160 generated requests through PMJB_FeatureDetect and compares the result with a
// prediction made from mode, format and orientation. Rectangles are valid by construction, so a
// refusal can only be expected from that combination. Accepted requests must put the mode's points
// inside the image.
TEST(RandomRequests, ResultsAndPointsStayInBounds) {
    // The fixed seed repeats the same requests on each run, so a failing iteration can be
    // reproduced.
    std::mt19937 rng(2024);
    const uint32_t formats[] = {0x101, 0x105, 0x201, 0x204, 0x501, 0x502, 0x503, 0x504,
                                0x601, 0x602, 0x603, 0x701, 0x801, 0x802, 0x803, 0xC01};
    const int counts[9] = {0, 4, 5, 7, 8, 12, 13, 15, 16};
    int ok = 0;
    for (int iter = 0; iter < 160; ++iter) {
        // Widths are multiples of 32, from 32 to 384, which also satisfies the multiple of 16 that
        // 0xC01 needs.
        const int w = 32 * (1 + (int)(rng() % 12)), h = 24 + (int)(rng() % 360);
        const int l = (int)(rng() % (w - 21)), t = (int)(rng() % (h - 21));
        // Adding at least 20 to an inclusive edge gives 21 pixels or more, and the remainder keeps
        // r at most w - 1 and b at most h - 1.
        const int r = l + 20 + (int)(rng() % (w - l - 20)), b = t + 20 + (int)(rng() % (h - t - 20));
        const int o = 1 + (int)(rng() % 4), mode = 1 + (int)(rng() % 8);
        const uint32_t f = formats[rng() % 16];
        SCOPED_TRACE(testing::Message() << w << "x" << h << " face " << l << "," << t << "," << r << "," << b
                                        << " o" << o << " mode " << mode << " format " << std::hex << f);
        const fftest::Bgr bgr = fftest::MakeFaceImage(w, h, l, t, r, b, (unsigned)iter);
        int32_t pitch;
        std::vector<uint8_t> d = fftest::Convert(bgr, f, &pitch);
        PMJB_IMAGE img{w, h, f, pitch, d.data()};
        __tag_point pts[17];
        for (auto& p : pts) p = {-5, -5};
        PMJB_FEATUREPARAM prm{l, t, r, b, o, pts, mode};
        const int32_t rc = PMJB_FeatureDetect(nullptr, &img, &prm, nullptr, 0);
        const bool packed = f >= 0x501 && f <= 0x504;
        // Mode 5 with o 3 is accepted in any listed format, while mode 8 with 0xC01 is refused
        // even upright.
        const bool refused = (mode == 8 && f != 0x201 && f != 0x701 && !packed) ||
                             (mode == 8 && (f == 0x201 || f == 0x701) && o != 1) ||
                             ((mode == 3 || mode == 4 || mode == 7) && o != 1 && !packed);
        ASSERT_EQ(rc, refused ? 2 : 0);
        if (rc == 0) {
            ++ok;
            for (int i = 0; i < counts[mode]; ++i) ASSERT_TRUE(fftest::Inside(pts[i], w, h)) << i;
        }
        ASSERT_EQ(pts[16].x, -5);
    }
    // Keeps the test from passing on refusals alone: over half the requests must succeed.
    EXPECT_GT(ok, 80);
}

}  // namespace
