// MdBitmapAlloc / Free / Rotate / ColorConvert and MIPResample.
#include <gtest/gtest.h>

#include <random>

#include "codec_test_util.h"

using namespace codectest;

namespace {

// Checks bitmap allocation, rotation, resampling and colour conversion against results worked out
// by the test: expected pitches, a pixel-by-pixel turn, a double-precision resize and known
// colours. A bitmap from Make owns a block that has to go back through MdBitmapFree, while a
// YuvImage keeps its pixels in its own vector and needs no free. Chroma is interleaved, and its
// block starts at pPlane[2] (V) in NV21 but at pPlane[1] (U) in NV12, so raw chroma access picks
// the pointer by format. Refusals are compared with the exact error code.
MdBitmap Make(uint32_t format, int32_t w, int32_t h) {
    MdBitmap b{};
    b.dwPixelArrayFormat = format;
    b.lWidth = w;
    b.lHeight = h;
    EXPECT_EQ(0, MdBitmapAlloc(&b));
    return b;
}

// The seed fixes the bytes, so a failing comparison can be repeated. Rows are addressed through
// the pitch and only real samples are written.
void FillRandom(MdBitmap& b, uint32_t seed) {
    std::mt19937 rng(seed);
    const bool yuv = b.dwPixelArrayFormat != MD_PAF_RGB24_B8G8R8 && b.dwPixelArrayFormat != MD_PAF_RGB32_B8G8R8A8;
    // For the YUV formats 1 is the size of a luma sample; their chroma is filled separately below.
    const int bpp = b.dwPixelArrayFormat == MD_PAF_RGB24_B8G8R8 ? 3 : b.dwPixelArrayFormat == MD_PAF_RGB32_B8G8R8A8 ? 4 : 1;
    for (int y = 0; y < b.lHeight; ++y)
        for (int x = 0; x < b.lWidth * bpp; ++x) b.pPlane[0][size_t(y) * b.lPitch[0] + x] = uint8_t(rng());
    if (yuv) {
        uint8_t* c = b.dwPixelArrayFormat == MD_PAF_NV21 ? b.pPlane[2] : b.pPlane[1];
        // Both halves round up: a 7 x 5 image has 4 pairs per row and 3 chroma rows, so 8 bytes
        // are written in each of 3 rows.
        for (int y = 0; y < (b.lHeight + 1) / 2; ++y)
            for (int x = 0; x < 2 * ((b.lWidth + 1) / 2); ++x) c[size_t(y) * b.lPitch[1] + x] = uint8_t(rng());
    }
}

// Where source pixel (x, y) of a sw x sh image lands after a clockwise turn.
std::pair<int, int> Turned(int x, int y, int sw, int sh, int degrees) {
    // In a 6 x 4 image, 90 degrees sends (0, 0) to (3, 0), the top right of the 4 x 6 result, and
    // (5, 3) to (0, 5), its bottom left.
    if (degrees == 90) return {sh - 1 - y, x};
    if (degrees == 180) return {sw - 1 - x, sh - 1 - y};
    // Whatever is neither 90 nor 180 is taken as 270: (0, 0) of a 6 x 4 image goes to (0, 5).
    return {y, sw - 1 - x};
}

}  // namespace

