// The 5-6-5 quick table against a brute-force nearest-colour search, and the error-diffusion
// mappers of types 0/1 and of Wu.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <random>
#include <vector>

#include "quant/pmquant.h"
#include "quant/quant_internal.h"
#include "quant_test_util.h"

namespace {

using Palette = std::vector<uint8_t>;

// The sort key of the quick table's palette, from 0 to 765.
int32_t Key(const uint8_t* p) { return p[0] + p[1] + p[2]; }
// Squared distance over the three channels. It is at most 3 * 255 * 255 = 195,075, so 1 << 30
// works as a start value for the minimum searches below.
int32_t Dist(const uint8_t* p, int32_t b, int32_t g, int32_t r) {
    return (p[0] - b) * (p[0] - b) + (p[1] - g) * (p[1] - g) + (p[2] - r) * (p[2] - r);
}

// Gives the same palette for the same seed. Entries from n on stay zero, which lets a test notice
// writes past the count. The spare bytes repeat every 16 entries, so a spare byte that travelled
// with its colour during the sort shows up unless the colour moved by a multiple of 16.
Palette RandomPalette(uint32_t seed, int32_t n, int32_t maxValue) {
    std::mt19937 rng(seed);
    Palette p(PMQUANT_PALETTE_BYTES, 0);
    for (int32_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) p[4 * i + c] = static_cast<uint8_t>(rng() % (maxValue + 1));
        p[4 * i + 3] = static_cast<uint8_t>(0xA0 + (i & 15));   // spare byte, must survive
    }
    return p;
}

struct QkCase {
    const char* name;
    uint32_t seed;
    int32_t n;
    int32_t maxValue;   // colours drawn from 0..maxValue per channel
};

class QuickTable : public ::testing::TestWithParam<QkCase> {};

// Every cell's entry is a nearest palette colour to the cell's corner colour, except where
// the search's key window (squared key difference below 10,000) excludes every nearest
// colour; there it is at least as near as every colour inside the window.
TEST_P(QuickTable, MatchesBruteForceWithinKeyWindow) {
    const QkCase c = GetParam();
    const Palette original = RandomPalette(c.seed, c.n, c.maxValue);
    Palette pal = original;
    // The filler 0xEE is 238, so in the palettes of up to 238 colours a cell that was not written
    // fails the range check in the loop below.
    std::vector<uint8_t> table(PMQUANT_QUICK_TABLE_BYTES, 0xEE);
    GetQkTabFromPalette(pal.data(), c.n, table.data());

    // The first n entries come back sorted by B + G + R, as a permutation of the original
    // colours, spare bytes in place; the rest is untouched.
    std::vector<std::array<uint8_t, 3>> before, after;
    for (int32_t i = 0; i < c.n; ++i) {
        before.push_back({original[4 * i], original[4 * i + 1], original[4 * i + 2]});
        after.push_back({pal[4 * i], pal[4 * i + 1], pal[4 * i + 2]});
        EXPECT_EQ(pal[4 * i + 3], original[4 * i + 3]);
        if (i > 0) {
            EXPECT_LE(Key(&pal[4 * (i - 1)]), Key(&pal[4 * i]));
        }
    }
    // Sorting both lists removes the order but keeps repeats, so a colour that was lost, or
    // doubled at the expense of another, still makes them differ.
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(before, after);
    EXPECT_TRUE(std::equal(pal.begin() + 4 * c.n, pal.end(), original.begin() + 4 * c.n));

    int32_t capped = 0;
    for (int32_t cell = 0; cell < 65536; ++cell) {
        // Undoes the 5-6-5 packing: blue in the top five bits, green in the middle six, red in the
        // low five. The result is the low corner of the cell. Cell 33808 (0x8410) splits into 16,
        // 32 and 16, which gives the colour 128, 128, 128 and the key 384; the last cell gives
        // 248, 252, 248.
        const int32_t b = 8 * (cell >> 11), g = 4 * ((cell >> 5) & 63), r = 8 * (cell & 31);
        const int32_t key = r + g + b;
        ASSERT_LT(table[cell], c.n) << "cell " << cell;
        // Two minima are kept: over the whole palette, and over the colours inside the key window.
        // If no colour lies in the window, the second keeps its start value, and the upper bound
        // checked for such a cell then holds for any entry.
        int32_t all = 1 << 30, window = 1 << 30;
        bool nearestInWindow = false;
        for (int32_t i = 0; i < c.n; ++i) all = std::min(all, Dist(&pal[4 * i], b, g, r));
        for (int32_t i = 0; i < c.n; ++i) {
            const int32_t dk = Key(&pal[4 * i]) - key;
            // A key difference of 99 (9,801) is still inside the window, one of 100 (10,000) is
            // outside.
            if (dk * dk >= 10000) continue;
            const int32_t d = Dist(&pal[4 * i], b, g, r);
            window = std::min(window, d);
            if (d == all) nearestInWindow = true;
        }
        const int32_t got = Dist(&pal[4 * table[cell]], b, g, r);
        // When a nearest colour is inside the window, the table has to reach the true minimum. The
        // distance is compared and not the index, because several entries can be equally near and
        // any of them is a right answer.
        if (nearestInWindow) {
            ASSERT_EQ(got, all) << c.name << " cell " << cell;
        } else {
            // Reached when the window hides all the nearest colours. In the "dark" palette keys go
            // up to 150 at most, so a corner with a key of 250 or more has no colour in its window
            // at all. The count is only recorded, not checked.
            ++capped;
            ASSERT_GE(got, all);
            ASSERT_LE(got, window) << c.name << " cell " << cell;
        }
    }
    RecordProperty("capped_cells", capped);
}

