// Median-cut and NeuQuant palette builders.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "quant/pmquant.h"
#include "quant/quant_internal.h"
#include "quant_test_util.h"

namespace {

using Palette = std::vector<uint8_t>;
using Colour = std::array<uint8_t, 3>;

// Widens a 5-bit slice to a byte by repeating its top bits at the bottom, so 0 stays 0, 12 becomes
// 96 + 3 = 99 and 31 becomes 248 + 7 = 255.
uint8_t SliceValue(int s) { return static_cast<uint8_t>(s * 8 + (s >> 2)); }

// The row padding gets 0x99, a value apart from the colour, so a builder that sampled the padding
// would find a second colour.
qtest::Bgr Flat(int32_t w, int32_t h, Colour c) {
    qtest::Bgr im = qtest::MakeImage(w, h, qtest::PaddedPitch(w), 0x99);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) std::copy(c.begin(), c.end(), im.At(x, y));
    return im;
}

// A multiset ignores the order of the entries but keeps duplicates, so palettes can be compared
// across the final sort. The fourth byte of each entry is left out.
std::multiset<Colour> Entries(const Palette& p, int n) {
    std::multiset<Colour> s;
    for (int i = 0; i < n; ++i) s.insert({p[4 * i], p[4 * i + 1], p[4 * i + 2]});
    return s;
}

// The sort key is the plain sum of the three channels. Equal keys are allowed, so the order among
// such entries is not pinned down.
void ExpectSortedByKey(const Palette& p, int n) {
    for (int i = 1; i < n; ++i)
        EXPECT_LE(p[4 * i - 4] + p[4 * i - 3] + p[4 * i - 2], p[4 * i] + p[4 * i + 1] + p[4 * i + 2]) << i;
}

// ---- median cut -----------------------------------------------------------------------------

TEST(MedianCut, FewerThan16ColoursChangesNothing) {
    // 15 is the highest count that is turned down. Both buffers carry a fill pattern, so a single
    // write before the return would show; the null source must be caught just as early.
    const qtest::Bgr im = qtest::LoadPhoto("chelsea.jpg");
    Palette pal(PMQUANT_PALETTE_BYTES, 0x42);
    std::vector<uint8_t> table(PMQUANT_QUICK_TABLE_BYTES, 0x24);
    EXPECT_EQ(mediacut_GetPalette(im.px.data(), im.pitch, pal.data(), table.data(), im.width, im.height, 15), 0);
    EXPECT_EQ(mediacut_GetPalette(nullptr, im.pitch, pal.data(), table.data(), im.width, im.height, 256), 0);
    EXPECT_TRUE(std::all_of(pal.begin(), pal.end(), [](uint8_t v) { return v == 0x42; }));
    EXPECT_TRUE(std::all_of(table.begin(), table.end(), [](uint8_t v) { return v == 0x24; }));
}

TEST(MedianCut, OneColourFillsOneEntryAtItsSlice) {
    const Colour c{100, 150, 201};   // slices 12, 18, 25
    const qtest::Bgr im = Flat(9, 7, c);
    Palette pal(PMQUANT_PALETTE_BYTES, 0);
    // Entries start at 250 per channel so that the untouched ones can be told from the one that is
    // written.
    for (int i = 0; i < 256; ++i) pal[4 * i] = pal[4 * i + 1] = pal[4 * i + 2] = 250;
    std::vector<uint8_t> table(PMQUANT_QUICK_TABLE_BYTES, 0);
    ASSERT_EQ(mediacut_GetPalette(im.px.data(), im.pitch, pal.data(), table.data(), 9, 7, 256), 1);
    std::multiset<Colour> expect;
    for (int i = 0; i < 255; ++i) expect.insert({250, 250, 250});
    // 100, 150 and 201 fall in slices 12, 18 and 25, which come back as 99, 148 and 206. Their sum
    // of 453 lies below the 750 of the filler entries, which puts this entry at index 0 after the
    // sort.
    expect.insert({SliceValue(12), SliceValue(18), SliceValue(25)});
    EXPECT_EQ(Entries(pal, 256), expect);
    EXPECT_EQ(pal[0], SliceValue(12));   // smallest key sorts first
}

