// Cascade evaluation: integral images, box-mean levels, the square root, inverse
// deviations and the two classifiers, against brute force and worked examples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fd_eval_fixture.h"
#include "fd_random_tables.h"

using namespace fdtest;

TEST(Evaluation, ConstantTables) {
    for (int i = 0; i < 256; ++i) {
        // Sixteen times the square root, rounded down, so an entry carries four fraction bits:
        // entry 80 is floor(143.1) = 143. fcdt_afRoot shifts these bits out again or uses them for
        // larger values.
        EXPECT_EQ(static_cast<int32_t>(std::floor(16.0 * std::sqrt(static_cast<double>(i)))), afSquareRootTable[i]);
        EXPECT_EQ(i * i, fcdt_af8x32fSqrTab[i]);
    }
    // The table has 292 entries, and those past index 255 are zero.
    for (int i = 256; i < 292; ++i) EXPECT_EQ(0, afSquareRootTable[i]);
}

// Sums modulo 65536 and squared sums modulo 2^32 against a brute-force oracle, for odd
// and even heights, up to the 512-column limit.
TEST(Evaluation, IntegralImagesAgainstBruteForce) {
    Rng rng(2);
    // The integral image has one column more than its source, so 511 is the widest source that
    // fits a row of 512.
    for (auto [w, h] : {std::pair{1, 1}, {7, 3}, {64, 33}, {511, 20}, {300, 40}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        SparseImages img(h < 64 ? 64 : h);
        std::vector<uint8_t> src(static_cast<size_t>(w) * h);
        // About half the pixels are forced to white so that the 16-bit sums wrap early: 258 white
        // pixels already add up to 65,790. The expected sum is cut to 16 bits in the same way.
        for (auto& p : src) p = static_cast<uint8_t>(rng.in(0, 1) ? 255 : rng.in(0, 255));
        // Filled with a marker, so an entry that the function fails to write shows up as a
        // mismatch.
        std::vector<uint16_t> S(512 * (h + 3), 0xbeef);
        std::vector<uint32_t> Q(512 * (h + 3), 0xdeadbeef);
        // Steps are in bytes: 1024 for 512 entries of 16 bits and 2048 for 512 entries of 32 bits.
        ipfIntegralImage_8u16u_32s_C1R_Sparse_32shift(src.data(), w, S.data(), 1024, Q.data(), 2048, w, h);
        // Entry (x, y) is the sum of the pixels left of x and above y, so row 0 and column 0 must
        // be written as zeros and the loops run up to w and h inclusive.
        for (int y = 0; y <= h; ++y)
            for (int x = 0; x <= w; ++x) {
                uint64_t s = 0, q = 0;
                for (int yy = 0; yy < y; ++yy)
                    for (int xx = 0; xx < x; ++xx) {
                        s += src[yy * w + xx];
                        q += static_cast<uint64_t>(src[yy * w + xx]) * src[yy * w + xx];
                    }
                ASSERT_EQ(static_cast<uint16_t>(s), S[y * 512 + x]) << x << "," << y;
                ASSERT_EQ(static_cast<uint32_t>(q), Q[y * 512 + x]) << x << "," << y;
            }
        // Without Q only S is built; a level wider than 511 columns is refused.
        std::vector<uint16_t> S2(512 * (h + 3), 0);
        ipfIntegralImage_8u16u_32s_C1R_Sparse_32shift(src.data(), w, S2.data(), 1024, nullptr, 2048, w, h);
        for (int y = 0; y <= h; ++y) EXPECT_EQ(S[y * 512 + w], S2[y * 512 + w]);
    }
    std::vector<uint8_t> wide(512 * 2, 1);
    std::vector<uint16_t> S(512 * 5, 0xbeef);
    ipfIntegralImage_8u16u_32s_C1R_Sparse_32shift(wide.data(), 512, S.data(), 1024, nullptr, 2048, 512, 2);
    // A 512-pixel source would need 513 columns. The refusal has no return value, so it shows only
    // in the untouched marker, where a real run would have written 0.
    EXPECT_EQ(0xbeef, S[0]);
}

TEST(Evaluation, BoxMeanLevelsAgainstBruteForce) {
    Rng rng(4);
    for (auto [w, h] : {std::pair{24, 24}, {37, 29}, {64, 64}, {8, 8}, {5, 9}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        SparseImages img(64);
        // Marker for bytes that the build leaves alone; the checks below tell it apart from the
        // columns that are cleared to 0.
        for (auto& p : img.levelBlock) p = 0xcc;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) img.level0()[y * img.step + x] = static_cast<uint8_t>(rng.in(0, 255));
        img.build(w, h);
        // Level L holds at each position the mean of the 2^L by 2^L box that starts there. All
        // levels keep the resolution and row step of level 0.
        for (int L = 1; L <= 3; ++L) {
            const int n = 1 << L;
            const uint8_t* lv = img.levels[L].data;
            for (int y = 0; y <= h - n; ++y) {
                for (int x = 0; x <= w - n; ++x) {
                    int s = 0;
                    for (int yy = 0; yy < n; ++yy)
                        for (int xx = 0; xx < n; ++xx) s += img.level0()[(y + yy) * img.step + x + xx];
                    // Dividing by the box area is a shift by 2L, rounding down: a 4 by 4 box with
                    // sum 1000 gives 1000 >> 4 = 62.
                    ASSERT_EQ(s >> (2 * L), lv[y * img.step + x]) << "level " << L << " at " << x << "," << y;
                }
                // Positions whose box would pass the right edge are set to 0. For the 5 by 9 image
                // at level 3 no box fits, w - n + 1 = -2 is raised to 0, and whole rows must be
                // zero.
                for (int x = std::max(0, w - n + 1); x < w; ++x) ASSERT_EQ(0, lv[y * img.step + x]);
            }
            // The last n - 1 rows are not written.
            for (int y = (h >= n ? h - n + 1 : 0); y < h; ++y) EXPECT_EQ(0xcc, lv[y * img.step]);
        }
    }
}

// An 8 by 8 box fits at 24 - 8 + 1 = 17 positions each way. So columns 17 to 23 are cleared, while
// row 17 is the first that the build does not touch.
TEST(Evaluation, LevelThreeOfA24PixelWideImage) {
    SparseImages img(64);
    for (auto& p : img.levelBlock) p = 0xcc;
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x) img.level0()[y * img.step + x] = 200;
    img.build(24, 24);
    const uint8_t* lv = img.levels[3].data;
    for (int y = 0; y < 17; ++y) {
        for (int x = 0; x < 17; ++x) EXPECT_EQ(200, lv[y * img.step + x]);
        for (int x = 17; x < 24; ++x) EXPECT_EQ(0, lv[y * img.step + x]);
    }
    EXPECT_EQ(0xcc, lv[17 * img.step]);
}

