// Image container of the skin engine against a plain model of every layout: the test
// writes known Y, U, V planes into the bytes of each layout by hand and checks pixel
// access, views, copies and pixel writes against them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "skin_test_util.h"
#include "vl31_image.h"

namespace {

// Rounds up to a multiple of 4, the row alignment of created images: 6 becomes 8, 10 becomes 12
// and 12 stays. The argument must not be negative.
int R4(int n) { return (n + 3) & ~3; }

// Known image content: full-resolution luma and chroma at the layout's own resolution.
struct Truth {
    // With a shift of 1, two neighbouring pixels share one chroma sample in that direction, and a
    // shift of 0 gives each its own. The planes here are tightly packed, without the row padding
    // of the real layouts.
    int w = 0, h = 0, sx = 0, sy = 0;  // chroma subsampling shifts
    std::vector<uint8_t> y, u, v;
    // The shift rounds down, so an odd size leaves the last column or row without chroma. The
    // layout test therefore uses even sizes.
    int cw() const { return w >> sx; }
    int ch() const { return h >> sy; }
    uint8_t Y(int x, int yy) const { return y[size_t(yy) * w + x]; }
    // Takes pixel coordinates, not chroma coordinates. With both shifts at 1, the pixels (2, 0),
    // (3, 0), (2, 1) and (3, 1) all read sample 1 of row 0.
    uint8_t U(int x, int yy) const { return u[size_t(yy >> sy) * cw() + (x >> sx)]; }
    uint8_t V(int x, int yy) const { return v[size_t(yy >> sy) * cw() + (x >> sx)]; }
};

struct LayoutCase {
    const char* name;
    uint32_t format;
    int sx, sy;     // chroma subsampling
    int pitch0;     // expected pitch[0] for the test width (computed from w below)
    // Writes the truth into the bytes of a created image (single-buffer form).
    std::function<void(const Truth&, uint8_t*)> write;
    // Gives the expected row length in bytes for a width, so one entry can serve all the test
    // sizes.
    std::function<int(int w)> pitch;
    // A width that is not a multiple of this is skipped, because the writers fill whole groups and
    // would leave the last pixels unwritten. A value above 2 also turns off the view check.
    int x_align;    // pixel columns covered by chroma groups
    // When false, the test expects a pixel write to be refused and the image to stay unchanged.
    bool settable;
};

// The generator is passed by reference and moves on, so each size gets new content. The draws come
// in the order Y, U, V; changing that order changes the data for a given seed.
Truth MakeTruth(std::mt19937& rng, int w, int h, int sx, int sy) {
    Truth t;
    t.w = w;
    t.h = h;
    t.sx = sx;
    t.sy = sy;
    t.y = skintest::RandomBytes(rng, size_t(w) * h);
    t.u = skintest::RandomBytes(rng, size_t(w >> sx) * (h >> sy));
    t.v = skintest::RandomBytes(rng, size_t(w >> sx) * (h >> sy));
    return t;
}

// Leaves the padding after each row untouched, so the buffer must hold h rows of pitch bytes.
void WriteLuma(const Truth& t, uint8_t* b, int pitch) {
    for (int y = 0; y < t.h; ++y)
        for (int x = 0; x < t.w; ++x) b[size_t(y) * pitch + x] = t.Y(x, y);
}

void WritePlanar(const Truth& t, uint8_t* b) {
    // The chroma pitch is rounded up by itself and is not half the luma pitch. For 10 x 6 in
    // 4:2:0, luma rows take 12 bytes and chroma rows R4(5) = 8, so U starts at 72 and V at 72 + 3
    // * 8 = 96.
    const int p = R4(t.w), cp = R4(t.cw());
    WriteLuma(t, b, p);
    uint8_t* ub = b + size_t(p) * t.h;
    uint8_t* vb = ub + size_t(cp) * t.ch();
    for (int y = 0; y < t.ch(); ++y)
        for (int x = 0; x < t.cw(); ++x) {
            ub[size_t(y) * cp + x] = t.u[size_t(y) * t.cw() + x];
            vb[size_t(y) * cp + x] = t.v[size_t(y) * t.cw() + x];
        }
}

// The chroma follows the luma and keeps the luma pitch, because a pair of bytes covers two pixels.
// The flag chooses which byte of the pair holds V. The number of chroma rows comes from the truth,
// so the same writer serves 4:2:0 and 4:2:2.
void WriteSemi(const Truth& t, uint8_t* b, bool v_first) {
    const int p = R4(t.w);
    WriteLuma(t, b, p);
    uint8_t* c = b + size_t(p) * t.h;
    for (int y = 0; y < t.ch(); ++y)
        for (int x = 0; x < t.cw(); ++x) {
            c[size_t(y) * p + 2 * x + (v_first ? 1 : 0)] = t.u[size_t(y) * t.cw() + x];
            c[size_t(y) * p + 2 * x + (v_first ? 0 : 1)] = t.v[size_t(y) * t.cw() + x];
        }
}

// Packed 4:2:2 with 4-byte groups: order gives the roles of the four bytes
// ('a' = Y of the even pixel, 'b' = Y of the odd pixel, 'u', 'v').
void WritePair(const Truth& t, uint8_t* b, const char* order) {
    // Two bytes per pixel, so the group for pixel x starts at byte 2 * x. With the order "uavb"
    // and x = 2, bytes 4 to 7 hold U, Y of pixel 2, V and Y of pixel 3. A last odd pixel would
    // have no full group and is not written.
    const int p = R4(2 * t.w);
    for (int y = 0; y < t.h; ++y)
        for (int x = 0; x + 1 < t.w; x += 2) {
            uint8_t* g = b + size_t(y) * p + 2 * x;
            for (int i = 0; i < 4; ++i) {
                switch (order[i]) {
                    case 'a': g[i] = t.Y(x, y); break;
                    case 'b': g[i] = t.Y(x + 1, y); break;
                    case 'u': g[i] = t.U(x, y); break;
                    case 'v': g[i] = t.V(x, y); break;
                }
            }
        }
}

// Eight pixels share a 16-byte group: eight Y, then four U, then four V. Pixel 10 is in the group
// at byte 16, so its Y is at 18, its U at 16 + 8 + 1 = 25 and its V at 16 + 12 + 1 = 29. Pixels 10
// and 11 share that chroma.
void WriteY8C44(const Truth& t, uint8_t* b) {
    const int p = R4(2 * t.w);
    for (int y = 0; y < t.h; ++y)
        for (int x0 = 0; x0 + 7 < t.w; x0 += 8) {
            uint8_t* g = b + size_t(y) * p + 2 * x0;
            for (int i = 0; i < 8; ++i) g[i] = t.Y(x0 + i, y);
            for (int i = 0; i < 4; ++i) {
                g[8 + i] = t.U(x0 + 2 * i, y);
                g[12 + i] = t.V(x0 + 2 * i, y);
            }
        }
}

// Three bytes per pixel in the order Y, U, V, with full chroma and the row rounded up to 4: a
// width of 6 gives 18 bytes of samples in a row of 20.
void WritePacked444(const Truth& t, uint8_t* b) {
    const int p = R4(3 * t.w);
    for (int y = 0; y < t.h; ++y)
        for (int x = 0; x < t.w; ++x) {
            uint8_t* q = b + size_t(y) * p + 3 * x;
            q[0] = t.Y(x, y);
            q[1] = t.U(x, y);
            q[2] = t.V(x, y);
        }
}

// One entry per layout. Entries that share a writer differ in their chroma shifts, which
// WritePlanar and WriteSemi pick up through the truth, or in the byte order they pass. To add a
// layout, give it a writer that works from the storage rules alone; using the library to write
// would let one mistake hide another.
std::vector<LayoutCase> Layouts() {
    auto plane_pitch = [](int w) { return R4(w); };
    auto pair_pitch = [](int w) { return R4(2 * w); };
    return {
        {"NV21", VL31_FMT_NV21, 1, 1, 0, [](const Truth& t, uint8_t* b) { WriteSemi(t, b, true); }, plane_pitch, 2, true},
        {"NV12", VL31_FMT_NV12, 1, 1, 0, [](const Truth& t, uint8_t* b) { WriteSemi(t, b, false); }, plane_pitch, 2, true},
        {"SP422", VL31_FMT_SP422, 1, 0, 0, [](const Truth& t, uint8_t* b) { WriteSemi(t, b, false); }, plane_pitch, 2, true},
        {"I420", VL31_FMT_P420, 1, 1, 0, WritePlanar, plane_pitch, 2, true},
        {"I422", VL31_FMT_P422, 1, 0, 0, WritePlanar, plane_pitch, 2, true},
        {"I444", VL31_FMT_P444, 0, 0, 0, WritePlanar, plane_pitch, 1, true},
        {"YUYV", VL31_FMT_YUYV, 1, 0, 0, [](const Truth& t, uint8_t* b) { WritePair(t, b, "aubv"); }, pair_pitch, 2, true},
        {"UYVY", VL31_FMT_UYVY, 1, 0, 0, [](const Truth& t, uint8_t* b) { WritePair(t, b, "uavb"); }, pair_pitch, 2, true},
        {"Y1VY0U", VL31_FMT_Y1VY0U, 1, 0, 0, [](const Truth& t, uint8_t* b) { WritePair(t, b, "bvau"); }, pair_pitch, 2, true},
        {"Y2C11", VL31_FMT_Y2C11, 1, 0, 0, [](const Truth& t, uint8_t* b) { WritePair(t, b, "abuv"); }, pair_pitch, 2, false},
        {"Y8C44", VL31_FMT_Y8C44, 1, 0, 0, WriteY8C44, pair_pitch, 8, true},
        {"YUV444", VL31_FMT_YUV444, 0, 0, 0, WritePacked444, [](int w) { return R4(3 * w); }, 1, true},
    };
}

// Pixel values are reported as Y, U, V from the high byte down, whatever order the layout stores
// them in. Y 200, U 160 and V 90 give 0xC8A05A.
uint32_t Pix(const Truth& t, int x, int y) {
    return uint32_t(t.Y(x, y)) << 16 | uint32_t(t.U(x, y)) << 8 | t.V(x, y);
}

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// Fills an image by hand, reads it back directly, through a view and after a copy, and then writes
// random pixels to the image and the truth in parallel. The copy has to be checked before the
// writes, since they change the truth it is compared with.
TEST_P(LayoutTest, PixelsViewsCopiesAndWritesAgreeWithPlainModel) {
    const LayoutCase& c = GetParam();
    // The seed is fixed, so a failure repeats with the same bytes.
    std::mt19937 rng(1234);
    // Sizes with and without alignment padding; the heap pool lets the address sanitizer
    // see every byte written past an allocation.
    const int sizes[][2] = {{16, 8}, {6, 4}, {10, 6}, {24, 10}, {40, 2}};
    for (const auto& s : sizes) {
        const int w = s[0], h = s[1];
        // For the 8-pixel layout this leaves the widths 16, 24 and 40.
        if (w % c.x_align != 0) continue;
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(w) + "x" + std::to_string(h));
        VL31_IMAGE a{}, b{};
        ASSERT_EQ(VL31ImgCreate(0, &a, c.format, w, h), VL31_OK);
        ASSERT_EQ(VL31ImgCreate(0, &b, c.format, w, h), VL31_OK);
        EXPECT_EQ(a.pitch[0], c.pitch(w));
        EXPECT_EQ(a.plane[0], nullptr);  // single-buffer form
        Truth t = MakeTruth(rng, w, h, c.sx, c.sy);
        c.write(t, a.buffer);

        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) ASSERT_EQ(VL31ImgGetPixel(&a, x, y), Pix(t, x, y)) << x << "," << y;

