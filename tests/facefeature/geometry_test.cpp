// Upright grey crops, the second stage's colour crop and the mapping of points between
// image and crops.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "af_kit.h"
#include "ff_stages.h"
#include "ff_test_util.h"

namespace {

struct ImageBuf {
    std::vector<uint8_t> px;
    JESTINE_ecl_afImage hdr{};
};

// 8-bit image header over a w x h buffer filled by f(x, y).
template <typename F>
ImageBuf Grey(int w, int h, F f) {
    ImageBuf b;
    b.px.resize((size_t)w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b.px[(size_t)y * w + x] = (uint8_t)f(x, y);
    b.hdr = JESTINE_ecl_afImage{w, h, AF_DEPTH_8U, 1, w, b.px.data(), false};
    return b;
}

uint8_t Code(int x, int y) { return (uint8_t)((x * 31 + y * 17) & 255); }

TEST(GreyCrop, ScaledCropGeometry) {
    struct C {
        int l, t, r, b, cw, ch, s;
    } cases[] = {
        {100, 100, 500, 500, 333, 399, 1228},  // 400 x 480 crop, scale 1.2
        {100, 100, 600, 600, 333, 400, 1536},  // 500 x 600 crop, scale 1.5
        {100, 100, 400, 400, 300, 360, 1024},  // 300 x 360: area 108,000, copied as it is
    };
    ImageBuf img = Grey(1200, 1200, Code);
    for (const C& c : cases) {
        int32_t hmw = 0;
        float scale = 0;
        JESTINE_ecl_afImage* crop = CropToGray_0(nullptr, &img.hdr, __tag_rect{c.l, c.t, c.r, c.b}, 1, 0x701, &hmw, &scale);
        ASSERT_NE(crop, nullptr);
        EXPECT_EQ(crop->width, c.cw);
        EXPECT_EQ(crop->height, c.ch);
        EXPECT_EQ(hmw, c.ch - c.cw);
        EXPECT_EQ((int)(1024.0 * scale), c.s);
        // Nearest pixel in Q10 for every crop pixel.
        for (int r = 0; r < crop->height; r += 7)
            for (int col = 0; col < crop->width; col += 5) {
                const int sx = c.s == 1024 ? col : (512 + col * c.s) >> 10;
                const int sy = c.s == 1024 ? r : (512 + r * c.s) >> 10;
                ASSERT_EQ(afRow(crop, r)[col], Code(c.l + sx, c.t + sy));
            }
        JESTINE_ecl_afReleaseImage(nullptr, &crop);
    }
    // A crop point (100, 100) at s = 1228 maps back to (220, 220).
    const __tag_point p = pmjb_CropPointToImage(__tag_point{100, 100}, __tag_rect{100, 100, 500, 500}, 1, 1228);
    EXPECT_EQ(p.x, 220);
    EXPECT_EQ(p.y, 220);
}

TEST(GreyCrop, OrientationsAndEdges) {
    const int W = 300, H = 260;
    ImageBuf img = Grey(W, H, Code);
    const __tag_rect f{40, 30, 140, 150};
    struct O {
        int orientation;
        int cw, ch;
    } cases[] = {{1, 100, 144}, {2, 120, 120}, {3, 120, 120}, {4, 100, 144}};
    for (const O& o : cases) {
        SCOPED_TRACE(o.orientation);
        int32_t hmw;
        float scale;
        JESTINE_ecl_afImage* crop = nullptr;
        switch (o.orientation) {
            case 2: crop = CropToGray_90(nullptr, &img.hdr, f, 2, 0x701, &hmw, &scale); break;
            case 3: crop = CropToGray_270(nullptr, &img.hdr, f, 3, 0x701, &hmw, &scale); break;
            case 4: crop = CropToGray_180(nullptr, &img.hdr, f, 4, 0x701, &hmw, &scale); break;
            default: crop = CropToGray_0(nullptr, &img.hdr, f, 1, 0x701, &hmw, &scale); break;
        }
        ASSERT_NE(crop, nullptr);
        EXPECT_EQ(crop->width, o.cw);
        EXPECT_EQ(crop->height, o.ch);
        for (int r = 0; r < crop->height; ++r)
            for (int c = 0; c < crop->width; ++c) {
                int x, y;
                switch (o.orientation) {
                    case 2: x = f.left + r; y = f.bottom - c; break;
                    case 3: x = f.right - r; y = f.top + c; break;
                    case 4: x = f.right - c; y = f.bottom - r; break;
                    default: x = f.left + c; y = f.top + r; break;
                }
                ASSERT_EQ(afRow(crop, r)[c], Code(x, y)) << c << "," << r;
            }
        // Back mapping at s = 1024 is the inverse of the crop's pixel rule.
        const __tag_point p = pmjb_CropPointToImage(__tag_point{7, 11}, f, o.orientation, 1024);
        int x, y;
        switch (o.orientation) {
            case 2: x = f.left + 11; y = f.bottom - 7; break;
            case 3: x = f.right - 11; y = f.top + 7; break;
            case 4: x = f.right - 7; y = f.bottom - 11; break;
            default: x = f.left + 7; y = f.top + 11; break;
        }
        EXPECT_EQ(p.x, x);
        EXPECT_EQ(p.y, y);
        JESTINE_ecl_afReleaseImage(nullptr, &crop);
    }
    int32_t hmw;
    float scale;
    // Bottom near the image bottom: the extension stops at row H - 2.
    JESTINE_ecl_afImage* c1 = CropToGray_0(nullptr, &img.hdr, __tag_rect{40, 150, 140, 250}, 1, 0x701, &hmw, &scale);
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(c1->height, H - 1 - 150);
    EXPECT_EQ(afRow(c1, c1->height - 1)[0], Code(40, H - 2));
    JESTINE_ecl_afReleaseImage(nullptr, &c1);
    // Upside down near the top: the last crop row comes from image row 1.
    JESTINE_ecl_afImage* c4 = CropToGray_180(nullptr, &img.hdr, __tag_rect{40, 10, 140, 110}, 4, 0x701, &hmw, &scale);
    ASSERT_NE(c4, nullptr);
    EXPECT_EQ(c4->height, 110);
    EXPECT_EQ(afRow(c4, c4->height - 1)[0], Code(140, 1));
    JESTINE_ecl_afReleaseImage(nullptr, &c4);
}

TEST(GreyCrop, GreyValueByFormat) {
    fftest::Bgr bgr = fftest::MakeFaceImage(64, 48, 10, 10, 50, 40);
    const uint32_t formats[] = {0x101, 0x105, 0x201, 0x204, 0x501, 0x503, 0x601, 0x701, 0x801, 0xC01};
    for (uint32_t f : formats) {
        SCOPED_TRACE(f);
        int32_t pitch;
        std::vector<uint8_t> d = fftest::Convert(bgr, f, &pitch);
        for (int y = 0; y < 48; y += 3)
            for (int x = 0; x < 64; x += 3) {
                const uint8_t* p = bgr.at(x, y);
                int expect;
                if (f == 0x201 || f == 0x204) {
                    expect = (74 * p[0] + 732 * p[1] + 218 * p[2] + 512) >> 10;
                } else if (f == 0x101 || f == 0x105) {
                    const int hi = p[0] & 0xF8, mid = p[1] & 0xFC, lo = p[2] & 0xF8;
                    expect = f == 0x101 ? (74 * hi + 732 * mid + 218 * lo + 512) >> 10
                                        : (218 * hi + 732 * mid + 74 * lo + 512) >> 10;
                } else {
                    expect = (77 * p[2] + 150 * p[1] + 29 * p[0] + 128) >> 8;
                }
                ASSERT_EQ(pmjb_GreyAt(d.data(), 64, pitch, f, x, y), expect) << x << "," << y;
            }
    }
    // Tiled luma, W = 64: pixel (20, 3) lies at offset 512 + 48 + 4 = 564.
    std::vector<uint8_t> tiles(4 * 512 * 2, 0);
    tiles[564] = 99;
    EXPECT_EQ(pmjb_GreyAt(tiles.data(), 64, 0, 0xC01, 20, 3), 99);
}

TEST(SecondStage, CropGeometry) {
    __tag_rect E;
    int64_t step;
    int32_t Wp, Hp;
    // A 200 x 200 face away from the borders: E is 300 x 300, reduced twice to 192 x 192.
    ASSERT_TRUE(pmjb_SecondStageGeometry(__tag_rect{400, 400, 599, 599}, 1, 2000, 2000, 0x201, &E, &step, &Wp, &Hp));
    EXPECT_EQ(E.left, 350);
    EXPECT_EQ(E.right, 649);
    EXPECT_EQ(E.bottom, 699);
    EXPECT_EQ(Wp, 192);
    EXPECT_EQ(Hp, 192);
    EXPECT_EQ(step, 102400);
    // Orientation 2 widens toward +x; the crop is turned, so width and height exchange.
    ASSERT_TRUE(pmjb_SecondStageGeometry(__tag_rect{400, 400, 600, 700}, 2, 2000, 2000, 0x501, &E, &step, &Wp, &Hp));
    EXPECT_EQ(E.right, 700);
    EXPECT_EQ(E.top, 350);
    EXPECT_GT(Wp, Hp);  // the crop's width runs along the image's y
    // Odd left near the left border: moved to even before clamping, right moves with it.
    ASSERT_TRUE(pmjb_SecondStageGeometry(__tag_rect{41, 100, 141, 200}, 1, 2000, 2000, 0x201, &E, &step, &Wp, &Hp));
    EXPECT_EQ(E.left, 0);
    EXPECT_EQ(E.right, 190);
    // Tiny rectangles grow to at least 400 pixels; huge ones shrink to at most 40,000.
    const struct {
        __tag_rect r;
        int w, h;
    } sizes[] = {{{0, 0, 20, 20}, 21, 21}, {{0, 0, 3999, 2999}, 4000, 3000}, {{0, 0, 20, 29999}, 21, 30000}};
    for (const auto& s : sizes) {
        ASSERT_TRUE(pmjb_SecondStageGeometry(s.r, 1, s.w, s.h, 0x201, &E, &step, &Wp, &Hp));
        EXPECT_GE(Wp, 2);
        EXPECT_GE(Hp, 2);
        EXPECT_EQ(Wp % 2, 0);
        EXPECT_LE((int64_t)Wp * Hp, 40000);
        EXPECT_GT(step, 0);
    }
}

TEST(SecondStage, PointMappingEveryOrientation) {
    std::mt19937 rng(3);
    for (int o = 1; o <= 4; ++o) {
        SCOPED_TRACE(o);
        __tag_rect E;
        int64_t step;
        int32_t Wp, Hp;
        const int W = 900, H = 800;
        ASSERT_TRUE(pmjb_SecondStageGeometry(__tag_rect{300, 250, 520, 500}, o, W, H, 0x501, &E, &step, &Wp, &Hp));
        std::uniform_int_distribution<int> ux(E.left, E.right), uy(E.top, E.bottom);
        for (int i = 0; i < 300; ++i) {
            const __tag_point p{ux(rng), uy(rng)};
            const __tag_point c = pmjb_ImageToCrop(p, E, step, o, Wp, Hp);
            ASSERT_TRUE(fftest::Inside(c, Wp, Hp));
            // Forward rule written out: unturned crop position, then the turn.
            const int x = (int)(((int64_t)(p.x - E.left) << 16) / step), y = (int)(((int64_t)(p.y - E.top) << 16) / step);
            int ex = x, ey = y;
            if (o == 2) { ex = Wp - 1 - y; ey = x; }
            if (o == 3) { ex = y; ey = Hp - 1 - x; }
            if (o == 4) { ey = Hp - 1 - y; }
            const bool clamped = ex < 0 || ex >= Wp || ey < 0 || ey >= Hp;
            ex = std::min(std::max(ex, 0), Wp - 1);
            ey = std::min(std::max(ey, 0), Hp - 1);
            ASSERT_EQ(c.x, ex);
            ASSERT_EQ(c.y, ey);
            // Back again lands within one crop step of the original point (unless the point
            // lay beyond the crop's reach and was clamped).
            if (clamped) continue;
            const __tag_point b = pmjb_CropToImage(c, E, step, o, Wp, Hp, W, H);
            const double tol = step / 65536.0 + 1;
            ASSERT_LE(std::abs(b.x - p.x), tol);
            ASSERT_LE(std::abs(b.y - p.y), tol);
        }
        // Points far outside come back clamped into the image.
        const __tag_point far = pmjb_CropToImage(__tag_point{100000, -5}, E, step, o, Wp, Hp, W, H);
        EXPECT_TRUE(fftest::Inside(far, W, H));
    }
}

// Double-precision oracle of the crop's bilinear rule on one channel.
int Bilin(const std::vector<uint8_t>& px, int pitch, int bpp, int ch, int64_t X, int64_t Y, const __tag_rect& E) {
    auto axis = [](int64_t pos, int lo, int hi, int* a, int* b, int64_t* f) {
        int64_t i = pos >> 16;
        *f = pos & 0xFFFF;
        if (i < lo) { i = lo; *f = 0; }
        if (i + 1 > hi) { *a = hi - 1; *b = hi; *f = 65536; return; }
        *a = (int)i; *b = (int)i + 1;
    };
    int xa, xb, ya, yb;
    int64_t fx, fy;
    axis(X, E.left, E.right, &xa, &xb, &fx);
    axis(Y, E.top, E.bottom, &ya, &yb, &fy);
    auto p = [&](int x, int y) { return (int64_t)px[(size_t)y * pitch + x * bpp + ch]; };
    const int64_t a = ((p(xa, ya) << 16) + (p(xb, ya) - p(xa, ya)) * fx) >> 16 & 255;
    const int64_t b = ((p(xa, yb) << 16) + (p(xb, yb) - p(xa, yb)) * fx) >> 16 & 255;
    return (int)(((a << 16) + (b - a) * fy) >> 16 & 255);
}

TEST(SecondStage, ColourCropSampling) {
    fftest::Bgr bgr = fftest::MakeFaceImage(400, 360, 120, 100, 300, 280, 11);
    int32_t pitch;
    std::vector<uint8_t> d = fftest::Convert(bgr, 0x201, &pitch);
    PMJB_IMAGE img{400, 360, 0x201, pitch, d.data()};
    __tag_rect E;
    int64_t step;
    int32_t Wp, Hp;
    ASSERT_TRUE(pmjb_SecondStageGeometry(__tag_rect{120, 100, 300, 280}, 1, 400, 360, 0x201, &E, &step, &Wp, &Hp));
    const int stride = (Wp * 3 + 3) & ~3;
    std::vector<uint8_t> crop((size_t)stride * Hp);
    pmjb_FillSecondStageCrop(&img, 1, E, step, Wp, Hp, crop.data());
    for (int r = 0; r < Hp; ++r)
        for (int c = 0; c < Wp; ++c)
            for (int ch = 0; ch < 3; ++ch)
                ASSERT_EQ(crop[(size_t)r * stride + 3 * c + ch],
                          Bilin(d, pitch, 3, ch, ((int64_t)E.left << 16) + c * step, ((int64_t)E.top << 16) + r * step, E))
                    << c << "," << r;

    // Packed 4:2:2 turned by 90 degrees: luma of crop (c, r) comes from (E.left + r*step,
    // E.bottom - c*step), and the byte order of the input is kept.
    std::vector<uint8_t> y422 = fftest::Convert(bgr, 0x501, &pitch);
    PMJB_IMAGE img2{400, 360, 0x501, pitch, y422.data()};
    ASSERT_TRUE(pmjb_SecondStageGeometry(__tag_rect{120, 100, 300, 280}, 2, 400, 360, 0x501, &E, &step, &Wp, &Hp));
    const int stride2 = (Wp * 2 + 3) & ~3;
    std::vector<uint8_t> crop2((size_t)stride2 * Hp);
    pmjb_FillSecondStageCrop(&img2, 2, E, step, Wp, Hp, crop2.data());
    std::vector<uint8_t> luma((size_t)400 * 360);
    for (int y = 0; y < 360; ++y)
        for (int x = 0; x < 400; ++x) luma[(size_t)y * 400 + x] = y422[(size_t)y * pitch + 2 * x];
    for (int r = 0; r < Hp; r += 3)
        for (int c = 0; c < Wp; ++c) {
            const int expect = Bilin(luma, 400, 1, 0, ((int64_t)E.left << 16) + r * step, ((int64_t)E.bottom << 16) - c * step, E);
            ASSERT_EQ(crop2[(size_t)r * stride2 + 2 * c], expect) << c << "," << r;
            // The fixture's first chroma byte of every pair is 118 and the second 138: the
            // crop keeps them in pair order whatever the turn.
            ASSERT_EQ(crop2[(size_t)r * stride2 + 2 * c + 1], (c & 1) ? 138 : 118);
        }

    // 16-bit crops pack with high and low fields exchanged: a flat colour shows it exactly.
    std::vector<uint8_t> flat((size_t)400 * 2 * 360);
    const uint16_t v = (uint16_t)((0x1F << 11) | (0x20 << 5) | 0x03);
    for (size_t i = 0; i < flat.size(); i += 2) {
        flat[i] = (uint8_t)v;
        flat[i + 1] = (uint8_t)(v >> 8);
    }
    PMJB_IMAGE img3{400, 360, 0x101, 800, flat.data()};
    ASSERT_TRUE(pmjb_SecondStageGeometry(__tag_rect{120, 100, 300, 280}, 1, 400, 360, 0x101, &E, &step, &Wp, &Hp));
    std::vector<uint8_t> crop3((size_t)((Wp * 2 + 3) & ~3) * Hp);
    pmjb_FillSecondStageCrop(&img3, 1, E, step, Wp, Hp, crop3.data());
    const uint16_t got = (uint16_t)(crop3[0] | (crop3[1] << 8));
    EXPECT_EQ(got, (uint16_t)((0x03 << 11) | (0x20 << 5) | 0x1F));
}

}  // namespace