TEST(BitmapAlloc, GeometryOfEachFormat) {
    struct Case {
        uint32_t fmt;
        int32_t w, h, pitch0, pitch1;
    };
    // Luma rows are as long as the width, and chroma rows are the width rounded up to even: 333
    // gives 334, 7 gives 8. Packed rows get no padding, so 5 pixels take 15 or 20 bytes, and their
    // chroma pitch is 0.
    const Case cases[] = {{MD_PAF_NV21, 64, 48, 64, 64}, {MD_PAF_NV21, 333, 251, 333, 334},
                          {MD_PAF_NV12, 7, 3, 7, 8},     {MD_PAF_NV12_VIDEO, 2, 2, 2, 2},
                          {MD_PAF_RGB24_B8G8R8, 5, 3, 15, 0}, {MD_PAF_RGB32_B8G8R8A8, 5, 3, 20, 0}};
    for (const Case& c : cases) {
        MdBitmap b = Make(c.fmt, c.w, c.h);
        ASSERT_NE(nullptr, b.pPlane[0]);
        EXPECT_EQ(c.pitch0, b.lPitch[0]);
        EXPECT_EQ(c.pitch1, b.lPitch[1]);
        const bool nv21 = c.fmt == MD_PAF_NV21;
        const bool nv12 = c.fmt == MD_PAF_NV12 || c.fmt == MD_PAF_NV12_VIDEO;
        if (nv21) {
            // Chroma follows luma without a gap: for 333 x 251 it begins 83,583 bytes into the
            // block.
            EXPECT_EQ(b.pPlane[0] + size_t(c.w) * c.h, b.pPlane[2]);
            EXPECT_EQ(b.pPlane[2] + 1, b.pPlane[1]);
        } else if (nv12) {
            EXPECT_EQ(b.pPlane[0] + size_t(c.w) * c.h, b.pPlane[1]);
            EXPECT_EQ(b.pPlane[1] + 1, b.pPlane[2]);
        }
        if (nv21 || nv12) {   // every sample can be written (asan checks the block end)
            uint8_t* chroma = nv21 ? b.pPlane[2] : b.pPlane[1];
            std::memset(chroma, 1, size_t(b.lPitch[1]) * ((c.h + 1) / 2));
        }
        EXPECT_EQ(0, MdBitmapFree(&b));
        // The free also clears the record, which leaves no stale pointer for a second free to act
        // on; an empty record is accepted with result 0.
        EXPECT_EQ(nullptr, b.pPlane[0]);
        EXPECT_EQ(0, b.lWidth);
        EXPECT_EQ(0u, b.dwPixelArrayFormat);
    }
}

TEST(BitmapAlloc, RefusesBadRecords) {
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MdBitmapAlloc(nullptr));
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MdBitmapFree(nullptr));
    MdBitmap empty{};
    EXPECT_EQ(0, MdBitmapFree(&empty));   // nothing to free
    struct Case {
        uint32_t fmt;
        int32_t w, h, expected;
    };
    // One case per reason. 40000 x 10 needs only 1.2 million bytes, so it is the width that is
    // refused; 30000 x 30000 needs 2.7 billion, more than a signed 32-bit size can hold.
    const Case cases[] = {{0x12345678u, 8, 8, VL_ERR_UNSUPPORTED}, {MD_PAF_NV21, 0, 8, VL_ERR_INVALID_PARAM},
                          {MD_PAF_NV21, 8, -1, VL_ERR_INVALID_PARAM}, {MD_PAF_RGB24_B8G8R8, 40000, 10, VL_ERR_INVALID_PARAM},
                          {MD_PAF_RGB24_B8G8R8, 30000, 30000, VL_ERR_INVALID_PARAM}};
    for (const Case& c : cases) {
        MdBitmap b{};
        b.dwPixelArrayFormat = c.fmt;
        b.lWidth = c.w;
        b.lHeight = c.h;
        EXPECT_EQ(c.expected, MdBitmapAlloc(&b)) << c.w << "x" << c.h;
        EXPECT_EQ(nullptr, b.pPlane[0]);
    }
    MdBitmap b{};
    b.dwPixelArrayFormat = MD_PAF_NV21;
    b.lWidth = b.lHeight = 16;
    // The argument is the number of allocations that may still succeed, so 0 fails the next one.
    // The setting outlasts the call and has to be switched off with -1 before other code
    // allocates.
    MMemTestFailAfter(0);
    EXPECT_EQ(VL_ERR_NO_MEMORY, MdBitmapAlloc(&b));
    MMemTestFailAfter(-1);
    EXPECT_EQ(nullptr, b.pPlane[0]);
}