        // Views at even offsets read the same pixels (8-pixel groups cannot start at 2).
        if (c.x_align <= 2) {
            // An image of two rows would have none left after moving down by 2, so its view moves
            // sideways only.
            const int oy = h > 2 ? 2 : 0;
            // The offset is applied to a copy of the record. The original must keep its own buffer
            // start, because that is what is released at the end.
            VL31_IMAGE view = a;
            ASSERT_EQ(VL31ImgOffset(&view, 2, oy), VL31_OK);
            for (int y = 0; y + oy < h; ++y)
                for (int x = 0; x + 2 < w; ++x) ASSERT_EQ(VL31ImgGetPixel(&view, x, y), Pix(t, x + 2, y + oy));
        }

        // Copy into a fresh image, then compare every pixel.
        std::memset(b.buffer, 0, size_t(b.pitch[0]));
        ASSERT_EQ(VL31ImgCpy(&a, &b), VL31_OK);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) ASSERT_EQ(VL31ImgGetPixel(&b, x, y), Pix(t, x, y));

        // Pixel writes land on the right samples (the chroma of the pixel's group).
        if (c.settable) {
            std::uniform_int_distribution<int> dx(0, w - 1), dy(0, h - 1), dv(0, 0xFFFFFF);
            // Positions may repeat, and a write also changes the chroma seen by the neighbours in
            // its group. For that reason the truth is updated the same way and the whole image is
            // compared after the 50 writes, not pixel by pixel.
            for (int k = 0; k < 50; ++k) {
                const int x = dx(rng), y = dy(rng);
                const uint32_t v = uint32_t(dv(rng));
                ASSERT_EQ(VL31ImgSetPixel(&a, x, y, v), VL31_OK);
                t.y[size_t(y) * w + x] = uint8_t(v >> 16);
                // Mirrors the sharing rule: in a 4:2:0 layout, a write at (5, 3) replaces chroma
                // sample 2 of row 1, which (4, 2), (5, 2) and (4, 3) read as well.
                t.u[size_t(y >> c.sy) * t.cw() + (x >> c.sx)] = uint8_t(v >> 8);
                t.v[size_t(y >> c.sy) * t.cw() + (x >> c.sx)] = uint8_t(v);
            }
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) ASSERT_EQ(VL31ImgGetPixel(&a, x, y), Pix(t, x, y));
        } else {
            // Reads work for this layout while writes do not, so the old value has to survive the
            // refused write.
            const uint32_t before = VL31ImgGetPixel(&a, 1, 0);
            EXPECT_EQ(VL31ImgSetPixel(&a, 1, 0, 0x123456), VL31_ERR_FORMAT);
            EXPECT_EQ(VL31ImgGetPixel(&a, 1, 0), before);
        }
        // Positions outside the image are refused.
        EXPECT_EQ(VL31ImgGetPixel(&a, w, 0), 0u);
        // A refused read gives 0, which is also a valid pixel value, so a caller cannot tell the
        // two apart from the result.
        EXPECT_EQ(VL31ImgGetPixel(&a, 0, -1), 0u);
        EXPECT_NE(VL31ImgSetPixel(&a, -1, 0, 0), VL31_OK);
        VL31ImgRelease(0, &a);
        VL31ImgRelease(0, &b);
        // Release clears the pointer in the record, so a stale buffer cannot be used or released
        // again through it.
        EXPECT_EQ(a.buffer, nullptr);
    }
}