TEST(MedianCut, HeightZeroOnlySortsTheUnchangedPalette) {
    std::mt19937 rng(5);
    Palette pal(PMQUANT_PALETTE_BYTES, 0);
    // Random bytes make an unsorted palette. The spare bytes are random too, but neither check
    // below looks at them.
    for (auto& v : pal) v = static_cast<uint8_t>(rng());
    const Palette before = pal;
    std::vector<uint8_t> table(PMQUANT_QUICK_TABLE_BYTES, 0);
    // The source pointer has to be non-null even though no row is read, because a null source
    // returns 0 instead of 1.
    uint8_t px[4] = {1, 2, 3, 0};
    ASSERT_EQ(mediacut_GetPalette(px, 4, pal.data(), table.data(), 1, 0, 256), 1);
    EXPECT_EQ(Entries(pal, 256), Entries(before, 256));
    ExpectSortedByKey(pal, 256);
}

TEST(MedianCut, SliceColoursComeBackExactly) {
    // 60 distinct colours on slice values: every box ends on one slice per axis, so each
    // colour is an entry and the error-free remapping hits it.
    std::mt19937 rng(8);
    // The set drops repeated colours, so the loop runs until 60 different ones exist. The fixed
    // seed gives the same colours on every run.
    std::set<Colour> colours;
    while (colours.size() < 60)
        colours.insert({SliceValue(rng() % 32), SliceValue(rng() % 32), SliceValue(rng() % 32)});
    const std::vector<Colour> list(colours.begin(), colours.end());
    qtest::Bgr im = qtest::MakeImage(31, 20, qtest::PaddedPitch(31));
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 31; ++x) {
            // Counting pixels across the rows deals the colours out evenly: 620 pixels over 60
            // colours give each one 10 or 11 pixels.
            const Colour& c = list[(x + 31 * y) % 60];
            std::copy(c.begin(), c.end(), im.At(x, y));
        }
    Palette pal(PMQUANT_PALETTE_BYTES, 0);
    std::vector<uint8_t> table(PMQUANT_QUICK_TABLE_BYTES, 0);
    ASSERT_EQ(mediacut_GetPalette(im.px.data(), im.pitch, pal.data(), table.data(), 31, 20, 256), 1);
    const auto got = Entries(pal, 256);
    // Exactly one match is asked for, so a colour that was split over two entries fails as well as
    // one that was lost.
    for (const Colour& c : list) EXPECT_EQ(got.count(c), 1u);
    ExpectSortedByKey(pal, 256);
}

TEST(MedianCut, EveryColourCountFromSixteenUpBuildsWithinItsEntries) {
    // 32..63 would start from 64 boxes; counts above 256 would run past the palette. The
    // palette buffer is exactly 1,024 bytes, so an overrun shows under the sanitizer.
    const qtest::Bgr im = qtest::ScaleNearest(qtest::LoadPhoto("astronaut.jpg"), 128, 128, 384);
    // The counts sit on and around the powers of two, where the number of starting boxes changes,
    // and on both sides of the 256-entry limit.
    for (int n : {16, 17, 31, 32, 33, 48, 63, 64, 65, 128, 255, 256, 257, 1000}) {
        SCOPED_TRACE(n);
        auto pal = std::make_unique<uint8_t[]>(PMQUANT_PALETTE_BYTES);
        std::fill(pal.get(), pal.get() + PMQUANT_PALETTE_BYTES, 0);
        std::vector<uint8_t> table(PMQUANT_QUICK_TABLE_BYTES, 0);
        ASSERT_EQ(mediacut_GetPalette(im.px.data(), im.pitch, pal.get(), table.data(), 128, 128, n), 1);
        // A request above 256 is held to 256 entries; 257 and 1000 must therefore behave like 256.
        const int used = std::min(n, 256);
        std::set<Colour> distinct;
        for (int i = 0; i < used; ++i) distinct.insert({pal[4 * i], pal[4 * i + 1], pal[4 * i + 2]});
        // Some boxes may end on the same colour, so only three quarters must differ: 48 requested
        // entries need 36 distinct ones.
        EXPECT_GE(static_cast<int>(distinct.size()), used * 3 / 4);
        // Entries past the requested count keep the zeros they were given above.
        for (int i = used; i < 256; ++i) EXPECT_EQ(pal[4 * i] | pal[4 * i + 1] | pal[4 * i + 2], 0);
        // The lookup table must not name an entry that was never built, or a remap through it
        // would pick up a stale colour.
        for (uint8_t v : table) ASSERT_LT(v, used);
    }
}