// "full" and "odd" sit at and just under the limit of 256 entries. "duplicates" draws from 4 * 4 *
// 4 = 64 possible colours and keys 0 to 9, so at least 192 of its 256 entries repeat another one.
// The name in each case becomes the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(
    Palettes, QuickTable,
    ::testing::Values(QkCase{"one", 1, 1, 255}, QkCase{"two", 2, 2, 255},
                      QkCase{"sixteen", 3, 16, 255}, QkCase{"full", 4, 256, 255},
                      QkCase{"odd", 5, 255, 255},
                      QkCase{"dark", 6, 40, 50},          // far cells fall outside the window
                      QkCase{"duplicates", 7, 256, 3}),   // many equal keys and colours
    [](const ::testing::TestParamInfo<QkCase>& i) { return std::string(i.param.name); });

// A palette colour on a cell corner has distance 0 and key difference 0, so the key window cannot
// hide it and the cell must give back exactly that colour.
TEST(QuickTable, CellOfAPaletteColourHoldsThatEntry) {
    // Colours on cell corners (B, R multiples of 8, G of 4), all distinct.
    Palette pal(PMQUANT_PALETTE_BYTES, 0);
    std::mt19937 rng(11);
    std::vector<std::array<uint8_t, 3>> colours;
    while (colours.size() < 200) {
        std::array<uint8_t, 3> col{static_cast<uint8_t>(8 * (rng() % 32)),
                                   static_cast<uint8_t>(4 * (rng() % 64)),
                                   static_cast<uint8_t>(8 * (rng() % 32))};
        if (std::find(colours.begin(), colours.end(), col) == colours.end()) colours.push_back(col);
    }
    for (size_t i = 0; i < colours.size(); ++i)
        std::copy(colours[i].begin(), colours[i].end(), pal.begin() + 4 * i);
    std::vector<uint8_t> table(PMQUANT_QUICK_TABLE_BYTES, 0);
    GetQkTabFromPalette(pal.data(), 200, table.data());
    for (const auto& col : colours) {
        // GetQkTabFromPalette has reordered pal by now, so the position in colours says nothing
        // about the index. The colour is read back through the table and the sorted palette
        // instead.
        const uint8_t* e = &pal[4 * table[QkTabIndex(col[0], col[1], col[2])]];
        EXPECT_TRUE(e[0] == col[0] && e[1] == col[1] && e[2] == col[2]);
    }
}

// The palette holds 256 random colours even for the refused counts, so a sort that ran anyway
// would be visible, as would a write to the table.
TEST(QuickTable, CountOutsideOneTo256ChangesNothing) {
    for (int32_t n : {0, -1, 257}) {
        Palette pal = RandomPalette(9, 256, 255);
        const Palette before = pal;
        std::vector<uint8_t> table(PMQUANT_QUICK_TABLE_BYTES, 0x5A);
        GetQkTabFromPalette(pal.data(), n, table.data());
        EXPECT_EQ(pal, before);
        EXPECT_TRUE(std::all_of(table.begin(), table.end(), [](uint8_t v) { return v == 0x5A; }));
    }
}

