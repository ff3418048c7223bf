// Shared image kernels against direct double-precision or brute-force computations,
// including their border rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "kernels/vl_kernels.h"

namespace {

// The caller's seed fixes the bytes, because the standard defines the mt19937 sequence, so a
// failing pixel can be reproduced on the next run.
std::vector<uint8_t> Random(int n, unsigned seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& x : v) x = (uint8_t)(rng() & 255);
    return v;
}
int Clamp(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

TEST(Kernels, NearestResize) {
    // The source pitch is 40 while a row holds 13 * 3 = 39 bytes, so a kernel that stepped by row
    // width instead of pitch would drift by one byte per row.
    const int sw = 13, sh = 7, ch = 3, sp = 40;
    const std::vector<uint8_t> src = Random(sp * sh, 1);
    for (auto d : {std::make_pair(5, 3), std::make_pair(26, 14), std::make_pair(13, 7), std::make_pair(1, 1)}) {
        const int dw = d.first, dh = d.second, dp = dw * ch + 1;
        std::vector<uint8_t> dst(dp * dh);
        ASSERT_EQ(vlk_ResizeNearest_u8(src.data(), sw, sh, sp, dst.data(), dw, dh, dp, ch), 0);
        // The expected source index is the scaled coordinate rounded down, with no half-pixel
        // centring: for dw = 5, x = 4 reads column 4 * 13 / 5 = 10.
        for (int y = 0; y < dh; ++y)
            for (int x = 0; x < dw; ++x)
                for (int c = 0; c < ch; ++c)
                    ASSERT_EQ(dst[y * dp + x * ch + c], src[(y * sh / dh) * sp + (x * sw / dw) * ch + c]);
    }
    std::vector<uint8_t> dst(16);
    EXPECT_EQ(vlk_ResizeNearest_u8(src.data(), sw, sh, 10, dst.data(), 2, 2, 6, ch), 2);  // pitch short of a row
    EXPECT_EQ(vlk_ResizeNearest_u8(nullptr, sw, sh, sp, dst.data(), 2, 2, 6, ch), 2);
    EXPECT_EQ(vlk_ResizeNearest_u8(src.data(), 0, sh, sp, dst.data(), 2, 2, 6, ch), 2);
}

TEST(Kernels, ThresholdInPlace) {
    std::vector<uint8_t> v = Random(64, 2), ref = v;
    // Source and destination are the same buffer here, so the expected values come from ref,
    // copied before the call.
    ASSERT_EQ(vlk_Threshold_u8(v.data(), 8, v.data(), 8, 8, 8, 127, 255), 0);
    // The comparison is strict: 127 becomes 0 and 128 becomes 255.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(v[i], ref[i] > 127 ? 255 : 0);
    std::vector<uint8_t> w = ref;
    // A threshold of -1 lies below every byte value, so even a 0 pixel passes and takes the value
    // 9.
    ASSERT_EQ(vlk_Threshold_u8(ref.data(), 8, w.data(), 8, 8, 8, -1, 9), 0);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(w[i], 9);
}

TEST(Kernels, ErodeRectangle) {
    const int w = 11, h = 9;
    const std::vector<uint8_t> src = Random(w * h, 3);
    // Window size and anchor. The window starts at (x - ax, y - ay), so {5, 2, 0, 0} reaches only
    // right and down, while {2, 4, 1, 3} reaches only left and up.
    struct E {
        int kw, kh, ax, ay;
    } els[] = {{1, 3, 0, 1}, {3, 3, 1, 1}, {5, 2, 0, 0}, {2, 4, 1, 3}};
    for (const E& e : els) {
        std::vector<uint8_t> dst(w * h);
        ASSERT_EQ(vlk_ErodeRect_u8(src.data(), w, dst.data(), w, w, h, e.kw, e.kh, e.ax, e.ay), 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // 255 is the neutral start for a minimum. Neighbours outside the image are
                // skipped, which gives the same result as a border of 255.
                int m = 255;
                for (int j = 0; j < e.kh; ++j)
                    for (int i = 0; i < e.kw; ++i) {
                        const int xx = x - e.ax + i, yy = y - e.ay + j;
                        if (xx >= 0 && xx < w && yy >= 0 && yy < h) m = std::min<int>(m, src[yy * w + xx]);
                    }
                ASSERT_EQ(dst[y * w + x], m) << x << "," << y;
            }
    }
    std::vector<uint8_t> dst(w * h);
    EXPECT_EQ(vlk_ErodeRect_u8(src.data(), w, dst.data(), w, w, h, 3, 3, 3, 1), 2);  // anchor outside
}

TEST(Kernels, Gaussian3x3ReplicatedEdges) {
    const int w = 7, h = 5;
    std::vector<float> img(w * h);
    std::mt19937 rng(4);
    for (auto& v : img) v = (float)(rng() % 1000) / 7.0f;
    const std::vector<float> src = img;
    // The pitch is in bytes, hence w * 4 for a row of floats.
    ASSERT_EQ(vlk_Gaussian3x3_f32(img.data(), w * 4, w, h), 0);
    const double k[3] = {0.25, 0.5, 0.25};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double s = 0;
            // Clamped coordinates repeat the edge pixel: at x = 0 both i = -1 and i = 0 read
            // column 0, which then weighs 0.25 + 0.5 = 0.75 horizontally.
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i) s += k[i + 1] * k[j + 1] * src[Clamp(y + j, 0, h - 1) * w + Clamp(x + i, 0, w - 1)];
            EXPECT_NEAR(img[y * w + x], s, 1e-3) << x << "," << y;
        }
}

