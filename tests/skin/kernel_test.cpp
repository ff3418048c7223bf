// Pyramid, channel-access, mask-smoothing and non-local filter kernels against
// sample-by-sample references written here.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "skin_test_util.h"
#include "vl31_nlfilter.h"
#include "vl31_pyramid.h"
#include "vl31_skinmask.h"
#include "vl31_soften.h"

namespace {

// Feeds the kernels seeded random bytes, recomputes the expected samples with plain loops inside
// the test, and adds small hand-worked cases for clamps, edges and refused formats. Tests that
// need random data seed their own generator and share nothing but this helper, so they can run in
// any order and a failing trial repeats with the same standard library. Tests on blocks, pyramids,
// images or tables follow the library's order: create, load, run, compare, release. Expected
// values are exact integers, so a change of rounding in a kernel fails here even when the picture
// would look the same.
std::vector<uint8_t> Random(std::mt19937& rng, size_t n, int lo = 0, int hi = 255) {
    // Both ends are inclusive, so the default range covers all 256 byte values. The distribution
    // runs on int because the standard does not allow uint8_t as its type.
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(d(rng));
    return v;
}


}  // namespace

TEST(PyramidKernels, ReduceMatchesTheBinomialInTheInterior) {
    std::mt19937 rng(1);
    // The sizes keep every tap inside the image: the largest coarse column is 32, which reads fine
    // column 65 of 70, and the largest row is 24, which reads row 49 of 54. Both pitches exceed
    // the widths used, so mixing up pitch and width shows up as wrong samples.
    const int fw = 70, fh = 54, fp = 72, cp = 40;
    for (int trial = 0; trial < 20; ++trial) {
        auto fine = Random(rng, size_t(fp) * fh);
        std::vector<uint8_t> coarse(size_t(cp) * 30, 0);
        const int X0 = 1 + trial % 3, X1 = 30 + trial % 4, Y0 = 1 + trial % 2, Y1 = 25;
        ASSERT_EQ(VL31ReduceBlock(nullptr, fine.data(), fp, fw, fh, X0, X1, Y0, Y1, coarse.data(), cp, 0x10), 0);
        for (int Y = Y0; Y < Y1; ++Y)
            for (int X = X0; X < X1; ++X) {
                // The tap weights are 1 2 1 in each direction, so they add up to 16. Adding 8
                // before the shift by 4 rounds to nearest, with halves going up.
                int sum = 0;
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i)
                        sum += (2 - std::abs(i)) * (2 - std::abs(j)) * fine[size_t(2 * Y + j) * fp + 2 * X + i];
                ASSERT_EQ(coarse[size_t(Y) * cp + X], (sum + 8) >> 4) << X << "," << Y;
            }
    }
    // Corner with two taps in both directions, a flat block, and a format refused.
    std::vector<uint8_t> f = {10, 20, 0, 0, 30, 40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, c(16, 0);
    // At coarse position 0,0 the taps left of and above the image drop out. The remaining four
    // count equally: (100 + 2) >> 2 = 25. Keeping the 1 2 1 weights and renormalising would give
    // 180 / 9 = 20, so this value tells the two rules apart.
    VL31ReduceBlock_U8_C(f.data(), 4, 4, 4, 0, 1, 0, 1, c.data(), 4);
    EXPECT_EQ(c[0], (10 + 20 + 30 + 40 + 2) >> 2);
    // A constant picture must keep its level both at the corner, out[0], and at coarse position
    // 1,1, out[5], where the full kernel applies. That holds only if the weights of each case add
    // up to their divisor.
    std::vector<uint8_t> flat(16, 100), out(16, 0);
    VL31ReduceBlock(nullptr, flat.data(), 4, 4, 4, 0, 2, 0, 2, out.data(), 4, 0x10);
    EXPECT_EQ(out[0], 100);
    EXPECT_EQ(out[5], 100);
    // Format 0x110 must leave the destination alone, so the prefill of 7 has to survive the call.
    std::vector<uint8_t> untouched(16, 7);
    VL31ReduceBlock(nullptr, flat.data(), 4, 4, 4, 0, 2, 0, 2, untouched.data(), 4, 0x110);
    EXPECT_EQ(untouched[0], 7);
}