// ---- RemapFloyd (types 0 and 1) ------------------------------------------------------------

TEST(RemapFloyd, ExactPaletteColoursMapExactlyAndLeaveTheSourceAlone) {
    Palette pal(PMQUANT_PALETTE_BYTES, 0);
    // All four colours lie on cell corners (B and R multiples of 8, G of 4), so the lookup returns
    // them exactly. With no error to diffuse, the source has to stay as it was.
    const uint8_t cols[4][3] = {{0, 0, 0}, {16, 128, 240}, {200, 40, 8}, {248, 252, 248}};
    for (int i = 0; i < 4; ++i) std::copy(cols[i], cols[i] + 3, &pal[4 * i]);
    std::vector<uint8_t> table(PMQUANT_QUICK_TABLE_BYTES, 0);
    GetQkTabFromPalette(pal.data(), 4, table.data());

    // The pitch is 24 + 4 = 28 for 21 pixel bytes, which leaves seven filler bytes per row.
    // Comparing the whole of px with the copy therefore covers the padding as well as the pixels.
    qtest::Bgr im = qtest::MakeImage(7, 5, qtest::PaddedPitch(7) + 4, 0xC3);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) std::copy(cols[(x + 2 * y) % 4], cols[(x + 2 * y) % 4] + 3, im.At(x, y));
    const qtest::Bgr before = im;
    // Two bytes wider than the image, so a mapper that used the width as its index pitch would put
    // the second row in the wrong place.
    const int32_t ipitch = 9;
    std::vector<uint8_t> idx(static_cast<size_t>(ipitch) * 5, 0xEE);
    RemapFloyd(im.px.data(), im.pitch, idx.data(), ipitch, 7, 5, table.data(), pal.data());
    EXPECT_EQ(im.px, before.px);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 7; ++x) {
            const uint8_t* p = &pal[4 * idx[y * ipitch + x]];
            EXPECT_TRUE(std::equal(p, p + 3, im.At(x, y))) << x << "," << y;
        }
        EXPECT_EQ(idx[y * ipitch + 7], 0xEE);   // index-row padding untouched
        EXPECT_EQ(idx[y * ipitch + 8], 0xEE);
    }
}

TEST(RemapFloyd, SingleRowDiffusesIntoItself) {
    // Palette black and white only; a mid-grey row: the error of each pixel is diffused into
    // the same row, so the source row changes.
    Palette pal(PMQUANT_PALETTE_BYTES, 0);
    // Entry 0 stays black and entry 1 becomes white. Their keys are 0 and 765, so the sort leaves
    // the order alone.
    pal[4] = pal[5] = pal[6] = 255;
    std::vector<uint8_t> table(PMQUANT_QUICK_TABLE_BYTES, 0);
    GetQkTabFromPalette(pal.data(), 2, table.data());
    qtest::Bgr im = qtest::MakeImage(8, 1, qtest::PaddedPitch(8));
    // Neither entry matches 100: black leaves an error of +100 and white one of -155. Whichever
    // the table picks, there is something to diffuse.
    for (int x = 0; x < 8; ++x) im.At(x, 0)[0] = im.At(x, 0)[1] = im.At(x, 0)[2] = 100;
    const qtest::Bgr before = im;
    std::vector<uint8_t> idx(8, 0xEE);
    // RemapFloyd uses the source buffer as its work buffer, so a caller that needs the pixels
    // afterwards must pass a copy, as the ErrorDiffusion test does.
    RemapFloyd(im.px.data(), im.pitch, idx.data(), 8, 8, 1, table.data(), pal.data());
    EXPECT_NE(im.px, before.px);
    for (uint8_t v : idx) EXPECT_LT(v, 2);
}

// ---- Wu mapper ---------------------------------------------------------------------------

