// Operations the detector offers beside its own road, and the face callback.
#include <gtest/gtest.h>

#include "fd_random_tables.h"
#include "fd_test_util.h"

using namespace fdtest;

// Steps are 10-bit fixed point, 1024 meaning one source pixel per output pixel, and the added 512
// samples half a pixel in. With step 1536, output 1 reads (512 + 1536) >> 10 = 2. The largest
// step, 2048, reaches column 58 and row 38, inside the 64 x 48 source.
TEST(Offered, NearestNeighbourResamplers) {
    Rng rng(1);
    std::vector<uint8_t> src(64 * 48);
    for (auto& v : src) v = static_cast<uint8_t>(rng.in(0, 255));
    for (int step : {1024, 1536, 2048, 700}) {
        const int w = 30, h = 20;
        // The row stride of 32 exceeds the 30 columns written, so confusing stride with width
        // would fail the comparison.
        std::vector<uint8_t> dst(32 * h, 0);
        EXPECT_EQ(step, NNResize_fixZoomLevel(dst.data(), 32, w, h, src.data(), 64, step));
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                ASSERT_EQ(src[((512 + j * step) >> 10) * 64 + ((512 + i * step) >> 10)], dst[j * 32 + i]);
    }
    // Packed Y0 U Y1 V: luma on every row, chroma at half width on odd rows.
    std::vector<uint8_t> packed(2 * 32 * 16);
    for (auto& v : packed) v = static_cast<uint8_t>(rng.in(0, 255));
    std::vector<uint8_t> Y(16 * 8, 0), U(8 * 4, 0), V(8 * 4, 0);
    ZoomFDYUV_YUV422(Y.data(), U.data(), V.data(), 64, 2048, 16, packed.data(), 16, 8);
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 16; ++i) {
            const int sx = (512 + i * 2048) >> 10, sy = (512 + j * 2048) >> 10;
            ASSERT_EQ(packed[sy * 64 + 2 * sx], Y[j * 16 + i]);
            // For j = 1, i = 2 the sample is sx = 4, sy = 2, so U comes from packed byte 2 * 64 +
            // 9 = 137 and lands in U[1]; V is two bytes further on.
            if ((j & 1) && !(i & 1)) {
                ASSERT_EQ(packed[sy * 64 + 4 * (sx >> 1) + 1], U[(j >> 1) * 8 + i / 2]);
                ASSERT_EQ(packed[sy * 64 + 4 * (sx >> 1) + 3], V[(j >> 1) * 8 + i / 2]);
            }
        }
}

TEST(Offered, AreaResampler) {
    Rng rng(2);
    const int sw = 40, sh = 30;
    std::vector<uint8_t> src(sw * sh);
    for (auto& v : src) v = static_cast<uint8_t>(rng.in(0, 255));
    // The extra zero row and column let the recurrence run from the first pixel without an edge
    // case.
    std::vector<int32_t> I((sw + 1) * (sh + 1), 0);
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x)
            I[(y + 1) * (sw + 1) + x + 1] = I[y * (sw + 1) + x + 1] + I[(y + 1) * (sw + 1) + x] - I[y * (sw + 1) + x] + src[y * sw + x];
    // Factor 2 with box edges on whole pixels: the block means.
    std::vector<uint8_t> dst(10 * 8);
    afResize_area_rect(dst.data(), 10, 10, 8, I.data(), sw + 1, src.data(), sw, sw, sh, 2.0f, 20, 15);
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 10; ++i) {
            // The output is centred on (20, 15). At factor 2 its 10 x 8 pixels span 20 x 16 source
            // pixels, which puts the top-left corner at (20 - 10, 15 - 8) = (10, 7).
            const int x = 10 + 2 * i, y = 7 + 2 * j;
            const int s = src[y * sw + x] + src[y * sw + x + 1] + src[(y + 1) * sw + x] + src[(y + 1) * sw + x + 1];
            // s / 4 truncates, so a difference of one grey level is allowed for rounding.
            EXPECT_NEAR(s / 4, dst[j * 10 + i], 1) << i << "," << j;
        }
    // Factor 1 copies.
    afResize_area_rect(dst.data(), 10, 10, 8, I.data(), sw + 1, src.data(), sw, sw, sh, 1.0f, 20, 15);
    // At factor 1 the same centre gives the corner (20 - 5, 15 - 4) = (15, 11), and the match must
    // be exact.
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 10; ++i) EXPECT_EQ(src[(11 + j) * sw + 15 + i], dst[j * 10 + i]);
}