TEST(BitmapRotate, EveryLayoutAndAngleAgainstAPixelByPixelTurn) {
    for (uint32_t fmt : {MD_PAF_RGB24_B8G8R8, MD_PAF_RGB32_B8G8R8A8, MD_PAF_NV21, MD_PAF_NV12}) {
        // Even sides, odd sides, and a tall image with one odd side; odd sides are where the
        // rounded-up chroma grid matters.
        for (auto [sw, sh] : {std::pair{6, 4}, std::pair{7, 5}, std::pair{37, 70}}) {
            MdBitmap src = Make(fmt, sw, sh);
            FillRandom(src, uint32_t(sw * 31 + sh));
            for (int deg : {90, 180, 270}) {
                const bool swap = deg != 180;
                // A quarter turn exchanges the sides, so the target must be made with them
                // exchanged; a half turn keeps them.
                MdBitmap dst = Make(fmt, swap ? sh : sw, swap ? sw : sh);
                ASSERT_EQ(0, MdBitmapRotate(nullptr, &src, &dst, deg));
                const int bpp = fmt == MD_PAF_RGB24_B8G8R8 ? 3 : fmt == MD_PAF_RGB32_B8G8R8A8 ? 4 : 1;
                for (int y = 0; y < sh; ++y)
                    for (int x = 0; x < sw; ++x) {
                        auto [dx, dy] = Turned(x, y, sw, sh, deg);
                        // Comparing byte by byte also catches a turn that moves the pixel to the
                        // right place but reverses its colour bytes.
                        for (int k = 0; k < bpp; ++k)
                            ASSERT_EQ(src.pPlane[0][size_t(y) * src.lPitch[0] + x * bpp + k],
                                      dst.pPlane[0][size_t(dy) * dst.lPitch[0] + dx * bpp + k])
                                << fmt << " " << deg << " at " << x << "," << y;
                    }
                if (bpp == 1) {   // chroma pairs turn as units and keep their order
                    const uint8_t* sc = fmt == MD_PAF_NV21 ? src.pPlane[2] : src.pPlane[1];
                    const uint8_t* dc = fmt == MD_PAF_NV21 ? dst.pPlane[2] : dst.pPlane[1];
                    // Chroma turns on its own grid. For 7 x 5 that is 4 x 3 pairs, and at 90
                    // degrees pair (0, 0) lands at (2, 0), which is byte 4 of the row.
                    const int cw = (sw + 1) / 2, ch = (sh + 1) / 2;
                    for (int y = 0; y < ch; ++y)
                        for (int x = 0; x < cw; ++x) {
                            auto [dx, dy] = Turned(x, y, cw, ch, deg);
                            for (int k = 0; k < 2; ++k)
                                ASSERT_EQ(sc[size_t(y) * src.lPitch[1] + 2 * x + k],
                                          dc[size_t(dy) * dst.lPitch[1] + 2 * dx + k]);
                        }
                }
                MdBitmapFree(&dst);
            }
            MdBitmapFree(&src);
        }
    }
}

TEST(BitmapRotate, RefusesOtherAnglesSizesAndFormats) {
    // Each target is right in all but one respect: turned fits a quarter turn, same fits a half
    // turn, and nv21 has the turned size but another format.
    MdBitmap src = Make(MD_PAF_RGB24_B8G8R8, 8, 4);
    MdBitmap turned = Make(MD_PAF_RGB24_B8G8R8, 4, 8);
    MdBitmap same = Make(MD_PAF_RGB24_B8G8R8, 8, 4);
    MdBitmap nv21 = Make(MD_PAF_NV21, 4, 8);
    // Angles are not reduced to a full circle: 450 is not taken as 90, nor -90 as 270.
    for (int deg : {0, 45, 360, -90, 450}) EXPECT_EQ(VL_ERR_INVALID_PARAM, MdBitmapRotate(nullptr, &src, &turned, deg)) << deg;
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MdBitmapRotate(nullptr, &src, &same, 90));
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MdBitmapRotate(nullptr, &src, &turned, 180));
    EXPECT_EQ(VL_ERR_UNSUPPORTED, MdBitmapRotate(nullptr, &src, &nv21, 90));
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MdBitmapRotate(nullptr, nullptr, &turned, 90));
    // A shallow copy that shares the block of turned; clearing its pointer leaves turned intact,
    // and only turned is freed.
    MdBitmap no_pixels = turned;
    no_pixels.pPlane[0] = nullptr;
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MdBitmapRotate(nullptr, &src, &no_pixels, 90));
    for (MdBitmap* b : {&src, &turned, &same, &nv21}) MdBitmapFree(b);
}