TEST(PyramidKernels, WordFormsEqualTheSampleForms) {
    std::mt19937 rng(2);
    const int cw = 24, ch = 20, cp = 24, fp = 52;
    for (int trial = 0; trial < 200; ++trial) {
        // The random rectangle starts at any alignment from 0 to 10 and is at least 4 wide and 2
        // high. The last term adds 0 to 3 columns, so widths that are no multiple of four occur
        // and the word forms have to handle leftover samples at either end.
        std::uniform_int_distribution<int> pos(0, 10);
        const int x0 = pos(rng), y0 = pos(rng);
        const int x1 = std::min(2 * cw, x0 + 4 + pos(rng) * 4 + pos(rng) % 4);
        const int y1 = std::min(2 * ch, y0 + 2 + pos(rng) * 3);
        auto coarse = Random(rng, size_t(cp) * ch);
        auto fine = Random(rng, size_t(fp) * 2 * ch);
        // Analysis, synthesis and expansion.
        using Fn = void (*)(uint8_t*, int32_t, int32_t, int32_t, int32_t, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
        const Fn pairs[3][2] = {{VL31AnalysisBlock_U8_C, VL31AnalysisBlock_U8_Arm},
                                {VL31SynthesisBlock_U8_C, VL31SynthesisBlock_U8_Arm},
                                {VL31ExpandBlock_U8_C, VL31ExpandBlock_U8_Arm}};
        for (const auto& p : pairs) {
            // Both forms start from the same fine samples and the whole buffers are compared, not
            // just the rectangle. A word store that spills past x1 or into the row padding
            // therefore fails too.
            auto a = fine, b = fine;
            p[0](a.data(), fp, x0, x1, y0, y1, coarse.data(), cp, cw, ch);
            p[1](b.data(), fp, x0, x1, y0, y1, coarse.data(), cp, cw, ch);
            ASSERT_EQ(a, b) << "trial " << trial;
        }
        // Reduce, away from the last column and row, where the word form takes the full
        // kernel by its definition.
        const int fw = 48, fh = 40;
        auto src = Random(rng, size_t(fp) * fh);
        std::vector<uint8_t> ca(size_t(cp) * 20, 0), cb = ca;
        // X1 is at most 4 + 3 + 10 = 17 of 24 coarse columns and Y1 at most 3 + 2 + 10 = 15 of 20
        // rows, so the last column and row are never reached. X0 and Y0 can be 0, so the left and
        // top edges are compared.
        const int X0 = pos(rng) % 5, X1 = std::min(23, X0 + 3 + pos(rng)), Y0 = pos(rng) % 4, Y1 = std::min(19, Y0 + 2 + pos(rng));
        VL31ReduceBlock_U8_C(src.data(), fp, fw, fh, X0, X1, Y0, Y1, ca.data(), cp);
        VL31ReduceBlock_U8_Arm(src.data(), fp, fw, fh, X0, X1, Y0, Y1, cb.data(), cp);
        ASSERT_EQ(ca, cb) << "reduce trial " << trial;
    }
}

TEST(PyramidKernels, AnalysisAndSynthesisFollowTheirRules) {
    // Worked values: E between 10 and 11 is 10, the detail of 10 is 0; a clamped detail
    // loses its excess; -128 on 50 gives 0; a last odd column without neighbour stays.
    std::vector<uint8_t> coarse = {10, 11, 50, 50};
    std::vector<uint8_t> fine = {10, 10, 250, 0};
    // Only fine column 1 is processed. It lies between coarse 10 and 11, whose mean is cut down to
    // 10; rounding up would leave a detail of -1 instead of 0. Synthesis forms the same estimate,
    // so the pair returns 10 whichever way the mean is rounded, and the detail check is what fixes
    // the rule.
    VL31AnalysisBlock_U8_C(fine.data(), 4, 1, 2, 0, 1, coarse.data(), 4, 2, 1);
    EXPECT_EQ(fine[1], 0);
    VL31SynthesisBlock_U8_C(fine.data(), 4, 1, 2, 0, 1, coarse.data(), 4, 2, 1);
    EXPECT_EQ(fine[1], 10);
    std::vector<uint8_t> c2 = {100, 100, 100, 100}, f2 = {250, 0, 0, 0};
    // The difference 250 - 100 = 150 does not fit a signed byte and is stored as 127. Synthesis
    // then gives 100 + 127 = 227, so the round trip is exact only while differences stay within
    // -128 to 127.
    VL31AnalysisBlock_U8_C(f2.data(), 4, 0, 1, 0, 1, c2.data(), 4, 2, 1);
    EXPECT_EQ(int8_t(f2[0]), 127);
    VL31SynthesisBlock_U8_C(f2.data(), 4, 0, 1, 0, 1, c2.data(), 4, 2, 1);
    EXPECT_EQ(f2[0], 227);
    std::vector<uint8_t> c3 = {50, 50, 50, 50}, f3 = {uint8_t(int8_t(-128)), 0, 0, 0};
    // 50 - 128 = -78 is below the sample range and has to clamp to 0 rather than wrap to 178.
    VL31SynthesisBlock_U8_C(f3.data(), 4, 0, 1, 0, 1, c3.data(), 4, 2, 1);
    EXPECT_EQ(f3[0], 0);
    std::vector<uint8_t> c4 = {10, 20, 0, 0}, f4 = {1, 2, 3, 99};
    // Fine column 3 would need coarse column 2, but the coarse width is 2. The sample therefore
    // keeps its 99 even though the requested range includes it.
    VL31AnalysisBlock_U8_C(f4.data(), 4, 0, 4, 0, 1, c4.data(), 4, 2, 1);
    EXPECT_EQ(f4[3], 99);
}

TEST(BlockPyramid, AnalysisThenSynthesisIsExactWhenDetailsFit) {
    std::mt19937 rng(3);
    for (int levels : {2, 3, 4}) {
        const int W = 200, H = 136;
        // The range 90 to 160 makes exact reconstruction possible. Reduced and interpolated values
        // are averages and stay in the same range, so a detail is at most 70 in size and never
        // clamps. Full-range noise would lose the excess, as in the clamp case of the kernel test.
        std::vector<uint8_t> y = Random(rng, size_t(W) * H, 90, 160);
        VL31_IMAGE im{};
        im.width = W;
        im.height = H;
        im.format = VL31_FMT_GRAY;
        im.pitch[0] = W;
        im.buffer = y.data();
        // The block at 0 touches the left image edge, so its border has to be made up there. The
        // block at 64 ends at column 160 of 200.
        for (int x0 : {0, 64}) {
            VL31_IMGPYRBLOCK set{};
            VL31_QUAD b, m;
            // The finest border doubles with each extra level: 16, 32 and 64 for 2, 3 and 4
            // levels. Halved once per step down, it still measures 8 at the coarsest level.
            VL31SetRectExt(&b, 8 << (levels - 1));
            VL31SetRectExt(&m, 8);
            const VL31_SIZE size{96, 64};
            ASSERT_EQ(VL31IPB_Init_Ex(nullptr, &set, 0x10000011u, W, H, &size, &b, &m, levels, 0, 1), 0);
            VL31IPB_SetPosEx(&set, x0, 32, 96, 64, W, H);
            // The last argument sets the direction: 1 loads the block from the image, 0 writes it
            // back. The store below goes to a separate zeroed image, so matching samples must come
            // from the synthesis and not from the input.
            VL31IPB_UpdateBlock(&set, &im, 1);
            ASSERT_EQ(VL31IPB_Analysis(nullptr, &set), 0);
            ASSERT_EQ(VL31PB_Synthesis(nullptr, &set.pyramids[0]), 0);
            std::vector<uint8_t> out(y.size(), 0);
            VL31_IMAGE o = im;
            o.buffer = out.data();
            VL31IPB_UpdateBlock(&set, &o, 0);
            for (int r = 32; r < 96; ++r)
                for (int c = x0; c < x0 + 96; ++c)
                    ASSERT_EQ(out[size_t(r) * W + c], y[size_t(r) * W + c]) << levels << " " << c << "," << r;
            VL31IPB_Release(nullptr, &set);
        }
    }
}

TEST(ChannelBlocks, MirrorFillIsReflectPadding) {
    std::mt19937 rng(4);
    // A block whose interior starts at the image's top-left corner: the border holds the
    // samples of reflect padding (the edge sample not repeated).
    const int W = 40, H = 30, B = 8;
    auto img = Random(rng, size_t(W) * H);
    VL31_CHANNELBLOCK blk{};
    VL31_QUAD b;
    VL31SetRectExt(&b, B);
    const VL31_SIZE size{W, H};
    ASSERT_EQ(VL31CB_Init_Ex(nullptr, &blk, 0x10, &b, &size, W, H), 0);
    // Only the interior is filled, shifted by B in both directions. The border contents must then
    // come from the mirror fill alone.
    for (int r = 0; r < H; ++r) std::memcpy(blk.data + size_t(r + B) * blk.pitch + B, &img[size_t(r) * W], W);
    VL31CB_AutoMirrorFill(&blk, 0, 0);
    // Reflects once about the edge sample: -1 maps to 1, and for a width of 40 column 40 maps to
    // 38. One reflection is enough because the border of 8 is smaller than the image.
    auto reflect = [](int v, int n) { return v < 0 ? -v : v >= n ? 2 * (n - 1) - v : v; };
    for (int r = -B; r < H + B; ++r)
        for (int c = -B; c < W + B; ++c)
            ASSERT_EQ(blk.data[size_t(r + B) * blk.pitch + c + B], img[size_t(reflect(r, H)) * W + reflect(c, W)])
                << c << "," << r;
    VL31CB_Release(nullptr, &blk);
    // A valid rectangle filling the block leaves it alone; one column missing on the
    // left fills column 0 from column 2.
    std::vector<uint8_t> d = {1, 2, 3, 4, 5, 6, 7, 8};
    const __tag_rect all{0, 0, 4, 2}, one{1, 0, 4, 2};
    VL31MirrorFill(d.data(), 4, 2, 4, 0x10, &all);
    EXPECT_EQ(d, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // The first valid column, 1, is the mirror axis, so column 0 takes column 2 in both rows: 3 in
    // the first and 7 in the second.
    VL31MirrorFill(d.data(), 4, 2, 4, 0x10, &one);
    EXPECT_EQ(d[0], 3);
    EXPECT_EQ(d[4], 7);
}

TEST(ChannelBlocks, WordAccessorsEqualTheirSampleRules) {
    std::mt19937 rng(5);
    for (int width : {2, 7, 8, 15, 16, 33}) {
        // The row pitch 2 * width + 4 is a multiple of four only for even widths. For 7, 15 and 33
        // it is 18, 34 and 70, so the alignment of the packed rows alternates and word code cannot
        // rely on every row starting alike.
        const int h = 3, ip = 2 * width + 4, bp = 40;
        auto image = Random(rng, size_t(ip) * h);
        // Packed pairs: load, compare with the byte rule, store back into a copy.
        struct Order {
            decltype(&VL31AccessChannel_YC1YC2) fn;
            // Byte offsets inside a four-byte pair. y0 is the luma of the left pixel, y1 that of
            // the right one; c1 goes to the first chroma plane and c2 to the second.
            int y0, c1, y1, c2;
        };
        const Order orders[] = {{VL31AccessChannel_YC1YC2, 0, 1, 2, 3},
                                {VL31AccessChannel_C1YC2Y, 1, 0, 3, 2},
                                {VL31AccessChannel_Y1VY0U, 2, 3, 0, 1}};
        for (const Order& o : orders) {
            std::vector<uint8_t> Y(size_t(bp) * h, 0), A(Y), B(Y);
            o.fn(image.data(), ip, Y.data(), bp, A.data(), bp, B.data(), bp, width, h, 1);
            for (int r = 0; r < h; ++r)
                for (int i = 0; i < width / 2; ++i) {
                    const uint8_t* g = &image[size_t(r) * ip + 4 * i];
                    ASSERT_EQ(Y[size_t(r) * bp + 2 * i], g[o.y0]);
                    ASSERT_EQ(Y[size_t(r) * bp + 2 * i + 1], g[o.y1]);
                    ASSERT_EQ(A[size_t(r) * bp + i], g[o.c1]);
                    ASSERT_EQ(B[size_t(r) * bp + i], g[o.c2]);
                }
            // The 0xEE prefill marks bytes the store must not touch. For width 7, three whole
            // pairs write 12 bytes of each 18-byte row, and the other 6 must still read 0xEE.
            std::vector<uint8_t> back(image.size(), 0xEE);
            o.fn(back.data(), ip, Y.data(), bp, A.data(), bp, B.data(), bp, width, h, 0);
            for (int r = 0; r < h; ++r) {
                for (int k = 0; k < 4 * (width / 2); ++k) ASSERT_EQ(back[size_t(r) * ip + k], image[size_t(r) * ip + k]);
                // The last odd pixel is never written.
                for (int k = 4 * (width / 2); k < ip; ++k) ASSERT_EQ(back[size_t(r) * ip + k], 0xEE);
            }
        }
        // Luma of packed Y0 U Y1 V through the generic access (word path when aligned).
        alignas(4) uint8_t blk[3][40];
        ASSERT_EQ(VL31AccessChannel(image.data(), ip, &blk[0][0], 40, width, h, 2, 0, 0x10, 1), 0);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < width; ++c) ASSERT_EQ(blk[r][c], image[size_t(r) * ip + 2 * c]);
        // Chroma pairs.
        std::vector<uint8_t> A(size_t(bp) * h), B(A);
        // Here width counts chroma pairs, so a row uses 2 * width bytes of the image, which fits
        // the pitch. The last argument of 1 loads from the image into the planes.
        VL31AccessChannel_C1C2(image.data(), ip, A.data(), bp, B.data(), bp, width, h, 1);
        for (int r = 0; r < h; ++r)
            for (int i = 0; i < width; ++i) {
                ASSERT_EQ(A[size_t(r) * bp + i], image[size_t(r) * ip + 2 * i]);
                ASSERT_EQ(B[size_t(r) * bp + i], image[size_t(r) * ip + 2 * i + 1]);
            }
    }
    uint8_t px[4] = {1, 2, 3, 4}, b[4] = {9, 9, 9, 9};
    // A sample format of 0x40 must be reported as an error and must leave the destination byte at
    // 9.
    EXPECT_EQ(VL31AccessChannel(px, 4, b, 4, 1, 1, 1, 0, 0x40, 1), VL31_ERR_SAMPLE);
    EXPECT_EQ(b[0], 9);
}

TEST(SkinMaskKernels, IntegralAndBoxSmoothingMatchBruteForce) {
    std::mt19937 rng(6);
    const int w = 37, h = 29, p = 40;
    auto src = Random(rng, size_t(p) * h);
    // The tables have one row and one column more than the image, and entry (y, x) sums the
    // samples strictly above and to the left of it. Row 0 and column 0 are therefore 0, and the
    // prefill of 99 proves that they are written. The largest possible sum of squares is 37 * 29 *
    // 65025 = 69,771,825, well inside 32 bits.
    std::vector<uint32_t> sums(size_t(w + 1) * (h + 1), 99), sq(sums);
    VL31Integral_UINT32(src.data(), p, 0x10, sums.data(), sq.data(), w + 1, w, h);
    for (int y = 0; y <= h; ++y)
        for (int x = 0; x <= w; ++x) {
            uint32_t s = 0, q = 0;
            for (int j = 0; j < y; ++j)
                for (int i = 0; i < x; ++i) {
                    s += src[size_t(j) * p + i];
                    q += src[size_t(j) * p + i] * src[size_t(j) * p + i];
                }
            ASSERT_EQ(sums[size_t(y) * (w + 1) + x], s);
            ASSERT_EQ(sq[size_t(y) * (w + 1) + x], q);
        }
    for (int n : {8, 5}) {
        std::vector<uint8_t> dst(src.size(), 0);
        ASSERT_EQ(VL31SmoothBlock(nullptr, src.data(), p, 0x10, dst.data(), p, 0x10, w, h, n), 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // The window starts n / 2 before the sample. For 8 it covers 4 samples before and
                // 3 after, for 5 it is centred. At the image edges it is cut off and the mean is
                // taken over what remains.
                const int x0 = std::max(0, x - n / 2), x1 = std::min(w, x - n / 2 + n);
                const int y0 = std::max(0, y - n / 2), y1 = std::min(h, y - n / 2 + n);
                uint32_t s = 0;
                for (int j = y0; j < y1; ++j)
                    for (int i = x0; i < x1; ++i) s += src[size_t(j) * p + i];
                // The upper bound is strict, so the last window that still fits counts as an edge
                // case. With n = 8 and w = 37, column 33 covers 29 to 36 completely, yet it takes
                // the rounded rule. This matters for n = 8, where full windows truncate: a sum of
                // 63 gives 0 by the shift but 1 by the rounded rule.
                const bool full = x >= n / 2 && x < n / 2 + w - n && y >= n / 2 && y < n / 2 + h - n;
                const uint32_t c = uint32_t((x1 - x0) * (y1 - y0));
                const uint32_t want = full ? (n == 8 ? s >> 6 : (s + uint32_t(n * n / 2)) / uint32_t(n * n)) : (s + c / 2) / c;
                ASSERT_EQ(dst[size_t(y) * p + x], want) << n << " " << x << "," << y;
            }
    }
    // A block no wider than the window stays as it is.
    std::vector<uint8_t> narrow = src;
    // Source and destination are the same buffer here, so the call must return without writing:
    // width 8 equals the window size 8.
    VL31SmoothBlock(nullptr, narrow.data(), p, 0x10, narrow.data(), p, 0x10, 8, h, 8);
    EXPECT_EQ(narrow, src);
}

TEST(FaceMask, BlockMeanReductionMatchesBruteForce) {
    std::mt19937 rng(7);
    const int W = 64, H = 48, s = 4;
    auto y = Random(rng, size_t(W) * H), vu = Random(rng, size_t(W) * H / 2);
    VL31_IMAGE src{};
    src.width = W;
    src.height = H;
    src.format = VL31_FMT_NV21;
    src.pitch[0] = src.pitch[1] = W;
    src.plane[0] = y.data();
    src.plane[1] = vu.data();
    VL31_IMAGE dst{};
    ASSERT_EQ(VL31ImgCreate(nullptr, &dst, VL31_FMT_YUV444, W / s, H / s), 0);
    VL31ReduceImage(&src, &dst, s, s);
    for (int r = 0; r < H / s; ++r)
        for (int c = 0; c < W / s; ++c) {
            int sy = 0, su = 0, sv = 0;
            for (int j = 0; j < s; ++j)
                for (int i = 0; i < s; ++i) sy += y[size_t(r * s + j) * W + c * s + i];
            for (int j = 0; j < s / 2; ++j)
                for (int i = 0; i < s / 2; ++i) {
                    // NV21 stores V before U, while the 4:4:4 output below is Y, U, V, so the two
                    // chroma sums swap places. A 4 x 4 luma block covers 2 x 2 chroma pairs, which
                    // is why their divisor is s * s / 4. All three means are truncated.
                    const uint8_t* p = &vu[size_t(r * s / 2 + j) * W + 2 * (c * s / 2 + i)];
                    sv += p[0];
                    su += p[1];
                }
            const uint8_t* o = dst.buffer + size_t(r) * dst.pitch[0] + 3 * c;
            ASSERT_EQ(o[0], sy / (s * s));
            ASSERT_EQ(o[1], su / (s * s / 4));
            ASSERT_EQ(o[2], sv / (s * s / 4));
        }
    VL31ImgRelease(nullptr, &dst);
}

TEST(NonLocalKernels, DistancesAndSumsMatchBruteForce) {
    std::mt19937 rng(8);
    const int p = 16;
    for (int trial = 0; trial < 100; ++trial) {
        alignas(4) uint8_t buf[16 * 16];
        auto r = Random(rng, sizeof(buf));
        std::memcpy(buf, r.data(), sizeof(buf));
        // The 8 x 8 window starts at (4, 4) of a 16 x 16 buffer, leaving 4 samples on every side.
        // The largest shift used, 3 across and 2 down, ends at column 14 and row 13. The offset of
        // 68 keeps the window word-aligned.
        const uint8_t* w = buf + 4 * p + 4;
        for (bool is_signed : {false, true}) {
            auto val = [&](const uint8_t* q) { return is_signed ? int(int8_t(*q)) : int(*q); };
            auto sad = [&](int dx, int dy) {
                int s = 0;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) s += std::abs(val(w + y * p + x) - val(w + (y + dy) * p + x + dx));
                return s;
            };
            // The squared measure cannot overflow: the largest sum of differences is 64 * 255 =
            // 16320, whose square is 266,342,400. The horizontal, vertical and general functions
            // return this scale, while the two diagonal ones return the plain sum, so their
            // results must not be compared directly.
            auto sq = [](int s) { return int(uint32_t(s) * uint32_t(s)) >> 6; };
            int a, b;
            (is_signed ? VL31DiffAbsSum_H8_I8_Arm : VL31DiffAbsSum_H8_U8_Arm)(w, p, &a, &b);
            ASSERT_EQ(a, sq(sad(-1, 0)));
            ASSERT_EQ(b, sq(sad(1, 0)));
            (is_signed ? VL31DiffAbsSum_V8_I8_Arm : VL31DiffAbsSum_V8_U8_Arm)(w, p, &a, &b);
            ASSERT_EQ(a, sq(sad(0, -1)));
            ASSERT_EQ(b, sq(sad(0, 1)));
            (is_signed ? VL31DiffAbsSum_DL8_I8_Arm : VL31DiffAbsSum_DL8_U8_Arm)(w, p, &a, &b);
            ASSERT_EQ(a, sad(-1, -1));
            ASSERT_EQ(b, sad(1, 1));
            (is_signed ? VL31DiffAbsSum_DR8_I8_Arm : VL31DiffAbsSum_DR8_U8_Arm)(w, p, &a, &b);
            ASSERT_EQ(a, sad(1, -1));
            ASSERT_EQ(b, sad(-1, 1));
            const uint32_t fmt = is_signed ? 0x110 : 0x10;
            ASSERT_EQ(VL31DiffAbsSum(w, p, w + 2 * p + 3, p, fmt), sq(sad(3, 2)));
            // Unaligned windows take the byte path with the same value.
            ASSERT_EQ(VL31DiffAbsSum(w + 1, p, w + 2 * p, p, fmt),
                      (is_signed ? VL31DiffAbsSum_I8_C : VL31DiffAbsSum_U8_C)(w + 1, p, w + 2 * p, p));
            ASSERT_EQ((is_signed ? VL31DiffAbsSum_I8_C : VL31DiffAbsSum_U8_C)(w, p, w + 2 * p + 3, p), sq(sad(3, 2)));
        }
        // Weighted sums and the blend.
        for (int n : {8, 4}) {
            std::vector<uint16_t> acc(64, 0);
            std::vector<uint32_t> ref(64, 0);
            // w1 + w2 is 17 in every trial, so with the 7 added below the total weight is 24. The
            // largest accumulated value is 24 * 255 = 6120, which fits the 16-bit sums.
            const int w1 = 1 + trial % 16, w2 = 16 - trial % 16;
            VL31TwoWeightSum_U8_U16(acc.data(), w, w1, w + p + 1, w2, p, n);
            VL31OneWeightSum_U8_U16(acc.data(), w + 2, p, 7, n);
            int total = w1 + w2 + 7;
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x)
                    ref[size_t(y * n + x)] = w1 * w[y * p + x] + w2 * w[(y + 1) * p + x + 1] + 7 * w[y * p + x + 2];
            for (int i = 0; i < n * n; ++i) ASSERT_EQ(acc[size_t(i)], ref[size_t(i)]);
            uint8_t out[64];
            const int keep = trial * 2;
            VL31ImgFromSum_U8_U16(w, p, total, keep, n, out, 8, acc.data());
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    // The division is done with a truncated reciprocal, 65535 / 24 = 2730. For a
                    // sum of 2400 this gives (2412 * 2730) >> 16 = 100. The blend then moves from
                    // this mean towards the original sample by keep / 256, so keep = 0 returns the
                    // mean itself.
                    const int m = int(((ref[size_t(y * n + x)] + uint32_t(total / 2)) * (65535u / uint32_t(total))) >> 16);
                    ASSERT_EQ(out[y * 8 + x], ((m << 8) + (w[y * p + x] - m) * keep + 128) >> 8);
                }
        }
        int32_t sum;
        uint32_t var;
        VL31GetMeanAndVar_B8_U8_Arm(w, p, &sum, &var);
        int64_t S = 0, Q = 0;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                S += w[y * p + x];
                Q += w[y * p + x] * w[y * p + x];
            }
        ASSERT_EQ(sum, S);
        // The variance is left unnormalised, as 64 times the sum of squares minus the squared sum.
        // That is 4096 times the true variance, so a threshold compared with it needs the same
        // factor.
        ASSERT_EQ(var, uint32_t(64 * Q - S * S));
    }
    // Worked values.
    alignas(4) uint8_t a[8 * 8], b[8 * 8], ramp[10 * 16];
    std::memset(a, 5, sizeof(a));
    std::memset(b, 6, sizeof(b));
    EXPECT_EQ(VL31DiffAbsSum(a, 8, a, 8, 0x10), 0);
    // All 64 samples differ by 1, so the sum is 64 and 64 * 64 >> 6 = 64. The next call passes
    // format 0x20 and must return 0 for the same differing blocks.
    EXPECT_EQ(VL31DiffAbsSum(a, 8, b, 8, 0x10), 64);
    EXPECT_EQ(VL31DiffAbsSum(a, 8, b, 8, 0x20), 0);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 16; ++x) ramp[y * 16 + x] = uint8_t(x);
    int l, r;
    VL31DiffAbsSum_H8_U8_Arm(ramp + 16 + 1, 16, &l, &r);
    EXPECT_EQ(l, 64);
    EXPECT_EQ(r, 64);
    std::vector<int16_t> acc(16, 0);
    uint8_t minus3[16];
    std::memset(minus3, uint8_t(int8_t(-3)), 16);
    // The accumulated value is 16 * -3 = -48 with total weight 16. The expected output is -2, not
    // the exact mean -3, so a signed version that rounds to nearest would fail here.
    VL31OneWeightSum_I8_I16(acc.data(), minus3, 4, 16, 4);
    uint8_t out[16];
    VL31ImgFromSum_I8_I16(minus3, 4, 16, 0, 4, out, 4, acc.data());
    EXPECT_EQ(int8_t(out[0]), -2);
    std::vector<uint16_t> u(16, 5), before = u;
    // A block size of 6 must leave the sums unchanged; the sizes used above are 8 and 4.
    VL31TwoWeightSum_U8_U16(u.data(), a, 1, a, 1, 8, 6);
    EXPECT_EQ(u, before);
    // The weight table.
    VL31_NLTABLE t{};
    ASSERT_EQ(VL31CreateNLTable(nullptr, &t), 0);
    // The expected weights equal 16 * exp(-i / 16) rounded to nearest: entry 5 is 11.7 and becomes
    // 12, entry 55 is 0.51 and becomes 1, entry 56 is 0.48 and becomes 0. From there to entry 63 a
    // patch has no influence.
    const int head[] = {16, 15, 14, 13, 12, 12, 11, 10, 10, 9, 9, 8, 8, 7, 7, 6, 6, 6, 5, 5, 5, 4, 4, 4, 4};
    for (int i = 0; i < 25; ++i) EXPECT_EQ(t.weights[i], head[i]);
    EXPECT_EQ(t.weights[55], 1);
    EXPECT_EQ(t.weights[56], 0);
    EXPECT_EQ(t.weights[63], 0);
    VL31ReleaseNLTable(nullptr, &t);
}

