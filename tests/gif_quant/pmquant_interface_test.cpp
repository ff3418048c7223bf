// The quantiser's interface: argument checks, what each type acts on, the unchanged-pixel
// mask, and the small and odd images every type must handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "quant/pmquant.h"
#include "quant_test_util.h"

namespace {

using Palette = std::vector<uint8_t>;
constexpr int32_t kTypes[] = {PMQUANT_TYPE_MEDIANCUT, PMQUANT_TYPE_NEUQUANT, PMQUANT_TYPE_WU};

// Lets State release the quantiser at the end of a scope, also when an ASSERT leaves the test
// early.
struct StateDeleter {
    void operator()(PMQuantState* s) const { PMQuant_DestroyPalette(s); }
};
using State = std::unique_ptr<PMQuantState, StateDeleter>;

TEST(PMQuantInterface, CreateMakesTheTablesOfItsType) {
    for (int32_t t : kTypes) {
        State s(PMQuant_CreatePalette(t));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->type, t);
        ASSERT_NE(s->lookup, nullptr);
        // Only the Wu type carries an error table; the lookup table exists for all three.
        EXPECT_EQ(s->errorTable != nullptr, t == PMQUANT_TYPE_WU);
    }
    EXPECT_EQ(PMQuant_CreatePalette(3), nullptr);
    EXPECT_EQ(PMQuant_CreatePalette(-1), nullptr);
    // Destroying null is reported with 2, the same code that the other operations give for a bad
    // argument.
    EXPECT_EQ(PMQuant_DestroyPalette(nullptr), 2);
}

TEST(PMQuantInterface, NullAndBadArgumentsAreRefused) {
    State s(PMQuant_CreatePalette(PMQUANT_TYPE_WU));
    // A 4x4 image: 12 bytes per image row and 4 per mask or index row are the smallest pitches
    // that pass, so 11 and 3 below are each one too small.
    uint8_t img[3 * 4 * 4] = {0}, mask[16] = {1}, idx[16] = {0};
    Palette pal(PMQUANT_PALETTE_BYTES, 0);
    uint8_t* p = pal.data();
    uint8_t res = 0;
    uint32_t flag = 0;
    WuMomentCell* m = nullptr;
    std::vector<WuMomentCell> buf(PMQUANT_WU_CELLS);
    PMQuantState* q = s.get();

    // Each call from here on spoils one argument and keeps the others valid, so a result of 2 can
    // be traced to a single check.
    EXPECT_EQ(PMQuant_GetPalette(nullptr, img, 12, 4, 4, 256, p), 2);
    EXPECT_EQ(PMQuant_GetPalette(q, nullptr, 12, 4, 4, 256, p), 2);
    EXPECT_EQ(PMQuant_GetPalette(q, img, 12, 4, 4, 256, nullptr), 2);
    EXPECT_EQ(PMQuant_GetPalette(q, img, 11, 4, 4, 256, p), 2);   // pitch below 3 * width
    // A negative width would pass the pitch test, since 12 is above 3 * -4, so the sign needs a
    // check of its own.
    EXPECT_EQ(PMQuant_GetPalette(q, img, 12, -4, 4, 256, p), 2);
    EXPECT_EQ(PMQuant_GetPalette(q, img, 12, 4, -1, 256, p), 2);
    EXPECT_EQ(PMQuant_GetPaletteMask(q, img, 12, nullptr, 4, 4, 4, 256, p, &res, &flag), 2);
    EXPECT_EQ(PMQuant_GetPaletteMask(q, img, 12, mask, 4, 4, 4, 256, p, nullptr, &flag), 2);
    EXPECT_EQ(PMQuant_GetPaletteMask(q, img, 12, mask, 3, 4, 4, 256, p, &res, &flag), 2);
    EXPECT_EQ(PMQuant_PaletteInit(q, nullptr, 12, 4, 4, p, &m), 2);
    EXPECT_EQ(PMQuant_PaletteInit(q, img, 12, 4, 4, p, nullptr), 2);
    EXPECT_EQ(PMQuant_PaletteInitMask(q, img, 12, nullptr, 4, 4, 4, p, &m, &flag), 2);
    // The refused init calls must not have handed out a buffer, as nobody would free it.
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(PMQuant_PaletteProcess(q, img, 12, 4, 4, 256, p, nullptr), 2);
    EXPECT_EQ(PMQuant_PaletteProcessMask(q, img, 12, 4, 4, 256, p, nullptr, &res), 2);
    EXPECT_EQ(PMQuant_AsynGetPalette(q, img, 12, 4, 4, 256, p, nullptr), 2);
    EXPECT_EQ(PMQuant_AsynGetPaletteMask(q, img, 12, mask, 4, 4, 4, 256, p, &res, &flag, nullptr), 2);
    EXPECT_EQ(PMQuant_AsynGetPaletteMask(q, img, 12, nullptr, 4, 4, 4, 256, p, &res, &flag, buf.data()), 2);
    EXPECT_EQ(PMQuant_Remapfloyd(q, nullptr, 12, idx, 4, 4, 4, p), 2);
    EXPECT_EQ(PMQuant_Remapfloyd(q, img, 12, nullptr, 4, 4, 4, p), 2);
    EXPECT_EQ(PMQuant_Remapfloyd(q, img, 12, idx, 4, 4, 4, nullptr), 2);
    EXPECT_EQ(PMQuant_Remapfloyd(nullptr, img, 12, idx, 4, 4, 4, p), 2);
    EXPECT_EQ(PMQuant_Remapfloyd(q, img, 12, idx, 3, 4, 4, p), 2);   // index pitch below width
    EXPECT_EQ(PMQuant_RemapfloydMask(q, img, 12, nullptr, 4, idx, 4, 4, 4, p), 2);
    EXPECT_EQ(PMQuant_MMBD(nullptr, img, 12, mask, 4, 4, 4), 2);
    EXPECT_EQ(PMQuant_MMBD(img, img, 12, nullptr, 4, 4, 4), 2);
}

