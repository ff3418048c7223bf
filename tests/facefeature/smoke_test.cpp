/*
 * Runs PMJB_FeatureDetect in modes 1 and 8 on a synthetic colour gradient, checking only for a 0
 * result and points inside the image, not their accuracy.
 */
#include <gtest/gtest.h>

#include <vector>

#include "pmjb.h"

TEST(Smoke, Mode1AndMode8OnGradient) {
    const int W = 320, H = 320;
    std::vector<uint8_t> img(W * H * 3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c) img[(y * W + x) * 3 + c] = (uint8_t)((x * 7 + y * 3 + c * 50) & 255);
    PMJB_IMAGE im{W, H, 0x201, W * 3, img.data()};
    for (int mode : {1, 8}) {
        __tag_point pts[16];
        PMJB_FEATUREPARAM p{60, 60, 260, 260, 1, pts, mode};
        ASSERT_EQ(PMJB_FeatureDetect(nullptr, &im, &p, nullptr, 0), 0);
        // Mode 1 is checked on four points only, since pts starts uninitialised.
        for (int i = 0; i < (mode == 1 ? 4 : 16); ++i) {
            EXPECT_GE(pts[i].x, 0);
            EXPECT_LT(pts[i].x, W);
            EXPECT_GE(pts[i].y, 0);
            EXPECT_LT(pts[i].y, H);
        }
    }
}