TEST(NonLocalFilter, RequestsAndDissimilarNeighbours) {
    // Option and keep rules.
    VL31_FLTREQUEST q{};
    q.keep = 100;
    q.flags = 0x04;
    // The images are null, so the option flags must be rejected before any of them is read.
    EXPECT_EQ(VL31Flt_Block(nullptr, nullptr, nullptr, &q, nullptr), VL31_ERR_FILTER_OPTION);
    VL31_NLPARAM p{};
    q.flags = 0x10;
    q.level = 5;
    ASSERT_EQ(VL31Flt_Params(&q, &p), 0);
    EXPECT_EQ(p.h, 120);
    EXPECT_EQ(p.n, 4);
    EXPECT_EQ(p.radius, 3);
    // p still holds the results of the previous request, so the radius has to be actively reset
    // from 3 to 0.
    q.flags = 0x19;
    q.level = 0;
    ASSERT_EQ(VL31Flt_Params(&q, &p), 0);
    EXPECT_EQ(p.radius, 0);
    EXPECT_EQ(p.descent, 0);
    EXPECT_EQ(p.flat_factor, 16);

    // A checkerboard: every shifted patch is as far as can be. The weight index
    // (s d + 8192) >> 14 of such a patch leaves 32 bits when the map value is small; it
    // must still give no weight, so the sub-block keeps its samples exactly.
    alignas(4) uint8_t buf[32 * 32];
    // A shift by an odd distance changes all 64 samples by 255: the sum is 16320 and 16320 * 16320
    // >> 6 = 4,161,600. Multiplied by a scale of 1033 or more this passes 2^32, and a wrapped
    // product could land on a small index with a large weight.
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) buf[y * 32 + x] = ((x + y) & 1) ? 255 : 0;
    VL31_NLTABLE t{};
    ASSERT_EQ(VL31CreateNLTable(nullptr, &t), 0);
    alignas(16) uint8_t work[VL31_NL_WORK_BYTES];
    for (int m : {1, 2, 3, 40, 255}) {
        for (int radius : {3, 1}) {
            alignas(4) uint8_t copy[32 * 32];
            std::memcpy(copy, buf, sizeof(buf));
            // The block at (12, 12) leaves 12 samples of margin on each side, more than the search
            // radius of 3 needs. Source and result are separate buffers, so filtered samples never
            // feed later patches.
            VL31NL_OneBlock(buf + 12 * 32 + 12, 32, copy + 12 * 32 + 12, 32, 0x10, 8, radius == 1 ? 2 : 0, radius, 0,
                            m, 40, &t, work);
            // Shifts by an even distance match exactly and keep the pattern; odd ones
            // must get nothing.
            for (int y = 12; y < 20; ++y)
                for (int x = 12; x < 20; ++x) ASSERT_EQ(copy[y * 32 + x], buf[y * 32 + x]) << m << " " << radius;
        }
    }
    VL31ReleaseNLTable(nullptr, &t);
}