// Types 0 and 1 ignore the Wu-only operations: result 0, nothing touched; the process
// forms still free the buffer (the leak checker of the sanitizer run sees it otherwise).
TEST(PMQuantInterface, WuOnlyOperationsLeaveOtherTypesUntouched) {
    const qtest::Bgr im = qtest::ScaleNearest(qtest::LoadPhoto("chelsea.jpg"), 40, 30, 120);
    std::vector<uint8_t> mask(40 * 30, 1);
    for (int32_t t : {PMQUANT_TYPE_MEDIANCUT, PMQUANT_TYPE_NEUQUANT}) {
        SCOPED_TRACE(t);
        State s(PMQuant_CreatePalette(t));
        Palette pal(PMQUANT_PALETTE_BYTES, 0x3C);
        // The lookup table gets a known pattern, so that a write by one of the ignored operations
        // would show at the end.
        std::fill(s->lookup, s->lookup + PMQUANT_QUICK_TABLE_BYTES, 0x77);
        std::vector<uint8_t> idx(40 * 30, 0xEE);
        // Odd starting values show that the result and flag outputs are not even reset to zero.
        uint8_t res = 5;
        uint32_t flag = 9;
        // The vector starts zero-filled, so any histogram count in it at the end would have come
        // from one of the asynchronous calls.
        std::vector<WuMomentCell> buf(PMQUANT_WU_CELLS);
        EXPECT_EQ(PMQuant_GetPaletteMask(s.get(), im.px.data(), 120, mask.data(), 40, 40, 30, 256, pal.data(),
                                         &res, &flag), 0);
        EXPECT_EQ(PMQuant_AsynGetPalette(s.get(), im.px.data(), 120, 40, 30, 256, pal.data(), buf.data()), 0);
        EXPECT_EQ(PMQuant_AsynGetPaletteMask(s.get(), im.px.data(), 120, mask.data(), 40, 40, 30, 256,
                                             pal.data(), &res, &flag, buf.data()), 0);
        EXPECT_EQ(PMQuant_RemapfloydMask(s.get(), im.px.data(), 120, mask.data(), 40, idx.data(), 40, 40, 30,
                                         pal.data()), 0);
        WuMomentCell* m = nullptr;
        ASSERT_EQ(PMQuant_PaletteInit(s.get(), im.px.data(), 120, 40, 30, pal.data(), &m), 0);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m[1000].count, 0u);   // handed out zero-filled, no histogram for this type
        EXPECT_EQ(PMQuant_PaletteProcess(s.get(), im.px.data(), 120, 40, 30, 256, pal.data(), m), 0);
        // The process call above freed the buffer, so the old pointer is dropped before the next
        // init hands out another.
        m = nullptr;
        ASSERT_EQ(PMQuant_PaletteInitMask(s.get(), im.px.data(), 120, mask.data(), 40, 40, 30, pal.data(), &m,
                                          &flag), 0);
        EXPECT_EQ(PMQuant_PaletteProcessMask(s.get(), im.px.data(), 120, 40, 30, 256, pal.data(), m, &res), 0);

        EXPECT_TRUE(std::all_of(pal.begin(), pal.end(), [](uint8_t v) { return v == 0x3C; }));
        EXPECT_TRUE(std::all_of(s->lookup, s->lookup + PMQUANT_QUICK_TABLE_BYTES, [](uint8_t v) { return v == 0x77; }));
        EXPECT_TRUE(std::all_of(idx.begin(), idx.end(), [](uint8_t v) { return v == 0xEE; }));
        EXPECT_EQ(res, 5);
        EXPECT_EQ(flag, 9u);
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](const WuMomentCell& c) { return c.count == 0; }));
    }
}