// Each map cell is compared with a brute-force sum over the pixels, for one mode on either side of
// the mode < 2 split.
TEST(Offered, EdgeSumMaps) {
    Rng rng(3);
    const int w = 31, h = 26;
    std::vector<uint8_t> img(w * h);
    for (auto& v : img) v = static_cast<uint8_t>(rng.in(0, 255));
    std::vector<int32_t> I((w + 1) * (h + 1), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            I[(y + 1) * (w + 1) + x + 1] = I[y * (w + 1) + x + 1] + I[(y + 1) * (w + 1) + x] - I[y * (w + 1) + x] + img[y * w + x];
    auto box = [&](int r0, int c0, int r1, int c1) {  // rows r0..r1-1, columns c0..c1-1
        int64_t s = 0;
        for (int r = r0; r < r1; ++r)
            for (int c = c0; c < c1; ++c) s += img[r * w + c];
        return s;
    };
    for (int mode : {0, 2}) {
        // The non-zero fill makes a cell left unwritten show up, since cells off the grid must
        // come out as 0.
        std::vector<uint8_t> map(w * h, 0x77);
        std::vector<int32_t> mi((w + 1) * (h + 1), -1);
        FD_EDGEMAPS m{I.data(), w + 1, w, h, map.data(), w, mi.data(), w + 1};
        fcdt_GetHaarEdgeSumMap(&m, mode);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                // Cells off the grid, or whose window would leave the image, keep -1 and so expect
                // 0, just like negative responses.
                int64_t v = -1;
                // A 6 x 4 window whose middle two rows count -2: 24 pixels minus 3 * 8, so a flat
                // area gives 0. Outer rows at 255 around a black middle give 16 * 255 >> 4 = 255,
                // the top of the byte range.
                if (mode < 2 && r % 3 == 0 && c % 2 == 0 && r + 6 <= h && c + 4 <= w)
                    v = box(r, c, r + 6, c + 4) - 3 * box(r + 2, c, r + 4, c + 4);
                // The same pattern turned on its side: 2 rows by 6 columns around column c, with
                // the middle two columns negative, hence c >= 3.
                if (mode >= 2 && r % 2 == 0 && c >= 3 && c % 3 == 0 && r + 2 <= h && c + 3 <= w)
                    v = box(r, c - 3, r + 2, c + 3) - 3 * box(r, c - 1, r + 2, c + 1);
                const int expect = v < 0 ? 0 : static_cast<int>(std::min<int64_t>(v >> 4, 255));
                ASSERT_EQ(expect, map[r * w + c]) << mode << " " << r << "," << c;
            }
        int64_t total = 0;
        for (uint8_t v : map) total += v;
        // The last integral entry must equal the sum of the whole map.
        EXPECT_EQ(total, mi[h * (w + 1) + w]);
    }
}