TEST(Evaluation, PatchIntegralAgainstBruteForce) {
    Rng rng(9);
    PatchImages p;
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 50; ++x) p.at(x, y) = static_cast<uint8_t>(rng.in(0, 255));
    p.build();
    // A 50 by 50 patch gives sum images of 51 by 51 entries without padding between rows. The
    // largest squared sum, 2500 * 65025 = 162,562,500, fits in 32 bits, so values are compared
    // without any wrapping.
    const auto* P = reinterpret_cast<const int32_t*>(p.sum.h.data);
    const auto* Q = reinterpret_cast<const uint32_t*>(p.sq.h.data);
    for (int y = 0; y <= 50; ++y)
        for (int x = 0; x <= 50; ++x) {
            int64_t s = 0, q = 0;
            for (int yy = 0; yy < y; ++yy)
                for (int xx = 0; xx < x; ++xx) {
                    s += p.at(xx, yy);
                    q += p.at(xx, yy) * p.at(xx, yy);
                }
            ASSERT_EQ(s, P[y * 51 + x]);
            ASSERT_EQ(q, Q[y * 51 + x]);
        }
    // A sum image of the wrong size is left untouched.
    Img wrong(50, 50, AF_DEPTH_32S, 200);
    std::fill(wrong.buf.begin(), wrong.buf.end(), 7);
    fcdt_afIntegral_smallrect(&p.patch.h, &wrong.h, nullptr);
    EXPECT_EQ(7, wrong.buf[0]);
}

namespace {
// The square root as the table rows state it.
uint32_t TableRoot(int64_t var) {
    struct Row {
        int64_t lo;
        int shift;  // index shift
        int out;    // > 0: left shift, < 0: right shift
    };
    // From the second row on, the index shift brings the value into 64..255, as 256 >> 2 = 64 and
    // 1023 >> 2 = 255. The output shift is half the index shift minus 4, because the root halves
    // the exponent and the table carries a factor of 16. A value of 21,003,075 gives index 80,
    // entry 143, and 143 << 5 = 4576.
    static const Row rows[] = {{1, 0, -4},         {256, 2, -3},        {1024, 4, -2},      {4096, 6, -1},
                               {16384, 8, 0},      {65536, 10, 1},      {262144, 12, 2},    {1048576, 14, 3},
                               {4194304, 16, 4},   {16777216, 18, 5},   {67108864, 20, 6},  {268435456, 22, 7},
                               {1073741824, 24, 8}};
    // Searches down from the largest row. The value must be at least 1, otherwise the index would
    // run below the first row.
    int i = 12;
    while (rows[i].lo > var) --i;
    const uint32_t t = static_cast<uint32_t>(afSquareRootTable[var >> rows[i].shift]);
    return rows[i].out < 0 ? t >> -rows[i].out : t << rows[i].out;
}
}  // namespace