TEST(WuRemap, PaletteColoursMapToTheirEntriesWithoutError) {
    // Few colours in distinct cells: the Wu boxes hold one colour each, so every pixel's
    // colour is exactly an entry and maps to it.
    const uint8_t cols[5][3] = {{10, 20, 30}, {200, 100, 50}, {0, 255, 128}, {77, 77, 77}, {250, 250, 5}};
    qtest::Bgr im = qtest::MakeImage(10, 8, qtest::PaddedPitch(10));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 10; ++x) {
            // Colours come in 2 x 2 blocks, five blocks to a row. A histogram that reads every
            // second column and row therefore still meets all five colours.
            const uint8_t* c = cols[((x / 2) + (y / 2)) % 5];
            std::copy(c, c + 3, im.At(x, y));
        }
    PMQuantState* q = PMQuant_CreatePalette(PMQUANT_TYPE_WU);
    ASSERT_NE(q, nullptr);
    Palette pal(PMQUANT_PALETTE_BYTES, 0);
    // Has to come before the remap: it fills both the palette and the cell tags in the state, and
    // the remap works with the two together.
    ASSERT_EQ(PMQuant_GetPalette(q, im.px.data(), im.pitch, 10, 8, 256, pal.data()), 0);
    std::vector<uint8_t> idx(10 * 8, 0);
    ASSERT_EQ(PMQuant_Remapfloyd(q, im.px.data(), im.pitch, idx.data(), 10, 10, 8, pal.data()), 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 10; ++x) {
            const uint8_t* p = &pal[4 * idx[y * 10 + x]];
            // Index 0 belongs to no box, so an unmasked pixel may not get it.
            EXPECT_NE(idx[y * 10 + x], 0);
            EXPECT_TRUE(std::equal(p, p + 3, im.At(x, y))) << x << "," << y;
        }
    PMQuant_DestroyPalette(q);
}

TEST(WuRemap, MaskedPixelsGetIndexZero) {
    // Source pitch 188, mask pitch 64 and index pitch 61 all differ, so a mix-up of two of them
    // would disturb the result.
    const qtest::Bgr src = qtest::ScaleNearest(qtest::LoadPhoto("coffee.jpg"), 61, 37, 61 * 3 + 5);
    ASSERT_GT(src.width, 0);
    PMQuantState* q = PMQuant_CreatePalette(PMQUANT_TYPE_WU);
    ASSERT_NE(q, nullptr);
    std::vector<uint8_t> mask(64 * 37, 1);
    for (int y = 0; y < 37; ++y)
        for (int x = 0; x < 61; ++x)
            if ((x * 7 + y * 3) % 5 == 0) mask[y * 64 + x] = 0;
    Palette pal(PMQUANT_PALETTE_BYTES, 0);
    uint8_t reserved = 9;
    uint32_t masked = 0;
    ASSERT_EQ(PMQuant_GetPaletteMask(q, src.px.data(), src.pitch, mask.data(), 64, 61, 37, 256,
                                     pal.data(), &reserved, &masked),
              0);
    EXPECT_EQ(reserved, 0);
    // This is a flag and not a count: it is 1 although more than 400 pixels are masked.
    EXPECT_EQ(masked, 1u);
    std::vector<uint8_t> idx(61 * 37, 0xEE);
    ASSERT_EQ(PMQuant_RemapfloydMask(q, src.px.data(), src.pitch, mask.data(), 64, idx.data(), 61,
                                     61, 37, pal.data()),
              0);
    for (int y = 0; y < 37; ++y)
        for (int x = 0; x < 61; ++x) {
            if (mask[y * 64 + x] == 0)
                EXPECT_EQ(idx[y * 61 + x], 0);
            else
                EXPECT_NE(idx[y * 61 + x], 0);   // Wu boxes are numbered from 1
        }
    // The unmasked pixels still look like the photo.
    double sse = 0;
    int n = 0;
    for (int y = 0; y < 37; ++y)
        for (int x = 0; x < 61; ++x) {
            if (!mask[y * 64 + x]) continue;
            const uint8_t* p = &pal[4 * idx[y * 61 + x]];
            for (int c = 0; c < 3; ++c) sse += (p[c] - src.At(x, y)[c]) * (p[c] - src.At(x, y)[c]);
            n += 3;
        }
    // 28 dB corresponds to a mean squared error of about 103, or roughly 10 levels per sample.
    // Masked pixels are left out, since index 0 says nothing about their colour.
    EXPECT_GT(10 * std::log10(255.0 * 255.0 * n / sse), 28.0);
    PMQuant_DestroyPalette(q);
}