TEST(PMQuantInterface, UnchangedPixelMask) {
    // Five pixels take 15 of 16 image bytes and 5 of 6 mask bytes, which leaves one padding byte
    // per row in each buffer.
    const int w = 5, h = 3, pitch = 16, mpitch = 6;
    std::vector<uint8_t> prev(pitch * h), cur;
    std::mt19937 rng(2);
    for (auto& v : prev) v = static_cast<uint8_t>(rng());
    cur = prev;
    std::vector<uint8_t> mask(mpitch * h, 1);
    mask[mpitch + 4] = 0;   // already masked stays 0
    // Identical frames clear every mask byte.
    EXPECT_EQ(PMQuant_MMBD(cur.data(), prev.data(), pitch, mask.data(), mpitch, w, h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) EXPECT_EQ(mask[y * mpitch + x], 0);
    EXPECT_EQ(mask[5], 1);   // mask padding untouched

    // Per pixel (x, row 0): byte deltas; brighter by up to 3 counts as unchanged, darker by 1
    // or brighter by 4 as changed.
    struct Case {
        int db, dg, dr;
        uint8_t expect;
    } cases[] = {{0, 0, 0, 0}, {3, 3, 3, 0}, {-1, 0, 0, 1}, {0, 4, 0, 1}, {0, 0, 255, 1}};
    // Only row 0 is changed and compared in this part; the mask starts at 1 again because the call
    // clears bytes but is not expected to set them.
    cur = prev;
    std::fill(mask.begin(), mask.end(), 1);
    for (int x = 0; x < 5; ++x) {
        // The sum is cut to a byte, so 254 + 3 becomes 1. For the same reason a delta of 255 gives
        // the same byte as -1, and the last case is a red channel that is darker by one.
        cur[3 * x + 0] = static_cast<uint8_t>(prev[3 * x + 0] + cases[x].db);
        cur[3 * x + 1] = static_cast<uint8_t>(prev[3 * x + 1] + cases[x].dg);
        cur[3 * x + 2] = static_cast<uint8_t>(prev[3 * x + 2] + cases[x].dr);
    }
    // Height 1 limits the call to the row that was prepared above.
    EXPECT_EQ(PMQuant_MMBD(cur.data(), prev.data(), pitch, mask.data(), mpitch, w, 1), 0);
    for (int x = 0; x < 5; ++x) EXPECT_EQ(mask[x], cases[x].expect) << x;
}

// ---- small and odd images through every type -------------------------------------------------

struct Outcome {
    // All 256 entries of four bytes, starting from zero.
    Palette palette;
    // One byte per pixel without row padding, so the index pitch equals the image width.
    std::vector<uint8_t> indices;
    double psnr;
};

// Runs create, palette and remap on one state and measures the result. It uses EXPECT because
// ASSERT needs a function that returns void.
Outcome Quantise(int32_t type, const qtest::Bgr& src) {
    Outcome o;
    State s(PMQuant_CreatePalette(type));
    EXPECT_NE(s, nullptr);
    o.palette.assign(PMQUANT_PALETTE_BYTES, 0);
    EXPECT_EQ(PMQuant_GetPalette(s.get(), src.px.data(), src.pitch, src.width, src.height, 256,
                                 o.palette.data()), 0);
    // The remap gets a copy, which keeps src intact for the PSNR and for the next type run on the
    // same image.
    qtest::Bgr work = src;
    o.indices.assign(static_cast<size_t>(src.width) * src.height, 0);
    EXPECT_EQ(PMQuant_Remapfloyd(s.get(), work.px.data(), work.pitch, o.indices.data(), src.width, src.width,
                                 src.height, o.palette.data()), 0);
    o.psnr = qtest::RemapPsnr(src, o.indices, src.width, o.palette.data());
    return o;
}

TEST(PMQuantImages, OnePixel) {
    qtest::Bgr im = qtest::MakeImage(1, 1, 4, 0xAB);
    im.At(0, 0)[0] = 12;
    im.At(0, 0)[1] = 34;
    im.At(0, 0)[2] = 56;
    for (int32_t t : kTypes) {
        const Outcome o = Quantise(t, im);
        // Wu counts no pixel of a one-pixel-wide image: its only box is empty and black.
        if (t == PMQUANT_TYPE_WU) {
            // The index is checked here instead of the PSNR, since a black entry says nothing
            // about how close the colour is.
            EXPECT_EQ(o.indices[0], 1);
        } else {
            // Median cut turns 12, 34, 56 into the slice values 8, 33, 57. That is a mean squared
            // error of 6 or about 40 dB, well over the limit.
            EXPECT_GT(o.psnr, 30.0) << t;
        }
    }
}

TEST(PMQuantImages, OneColourIsReproducedClosely) {
    qtest::Bgr im = qtest::MakeImage(17, 9, qtest::PaddedPitch(17));
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 17; ++x) {
            im.At(x, y)[0] = 100;
            im.At(x, y)[1] = 150;
            im.At(x, y)[2] = 200;
        }
    // For median cut, 100, 150, 200 become 99, 148, 206, a mean squared error of about 14 or 37
    // dB. That passes 30 but would miss the 45 asked of the others, which allows an error of only
    // about 2.
    for (int32_t t : kTypes) {
        const Outcome o = Quantise(t, im);
        // Median cut keeps the colour's 5-bit slice (up to 7 off per channel); the others
        // find the colour itself.
        EXPECT_GT(o.psnr, t == PMQUANT_TYPE_MEDIANCUT ? 30.0 : 45.0) << t;
    }
}