TEST(SoftenParameters, TablesAndBandSplits) {
    VL31_CLEANPARAM p{};
    // Only luma_gain is passed, yet the options, amounts and details are read back afterwards. The
    // function reaches them from that address, so the placement of these fields within
    // VL31_CLEANPARAM is part of its contract.
    VL31SetDefaultCleanParam(p.luma_gain, 2, 50, 2);
    EXPECT_EQ(uint32_t(p.luma_options), 0x10101014u);
    EXPECT_EQ(p.luma_gain[0], 256);
    EXPECT_EQ(p.luma_amount[0], 128);
    EXPECT_EQ(p.luma_detail[0], 271);
    VL31SetDefaultCleanParam(p.luma_gain, 6, 100, 0x103);
    EXPECT_EQ(p.luma_gain[0], 1024);
    EXPECT_EQ(p.luma_detail[4], 286);
    EXPECT_EQ(uint32_t(p.luma_options), 0x10101014u);
    VL31SetDefaultCleanParam(p.luma_gain, 6, 1, 0);
    EXPECT_EQ(p.luma_amount[2], 5);
    EXPECT_EQ(uint32_t(p.chroma_options), 0x14140000u);
    // The expected first gain grows with the square of the third argument: 256 at 50, 576 at 75
    // and 1024 at 100, since 1024 * 0.75 * 0.75 = 576.
    VL31SetDefaultCleanParam(p.luma_gain, 6, 75, 0);
    EXPECT_EQ(p.luma_gain[0], 576);

    // A region of one full 100 x 100 block at scale 4 (160,000 pixels): two bands of
    // about equal skin count; a band that cannot fit its pool is refused up front.
    std::vector<uint8_t> data(104 * 104, 0);
    for (int y = 0; y < 100; ++y) std::memset(&data[size_t(y) * 104], 200, 100);
    VL31_MASK m{data.data(), 104, 104, 104, {0, 0, 100, 100}};
    VL31_CLEANPARAM q{};
    q.levels = 3;
    q.chroma_levels = 2;
    VL31SetDefaultCleanParam(q.luma_gain, 3, 50, 0x102);
    __tag_rect bands[8];
    const int n = VL31SkinClean_Bands(&m, 4, &q, VL31_FMT_NV21, 0x380000, bands, 8);
    ASSERT_EQ(n, 3);
    int rows = 0;
    // Band rectangles are in mask units, so the heights must add up to the 100 mask rows and not
    // to the 400 image rows they stand for at scale 4.
    for (int i = 0; i < n; ++i) rows += bands[i].bottom - bands[i].top;
    EXPECT_EQ(rows, 100);
    EXPECT_EQ(VL31SkinClean_Bands(&m, 4, &q, VL31_FMT_NV21, 60000, bands, 8), VL31_ERR_NOMEM);
    // Memory bands: a tight pool gives many bands, each within it.
    const uint32_t tight = uint32_t(VL31BandEstimate(&q, VL31_FMT_NV21, 10, 100, 4) + 49152);
    const int k = VL31SkinClean_Bands(&m, 4, &q, VL31_FMT_NV21, tight, bands, 8);
    ASSERT_GE(k, 4);
    // The array holds 8 rectangles, so the loop stops there even if the returned count is larger.
    for (int i = 0; i < std::min(k, 8); ++i)
        EXPECT_LT(VL31BandEstimate(&q, VL31_FMT_NV21, bands[i].bottom - bands[i].top, bands[i].right - bands[i].left, 4) + 49151,
                  tight);
}