TEST(Evaluation, SquareRoot) {
    // The last value on the table path: its index is 2147483647 >> 24 = 127 and the entry is 180.
    // One more switches to the exact root, so the result jumps from 46080 to 46340.
    EXPECT_EQ(46080u, fcdt_afRoot(2147483647));  // table path: T[127] << 8
    EXPECT_EQ(46340u, fcdt_afRoot(2147483648ll));  // exact path
    EXPECT_EQ(4576u, fcdt_afRoot(21003075));  // T[80] << 5
    Rng rng(6);
    for (int i = 0; i < 200000; ++i) {
        // The first 70,000 rounds take 1, 2, 3 and so on, which crosses the row limits up to
        // 65536. The rest shift a random number by a random amount, so that small magnitudes come
        // up too.
        int64_t v = i < 70000 ? i + 1 : (static_cast<int64_t>(rng.in(0, 0x7fffffff)) >> rng.in(0, 30));
        if (v < 1) v = 1;
        const uint32_t r = fcdt_afRoot(v);
        ASSERT_EQ(TableRoot(v), r) << v;
        // The root of a positive value is never 0, which matters because the inverse deviation
        // divides by it.
        ASSERT_GE(r, 1u);
    }
    for (int i = 0; i < 100000; ++i) {
        const int64_t v = (int64_t{1} << 31) + (static_cast<int64_t>(rng.in(0, 0x7fffffff)) << rng.in(0, 31));
        const uint64_t r = fcdt_afRoot(v);
        // Together the two bounds say that r is the whole part of the true root, without relying
        // on a floating-point square root.
        ASSERT_LE(r * r, static_cast<uint64_t>(v));
        ASSERT_GT((r + 1) * (r + 1), static_cast<uint64_t>(v));
    }
}

TEST(Evaluation, BinArithmeticWrapsAndClamps) {
    // (((v f + bias) >> 14) scale + 2^20) >> 21 in 32-bit two's complement.
    auto ref = [](int32_t v, int32_t f, int32_t bias, int32_t scale) {
        // The product is formed in 64 bits and cut to 32 before the shift. The order matters: 3000
        // * 20,000,000 is far beyond 32 bits, and shifting first would keep bits that the 32-bit
        // arithmetic loses.
        const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(v) * f + bias)) >> 14;
        const int32_t b = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(t) * scale + (1 << 20))) >> 21;
        // There are 48 bins, so a result outside 0..47 is moved to the nearest end and can index
        // the feature table.
        return b < 0 ? 0 : (b > 47 ? 47 : b);
    };
    Rng rng(8);
    for (int i = 0; i < 100000; ++i) {
        const int32_t v = rng.in(-3000, 3000), f = rng.in(0, 20000000), bias = rng.in(310000, 56000000),
                      scale = rng.in(21300, 2830560);
        ASSERT_EQ(ref(v, f, bias, scale), fcdt_afBin(v, f, bias, scale));
    }
    // Both products wrap here. The first becomes 727,379,968, which shifts to 44,395; times
    // 2,000,000 plus the rounding term it wraps to -1,403,264,640, which shifts to -670 and is
    // raised to bin 0.
    EXPECT_EQ(0, fcdt_afBin(-1000000, 1000000, 0, 2000000));
    // 2^30 >> 14 is 65,536, times 4096 is 2^28, and the shift by 21 gives 128, cut to 47.
    EXPECT_EQ(47, fcdt_afBin(0, 0, 1 << 30, 1 << 12));
    EXPECT_EQ(0, fcdt_afBin(0, 0, 1 << 30, 1 << 20));  // the product wraps to 0
}