// The layout name becomes part of the test name. GoogleTest wants such names to be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllLayouts, LayoutTest, ::testing::ValuesIn(Layouts()),
                         [](const ::testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

TEST(ImageContainer, PlaneFormConversionOffsets) {
    // Expected plane starts of each plane-form layout from the storage rules.
    struct Case {
        // p1 and p2 are byte offsets of the second and third plane from the start of the buffer;
        // -1 in p2 marks a layout with two planes. For the 9 x 3 semi-planar 4:2:2 case, rows
        // round up to 12 bytes, so the chroma starts at 36.
        uint32_t format;
        int w, h;
        ptrdiff_t p1, p2;
        int pitch0, pitch1;
    } cases[] = {
        {VL31_FMT_NV21, 6, 4, 8 * 4, -1, 8, 8},
        {VL31_FMT_NV12, 10, 6, 12 * 6, -1, 12, 12},
        {VL31_FMT_SP422, 9, 3, 12 * 3, -1, 12, 12},
        {VL31_FMT_P420, 10, 6, 12 * 6, 12 * 6 + 8 * 3, 12, 8},
        {VL31_FMT_P422, 10, 6, 12 * 6, 12 * 6 + 8 * 6, 12, 8},
        {VL31_FMT_P444, 5, 3, 8 * 3, 2 * 8 * 3, 8, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        VL31_IMAGE im{};
        ASSERT_EQ(VL31ImgCreate(0, &im, c.format, c.w, c.h), VL31_OK);
        // Converts a copy, so that im stays in the form in which it was created and can be
        // released that way.
        VL31_IMAGE p = im;
        ASSERT_EQ(VL31ImgChunky2Plannar(&p), VL31_OK);
        EXPECT_EQ(p.plane[0], im.buffer);
        EXPECT_EQ(p.plane[1] - im.buffer, c.p1);
        if (c.p2 >= 0) {
            EXPECT_EQ(p.plane[2] - im.buffer, c.p2);
        }
        EXPECT_EQ(p.pitch[0], c.pitch0);
        EXPECT_EQ(p.pitch[1], c.pitch1);
        // Every row of the last plane lies inside the allocation (the address sanitizer
        // sees the heap block): the semi-planar 4:2:2 chroma rows use the full luma pitch.
        const int last = c.p2 >= 0 ? 2 : 1;
        // The 4:2:0 layouts have half as many chroma rows, the others as many as luma. For NV21 at
        // 6 x 4, this fills 2 rows of 8 bytes from offset 32, ending exactly at byte 48.
        const int rows = c.format == VL31_FMT_P420 || c.format == VL31_FMT_NV21 || c.format == VL31_FMT_NV12 ? c.h / 2 : c.h;
        std::memset(p.plane[last], 0x5A, size_t(p.pitch[last]) * rows);
        // Converting again changes nothing.
        VL31_IMAGE q = p;
        // A cleared plane[1] would be filled in again if the conversion ran a second time. That it
        // stays null shows that a record with plane[0] set counts as converted.
        q.plane[1] = nullptr;
        EXPECT_EQ(VL31ImgChunky2Plannar(&q), VL31_OK);
        EXPECT_EQ(q.plane[1], nullptr);
        VL31ImgRelease(0, &im);
    }
}

TEST(ImageContainer, CreateRefusesAndReports) {
    VL31_IMAGE im{};
    // Layouts that only the pixel access knows, and codes outside the table.
    for (uint32_t f : {0x200013u, 0x600013u, 0x23u, 0x10u, 0x110u, 11u, 0x60000013u})
        EXPECT_EQ(VL31ImgCreate(0, &im, f, 8, 8), VL31_ERR_FORMAT) << std::hex << f;
    EXPECT_EQ(VL31ImgCreate(0, &im, VL31_FMT_NV21, 0, 8), VL31_ERR_NULL);
    EXPECT_EQ(VL31ImgCreate(0, nullptr, VL31_FMT_NV21, 8, 8), VL31_ERR_NULL);
    // The byte count is far beyond 32 bits. It must be computed wide enough to be refused, because
    // a wrapped product could look like a small, valid size.
    EXPECT_EQ(VL31ImgCreate(0, &im, VL31_FMT_NV21, 0x7FFFFFF0, 0x7FFFFFF0), VL31_ERR_NOMEM);
    // The height is small here, but a row alone needs 2 * INT32_MAX bytes, which does not fit in
    // 32 bits either.
    EXPECT_EQ(VL31ImgCreate(0, &im, VL31_FMT_YUYV, INT32_MAX, 2), VL31_ERR_NOMEM);
    // Rounding this width up to a multiple of 4 gives 2^31, one more than INT32_MAX, so the pitch
    // itself is the edge case.
    EXPECT_EQ(VL31ImgCreate(0, &im, VL31_FMT_P420, INT32_MAX, INT32_MAX), VL31_ERR_NOMEM);
    skintest::FailHookGuard guard;
    // The same kind of request is valid without the hook, so the error can come only from the
    // allocation that is made to fail.
    MMemTestFailAfter(0);
    EXPECT_EQ(VL31ImgCreate(0, &im, VL31_FMT_NV21, 8, 8), VL31_ERR_NOMEM);
    MMemTestFailAfter(-1);
    VL31ImgRelease(0, nullptr);  // ignored
}

TEST(ImageContainer, CopyRulesAndPixelCodes) {
    VL31_IMAGE nv21{}, i420{};
    ASSERT_EQ(VL31ImgCreate(0, &nv21, VL31_FMT_NV21, 8, 4), VL31_OK);
    ASSERT_EQ(VL31ImgCreate(0, &i420, VL31_FMT_P420, 8, 4), VL31_OK);
    // Copying an image onto itself is accepted.
    EXPECT_EQ(VL31ImgCpy(&nv21, &nv21), VL31_OK);
    // The sizes match, so it is the layout alone that stops the copy: copying does not convert.
    EXPECT_EQ(VL31ImgCpy(&nv21, &i420), VL31_ERR_FORMAT);
    EXPECT_EQ(VL31ImgCpy(nullptr, &i420), VL31_ERR_NULL);

    // NV21 stores V first but reports Y << 16 | U << 8 | V; writing that back is a no-op.
    std::memset(nv21.buffer, 0, 8 * 6);
    // The pitch is 8 and there are 4 luma rows, so chroma starts at byte 32, and the pair for x =
    // 2 and 3 is at 34 and 35.
    nv21.buffer[3] = 200;          // Y at (3, 0)
    nv21.buffer[32 + 2] = 90;      // V of the pair covering x = 2, 3
    nv21.buffer[32 + 3] = 160;     // U
    // Row 1 shares its chroma with row 0, so U and V are those set above while Y is still 0.
    EXPECT_EQ(VL31ImgGetPixel(&nv21, 3, 1), (0u << 16) | (160u << 8) | 90u);
    const uint32_t p = VL31ImgGetPixel(&nv21, 3, 0);
    EXPECT_EQ(p, (200u << 16) | (160u << 8) | 90u);
    // The snapshot covers all 32 luma and 16 chroma bytes, so a write to a wrong place shows as
    // well.
    std::vector<uint8_t> before(nv21.buffer, nv21.buffer + 48);
    EXPECT_EQ(VL31ImgSetPixel(&nv21, 3, 0, p), VL31_OK);
    EXPECT_EQ(std::vector<uint8_t>(nv21.buffer, nv21.buffer + 48), before);
    VL31ImgRelease(0, &nv21);
    VL31ImgRelease(0, &i420);

    // 16-bit 5-6-5: widened without replication, written back by dropping low bits.
    VL31_IMAGE rgb{};
    ASSERT_EQ(VL31ImgCreate(0, &rgb, VL31_FMT_RGB565, 2, 1), VL31_OK);
    EXPECT_EQ(rgb.pitch[0], 4);
    ASSERT_EQ(VL31ImgSetPixel(&rgb, 1, 0, 0xFFFFFF), VL31_OK);
    EXPECT_EQ(rgb.buffer[2], 0xFF);
    EXPECT_EQ(rgb.buffer[3], 0xFF);
    // Five bits of ones shifted up by 3 give 0xF8, and six bits shifted up by 2 give 0xFC. The low
    // bits stay zero, so white does not come back as 0xFFFFFF.
    EXPECT_EQ(VL31ImgGetPixel(&rgb, 1, 0), 0xF8FCF8u);
    ASSERT_EQ(VL31ImgSetPixel(&rgb, 0, 0, 0x801040), VL31_OK);  // R 16, G 4, B 8
    // 0x80 >> 3 is 16, 0x10 >> 2 is 4 and 0x40 >> 3 is 8. The low byte is stored first: 0x88, then
    // 0x80.
    EXPECT_EQ(rgb.buffer[0] | (rgb.buffer[1] << 8), (16 << 11) | (4 << 5) | 8);
    VL31ImgRelease(0, &rgb);

    // Packed 24-bit kinds: the three bytes in storage order.
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 0, 0};
    // This record describes an array on the stack, so it must not be passed to VL31ImgRelease.
    VL31_IMAGE packed{};
    packed.width = 2;
    packed.height = 1;
    packed.pitch[0] = 8;
    packed.buffer = bytes;
    // The first stored byte ends up highest for both BGR and RGB, so the caller has to know which
    // colour it is. The last two codes are refused by VL31ImgCreate but can be read from a record
    // filled in by hand.
    for (uint32_t f : {uint32_t(VL31_FMT_BGR), uint32_t(VL31_FMT_RGB), 0x200013u, 0x600013u}) {
        packed.format = f;
        EXPECT_EQ(VL31ImgGetPixel(&packed, 1, 0), 0x040506u);
    }
    // The buffer may also be given in plane[0].
    packed.buffer = nullptr;
    packed.plane[0] = bytes;
    EXPECT_EQ(VL31ImgGetPixel(&packed, 0, 0), 0x010203u);
    // For an unknown layout, a read gives 0 and only a write reports an error.
    packed.format = 0x12345u;
    EXPECT_EQ(VL31ImgGetPixel(&packed, 0, 0), 0u);
    EXPECT_EQ(VL31ImgSetPixel(&packed, 0, 0, 1), VL31_ERR_FORMAT);
}

TEST(ImageContainer, OddSizesReadOnlyPixelsWithTheirChroma) {
    VL31_IMAGE im{};
    // Rows take 8 bytes. The chroma has 7 >> 1 = 3 pairs in 5 >> 1 = 2 rows, which is the 8 * 5 +
    // 8 * 2 bytes filled next.
    ASSERT_EQ(VL31ImgCreate(0, &im, VL31_FMT_NV21, 7, 5), VL31_OK);
    std::memset(im.buffer, 9, 8 * 5 + 8 * 2);
    // The last pixel that has chroma: pair 5 >> 1 = 2 in row 3 >> 1 = 1.
    EXPECT_EQ(VL31ImgGetPixel(&im, 5, 3), 0x090909u);
    // The last column and row have no chroma sample of their own in a 7 x 5 image.
    EXPECT_EQ(VL31ImgGetPixel(&im, 6, 0), 0u);
    // Row 4 would need chroma row 2, and there are just rows 0 and 1. The pixel reads as 0
    // although its luma byte is 9.
    EXPECT_EQ(VL31ImgGetPixel(&im, 0, 4), 0u);
    EXPECT_NE(VL31ImgSetPixel(&im, 6, 4, 0), VL31_OK);
    VL31ImgRelease(0, &im);
}

TEST(ImageContainer, GreyViewMovesTheBuffer) {
    VL31_IMAGE g{};
    ASSERT_EQ(VL31ImgCreate(0, &g, VL31_FMT_GRAY, 10, 5), VL31_OK);
    EXPECT_EQ(g.pitch[0], 12);
    // Each byte holds its own offset, padding included, so a value read back tells where it came
    // from.
    for (int i = 0; i < 60; ++i) g.buffer[i] = uint8_t(i);
    VL31_IMAGE v = g;
    ASSERT_EQ(VL31ImgOffset(&v, 3, 2), VL31_OK);
    EXPECT_EQ(v.buffer, g.buffer + 2 * 12 + 3);
    // (1, 1) in the view is (4, 3) in the image, byte 40. Grey is reported in the Y position, with
    // U and V zero.
    EXPECT_EQ(VL31ImgGetPixel(&v, 1, 1), uint32_t(3 * 12 + 4) << 16);
    // A start beyond the image's width is refused.
    EXPECT_EQ(VL31ImgOffset(&v, 20, 0), VL31_ERR_NULL);
    VL31ImgRelease(0, &g);
}

// ------------------------------------------------------------------ arithmetic

int64_t Clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
// Plain division rounds towards zero and would turn -1 into 0, where an arithmetic shift by 8
// gives -1. For negative input the code rounds the magnitude up: -1 gives -(256 / 256) = -1, and
// -256 gives -(511 / 256) = -1 too.
int64_t Shr8(int64_t v) { return v >= 0 ? v / 256 : -((-v + 255) / 256); }  // floor division

// Compares the kernels with a simple formula per sample, on random sizes, pitches and start
// offsets. Widths up to 70 cover rows shorter than a machine word as well as rows of many words.
TEST(BlockArithmetic, SaturatingKernelsMatchPerSampleRule) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> dw(1, 70), dh(1, 4), doff(0, 3);
    // Factors are in 1/256 steps. 256 itself is left out because the kernel then writes nothing,
    // which the next test covers. 300 rounds over 16 factors use each of them at least 18 times.
    const int32_t factors[] = {-70000, -300, -1, 0, 1, 64, 128, 255, 257, 300, 384, 511, 512, 4096, 70000, 1 << 24};
    for (int iter = 0; iter < 300; ++iter) {
        const int w = dw(rng), h = dh(rng);
        const int pa = w + doff(rng), pb = w + doff(rng), po = w + doff(rng);
        // Unaligned starts exercise the head and tail of word-wise row loops.
        const int oa = doff(rng), ob = doff(rng), oo = doff(rng);
        // The 4 extra bytes make room for a start offset of up to 3.
        auto a = skintest::RandomBytes(rng, size_t(pa) * h + 4);
        auto b = skintest::RandomBytes(rng, size_t(pb) * h + 4);
        std::vector<uint8_t> out(size_t(po) * h + 4, 0xCD);

        // 0x10 marks unsigned samples and 0x110 signed ones, so the second operand is read as
        // int8_t. The sum lies between -128 and 382 and is clamped to 0..255.
        ASSERT_EQ(VL31ImgAdd(a.data() + oa, pa, 0x10, b.data() + ob, pb, 0x110, out.data() + oo, po, 0x10, w, h), 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(out[oo + size_t(y) * po + x],
                          Clamp(int(a[oa + size_t(y) * pa + x]) + int(int8_t(b[ob + size_t(y) * pb + x])), 0, 255));

        // Two unsigned inputs differ by -255 to 255, but the output is a signed byte, so large
        // differences are clamped to -128..127.
        ASSERT_EQ(VL31ImgSubtract(a.data() + oa, pa, 0x10, b.data() + ob, pb, 0x10, out.data() + oo, po, 0x110, w, h), 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(int8_t(out[oo + size_t(y) * po + x]),
                          Clamp(int(a[oa + size_t(y) * pa + x]) - int(b[ob + size_t(y) * pb + x]), -128, 127));

        const int32_t f = factors[iter % (sizeof(factors) / sizeof(factors[0]))];
        for (uint32_t fmt : {0x10u, 0x110u}) {
            // Refilled before each call, so that bytes left by an earlier kernel cannot pass for a
            // result or upset the check for stray writes below.
            std::fill(out.begin(), out.end(), 0xCD);
            ASSERT_EQ(VL31ImgMulti(a.data() + oa, pa, fmt, out.data() + oo, po, fmt, w, h, f), 0);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const uint8_t s = a[oa + size_t(y) * pa + x];
                    // Needs 64 bits: 255 * (1 << 24) is already more than an int32_t can hold.
                    const int64_t in = fmt == 0x10 ? int64_t(s) : int64_t(int8_t(s));
                    // Adding 128 before the division rounds to nearest, with halves going up: 3 *
                    // 128 + 128 = 512 gives 2.
                    const int64_t want = fmt == 0x10 ? Clamp(Shr8(in * f + 128), 0, 255)
                                                     : Clamp(Shr8(in * f + 128), -128, 127);
                    const uint8_t got = out[oo + size_t(y) * po + x];
                    ASSERT_EQ(fmt == 0x10 ? int64_t(got) : int64_t(int8_t(got)), want) << f << " " << in;
                }
        }
        // Nothing is written outside the rows' width samples.
        for (int x = 0; x < oo; ++x) ASSERT_EQ(out[x], 0xCD);
        // Looks at the gap between the width and the pitch in each row, where a kernel that
        // handles whole words could write too far.
        for (int y = 0; y < h; ++y)
            for (int x = w; x < po; ++x) ASSERT_EQ(out[oo + size_t(y) * po + x], 0xCD);
    }
}

TEST(BlockArithmetic, DocumentedValuesAndRefusals) {
    uint8_t a[4] = {250, 5, 0, 128};
    int8_t b[4] = {10, -10, 0, 0};
    uint8_t o[4];
    ASSERT_EQ(VL31ImgAdd(a, 4, 0x10, reinterpret_cast<uint8_t*>(b), 4, 0x110, o, 4, 0x10, 4, 1), 0);
    // 250 + 10 is held at 255, and 5 - 10 at 0.
    EXPECT_EQ(o[0], 255);
    EXPECT_EQ(o[1], 0);
    uint8_t z[1] = {0}, t[1] = {200};
    int8_t d[1];
    ASSERT_EQ(VL31ImgSubtract(z, 1, 0x10, t, 1, 0x10, reinterpret_cast<uint8_t*>(d), 1, 0x110, 1, 1), 0);
    // 0 - 200 does not fit in a signed byte and stops at -128.
    EXPECT_EQ(d[0], -128);

    int8_t s[2] = {-1, -3};
    int8_t m[2] = {0x55, 0x55};
    ASSERT_EQ(VL31ImgMulti(reinterpret_cast<uint8_t*>(s), 2, 0x110, reinterpret_cast<uint8_t*>(m), 2, 0x110, 2, 1, 128), 0);
    EXPECT_EQ(m[0], 0);
    // Halves round up for negative samples too: -1 * 128 + 128 = 0 gives 0, and -3 * 128 + 128 =
    // -256 gives -1, so -1.5 becomes -1 and not -2.
    EXPECT_EQ(m[1], -1);
    // Factor 256 writes nothing, even into a different destination.
    uint8_t src[3] = {1, 2, 3}, dst[3] = {9, 9, 9};
    // The call still reports success, so a caller with a separate destination has to copy the
    // samples itself when the factor is 256.
    EXPECT_EQ(VL31ImgMulti(src, 3, 0x10, dst, 3, 0x10, 3, 1, 256), 0);
    EXPECT_EQ(dst[0], 9);

    struct Bad {
        uint32_t a, b, o;
    } add_bad[] = {{0x10, 0x110, 0x110}, {0x110, 0x110, 0x110}, {0x10, 0x10, 0x10}, {0x20, 0x110, 0x20}};
    for (const auto& c : add_bad)
        EXPECT_EQ(VL31ImgAdd(a, 4, c.a, a, 4, c.b, o, 4, c.o, 4, 1), VL31_ERR_SAMPLE);
    // Subtraction takes two unsigned inputs and a signed output, so even the all-unsigned
    // combination is refused.
    Bad sub_bad[] = {{0x10, 0x110, 0x110}, {0x110, 0x110, 0x110}, {0x10, 0x10, 0x10}};
    for (const auto& c : sub_bad)
        EXPECT_EQ(VL31ImgSubtract(a, 4, c.a, a, 4, c.b, o, 4, c.o, 4, 1), VL31_ERR_SAMPLE);
    // Scaling keeps the sample kind, so the two codes must match. The next call has matching
    // codes, but of a kind the kernel does not know.
    EXPECT_EQ(VL31ImgMulti(src, 3, 0x10, dst, 3, 0x110, 3, 1, 100), VL31_ERR_SAMPLE);
    EXPECT_EQ(VL31ImgMulti(src, 3, 0x20, dst, 3, 0x20, 3, 1, 100), VL31_ERR_SAMPLE);
}

TEST(BlockArithmetic, OfferedKernels) {
    // Threshold modes on a ramp, threshold 100.
    uint8_t ramp[3] = {50, 100, 200};
    // A sample equal to the threshold counts as not above it, as the middle column shows. For 50,
    // 100 and 200, mode 2 keeps what is above and clears the rest, mode 3 does the reverse, and
    // mode 6 gives the same result as mode 0.
    const uint8_t want[7][3] = {{0, 0, 255}, {255, 255, 0}, {0, 0, 200}, {50, 100, 0},
                                {50, 100, 255}, {255, 255, 200}, {0, 0, 255}};
    for (int mode = 0; mode <= 6; ++mode) {
        uint8_t o[3];
        VL31ImgThresh(ramp, 3, o, 3, 3, 1, 100, mode);
        EXPECT_EQ(std::vector<uint8_t>(o, o + 3), std::vector<uint8_t>(want[mode], want[mode] + 3)) << mode;
    }
    // The step depends on the layout: 5 goes up to 8 for YUV444 and 9 to 16 for Y8C44, while YUYV
    // needs just an even width, so 7 becomes 8 and 6 stays.
    EXPECT_EQ(VL31ImgAlign(VL31_FMT_YUV444, 5), 8);
    EXPECT_EQ(VL31ImgAlign(VL31_FMT_NV21, 6), 8);
    EXPECT_EQ(VL31ImgAlign(VL31_FMT_Y8C44, 9), 16);
    EXPECT_EQ(VL31ImgAlign(VL31_FMT_YUYV, 7), 8);
    EXPECT_EQ(VL31ImgAlign(VL31_FMT_YUYV, 6), 6);
    // A negative width gives 0 instead of being rounded.
    EXPECT_EQ(VL31ImgAlign(VL31_FMT_YUYV, -5), 0);

    uint8_t in[3] = {10, 100, 250}, out[3] = {0, 0, 0};
    // The offset is added before the factor is applied: (10 + 10) * 512 / 256 = 40, where the
    // other order would give 30. (250 + 10) * 2 = 520 is clamped to 255.
    VL31ImgTune(in, 3, 0x10, out, 3, 0x10, 3, 1, 10, 512);
    EXPECT_EQ(out[0], 40);
    EXPECT_EQ(out[1], 220);
    EXPECT_EQ(out[2], 255);
    int8_t si[2] = {-100, 50}, so[2];
    // The signed kind is clamped to its own range: (-100 - 10) * 2 = -220 stops at -128, and (50 -
    // 10) * 2 = 80 fits.
    VL31ImgTune(reinterpret_cast<uint8_t*>(si), 2, 0x110, reinterpret_cast<uint8_t*>(so), 2, 0x110, 2, 1, -10, 512);
    EXPECT_EQ(so[0], -128);
    EXPECT_EQ(so[1], 80);

    // Grey resize: nearest, bilinear and the max/centre mean, against hand values.
    uint8_t g[4 * 4];
    // The sample at row r and column c is 40 * r + 10 * c, which makes the expected values below
    // easy to work out by hand.
    for (int i = 0; i < 16; ++i) g[i] = uint8_t(i * 10);
    uint8_t r[4];
    GrayResize(g, 4, 4, 4, r, 2, 2, 2, 0);
    // s = ((4 << 8) + 1) / 2 = 512: columns (128 + i * 512) >> 8 = 0, 2; rows j * 4 / 2 = 0, 2.
    EXPECT_EQ(std::vector<uint8_t>(r, r + 4), (std::vector<uint8_t>{0, 20, 80, 100}));
    GrayResize(g, 4, 4, 4, r, 2, 2, 2, 2);
    // Cell (0,0) = rows 0-1, cols 0-1: max 50, centre (1,1) = 50 -> 50.
    EXPECT_EQ(r[0], 50);
    // Cell (1, 1) covers rows 2-3 and columns 2-3. Its maximum and its centre sample (3, 3) are
    // both 150, and so is their mean.
    EXPECT_EQ(r[3], 150);
    // Bilinear: positions i * 4 * 256 / 2 fall on samples 0 and 2 with weight 0 on the next.
    GrayResize(g, 4, 4, 4, r, 2, 2, 2, 1);
    EXPECT_EQ(std::vector<uint8_t>(r, r + 4), (std::vector<uint8_t>{0, 20, 80, 100}));
    // 3 -> 2 columns: position 384 = sample 1 and a half: (256 - 128) * 10 + 128 * 20 = 15.
    uint8_t row3[3] = {0, 10, 20}, r2[2];
    // The source has a single row, so there is no next row to blend with and the result comes from
    // the columns alone.
    GrayResize(row3, 3, 3, 1, r2, 2, 2, 1, 1);
    EXPECT_EQ(r2[0], 0);
    EXPECT_EQ(r2[1], 15);
}

}  // namespace