TEST(PMQuantImages, FewerColoursThanAskedAreAllKept) {
    // Eight well-separated colours in blocks: every type gives each its own entry.
    const uint8_t cols[8][3] = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0},
                                {0, 0, 255}, {128, 64, 32}, {32, 200, 160}, {90, 90, 220}};
    qtest::Bgr im = qtest::MakeImage(64, 32, 64 * 3);
    // x / 8 picks one of eight vertical stripes, each 8 pixels wide and the same on all 32 rows.
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) std::copy(cols[(x / 8)], cols[(x / 8)] + 3, im.At(x, y));
    for (int32_t t : kTypes) {
        const Outcome o = Quantise(t, im);
        // Slice values cost median cut a little even with an entry per colour: 128, 64, 32 turns
        // into 132, 66, 33. Its limit is lower for that reason.
        EXPECT_GT(o.psnr, t == PMQUANT_TYPE_MEDIANCUT ? 34.0 : 40.0) << t;
    }
}

TEST(PMQuantImages, NoiseOf256ColoursAndOddSizes) {
    // 256 random colours scattered as noise, odd width, padded pitch: indices stay inside
    // the palette and the result is still a fair match.
    std::mt19937 rng(77);
    uint8_t cols[256][3];
    for (auto& c : cols)
        for (auto& v : c) v = static_cast<uint8_t>(rng());
    // Besides a normal shape, one image is only 3 pixels wide and one only 3 rows high, so most of
    // their pixels lie on or next to an edge.
    for (auto [w, h] : {std::pair{127, 61}, std::pair{3, 200}, std::pair{200, 3}}) {
        qtest::Bgr im = qtest::MakeImage(w, h, 3 * w + 9, 0x11);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* c = cols[rng() & 255];
                std::copy(c, c + 3, im.At(x, y));
            }
        // All three types see the same noise, because Quantise works on its own copy.
        for (int32_t t : kTypes) {
            SCOPED_TRACE(testing::Message() << w << "x" << h << " type " << t);
            const Outcome o = Quantise(t, im);
            // 18 dB allows a mean squared error of about 1030, roughly 32 levels per channel.
            // Noise gives neighbouring pixels unrelated colours, so a photo's limit would be too
            // strict.
            EXPECT_GT(o.psnr, 18.0);
        }
    }
}

}  // namespace