TEST(Kernels, BoxBlurReplicatedEdges) {
    const int w = 9, h = 6, ch = 3, pitch = w * ch + 2;
    std::vector<uint8_t> img = Random(pitch * h, 5);
    const std::vector<uint8_t> src = img;
    // With k = 9 the window is taller than the 6-row image, so one window can clamp at top and
    // bottom together. k = 1 must return the image unchanged.
    for (int k : {5, 9, 1}) {
        // The blur works in place, so each kernel size needs a fresh copy of the input.
        img = src;
        ASSERT_EQ(vlk_BoxBlur_u8(img.data(), pitch, w, h, ch, k), 0);
        const int r = k / 2;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < ch; ++c) {
                    int s = 0;
                    for (int j = -r; j <= r; ++j)
                        for (int i = -r; i <= r; ++i) s += src[Clamp(y + j, 0, h - 1) * pitch + Clamp(x + i, 0, w - 1) * ch + c];
                    // Adding half the area rounds to nearest: for k = 5 a sum of 37 gives 49 / 25
                    // = 1, and 38 gives 50 / 25 = 2.
                    ASSERT_EQ(img[y * pitch + x * ch + c], (s + k * k / 2) / (k * k)) << k << " " << x << "," << y;
                }
        // The padding bytes past each row stay untouched.
        for (int y = 0; y < h; ++y) ASSERT_EQ(img[y * pitch + w * ch], src[y * pitch + w * ch]);
    }
    EXPECT_EQ(vlk_BoxBlur_u8(img.data(), pitch, w, h, ch, 4), 2);  // even kernel
}

TEST(Kernels, MinimumEigenvalueCorners) {
    const int w = 12, h = 10;
    const std::vector<uint8_t> src = Random(w * h, 6);
    std::vector<float> dst(w * h);
    ASSERT_EQ(vlk_CornerMinEigen3x3_u8f32(src.data(), w, dst.data(), w * 4, w, h), 0);
    auto p = [&](int x, int y) { return (double)src[Clamp(y, 0, h - 1) * w + Clamp(x, 0, w - 1)]; };
    // Unscaled 3x3 Sobel derivative. It may sample one pixel past the edge because p clamps its
    // coordinates.
    auto dx = [&](int x, int y) {
        return p(x + 1, y - 1) + 2 * p(x + 1, y) + p(x + 1, y + 1) - p(x - 1, y - 1) - 2 * p(x - 1, y) - p(x - 1, y + 1);
    };
    auto dy = [&](int x, int y) {
        return p(x - 1, y + 1) + 2 * p(x, y + 1) + p(x + 1, y + 1) - p(x - 1, y - 1) - 2 * p(x, y - 1) - p(x + 1, y - 1);
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double a = 0, b = 0, c = 0;
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i) {
                    // The position is clamped before the derivative is taken, so border windows
                    // repeat the edge gradient. Without this, dx at column -1 would be 0, since
                    // both of its sides clamp to column 0.
                    const int xx = Clamp(x + i, 0, w - 1), yy = Clamp(y + j, 0, h - 1);
                    a += dx(xx, yy) * dx(xx, yy);
                    b += dx(xx, yy) * dy(xx, yy);
                    c += dy(xx, yy) * dy(xx, yy);
                }
            // Smaller eigenvalue of [[a, b], [b, c]].
            const double lmin = (a + c) / 2 - std::sqrt((a - c) * (a - c) / 4 + b * b);
            // The tolerance grows with the value because the kernel returns floats; the added 100
            // keeps a floor of 0.1 where the eigenvalue is near zero.
            EXPECT_NEAR(dst[y * w + x], lmin, 1e-3 * (std::fabs(lmin) + 100)) << x << "," << y;
        }
    // A flat image has no corners.
    std::vector<uint8_t> flat(w * h, 90);
    ASSERT_EQ(vlk_CornerMinEigen3x3_u8f32(flat.data(), w, dst.data(), w * 4, w, h), 0);
    for (float v : dst) EXPECT_EQ(v, 0.0f);
}

}  // namespace
