// Grey working image preparation: the 16.16 bilinear sampler, the skin test, the 24-bit
// branch and the verification patch.
#include <gtest/gtest.h>

#include "fd_random_tables.h"
#include "fd_test_util.h"

using namespace fdtest;

namespace {

struct Engine {
    MHandle e = nullptr;
    PFD_DETECTOR* d = nullptr;
    explicit Engine(int scale = 10) {
        EXPECT_EQ(0, PFD_InitialFaceEngine(0, &e, 8, scale, 10));
        fcdt_DetectorOf(e, &d);
    }
    ~Engine() { PFD_UninitialFaceEngine(0, e); }
    uint8_t g(int x, int y) const { return d->grey->data[y * d->grey->widthStep + x]; }
};

}  // namespace

TEST(WorkingImage, SkinTest) {
    EXPECT_TRUE(fcdt_IsSkin(128, 128));
    EXPECT_TRUE(fcdt_IsSkin(90, 160));
    EXPECT_FALSE(fcdt_IsSkin(160, 120));
    // The wedge's edges in 8-bit chroma, brute force over all pairs.
    for (int u = 0; u < 256; ++u)
        for (int v = 0; v < 256; ++v) {
            const int cu = u - 128, cv = v - 128;
            EXPECT_EQ(1816 * cu <= 1437 * cv && 587 * cu + 1437 * cv >= 0, fcdt_IsSkin(u, v) != 0) << u << "," << v;
        }
}

// Ratio 2: output pixel i samples input 2i + 0.5, the truncated mean of the 2 x 2 block.
TEST(WorkingImage, RatioTwoAveragesBlocks) {
    Engine eng(10);
    Rng rng(3);
    Picture p(400, 300);
    for (auto& v : p.y) v = static_cast<uint8_t>(rng.in(0, 255));
    Nv21 img = ToNv21(p, 1);
    Result r(10);
    ASSERT_EQ(0, PFD_StillImageFaceDetection(0, eng.e, img.desc(), &r.res, nullptr, 0, 0, 0));
    ASSERT_FLOAT_EQ(2.0f, eng.d->ratio);
    ASSERT_EQ(200, eng.d->workWidth);
    ASSERT_EQ(150, eng.d->workHeight);
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 200; ++x) {
            auto at = [&](int xx, int yy) { return static_cast<int>(img.luma[yy * 400 + xx]); };
            const int top = (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y)) >> 1;
            const int bottom = (at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1)) >> 1;
            ASSERT_EQ((top + bottom) >> 1, eng.g(x, y)) << x << "," << y;
        }
}

// Level images from the grey image: factor 1 copies, factor 0.833 (an upscale) ends
// with the last pixel itself in the last column and row.
TEST(WorkingImage, LevelImage) {
    Engine eng(2);
    Rng rng(5);
    Picture p(40, 20);
    for (auto& v : p.y) v = static_cast<uint8_t>(rng.in(0, 255));
    Nv21 img = ToNv21(p, 1);
    Result r(10);
    ASSERT_EQ(0, PFD_StillImageFaceDetection(0, eng.e, img.desc(), &r.res, nullptr, 0, 0, 0));
    PFD_DETECTOR* d = eng.d;
    d->padded = 0;
    d->currentFactor = 1.0f;
    d->levelWidth = 40;
    d->levelHeight = 20;
    ZoomFDAndToGray_YUV422(d, nullptr, 0);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x) ASSERT_EQ(img.luma[y * 40 + x], d->levels[0]->data[y * d->levels[0]->widthStep + x]);
    d->currentFactor = 0.8333333333333334f;
    d->levelWidth = 48;
    d->levelHeight = 24;
    ZoomFDAndToGray_YUV422(d, nullptr, 0);
    // The last column samples input column 39 alone (weight 65536 on the last pixel).
    for (int y = 0; y < 24; ++y) {
        const int c = (54613 >> 1) - 32768 + y * 54613, iy = c >> 16;
        const int r0 = iy < 0 ? 0 : (iy < 19 ? iy : 18);
        const int a = img.luma[r0 * 40 + 39], b = img.luma[(r0 + 1) * 40 + 39];
        const int v = d->levels[0]->data[y * d->levels[0]->widthStep + 47];
        EXPECT_GE(v, std::min(a, b) - 1);
        EXPECT_LE(v, std::max(a, b));
    }
    EXPECT_EQ(img.luma[19 * 40 + 39], d->levels[0]->data[23 * d->levels[0]->widthStep + 47]);
    EXPECT_EQ(img.luma[0], d->levels[0]->data[0]);
}