// Inverse deviations of sparse windows against brute force, including windows whose
// 324-pixel sum passes 65536, the single-white-pixel example and a flat window.
TEST(Evaluation, SparseInverseDeviations) {
    Rng rng(12);
    const auto t = cw::WriteSparse(RandomSparseCascade(rng, KindPlan({3}, {3, 0, 0, 0})));
    AfSparseClassifierCascade* c = fcdt_LoadLUTHidSparseCascade(0, nullptr, t.data(), 5);
    ASSERT_NE(nullptr, c);
    const int N = 80;
    SparseImages img(N);
    // The variance is read through the cascade, so it has to be bound to these images before any
    // window is evaluated.
    img.bind(c);
    auto brute = [&](int x0, int y0) {
        int64_t s = 0, q = 0;
        for (int y = y0 + 1; y < y0 + 19; ++y)
            for (int x = x0 + 1; x < x0 + 19; ++x) {
                const int v = img.level0()[y * img.step + x];
                s += v;
                q += v * v;
            }
        // This is 324 squared times the variance of the inner 18 by 18 pixels, and it stays a
        // whole number. It is 0 exactly when the pixels are all equal; such windows get inverse
        // deviation 0 instead of a division by zero.
        const int64_t var = 324 * q - s * s;
        return var == 0 ? 0 : static_cast<int32_t>((int64_t{1} << 28) / fcdt_afRoot(var));
    };
    for (int trial = 0; trial < 4; ++trial) {
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x)
                img.level0()[y * img.step + x] = static_cast<uint8_t>(trial == 0 ? 255 : (trial == 1 ? 128 : rng.in(0, 255)));
        // A bright but uneven corner: the 324 pixels of a window inside it sum to at least 64,800
        // and usually pass 65,536, now with a variance that is not zero.
        if (trial == 3) {
            for (int y = 0; y < 40; ++y)
                for (int x = 0; x < 40; ++x) img.level0()[y * img.step + x] = static_cast<uint8_t>(rng.in(200, 255));
        }
        img.build(N, N);
        std::vector<AfSparseWindow> w;
        for (int y = 0; y + 20 <= N; y += 3)
            for (int x = 0; x + 20 <= N; x += 5) w.push_back({(y << 9) | x, -1});
        fcdt_ComputeSparseInvVar_32shift(c, 4, w.data(), static_cast<int32_t>(w.size()));
        for (const auto& e : w) ASSERT_EQ(brute(e.position & 511, e.position >> 9), e.invDev) << trial;
        if (trial <= 1) {
            // For all white the sum 82,620 is 17,084 modulo 65,536. Using that reduced sum as it
            // stands would make the flat window look uneven, so 0 here shows that the full sum was
            // used.
            for (const auto& e : w) EXPECT_EQ(0, e.invDev);  // all 255 (sum 82620) or flat grey
        }
    }
    // One white pixel on black: var = 21,003,075, root 4576, inverse deviation 58661.
    for (auto& p : img.levelBlock) p = 0;
    // The sum is 255 and the squared sum 65,025, so var = 324 * 65,025 - 65,025 = 21,003,075.
    img.level0()[5 * img.step + 7] = 255;
    img.build(N, N);
    AfSparseWindow one{(0 << 9) | 0, 0};
    fcdt_ComputeSparseInvVar_32shift(c, 4, &one, 1);
    EXPECT_EQ(58661, one.invDev);
    fcdt_ReleaseSparseCascade(0, &c);
}

namespace {
// A sparse cascade whose stage k always sums to `margins[k] + threshold`.
std::vector<uint8_t> ConstantSparse(const std::vector<int>& margins) {
    cw::SparseCascade c;
    for (int m : margins) {
        cw::SparseStage s;
        s.threshold = -5000;
        cw::SparseFeature f;
        f.kind = 0;
        f.granules = {cw::Granule(0, 0, 0), cw::Granule(1, 0, 0)};
        f.bias = 0;
        f.scale = 1;
        // All entries of the table are equal, so the stage sum does not depend on the pixels or on
        // the bin chosen. It is margin - 5000 against a threshold of -5000, which leaves exactly
        // the margin.
        f.lut.fill(static_cast<int16_t>(m - 5000));
        s.features.push_back(f);
        c.stages.push_back(s);
    }
    return cw::WriteSparse(c);
}
}  // namespace

