// Wu palettes: against a brute-force tally of the sampled pixels, the edge cases of the
// sampled histogram, and the split and masked builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "quant/pmquant.h"
#include "quant/quant_internal.h"
#include "quant_test_util.h"

namespace {

using Palette = std::vector<uint8_t>;

// One finished build, copied out of the quantiser state so that it outlives the state. The tags
// give the box number of each histogram cell, and that number is also the index of the box's
// palette entry.
struct WuResult {
    Palette palette;
    std::vector<uint8_t> tags;
};

// The reference build of these tests, made with the single synchronous call. It uses EXPECT
// because the ASSERT macros need a function that returns void; if no state can be made, the tags
// stay empty.
WuResult BuildWu(const qtest::Bgr& im) {
    PMQuantState* q = PMQuant_CreatePalette(PMQUANT_TYPE_WU);
    WuResult r;
    // Filled with a value other than zero, so that the zero entries which ExpectBoxMeans demands
    // must have been written by the build.
    r.palette.assign(PMQUANT_PALETTE_BYTES, 0xEE);
    EXPECT_NE(q, nullptr);
    if (!q) return r;
    EXPECT_EQ(PMQuant_GetPalette(q, im.px.data(), im.pitch, im.width, im.height, 256,
                                 r.palette.data()),
              0);
    // The tags live in the state and must be copied before it is destroyed.
    r.tags.assign(q->lookup, q->lookup + PMQUANT_WU_CELLS);
    PMQuant_DestroyPalette(q);
    return r;
}

// Pixels are stored B, G, R but WuCellIndex takes red first, hence the reversed order.
int32_t Cell(const uint8_t* px) { return WuCellIndex(px[2], px[1], px[0]); }

// Pixels the histogram counts, written independently of the quantiser.
std::vector<const uint8_t*> SampledPixels(const qtest::Bgr& im) {
    // The pointers refer to the pixels of im, so they are valid only as long as that image is
    // alive and unchanged.
    std::vector<const uint8_t*> v;
    // Even rows only. An even width starts at column 0 and an odd one at column 1, and the last
    // column is not taken: width 6 gives columns 0, 2, 4, width 5 gives 1 and 3, width 1 gives
    // none.
    for (int32_t y = 0; y < im.height; y += 2)
        for (int32_t x = (im.width % 2 == 0) ? 0 : 1; x + 1 < im.width; x += 2) v.push_back(im.At(x, y));
    return v;
}

// Every palette entry is the truncated mean of the sampled pixels whose cells carry its tag;
// entry 0 and the entries after the last box are zero.
void ExpectBoxMeans(const qtest::Bgr& im, const WuResult& r) {
    // Tallies for one box. The red sum is called rr because r is the build result here.
    struct Sum {
        uint64_t n = 0, b = 0, g = 0, rr = 0;
    };
    std::map<int, Sum> sums;
    for (const uint8_t* px : SampledPixels(im)) {
        Sum& s = sums[r.tags[Cell(px)]];
        ++s.n;
        s.b += px[0];
        s.g += px[1];
        s.rr += px[2];
    }
    std::set<int> used;
    for (int32_t cell = 0; cell < PMQUANT_WU_CELLS; ++cell) {
        // Splits the index into its three coordinates in base 65, red first. Cells where a
        // coordinate is 0 are not value cells and their tags are not looked at; the first value
        // cell is 4225 + 65 + 1 = 4291.
        const int r5 = cell / 4225, g5 = (cell / 65) % 65, b5 = cell % 65;
        if (r5 && g5 && b5) used.insert(r.tags[cell]);
    }
    ASSERT_EQ(used.count(0), 0u) << "a value cell without a box";
    // The set is ordered, so this is the highest tag. With 0 absent, a highest tag equal to the
    // number of different tags proves that 1..n are used without a gap.
    const int boxes = *used.rbegin();
    EXPECT_EQ(static_cast<int>(used.size()), boxes) << "boxes are numbered 1..n";
    // A byte index has 256 values and entry 0 is kept free, which leaves 255 for boxes.
    EXPECT_LE(boxes, 255);
    EXPECT_EQ(r.palette[0], 0);
    EXPECT_EQ(r.palette[1], 0);
    EXPECT_EQ(r.palette[2], 0);
    for (int k = 1; k <= boxes; ++k) {
        const Sum s = sums.count(k) ? sums[k] : Sum{};
        const uint8_t* e = &r.palette[4 * k];
        // A box may own cells without any sampled pixel. It has no mean, and its entry must be
        // black.
        if (s.n == 0) {
            EXPECT_TRUE(e[0] == 0 && e[1] == 0 && e[2] == 0) << "empty box " << k;
        } else {
            // The division drops the fraction: blue values 10 and 13 in one box give 23 / 2 = 11.
            EXPECT_EQ(e[0], s.b / s.n) << "box " << k;
            EXPECT_EQ(e[1], s.g / s.n) << "box " << k;
            EXPECT_EQ(e[2], s.rr / s.n) << "box " << k;
        }
    }
    // Compares the three colour bytes only; the fourth byte of these entries is not checked here.
    for (int k = boxes + 1; k < 256; ++k)
        EXPECT_TRUE(r.palette[4 * k] == 0 && r.palette[4 * k + 1] == 0 && r.palette[4 * k + 2] == 0);
}

TEST(WuPalette, BoxMeansMatchBruteForceOnPhotos) {
    for (const char* photo : {"chelsea.jpg", "rocket.jpg"}) {
        SCOPED_TRACE(photo);
        const qtest::Bgr im = qtest::LoadPhoto(photo);
        ASSERT_GT(im.width, 0);
        const WuResult r = BuildWu(im);
        ExpectBoxMeans(im, r);
        std::set<int> used;
        // Collects tags from sampled pixels and not from cells, so 255 different tags mean that no
        // box is empty. ExpectBoxMeans alone would accept empty boxes.
        for (const uint8_t* px : SampledPixels(im)) used.insert(r.tags[Cell(px)]);
        EXPECT_EQ(used.size(), 255u) << "a photo fills every box";
    }
}

TEST(WuPalette, SingleColourGivesOneBox) {
    qtest::Bgr im = qtest::MakeImage(6, 5, qtest::PaddedPitch(6));
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) {
            im.At(x, y)[0] = 30;
            im.At(x, y)[1] = 140;
            im.At(x, y)[2] = 250;
        }
    const WuResult r = BuildWu(im);
    // Bytes 4 to 6 are entry 1, the first box. With one colour its mean is that colour, without
    // rounding.
    EXPECT_EQ(r.palette[4], 30);
    EXPECT_EQ(r.palette[5], 140);
    EXPECT_EQ(r.palette[6], 250);
    ExpectBoxMeans(im, r);
    // The box covers all value cells, also those no pixel fell into, so any colour looked up later
    // finds a valid tag.
    for (int32_t cell = 0; cell < PMQUANT_WU_CELLS; ++cell)
        if (cell / 4225 && (cell / 65) % 65 && cell % 65) {
            ASSERT_EQ(r.tags[cell], 1);
        }
}