TEST(Offered, SequencesAndCoordinates) {
    MHandle e = nullptr;
    ASSERT_EQ(0, PFD_InitialFaceEngine(0, &e, 8, 10, 10));
    PFD_DETECTOR* d = nullptr;
    fcdt_DetectorOf(e, &d);
    PFD_FACESLOTS* slots = static_cast<PFD_ENGINE*>(e)->slots;
    AfMemStorage* st = fcdt_afCreateMemStorage(0, 0);
    AfSeq* seq = fcdt_afCreateSeq(st, sizeof(PFD_DETECTION));
    AfSeq* pairs = fcdt_afCreateSeq(st, sizeof(PFD_DETECTION));
    AfSeq* scratch = fcdt_afCreateSeq(st, sizeof(PFD_DETECTION));
    // The grouping functions are called directly here, so the detector state that a scan would
    // otherwise supply is filled in by hand.
    d->scratch = scratch;
    d->rotation = 1;
    d->linkCounter = 1;
    d->workWidth = d->workHeight = 200;
    slots->count = 0;
    PFD_DETECTION a{40, 16, 50, 50, 30, 0, 1}, b{60, 16, 52, 51, 30, 0, 1};
    fcdt_afSeqPush(seq, &a);
    EXPECT_EQ(0, FDGroupSeqEleandDataAssociation(0, seq, pairs, slots, d, scratch, nullptr, nullptr, 0));
    fcdt_afSeqPush(seq, &b);
    // One detection alone produced no group; a second, nearly coinciding one makes a pair and
    // fills one face slot.
    EXPECT_EQ(1, FDGroupSeqEleandDataAssociation(0, seq, pairs, slots, d, scratch, nullptr, nullptr, 0));
    ASSERT_EQ(1, slots->count);
    EXPECT_EQ(15, slots->views[0]);  // the raw frontal code became the frontal code
    // Purification keeps the elements not merged into a pair, link word = width.
    PFD_DETECTION c{10, 15, 120, 120, 24, 7, 1};
    fcdt_afSeqPush(seq, &c);
    FDPurifyFaceSeqEle(0, seq, scratch);
    // a and b went into the pair, so of the three elements pushed only c remains.
    ASSERT_EQ(1, seq->total);
    EXPECT_EQ(24, static_cast<PFD_DETECTION*>(fcdt_afGetSeqElem(seq, 0))->height);
    // Image coordinates into the current level.
    d->currentFactor = 2.0f;
    int32_t x, y, s;
    TransformImageCoordinatestoDetectionCoordinatesFD(100, 41, 40, d, &x, &y, &s);
    EXPECT_EQ(50, x);
    // 41 / 2 = 20.5 comes out as 21, so the half is rounded up and not cut off.
    EXPECT_EQ(21, y);
    EXPECT_EQ(20, s);
    // The scratch sequence lives in st, so the detector must drop its pointer before the storage
    // is released and the engine shut down.
    d->scratch = nullptr;
    slots->count = 0;
    fcdt_afReleaseMemStorage(&st);
    PFD_UninitialFaceEngine(0, e);
}

namespace {
// The callback receives just the faces and an integer, so it reports back to the test through
// these globals.
int g_calls = 0, g_lastCount = 0, g_user = 0;
int32_t OnFace(PFD_FACERES* faces, int32_t user) {
    ++g_calls;
    g_lastCount = faces->count;
    g_user = user;
    return 0;
}
}  // namespace

TEST(Offered, FaceCallback) {
    GlyphTables t;
    MHandle e = nullptr;
    ASSERT_EQ(0, fcdt_InitialFaceEngineWithTables(0, &e, 8, 10, 10, &t.tables));
    Picture p(200, 200);
    DrawGlyph(p, 50, 60, 70);
    Nv21 img = ToNv21(p, 1);
    Result r(10);
    ASSERT_EQ(0, PFD_StillImageFaceDetection(0, e, img.desc(), &r.res, OnFace, 1234, 0, 0));
    EXPECT_EQ(1, r.res.count);
    // The number of calls and the last count have lower bounds only, while the final result must
    // hold exactly one face and the user value must arrive unchanged.
    EXPECT_GE(g_calls, 1);
    EXPECT_GE(g_lastCount, 1);
    EXPECT_EQ(1234, g_user);
    PFD_UninitialFaceEngine(0, e);
}