TEST(Resample, BilinearNv21ToNv12AgainstADoublePrecisionResize) {
    Registry reg;
    YuvImage src(MD_PAF_NV21, 640, 427);
    {
        MemStream s(vltest::ReadFile(vltest::FixturePath("rocket.jpg")));
        ASSERT_EQ(0, MdBitmapLoad(reg.h, s.h, MD_CODEC_JPEG, &src.b));
    }
    // Planes are taken by meaning, not by byte order, so the same comparison holds when NV21 goes
    // into NV12.
    const std::vector<double> sy = src.Plane(0), su = src.Plane(1), sv = src.Plane(2);
    // Covers a shrink with unequal ratios (2 across, about 1.78 down), a stronger shrink, a
    // growth, and an equal size where only the chroma order changes.
    for (auto [w, h, fmt] : {std::tuple{320, 240, MD_PAF_NV12}, std::tuple{101, 67, MD_PAF_NV12},
                             std::tuple{900, 601, MD_PAF_NV21}, std::tuple{640, 427, MD_PAF_NV12}}) {
        YuvImage dst(fmt, w, h, 3);
        ASSERT_EQ(0, MIPResample(&src.b, &dst.b));
        EXPECT_TRUE(dst.Intact());
        EXPECT_GE(Psnr(dst.Plane(0), Resize(sy, 640, 427, w, h)), 33.0) << w;
        EXPECT_GE(Psnr(dst.Plane(1), Resize(su, src.cw, src.ch, dst.cw, dst.ch)), 35.0) << w;
        EXPECT_GE(Psnr(dst.Plane(2), Resize(sv, src.cw, src.ch, dst.cw, dst.ch)), 35.0) << w;
        if (w == 640) {
            // Exact equality is asked of luma alone; chroma is held to the PSNR limit above.
            EXPECT_EQ(sy, dst.Plane(0)) << "same size is a copy";
        }
    }
}

TEST(Resample, KeepsChromaMeaningAcrossTheOrderChange) {
    YuvImage src(MD_PAF_NV21, 40, 20), dst(MD_PAF_NV12, 16, 8);
    // All three levels are flat, so resizing should not change them, and U and V lie 150 apart: a
    // swapped pair cannot pass a tolerance of 1.
    for (int y = 0; y < 20; ++y) std::memset(src.b.pPlane[0] + y * src.b.lPitch[0], 80, 40);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) {
            src.Chroma()[y * src.b.lPitch[1] + 2 * x] = 240;     // V
            src.Chroma()[y * src.b.lPitch[1] + 2 * x + 1] = 90;  // U
        }
    ASSERT_EQ(0, MIPResample(&src.b, &dst.b));
    // (the area filter may round a flat level down by one)
    EXPECT_NEAR(240, dst.V(3, 2), 1);
    EXPECT_NEAR(90, dst.U(3, 2), 1);
    // Reads the raw byte because U() and V() choose their offset from the format.
    EXPECT_NEAR(90, dst.Chroma()[0], 1) << "NV12 pairs start with U";

    MdBitmap rgb = Make(MD_PAF_RGB24_B8G8R8, 16, 8);
    EXPECT_EQ(VL_ERR_UNSUPPORTED, MIPResample(&src.b, &rgb));
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MIPResample(nullptr, &dst.b));
    // Shares the pixels of dst, whose vector owns them, so this copy must not be freed.
    MdBitmap bad = dst.b;
    bad.pPlane[1] = nullptr;
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MIPResample(&src.b, &bad));
    MdBitmapFree(&rgb);
}