TEST(WuPalette, WidthOneCountsNothing) {
    qtest::Bgr im = qtest::MakeImage(1, 9, 4, 0x80);
    // Blue and green stay at 0x80 from MakeImage, so even a single counted pixel would give an
    // entry that is not zero.
    for (int y = 0; y < 9; ++y) im.At(0, y)[2] = static_cast<uint8_t>(y * 30);
    const WuResult r = BuildWu(im);
    // Covers every byte of the palette, the fourth byte of each entry included, although BuildWu
    // filled them with 0xEE.
    EXPECT_TRUE(std::all_of(r.palette.begin(), r.palette.end(), [](uint8_t v) { return v == 0; }));
    for (int32_t cell = 0; cell < PMQUANT_WU_CELLS; ++cell)
        if (cell / 4225 && (cell / 65) % 65 && cell % 65) {
            ASSERT_EQ(r.tags[cell], 1);
        }
}

TEST(WuPalette, OddWidthSkipsEvenColumnsAndOddRows) {
    // Width 3: only column 1 of rows 0, 2, ... is counted.
    qtest::Bgr im = qtest::MakeImage(3, 4, qtest::PaddedPitch(3));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 3; ++x) {
            uint8_t* p = im.At(x, y);
            // The two counted pixels are (1, 0) and (1, 2). If a red pixel were counted too,
            // either entry 1 would carry red or a second box would appear.
            p[0] = (x == 1 && y % 2 == 0) ? 200 : 0;   // counted pixels are blue
            p[2] = (x == 1 && y % 2 == 0) ? 0 : 200;   // the others red
        }
    const WuResult r = BuildWu(im);
    EXPECT_EQ(r.palette[4], 200);
    EXPECT_EQ(r.palette[6], 0);
    for (int k = 2; k < 256; ++k) EXPECT_EQ(r.palette[4 * k], 0);
    ExpectBoxMeans(im, r);
}