TEST(Evaluation, SparseClassifierResultsAndScores) {
    std::vector<int> margins;
    // Margins are whole multiples of 1024, the unit of the score, so stage k adds k + 1: together
    // 1 + 2 + ... + 10 = 55.
    for (int k = 0; k < 10; ++k) margins.push_back(1024 * (k + 1));
    const auto t = ConstantSparse(margins);
    AfSparseClassifierCascade* c = fcdt_LoadLUTHidSparseCascade(0, nullptr, t.data(), 5);
    ASSERT_NE(nullptr, c);
    SparseImages img(64);
    img.bind(c);
    img.build(64, 64);
    AfSparseWindow w{(3 << 9) | 4, 1000};
    int32_t score = -1;
    EXPECT_EQ(1, runSparseClassifier_32shift(c, &w, 1, &score, 0));
    EXPECT_EQ(55 / 10, score);
    EXPECT_EQ(1, runSparseClassifier_32shift(c, &w, 3, &score, 2));
    EXPECT_EQ(52 / 8, score);  // accumulated from stage 2 on, divided by 8
    // A start at the stage count leaves nothing to evaluate: the window is accepted and the score
    // is 0.
    EXPECT_EQ(1, runSparseClassifier_32shift(c, &w, 1, &score, 10));
    EXPECT_EQ(0, score);
    fcdt_ReleaseSparseCascade(0, &c);
    // A stage with a margin below 1 rejects: -k, the score still written.
    margins[4] = 0;
    const auto t2 = ConstantSparse(margins);
    c = fcdt_LoadLUTHidSparseCascade(0, nullptr, t2.data(), 5);
    img.bind(c);
    score = -1;
    // The sign tells the outcome: stage 4 rejects and gives -4. The four stages passed before it
    // still count towards the score, (1 + 2 + 3 + 4) / 10 = 1, with the divisor still the full ten
    // stages.
    EXPECT_EQ(-4, runSparseClassifier_32shift(c, &w, 2, &score, 0));
    EXPECT_EQ((1 + 2 + 3 + 4) / 10, score);
    margins[0] = 0;
    const auto t3 = ConstantSparse(margins);
    fcdt_ReleaseSparseCascade(0, &c);
    c = fcdt_LoadLUTHidSparseCascade(0, nullptr, t3.data(), 5);
    img.bind(c);
    // Rejection at stage 0 gives -0, which is 0. Acceptance is therefore a result of 1, and
    // testing for a negative value would miss this case.
    EXPECT_EQ(0, runSparseClassifier_32shift(c, &w, 4, &score, 0));
    fcdt_ReleaseSparseCascade(0, &c);
}

TEST(Evaluation, HaarClassifierFlatWindowAndScore) {
    cw::HaarCascade d;
    for (int k = 0; k < 3; ++k) {
        cw::HaarStage s;
        s.threshold = -3000;
        cw::HaarFeature f;
        f.kind = 1;
        f.r[0] = {2, 2, 16, 8};
        f.r[1] = {2, 2, 16, 4};
        f.d = 1;
        // Constant tables again: the stages have margins of 2048, 4096 and 6144, which are 2, 4
        // and 6 in score units whatever the pixels are.
        f.lut.fill(static_cast<int16_t>(2048 * (k + 1) - 3000));
        s.features.push_back(f);
        d.stages.push_back(s);
    }
    const auto t = cw::WriteHaar(d);
    AfLUTHaarClassifierCascade* c = fcdt_LoadLUTHidCascade(0, nullptr, t.data(), 5);
    ASSERT_NE(nullptr, c);
    PatchImages p;
    p.bind(c);
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 50; ++x) p.at(x, y) = 90;
    p.build();
    for (int j = 0; j < 5; ++j) {
        afSetImagesForHaarClassifierCascade(c, fcdt_CascadeScale(5, j));
        int32_t score = -1;
        // These stages would pass any window, so the 0 comes from the flat patch itself, at each
        // of the five scales. The score is written as 0 as well, replacing the -1.
        EXPECT_EQ(0, afRunLUTHaarClassifierCascade(c, 3, 4, 1 + j % 4, j, &score));
        EXPECT_EQ(0, score);
    }
    // One bright pixel inside the window makes the variance non-zero, so the stages are now
    // evaluated. The sums must be rebuilt first, because the classifier works on them and not on
    // the pixels.
    p.at(10, 10) = 255;
    p.build();
    afSetImagesForHaarClassifierCascade(c, 1.0);
    int32_t score = -1;
    EXPECT_EQ(1, afRunLUTHaarClassifierCascade(c, 3, 4, 1, 4, &score));
    EXPECT_EQ((2 + 4 + 6) / 3, score);
    // Variance corners at 1.44 span (1, 1) .. (27, 27).
    afSetImagesForHaarClassifierCascade(c, 1.44);
    const auto* P = reinterpret_cast<const int32_t*>(p.sum.h.data);
    // Compares addresses and not sums: the corner pointers must lead into this patch's own sum
    // image, whose rows are 51 entries long.
    EXPECT_EQ(P + 1 * 51 + 1, c->ps[0]);
    EXPECT_EQ(P + 27 * 51 + 27, c->ps[3]);
    fcdt_ReleaseLUTCascade(0, &c);
}