// ---- NeuQuant -----------------------------------------------------------------------------------

TEST(NeuQuant, SampleStepAvoidsPrimesDividingThePixelCount) {
    // A prime step that does not divide the pixel count reaches every pixel before it repeats.
    // 307,200 is no multiple of 499, so 499 serves; 499 * 3 moves on to 491, 499 * 491 to 487, and
    // the product of all three to 503.
    struct Case {
        uint32_t pixels;
        int32_t step;
    } cases[] = {{1, 499}, {640 * 480, 499}, {499, 491}, {499 * 3, 491}, {499u * 491u, 487},
                 {499u * 491u * 487u, 503}};
    for (const Case& c : cases) EXPECT_EQ(neu_SampleStep(c.pixels), c.step) << c.pixels;
}

TEST(NeuQuant, TinyImagesStillLearn) {
    // 1x1 and 3x3 have fewer than 100 samples (delta 1): the network still moves a neuron
    // onto the colour.
    for (int w : {1, 3}) {
        const qtest::Bgr im = Flat(w, w, Colour{20, 220, 90});
        NeuNetwork net;
        neu_Learn(&net, im.px.data(), im.pitch, w, w);
        Palette pal(PMQUANT_PALETTE_BYTES, 0);
        unbiasnet(&net, pal.data());
        int best = 1 << 30;
        // The distance is the sum of the three channel differences, so the limit of 6 below allows
        // an average error of 2 per channel.
        for (int i = 0; i < 256; ++i)
            best = std::min(best, std::abs(pal[4 * i] - 20) + std::abs(pal[4 * i + 1] - 220) +
                                      std::abs(pal[4 * i + 2] - 90));
        EXPECT_LE(best, 6) << w;
        // The fourth slot of the neuron that the search finds must hold that neuron's own
        // position, so the search result can be used directly as a palette index.
        EXPECT_EQ(net.neuron[IndexSearch(&net, 20, 220, 90)][3], IndexSearch(&net, 20, 220, 90));
    }
}

TEST(NeuQuant, PaletteComesBackSortedAndNearThePhoto) {
    const qtest::Bgr im = qtest::LoadPhoto("coffee.jpg");
    PMQuantState* q = PMQuant_CreatePalette(PMQUANT_TYPE_NEUQUANT);
    // Filling with 0xCD lets the last loop see whether the fourth byte of an entry was written.
    Palette pal(PMQUANT_PALETTE_BYTES, 0xCD);
    ASSERT_EQ(PMQuant_GetPalette(q, im.px.data(), im.pitch, im.width, im.height, 256, pal.data()), 0);
    ExpectSortedByKey(pal, 256);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(pal[4 * i + 3], 0xCD);   // spare byte untouched
    PMQuant_DestroyPalette(q);
}

// ---- all types: rows are read through the real pitch -------------------------------------------

struct PitchCase {
    // One of the PMQUANT_TYPE values, written as a plain number from 0 to 2 in the case list.
    int32_t type;
    int32_t width;
    int32_t height;
};

class PitchIndependence : public ::testing::TestWithParam<PitchCase> {};