TEST(SkinTone, WorkedValuesAndChroma) {
    // Y 128 under mask 255 at strength 96 becomes 151; Y 0 stays 0; chroma only moves
    // with a colour amount.
    const int W = 16, H = 8, s = 2;
    std::vector<uint8_t> y(W * H, 128), vu(W * H / 2, 140);
    // One black sample is set apart to show that brightening leaves 0 at 0. The 8 x 4 mask at
    // scale 2 covers the whole 16 x 8 picture, so the samples checked further on lie under full
    // mask.
    y[0] = 0;
    std::vector<uint8_t> mdata(8 * 4, 255);
    VL31_MASK m{mdata.data(), 8, 8, 4, {0, 0, 8, 4}};
    VL31_IMAGE im{};
    im.width = W;
    im.height = H;
    im.format = VL31_FMT_NV21;
    im.pitch[0] = im.pitch[1] = W;
    im.plane[0] = y.data();
    im.plane[1] = vu.data();
    ASSERT_EQ(VL31SkinBeautyByMaskEx(nullptr, &im, &im, &m, s, 96, 0, 0, 0xABD7EF), 0);
    EXPECT_EQ(y[0], 0);
    EXPECT_EQ(y[5], 151);
    EXPECT_EQ(y[W * 3 + 7], 151);
    EXPECT_TRUE(std::all_of(vu.begin(), vu.end(), [](uint8_t v) { return v == 140; }));
    // This call works in place on the luma already changed by the first one. Only the amount of 30
    // is non-zero, and vu[1], the U sample of the first NV21 pair, has to move away from 140.
    ASSERT_EQ(VL31SkinBeautyByMaskEx(nullptr, &im, &im, &m, s, 0, 0, 30, 0xABD7EF), 0);
    EXPECT_NE(vu[1], 140);
}