TEST(WuPalette, ColoursSharingACellShareAnEntry) {
    qtest::Bgr im = qtest::MakeImage(8, 8, qtest::PaddedPitch(8));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) im.At(x, y)[2] = (x + y) % 2 ? 3 : 0;   // red 0 and red 3
    const WuResult r = BuildWu(im);
    const uint8_t a[3] = {0, 0, 0}, b[3] = {0, 0, 3};
    EXPECT_EQ(r.tags[Cell(a)], r.tags[Cell(b)]);
}

TEST(WuPalette, FewCellsGiveFewBoxesWithExactColours) {
    std::mt19937 rng(3);
    std::vector<std::array<uint8_t, 3>> colours;
    std::set<int> cells;
    while (colours.size() < 40) {
        std::array<uint8_t, 3> c{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                                 static_cast<uint8_t>(rng())};
        // Keeps a colour only if its cell is new. Two colours in one cell could not be separated,
        // and their entry would be a mean instead of either colour.
        if (cells.insert(Cell(c.data())).second) colours.push_back(c);
    }
    qtest::Bgr im = qtest::MakeImage(80, 2, 80 * 3);
    // Each colour fills two neighbouring columns, so the even columns that are sampled, 0 to 78,
    // meet each of the 40 colours once. Row 1 stays black and is not counted, because it is odd.
    for (int x = 0; x < 80; ++x) std::copy(colours[x / 2].begin(), colours[x / 2].end(), im.At(x, 0));
    const WuResult r = BuildWu(im);
    ExpectBoxMeans(im, r);
    // A set, since the order in which the boxes are numbered is not part of what is tested.
    std::set<std::array<uint8_t, 3>> pal;
    for (int k = 1; k <= 40; ++k) pal.insert({r.palette[4 * k], r.palette[4 * k + 1], r.palette[4 * k + 2]});
    for (const auto& c : colours) EXPECT_TRUE(pal.count(c)) << int(c[0]) << "," << int(c[1]) << "," << int(c[2]);
    for (int k = 41; k < 256; ++k) EXPECT_EQ(r.palette[4 * k] | r.palette[4 * k + 1] | r.palette[4 * k + 2], 0);
}

// The split and caller-buffer builds give the synchronous build's palette and tags.
TEST(WuPalette, SplitAndCallerBufferBuildsMatchTheSynchronousOne) {
    // The odd width and a pitch of 471 + 7 = 478 also put the column rule and the row stride to
    // the test in each of the build paths.
    const qtest::Bgr im = qtest::ScaleNearest(qtest::LoadPhoto("astronaut.jpg"), 157, 99, 157 * 3 + 7);
    ASSERT_GT(im.width, 0);
    const WuResult ref = BuildWu(im);
    std::vector<uint8_t> mask(160 * 99, 1);
    // One mask byte in three is 0, but the results below are still compared with the unmasked
    // build: for Wu the mask changes neither palette nor tags and is only reported through the
    // masked flag.
    for (size_t i = 0; i < mask.size(); i += 3) mask[i] = 0;

    for (int variant = 0; variant < 5; ++variant) {
        SCOPED_TRACE(variant);
        PMQuantState* q = PMQuant_CreatePalette(PMQUANT_TYPE_WU);
        ASSERT_NE(q, nullptr);
        Palette pal(PMQUANT_PALETTE_BYTES, 0xEE);
        uint8_t reserved = 7;
        uint32_t masked = 0;
        // Carries the moments from the init call to the process call, which must get the pointer
        // that init returned for the same image.
        WuMomentCell* m = nullptr;
        switch (variant) {
            case 0:
                ASSERT_EQ(PMQuant_PaletteInit(q, im.px.data(), im.pitch, im.width, im.height, pal.data(), &m), 0);
                ASSERT_NE(m, nullptr);
                ASSERT_EQ(PMQuant_PaletteProcess(q, im.px.data(), im.pitch, im.width, im.height, 256, pal.data(), m), 0);
                break;
            // In the split masked build the two outputs come from different steps: init reads the
            // mask and sets masked, process sets reserved.
            case 1:
                ASSERT_EQ(PMQuant_PaletteInitMask(q, im.px.data(), im.pitch, mask.data(), 160, im.width, im.height,
                                                  pal.data(), &m, &masked), 0);
                ASSERT_NE(m, nullptr);
                ASSERT_EQ(PMQuant_PaletteProcessMask(q, im.px.data(), im.pitch, im.width, im.height, 256, pal.data(),
                                                     m, &reserved), 0);
                break;
            case 2:
            case 3: {
                // The caller supplies one moment cell per histogram cell. The buffer is gone
                // before the comparisons below, so palette and tags must not depend on it once the
                // call has returned.
                std::vector<WuMomentCell> buf(PMQUANT_WU_CELLS);
                if (variant == 2) {
                    ASSERT_EQ(PMQuant_AsynGetPalette(q, im.px.data(), im.pitch, im.width, im.height, 256, pal.data(),
                                                     buf.data()), 0);
                } else {
                    ASSERT_EQ(PMQuant_AsynGetPaletteMask(q, im.px.data(), im.pitch, mask.data(), 160, im.width,
                                                         im.height, 256, pal.data(), &reserved, &masked, buf.data()),
                              0);
                }
                break;
            }
            case 4:
                ASSERT_EQ(PMQuant_GetPaletteMask(q, im.px.data(), im.pitch, mask.data(), 160, im.width, im.height,
                                                 256, pal.data(), &reserved, &masked), 0);
                break;
        }
        // Both palettes started out as 0xEE, so a byte that a build leaves alone has to be left
        // alone by the other one as well.
        EXPECT_EQ(pal, ref.palette);
        EXPECT_TRUE(std::equal(ref.tags.begin(), ref.tags.end(), q->lookup));
        // The variants that take a mask: 1, 3 and 4.
        if (variant == 1 || variant >= 3) {
            EXPECT_EQ(masked, 1u);
            EXPECT_EQ(reserved, 0);
        }
        PMQuant_DestroyPalette(q);
    }
}