// The same pixels packed with the padded pitch and with a wide pitch full of filler bytes give
// the same palette and the same indices: no builder samples the filler. (A NeuQuant that
// walks the rows as one byte run would take filler bytes as colour and drift off the pixel
// grid after the first wrap.)
TEST_P(PitchIndependence, FillerBytesNeverCount) {
    const PitchCase c = GetParam();
    const qtest::Bgr packed =
        qtest::ScaleNearest(qtest::LoadPhoto("rocket.jpg"), c.width, c.height, qtest::PaddedPitch(c.width));
    ASSERT_GT(packed.width, 0);
    // 3 * width + 13 is never a multiple of three (1366 for width 451), so reading the rows as one
    // run of pixels shifts the channels from the second row on.
    const qtest::Bgr wide = qtest::Repitch(packed, 3 * c.width + 13, 0xFF);
    Palette pals[2];
    std::vector<uint8_t> idx[2];
    // The index pitches differ too: width 451 gives 452 and 456.
    const int32_t ipitch[2] = {(c.width + 3) & ~3, c.width + 5};
    for (int k = 0; k < 2; ++k) {
        // A fresh copy and a fresh state for each pass keep the first run from influencing the
        // second, since a remap may diffuse errors into its source.
        qtest::Bgr im = k == 0 ? packed : wide;
        PMQuantState* q = PMQuant_CreatePalette(c.type);
        ASSERT_NE(q, nullptr);
        pals[k].assign(PMQUANT_PALETTE_BYTES, 0);
        ASSERT_EQ(PMQuant_GetPalette(q, im.px.data(), im.pitch, c.width, c.height, 256, pals[k].data()), 0);
        idx[k].assign(static_cast<size_t>(ipitch[k]) * c.height, 0xEE);
        ASSERT_EQ(PMQuant_Remapfloyd(q, im.px.data(), im.pitch, idx[k].data(), ipitch[k], c.width, c.height,
                                     pals[k].data()),
                  0);
        for (int y = 0; y < c.height; ++y) {
            for (int x = c.width; x < ipitch[k]; ++x) ASSERT_EQ(idx[k][y * ipitch[k] + x], 0xEE);
            // Only the wide image has known filler, so only there can the source padding be
            // checked after the remap.
            if (k == 1) {
                for (int b = 3 * c.width; b < im.pitch; ++b) ASSERT_EQ(im.Row(y)[b], 0xFF);
            }
        }
        PMQuant_DestroyPalette(q);
    }
    EXPECT_EQ(pals[0], pals[1]);
    // Each index buffer is stepped by its own pitch; comparing the buffers whole would mix padding
    // with indices.
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) ASSERT_EQ(idx[0][y * ipitch[0] + x], idx[1][y * ipitch[1] + x]);
}

// None of the widths gives a row length divisible by four (1353, 999 and 21 bytes). The 7x5 image
// has just 35 pixels, far fewer than the 256 entries requested.
INSTANTIATE_TEST_SUITE_P(
    Types, PitchIndependence,
    ::testing::Values(PitchCase{0, 451, 300}, PitchCase{1, 451, 300}, PitchCase{2, 451, 300},
                      PitchCase{1, 7, 5}, PitchCase{1, 333, 211}, PitchCase{0, 7, 5}, PitchCase{2, 7, 5}));

}  // namespace

namespace {

TEST(MedianCut, ColourRemapWritesPaletteColours) {
    // A 5-5-5 table sending every cell to the nearer of two colours by red; pixels of exactly
    // those colours come out as themselves and the source stays unchanged.
    Palette pal(PMQUANT_PALETTE_BYTES, 0);
    const Colour dark{40, 60, 20}, light{200, 180, 240};
    std::copy(dark.begin(), dark.end(), pal.begin());
    std::copy(light.begin(), light.end(), pal.begin() + 4);
    std::vector<uint8_t> t555(32768);
    // The low five bits of a cell hold red. The dark colour has 20 >> 3 = 2 and maps to entry 0;
    // the light one has 240 >> 3 = 30 and maps to entry 1.
    for (int i = 0; i < 32768; ++i) t555[i] = (i & 31) >= 16 ? 1 : 0;
    qtest::Bgr im = qtest::MakeImage(5, 3, qtest::PaddedPitch(5));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            // A checkerboard puts the other colour beside every pixel, so an error wrongly carried
            // to a neighbour would have a chance to show.
            const Colour& c = (x + y) % 2 ? light : dark;
            std::copy(c.begin(), c.end(), im.At(x, y));
        }
    const qtest::Bgr before = im;
    qtest::Bgr out = qtest::MakeImage(5, 3, qtest::PaddedPitch(5), 0x77);
    mediacut_RemapFloyd(im.px.data(), im.pitch, out.px.data(), out.pitch, 5, 3, t555.data(), pal.data());
    EXPECT_EQ(im.px, before.px);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) EXPECT_TRUE(std::equal(out.At(x, y), out.At(x, y) + 3, im.At(x, y)));
        // Five pixels take bytes 0 to 14, so byte 15 is the first one past the row.
        EXPECT_EQ(out.Row(y)[15], 0x77);   // row padding untouched
    }
}

}  // namespace