TEST(BlockLoops, PositionsAndCarriedBordersMatchTheImage) {
    // Loop positions of a 100 x 60 area with 32 x 32 steps.
    const VL31_SIZE step{32, 32};
    const __tag_rect area{0, 0, 100, 60};
    int32_t pos[2] = {0, 0};
    // The start position is entered by hand because VL31LoopNext advances before it reports.
    // Blocks may stick out of the area: the one at column 96 is visited although only 4 of its 32
    // columns lie inside. When the walk ends, pos[0] is left past the right edge.
    std::vector<std::pair<int, int>> seen = {{0, 0}};
    while (VL31LoopNext(pos, &step, &area)) seen.push_back({pos[0], pos[1]});
    const std::vector<std::pair<int, int>> want = {{0, 0}, {32, 0}, {64, 0}, {96, 0}, {0, 32}, {32, 32}, {64, 32}, {96, 32}};
    EXPECT_EQ(seen, want);
    EXPECT_GE(pos[0], 100);
    // Border rule: first column of positions takes what the image offers.
    VL31_QUAD mn, mx, out;
    VL31SetRectExt(&mn, 8);
    VL31SetRectExt(&mx, 32);
    const __tag_rect a2{20, 0, 200, 64}, first{20, 0, 52, 32}, later{52, 0, 84, 32}, near_edge{52, 0, 190, 32};
    // The first block has 20 image columns to its left, within the maximum of 32, and takes them
    // all. The later one gets just the minimum of 8. near_edge ends at 190 of 200, so its right
    // extent is the remaining 10.
    VL31UpdateLoopExt(&out, 200, 64, &first, &a2, &mn, &mx);
    EXPECT_EQ(out.left, 20);
    VL31UpdateLoopExt(&out, 200, 64, &later, &a2, &mn, &mx);
    EXPECT_EQ(out.left, 8);
    VL31UpdateLoopExt(&out, 200, 64, &near_edge, &a2, &mn, &mx);
    EXPECT_EQ(out.right, 10);

    // A loop pyramid walking a grey image: at every position the finest block, borders
    // included, shows the reflect-padded image, the borders carried by the line table.
    std::mt19937 rng(9);
    const int W = 100, H = 60;
    auto y = Random(rng, size_t(W) * H);
    VL31_IMAGE im{};
    im.width = W;
    im.height = H;
    im.format = VL31_FMT_GRAY;
    im.pitch[0] = W;
    im.buffer = y.data();
    VL31_IMGPYRLOOP set{};
    VL31_QUAD b, m;
    VL31SetRectExt(&b, 16);
    VL31SetRectExt(&m, 8);
    ASSERT_EQ(VL31IPL_Create(nullptr, &set, 0x10000011u, W, H, &step, &area, &b, &m, 2, 0, 1), 0);
    auto reflect = [](int v, int n) { return v < 0 ? -v : v >= n ? 2 * (n - 1) - v : v; };
    int positions = 0;
    do {
        VL31IPL_UpdateBlock(&set, &im, 1);
        const VL31_CHANNELBLOCK& g = set.pyramids[0].gauss[0].block;
        // Image coordinates of the block's top-left sample, borders included. They are negative at
        // the first position, which the reflect helper folds back into the image.
        const int bx = g.anchor_x - g.left, by = g.anchor_y - g.top;
        for (int r = 0; r < g.height; ++r)
            for (int c = 0; c < g.width; ++c)
                ASSERT_EQ(g.data[size_t(r) * g.pitch + c], y[size_t(reflect(by + r, H)) * W + reflect(bx + c, W)])
                    << "position " << positions << " at " << c << "," << r;
        // Analysis runs between two position checks, so the comparison at the next position also
        // shows that it left the carried borders intact.
        ASSERT_EQ(VL31PL_Analysis(nullptr, &set.pyramids[0], nullptr), 0);
        ++positions;
    } while (VL31IPL_LoopNext(&set));
    EXPECT_EQ(positions, 8);
    VL31IPL_Release(nullptr, &set, 1);
}