TEST(WorkingImage, TwentyFourBitLumaAndChroma) {
    // (B, G, R) = (0, 0, 255): Y = 76, U = 85, V = 255 (skin-like); blue is not.
    for (auto [b, g, rr, y, skin] : {std::tuple{0, 0, 255, 76, 1}, {255, 0, 0, 29, 0}, {128, 128, 128, 128, 1}}) {
        std::vector<uint8_t> src(8 * 6 * 3);
        for (size_t i = 0; i < src.size(); i += 3) {
            src[i] = static_cast<uint8_t>(b);
            src[i + 1] = static_cast<uint8_t>(g);
            src[i + 2] = static_cast<uint8_t>(rr);
        }
        std::vector<uint8_t> grey(8 * 6), mask(4 * 3, 1);
        AfImage M{4, 3, AF_DEPTH_8U, 1, 4, mask.data()};
        B8G8R8ToYUV420_Bistretch(grey.data(), 8, 8, 6, src.data(), 24, 8, 6, &M, 65536);
        for (uint8_t v : grey) EXPECT_EQ(y, v);
        for (uint8_t m : mask) EXPECT_EQ(skin, m);
    }
    const int Y = (306 * 255) >> 10;
    EXPECT_EQ(85, ((0 - Y) * 578 + 131072) >> 10);
    EXPECT_EQ(255, ((255 - Y) * 730 + 131072) >> 10);
}

// The patch: interior pixels against a double-precision oracle of the stated formula;
// near the left edge writing starts at a multiple of 4 and earlier columns keep their
// contents; no read leaves the grey image (checked by the sanitizer run).
TEST(WorkingImage, VerificationPatch) {
    Rng rng(8);
    const int gw = 120, gh = 90;
    std::vector<uint8_t> G(gw * gh);
    for (auto& v : G) v = static_cast<uint8_t>(rng.in(0, 255));
    std::vector<uint8_t> patch(52 * 50, 0xaa);
    const float zoom = 1.37f;
    ZoomFDYUV420Y_bilinear_rect(patch.data(), 52, G.data(), gw, gw, gh, 50, 50, zoom, 60, 45);
    const int s = static_cast<int>(1024.0 * zoom);
    const int ox = 60 - ((s * 25 + 512) >> 10), oy = 45 - ((s * 25 + 512) >> 10);
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 50; ++x) {
            const int sx = s * x + (s >> 1) - 512, sy = s * y + (s >> 1) - 512;
            const int cx = ox + (sx >> 10), cy = oy + (sy >> 10);
            const double fx = (sx & 1023) / 1024.0, fy = (sy & 1023) / 1024.0;
            auto at = [&](int xx, int yy) { return static_cast<double>(G[yy * gw + xx]); };
            const double top = at(cx, cy) + (at(cx + 1, cy) - at(cx, cy)) * fx;
            const double bottom = at(cx, cy + 1) + (at(cx + 1, cy + 1) - at(cx, cy + 1)) * fx;
            ASSERT_EQ(static_cast<int>(std::floor(top + (bottom - top) * fy)), patch[y * 52 + x]) << x << "," << y;
        }
    // Close to the left and top edges.
    std::fill(patch.begin(), patch.end(), 0xaa);
    ZoomFDYUV420Y_bilinear_rect(patch.data(), 52, G.data(), gw, gw, gh, 50, 50, 2.0f, 10, 5);
    int firstWritten = -1;
    for (int x = 0; x < 50 && firstWritten < 0; ++x)
        if (patch[40 * 52 + x] != 0xaa) firstWritten = x;
    ASSERT_GT(firstWritten, 0);
    EXPECT_EQ(0, firstWritten % 4);
    for (int x = 0; x < firstWritten; ++x) EXPECT_EQ(0xaa, patch[40 * 52 + x]);
    // Right and bottom edges, a patch larger than the image, and a tiny image.
    ZoomFDYUV420Y_bilinear_rect(patch.data(), 52, G.data(), gw, gw, gh, 50, 50, 2.0f, gw - 3, gh - 2);
    ZoomFDYUV420Y_bilinear_rect(patch.data(), 52, G.data(), gw, gw, gh, 50, 50, 5.0f, 60, 45);
    ZoomFDYUV420Y_bilinear_rect(patch.data(), 52, G.data(), gw, 2, 2, 50, 50, 1.0f, 1, 1);
}