TEST(WuPalette, TwoSplitBuildsMayRunConcurrentlyOnTheirOwnBuffers) {
    // Interleaved init / process of two states over distinct buffers.
    const qtest::Bgr a = qtest::LoadPhoto("chelsea.jpg");
    const qtest::Bgr b = qtest::LoadPhoto("coffee.jpg");
    ASSERT_GT(a.width, 0);
    ASSERT_GT(b.width, 0);
    const WuResult ra = BuildWu(a), rb = BuildWu(b);
    PMQuantState* qa = PMQuant_CreatePalette(PMQUANT_TYPE_WU);
    PMQuantState* qb = PMQuant_CreatePalette(PMQUANT_TYPE_WU);
    // These start as zeros while the reference palettes started as 0xEE, so equality over all
    // bytes also shows that the build writes the whole palette.
    Palette pa(PMQUANT_PALETTE_BYTES), pb(PMQUANT_PALETTE_BYTES);
    WuMomentCell *ma = nullptr, *mb = nullptr;
    ASSERT_EQ(PMQuant_PaletteInit(qa, a.px.data(), a.pitch, a.width, a.height, pa.data(), &ma), 0);
    // This init runs while the first build is still waiting for its process step. If the two
    // states shared one moment buffer, the moments of a would be overwritten here and pa would
    // differ from the reference.
    ASSERT_EQ(PMQuant_PaletteInit(qb, b.px.data(), b.pitch, b.width, b.height, pb.data(), &mb), 0);
    ASSERT_EQ(PMQuant_PaletteProcess(qb, b.px.data(), b.pitch, b.width, b.height, 256, pb.data(), mb), 0);
    ASSERT_EQ(PMQuant_PaletteProcess(qa, a.px.data(), a.pitch, a.width, a.height, 256, pa.data(), ma), 0);
    EXPECT_EQ(pa, ra.palette);
    EXPECT_EQ(pb, rb.palette);
    PMQuant_DestroyPalette(qa);
    PMQuant_DestroyPalette(qb);
}

TEST(WuPalette, ImagesBeyondTheExactSumsAreRefused) {
    // 8,300 x 8,300 pixels sample 17.2 million, past what 32-bit channel sums hold exactly;
    // the check comes before any pixel is read.
    PMQuantState* q = PMQuant_CreatePalette(PMQUANT_TYPE_WU);
    uint8_t dummy[4] = {0};
    Palette pal(PMQUANT_PALETTE_BYTES, 0);
    // A quarter of the pixels is sampled: 8,300 * 8,300 / 4 = 17,222,500. Times 255 that is
    // 4,391,737,500, more than the 4,294,967,295 an unsigned 32-bit sum can hold. Return code 2
    // marks the refusal.
    EXPECT_EQ(PMQuant_GetPalette(q, dummy, 8300 * 3, 8300, 8300, 256, pal.data()), 2);
    WuMomentCell* m = nullptr;
    EXPECT_EQ(PMQuant_PaletteInit(q, dummy, 8300 * 3, 8300, 8300, pal.data(), &m), 2);
    // A refused init hands out no moment buffer, so there is nothing to pass on to a process call.
    EXPECT_EQ(m, nullptr);
    PMQuant_DestroyPalette(q);
}

}  // namespace