TEST(ColorConvert, BetweenYuvAndPackedFormats) {
    // Pure red in full-range YCbCr: 0.299 * 255 is about 76, U is 128 - 0.168736 * 255, about 85,
    // and V tops out at 255. Going back, red is 76 + 1.402 * 127, about 254, hence the expected
    // value below.
    YuvImage red(MD_PAF_NV21, 8, 6);
    for (int y = 0; y < 6; ++y) std::memset(red.b.pPlane[0] + y * red.b.lPitch[0], 76, 8);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            red.Chroma()[y * red.b.lPitch[1] + 2 * x] = 255;
            red.Chroma()[y * red.b.lPitch[1] + 2 * x + 1] = 85;
        }
    MdBitmap bgr = Make(MD_PAF_RGB24_B8G8R8, 8, 6);
    ASSERT_EQ(0, MdBitmapColorConvert(nullptr, &red.b, &bgr));
    EXPECT_NEAR(0, bgr.pPlane[0][0], 3);
    EXPECT_NEAR(0, bgr.pPlane[0][1], 3);
    EXPECT_NEAR(254, bgr.pPlane[0][2], 3);

    YuvImage nv12(MD_PAF_NV12, 8, 6);
    ASSERT_EQ(0, MdBitmapColorConvert(nullptr, &red.b, &nv12.b));
    // Between the two YUV orders the samples only change places, so no tolerance is given.
    EXPECT_EQ(85, nv12.Chroma()[0]);
    EXPECT_EQ(255, nv12.Chroma()[1]);

    // B,G,R -> NV21 -> B,G,R keeps a photo.
    Registry reg;
    // Has no plane pointer yet: the load allocates the block, which is why photo is among the
    // bitmaps freed at the end.
    MdBitmap photo{};
    photo.dwPixelArrayFormat = MD_PAF_RGB24_B8G8R8;
    photo.lWidth = 225;
    photo.lHeight = 150;
    {
        MemStream s(vltest::ReadFile(vltest::FixturePath("chelsea.jpg")));
        ASSERT_EQ(0, MdBitmapLoad(reg.h, s.h, MD_CODEC_JPEG, &photo));
    }
    MdBitmap yuv = Make(MD_PAF_NV21, 225, 150), back = Make(MD_PAF_RGB32_B8G8R8A8, 225, 150);
    ASSERT_EQ(0, MdBitmapColorConvert(nullptr, &photo, &yuv));
    ASSERT_EQ(0, MdBitmapColorConvert(nullptr, &yuv, &back));
    std::vector<double> a, b;
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 225; ++x)
            for (int k = 0; k < 3; ++k) {
                a.push_back(photo.pPlane[0][size_t(y) * photo.lPitch[0] + x * 3 + k]);
                // The source has 3 bytes per pixel and the result 4, so the strides differ and the
                // fourth byte is left out of the comparison.
                b.push_back(back.pPlane[0][size_t(y) * back.lPitch[0] + x * 4 + k]);
            }
    // Halving the chroma loses colour detail, so the round trip is held to 30 dB and not to
    // equality.
    EXPECT_GE(Psnr(a, b), 30.0);
    EXPECT_EQ(255, back.pPlane[0][3]);

    MdBitmap small = Make(MD_PAF_NV21, 4, 4);
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MdBitmapColorConvert(nullptr, &photo, &small));
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MdBitmapColorConvert(nullptr, nullptr, &small));
    for (MdBitmap* m : {&bgr, &photo, &yuv, &back, &small}) MdBitmapFree(m);
}