TEST(WuRemap, ErrorTableHalves) {
    std::vector<uint8_t> t(PMQUANT_WU_ERROR_TABLE_BYTES, 0xEE);
    WuBuildErrorTable(t.data());
    // The first part clamps a sum to a byte and is addressed from 256, so that negative sums can
    // index it: v = -256 reads byte 0 and v = 300 reads byte 556, which holds 255.
    for (int v = -256; v < 512; ++v) EXPECT_EQ(t[256 + v], std::clamp(v, 0, 255)) << v;
    // The second part is addressed from 1024 and marks differences larger than 19 in size: d = 19
    // reads byte 1043, a 0, and d = -20 reads byte 1004, a 1. It starts at byte 768, right behind
    // the clamp part.
    for (int d = -256; d < 256; ++d) EXPECT_EQ(t[1024 + d], std::abs(d) <= 19 ? 0 : 1) << d;
}

}  // namespace

namespace {

// PSNR of 4 x 4 block averages: error diffusion must bring the local average colour closer
// to the source than the plain lookup does (a diffusion with the wrong sign or lost errors
// does the opposite).
double BlockPsnr(const qtest::Bgr& s, const std::vector<uint8_t>& idx, const uint8_t* pal) {
    double sse = 0;
    long n = 0;
    // Only whole blocks count; up to three columns on the right and three rows at the bottom are
    // left out.
    for (int y = 0; y + 4 <= s.height; y += 4)
        for (int x = 0; x + 4 <= s.width; x += 4)
            for (int c = 0; c < 3; ++c) {
                double a = 0, b = 0;
                for (int j = 0; j < 4; ++j)
                    for (int i = 0; i < 4; ++i) {
                        a += s.At(x + i, y + j)[c];
                        b += pal[4 * idx[(y + j) * s.width + x + i] + c];
                    }
                // Both sums cover 16 samples, so this is the difference of the two block means.
                // Errors of opposite sign cancel: eight pixels at +16 and eight at -16 give 0
                // here, while a per-pixel PSNR would charge 256 for each.
                const double d = (a - b) / 16;
                sse += d * d;
                ++n;
            }
    return 10 * std::log10(255.0 * 255.0 * n / sse);
}

TEST(ErrorDiffusion, KeepsLocalAveragesCloserThanThePlainLookup) {
    const qtest::Bgr src = qtest::LoadPhoto("astronaut.jpg");
    ASSERT_GT(src.width, 0);
    for (int32_t t : {PMQUANT_TYPE_MEDIANCUT, PMQUANT_TYPE_NEUQUANT, PMQUANT_TYPE_WU}) {
        SCOPED_TRACE(t);
        PMQuantState* q = PMQuant_CreatePalette(t);
        Palette pal(PMQUANT_PALETTE_BYTES, 0);
        ASSERT_EQ(PMQuant_GetPalette(q, src.px.data(), src.pitch, src.width, src.height, 256, pal.data()), 0);
        std::vector<uint8_t> plain(static_cast<size_t>(src.width) * src.height), dith(plain.size());
        // PMQuant_GetPalette has filled q->lookup. For Wu it holds box tags per cell and so needs
        // its own plain mapper.
        if (t == PMQUANT_TYPE_WU)
            wu_RemapSimple(src.px.data(), src.pitch, plain.data(), src.width, src.width, src.height, q->lookup);
        else
            RemapSimple(src.px.data(), src.pitch, plain.data(), src.width, src.width, src.height, q->lookup);
        // The diffusion may write into its source, so it gets a copy and src stays intact as the
        // reference for both measurements.
        qtest::Bgr work = src;
        ASSERT_EQ(PMQuant_Remapfloyd(q, work.px.data(), work.pitch, dith.data(), src.width, src.width, src.height,
                                     pal.data()), 0);
        // A gain of 1 dB means that the mean squared error of the block averages falls to about
        // 0.79 of the plain lookup's or lower.
        EXPECT_GT(BlockPsnr(src, dith, pal.data()), BlockPsnr(src, plain, pal.data()) + 1.0);
        PMQuant_DestroyPalette(q);
    }
}

}  // namespace