TEST(SoftenParameters, LevelCountByArea) {
    // The steps are 262148 times powers of four: 262148 gives 3 levels, four times that gives 4
    // and 64 times gives 6. The count stays at 6 even for 2^40, a value that needs the 64-bit
    // argument.
    const std::pair<int64_t, int> cases[] = {{1000, 2}, {262147, 2}, {262148, 3}, {1048592, 4}, {16777472, 6}, {int64_t(1) << 40, 6}};
    for (const auto& c : cases) EXPECT_EQ(VL31SoftenLevelCount(c.first), c.second) << c.first;
}

TEST(SkinMaskKernels, ChinFadeStaysInsideItsFace) {
    // One region spanning two side-by-side faces; the fade of the left face runs from its
    // mouth row down and leaves the right face's half alone.
    const int W = 60, H = 40, s = 1;
    std::vector<uint8_t> data(size_t(W) * H, 0);
    for (int y = 5; y < 30; ++y)
        for (int x = 5; x < 55; ++x) data[size_t(y) * W + x] = 200;
    VL31_MASK m{data.data(), W, W, H, {0, 0, W, H}};
    VL31_FACEOUTLINE o{};
    o.points[75] = {10, 10};
    o.points[81] = {20, 10};
    o.count = 95;
    // The rectangle reaches down to row 32, but the fade length comes from the region's last
    // filled row, 29. Its right edge at column 30 is where the untouched half begins.
    const __tag_rect left_face{4, 4, 30, 32};
    ASSERT_EQ(VL31MaskChinFade(nullptr, &m, &o, &left_face, s), 0);
    // The region's last row is 29, 19 rows below the mouth row: D = 20.
    for (int d = 0; d < 20; ++d) {
        // The fade is a ceiling, not a factor. The first five rows keep 200, since the ceiling is
        // still 205 at d = 4; at d = 5 it is 192, and at d = 19 it is 256 - 243 = 13.
        const int want = std::min(200, 256 - 256 * d / 20);
        EXPECT_EQ(data[size_t(10 + d) * W + 15], want) << d;
    }
    for (int y = 5; y < 30; ++y)
        for (int x = 30; x < 55; ++x) ASSERT_EQ(data[size_t(y) * W + x], 200) << x << "," << y;
}