#include "mmem.h"

namespace {

// Every allocation of the quantiser can fail: creation then returns null without leaking
// (the sanitizer run checks), and the other operations say 4 and leave their outputs alone.
TEST(PMQuantInterface, AllocationFailuresAreReported) {
    for (int32_t t : kTypes) {
        SCOPED_TRACE(t);
        int k = 0;
        PMQuantState* s = nullptr;
        // Allows one more allocation on each round until creation succeeds. k is raised once more
        // after the successful round: if two allocations are enough, rounds 0 and 1 fail, round 2
        // succeeds and k ends at 3. The bound of 10 ends the loop if creation never succeeds.
        for (; k < 10 && !s; ++k) {
            MMemTestFailAfter(k);
            s = PMQuant_CreatePalette(t);
            // Switched off straight after the call, so that allocations made by the test itself do
            // not fail.
            MMemTestFailAfter(-1);
        }
        ASSERT_NE(s, nullptr);
        EXPECT_GE(k, t == PMQUANT_TYPE_WU ? 4 : 3) << "each table allocation was tried";
        // From here State owns s; the raw pointer is only used for the calls below.
        State st(s);

        const qtest::Bgr im = qtest::ScaleNearest(qtest::LoadPhoto("rocket.jpg"), 32, 24, 96);
        Palette pal(PMQUANT_PALETTE_BYTES, 0x5A);
        WuMomentCell* m = nullptr;
        // With 0 the very next allocation fails, which for this call is the buffer of moment
        // cells.
        MMemTestFailAfter(0);
        EXPECT_EQ(PMQuant_PaletteInit(s, im.px.data(), 96, 32, 24, pal.data(), &m), 4);
        MMemTestFailAfter(-1);
        EXPECT_EQ(m, nullptr);

        if (t == PMQUANT_TYPE_MEDIANCUT) {
            MMemTestFailAfter(0);
            EXPECT_EQ(PMQuant_GetPalette(s, im.px.data(), 96, 32, 24, 256, pal.data()), 4);
            MMemTestFailAfter(-1);
            EXPECT_TRUE(std::all_of(pal.begin(), pal.end(), [](uint8_t v) { return v == 0x5A; }));
        }
        // The same state is used again after the failures and must now succeed, so a failed
        // allocation may not leave it half changed.
        ASSERT_EQ(PMQuant_GetPalette(s, im.px.data(), 96, 32, 24, 256, pal.data()), 0);
        if (t == PMQUANT_TYPE_WU) {
            std::vector<uint8_t> idx(32 * 24, 0xEE), mask(32 * 24, 1);
            // One setting covers both remap calls, so each of them has to meet the failure by
            // itself.
            MMemTestFailAfter(0);
            EXPECT_EQ(PMQuant_Remapfloyd(s, const_cast<uint8_t*>(im.px.data()), 96, idx.data(), 32, 32, 24,
                                         pal.data()), 4);
            EXPECT_EQ(PMQuant_RemapfloydMask(s, im.px.data(), 96, mask.data(), 32, idx.data(), 32, 32, 24,
                                             pal.data()), 4);
            MMemTestFailAfter(-1);
            // The indices keep their fill, so the allocation has to come before the first index is
            // written.
            EXPECT_TRUE(std::all_of(idx.begin(), idx.end(), [](uint8_t v) { return v == 0xEE; }));
        }
    }
}

// 15 and 16 are the two sides of the limit. The interface reports the refusal as 2, while
// mediacut_GetPalette itself returns 0 for it.
TEST(PMQuantInterface, MedianCutRefusesFewerThan16Colours) {
    State s(PMQuant_CreatePalette(PMQUANT_TYPE_MEDIANCUT));
    const qtest::Bgr im = qtest::ScaleNearest(qtest::LoadPhoto("rocket.jpg"), 32, 24, 96);
    Palette pal(PMQUANT_PALETTE_BYTES, 0x5A);
    EXPECT_EQ(PMQuant_GetPalette(s.get(), im.px.data(), 96, 32, 24, 15, pal.data()), 2);
    EXPECT_TRUE(std::all_of(pal.begin(), pal.end(), [](uint8_t v) { return v == 0x5A; }));
    EXPECT_EQ(PMQuant_GetPalette(s.get(), im.px.data(), 96, 32, 24, 16, pal.data()), 0);
}

}  // namespace
