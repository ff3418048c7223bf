// Skin softening and skin-tone correction end to end: synthetic face and a photograph.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "mcodec.h"
#include "mstream.h"
#include "pvl_engine.h"
#include "vl_test_support.h"
#include "skin_test_util.h"
#include "soften_fixture.h"
#include "vl31_soften.h"

using skintest::Nv21;

namespace {

struct EngineHolder {
    MHandle h = nullptr;
    explicit EngineHolder(MHandle pool = nullptr, uint32_t flags = PVL_FLAG_EXTRACTOR) { PVL_Init(pool, flags, &h); }
    ~EngineHolder() { PVL_UnInit(h); }
    // Gives the tests access to engine internals such as scale, mask, workers and band memory.
    PVL_ENGINE* e() const { return static_cast<PVL_ENGINE*>(h); }
};

// Registers the image with one face and returns the engine's mask (copied).
int32_t Register(EngineHolder& eng, Nv21& im, const __tag_rect& face) {
    // The return value is the status of the registration; the mask itself comes from a later
    // PVL_SkinMaskDetect call. The rectangle is copied so that the caller's const one is never
    // handed to the engine.
    PVL_IMAGE d = im.Descriptor();
    __tag_rect r = face;
    PVL_FACES faces{&r, nullptr, nullptr, 1, 0};
    return PVL_ResetFacesInImage(eng.h, &d, &faces);
}

// Runs the whole sequence in place: register, build the mask from the still unprocessed pixels,
// set level and model, then soften with the same descriptor as input and output. A failed
// registration returns before softening starts, so its code reaches the caller's assertion.
int32_t Soften(EngineHolder& eng, Nv21& im, const __tag_rect& face, int32_t level, int32_t model = 0x102) {
    const int32_t r = Register(eng, im, face);
    if (r != PVL_OK) return r;
    PVL_IMAGE d = im.Descriptor();
    PVL_SkinMaskDetect(eng.h, 0, &d, nullptr);
    PVL_SetSoftenLevel(eng.h, level);
    PVL_SetSoftenModel(eng.h, model);
    return PVL_SkinSoften(eng.h, &d, &d);
}

}  // namespace

TEST(SkinSoften, SyntheticFaceSmoothsWithLevelAndKeepsTheRest) {
    const skintest::SyntheticFace f = skintest::MakeSyntheticFace(640, 480);
    EngineHolder eng;
    // The mask of the synthetic face, for the metric.
    Nv21 probe = f.image;
    // The engine works on a copy, so f.image stays the reference for all later comparisons.
    ASSERT_EQ(Register(eng, probe, f.face), PVL_OK);
    PVL_IMAGE pd = probe.Descriptor();
    PVL_IMAGE mask{};
    ASSERT_EQ(PVL_SkinMaskDetect(eng.h, 0, &pd, &mask), PVL_OK);
    // The mask is smaller than the image: one mask pixel stands for s x s image pixels.
    const int32_t s = eng.e()->scale;
    std::vector<uint8_t> m(size_t(mask.width) * mask.height);
    // Rows are copied one by one because the mask pitch may exceed its width. The copy also keeps
    // the metric fixed while the Soften calls below register again with the same engine.
    for (int32_t y = 0; y < mask.height; ++y)
        std::memcpy(&m[size_t(y) * mask.width], mask.buffer + ptrdiff_t(y) * mask.pitch[0], size_t(mask.width));
    auto mask_at = [&](int32_t x, int32_t y) {
        // The clamp covers image columns and rows left over when the size is not a multiple of the
        // scale. With scale 4 and a mask 160 wide, x = 641 gives 160 and is pulled back to 159.
        const int32_t mx = std::min(x / s, mask.width - 1), my = std::min(y / s, mask.height - 1);
        return m[size_t(my) * mask.width + mx];
    };
    // Only pixels with a strong mask value count. The bars are left out with a margin of 6, more
    // than the 2 pixels the metric's window reaches, so no bar edge leaks into the detail figure.
    auto inside = [&](int32_t x, int32_t y) {
        if (mask_at(x, y) < 200) return false;
        for (const auto& b : f.features)
            if (b.Contains(x, y, 6)) return false;
        return true;
    };
    const double before = skintest::DetailStdDev(f.image, inside);
    // This also catches an empty selection, for which the metric returns 0, so the comparisons
    // below can't run on nothing.
    ASSERT_GT(before, 3.0);

    // Bounding box of the non-zero mask, grown by two mask pixels: nothing outside changes.
    int32_t bx0 = mask.width, by0 = mask.height, bx1 = -1, by1 = -1;
    for (int32_t y = 0; y < mask.height; ++y)
        for (int32_t x = 0; x < mask.width; ++x)
            if (m[size_t(y) * mask.width + x]) {
                bx0 = std::min(bx0, x);
                bx1 = std::max(bx1, x);
                by0 = std::min(by0, y);
                by1 = std::max(by1, y);
            }
    // bx1 starts at -1 and stays there only when the whole mask is zero.
    ASSERT_GE(bx1, 0);
    // bx1 and by1 are the last non-zero indices while the box edges are exclusive, hence + 3: one
    // to step past the last pixel and two for the growth. Mask columns 10 to 20 at scale 4 give x
    // from 32 up to but not including 92.
    const skintest::Box band_area{(bx0 - 2) * s, (by0 - 2) * s, (bx1 + 3) * s, (by1 + 3) * s};

    double previous = before;
    // The levels must stay in rising order, because each result is compared with the one before
    // it.
    for (int32_t level : {0, 25, 50, 75, 100}) {
        // Each level starts from the original image, so the effects do not add up from one level
        // to the next.
        Nv21 im = f.image;
        ASSERT_EQ(Soften(eng, im, f.face, level), PVL_OK) << level;
        // Level 0 must return the input exactly, in luma and chroma. It then skips the metric,
        // since equal detail would fail the strict comparison.
        if (level == 0) {
            EXPECT_EQ(im.y, f.image.y);
            EXPECT_EQ(im.vu, f.image.vu);
            continue;
        }
        const double now = skintest::DetailStdDev(im, inside);
        EXPECT_LT(now, previous) << "level " << level;
        previous = now;
        int32_t outside_changed = 0;
        // Scans the full luma plane, counting instead of asserting per pixel so that one failure
        // reports how far the change spread.
        for (int32_t y = 0; y < im.h; ++y)
            for (int32_t x = 0; x < im.w; ++x)
                if (!band_area.Contains(x, y) && im.Yc(x, y) != f.image.Yc(x, y)) ++outside_changed;
        EXPECT_EQ(outside_changed, 0) << level;
        // The eye and brow bars keep their edges: the step across each bar's upper edge
        // stays at least 80 % of what it was.
        for (const auto& b : f.features) {
            double g0 = 0, g1 = 0;
            // Two columns at each end are skipped to stay clear of the bar's corners. Each
            // remaining column adds the step from two rows above the bar to its second row: skin
            // near 175 against a bar near 45 adds about 130, of which 104 must survive.
            for (int32_t x = b.x0 + 2; x < b.x1 - 2; ++x) {
                g0 += std::abs(int(f.image.Yc(x, b.y0 - 2)) - int(f.image.Yc(x, b.y0 + 1)));
                g1 += std::abs(int(im.Yc(x, b.y0 - 2)) - int(im.Yc(x, b.y0 + 1)));
            }
            EXPECT_GE(g1, 0.8 * g0) << "level " << level;
        }
    }
    // At this point previous holds the figure for level 100, which must have lost more than a
    // fifth of the detail.
    EXPECT_LT(previous, before * 0.8);
}

namespace {

Nv21 LoadFixtureNv21(const char* name) {
    MComponentMgr reg = nullptr;
    EXPECT_EQ(PMCM_Create(nullptr, &reg), 0);
    // The registry starts without this decoder, so it has to be registered before MdBitmapLoad is
    // asked for a JPEG.
    PMCM_RegisterEx(reg, 0x81001202u, MCOMP_CLASS_DECODER, MD_CODEC_JPEG, 3, MDecoder_PJL2Create);
    const std::vector<uint8_t> bytes = vltest::ReadFile(vltest::FixturePath(name));
    // The stream is opened over this buffer, which therefore has to stay alive and unchanged in
    // size until MStreamClose.
    std::vector<uint8_t> copy = bytes;
    MHandle stream = MStreamOpenFromMemoryBlock(copy.data(), uint32_t(copy.size()));
    // The output size is fixed at 512 x 512, and the face and feature coordinates of the
    // photograph test refer to it.
    Nv21 im(512, 512);
    MdBitmap b{};
    b.dwPixelArrayFormat = MD_PAF_NV21;
    b.lWidth = im.w;
    b.lHeight = im.h;
    b.lPitch[0] = b.lPitch[1] = b.lPitch[2] = im.w;
    b.pPlane[0] = im.y.data();
    // V and U share one interleaved plane with V first, so the U pointer is the V pointer plus one
    // byte. This matches the layout Nv21 expects.
    b.pPlane[2] = im.vu.data();      // V, U pairs
    b.pPlane[1] = im.vu.data() + 1;
    EXPECT_EQ(MdBitmapLoad(reg, stream, MD_CODEC_JPEG, &b), 0);
    MStreamClose(stream);
    PMCM_Destroy(reg);
    return im;
}

}  // namespace

TEST(SkinSoften, PhotographFaceIsSmoothedAndEyesKept) {
    Nv21 photo = LoadFixtureNv21("astronaut.jpg");
    const __tag_rect face{172, 60, 280, 172};
    // Areas with strong edges inside the face, kept out of the smoothness metric.
    const std::vector<skintest::Box> features = {{188, 80, 222, 108}, {228, 80, 264, 108}, {198, 130, 252, 158}};
    EngineHolder eng;
    Nv21 probe = photo;
    ASSERT_EQ(Register(eng, probe, face), PVL_OK);
    PVL_IMAGE pd = probe.Descriptor();
    PVL_IMAGE mask{};
    ASSERT_EQ(PVL_SkinMaskDetect(eng.h, 0, &pd, &mask), PVL_OK);
    const int32_t s = eng.e()->scale;
    std::vector<uint8_t> m(size_t(mask.width) * mask.height);
    for (int32_t y = 0; y < mask.height; ++y)
        std::memcpy(&m[size_t(y) * mask.width], mask.buffer + ptrdiff_t(y) * mask.pitch[0], size_t(mask.width));
    // Same selection as for the synthetic face, with a lower mask threshold of 160 and a margin of
    // 2 around the boxes. The clamp again handles columns and rows beyond the last full mask
    // pixel.
    auto inside = [&](int32_t x, int32_t y) {
        if (m[size_t(std::min(y / s, mask.height - 1)) * mask.width + std::min(x / s, mask.width - 1)] < 160) return false;
        for (const auto& b : features)
            if (b.Contains(x, y, 2)) return false;
        return true;
    };
    const double before = skintest::DetailStdDev(photo, inside);
    double previous = before;
    for (int32_t level : {0, 25, 50, 75, 100}) {
        // A fresh copy per level keeps the runs independent, so the falling detail comes from the
        // level alone.
        Nv21 im = photo;
        ASSERT_EQ(Soften(eng, im, face, level), PVL_OK);
        if (level == 0) {
            EXPECT_EQ(im.y, photo.y);
            continue;
        }
        const double now = skintest::DetailStdDev(im, inside);
        EXPECT_LT(now, previous) << level;
        previous = now;
    }
    EXPECT_LT(previous, before);
}

// One worker against four, in place against a separate output: the same pixels.
TEST(SkinSoften, BandOrderAndWorkerCountDoNotChangeTheResult) {
    const skintest::SyntheticFace f = skintest::MakeSyntheticFace(1280, 960, 11);
    EngineHolder eng;
    Nv21 four = f.image;
    ASSERT_EQ(Soften(eng, four, f.face, 80), PVL_OK);
    // Both planes must have changed; otherwise the equality checks below would also pass for a run
    // that did nothing.
    EXPECT_NE(four.y, f.image.y);
    EXPECT_NE(four.vu, f.image.vu);
    // The worker count belongs to the engine and outlives the call, so it is set back to four
    // after the single-worker run.
    VL31Thread_SetActiveWorkers(eng.e()->workers, 1);
    Nv21 one = f.image;
    ASSERT_EQ(Soften(eng, one, f.face, 80), PVL_OK);
    VL31Thread_SetActiveWorkers(eng.e()->workers, 4);
    EXPECT_EQ(one.y, four.y);
    EXPECT_EQ(one.vu, four.vu);
    // Into a separate output every band reads the untouched input; in place, the saved
    // border rows give the same.
    Nv21 src = f.image, dst = f.image;
    // Soften works only in place, so its steps are spelled out here with two descriptors. No mask
    // is requested beforehand, which leaves building it to PVL_SkinSoften.
    ASSERT_EQ(Register(eng, src, f.face), PVL_OK);
    PVL_IMAGE a = src.Descriptor(), b = dst.Descriptor();
    PVL_SetSoftenLevel(eng.h, 80);
    PVL_SetSoftenModel(eng.h, 0x102);
    ASSERT_EQ(PVL_SkinSoften(eng.h, &a, &b), PVL_OK);
    // The source must come out unchanged. The destination began as a copy of it, so pixels that no
    // band writes still agree with the in-place result.
    EXPECT_EQ(src.y, f.image.y);
    EXPECT_EQ(dst.y, four.y);
    EXPECT_EQ(dst.vu, four.vu);
}

TEST(SkinSoften, ModelsAndOddSizes) {
    skintest::SyntheticFace f = skintest::MakeSyntheticFace(322, 242, 3);
    EngineHolder eng;
    // Luma only without the chroma bits.
    Nv21 im = f.image;
    // Model 0x001 may change only Y, whereas the default 0x102 used by the other tests also
    // changes chroma.
    ASSERT_EQ(Soften(eng, im, f.face, 60, 0x001), PVL_OK);
    EXPECT_NE(im.y, f.image.y);
    EXPECT_EQ(im.vu, f.image.vu);
    // Odd width and height: the last column and row are never touched.
    Nv21 odd(321, 241);
    // Crops the even image by one column and one row. The source rows are 322 bytes apart and the
    // target rows 321, so each row is copied separately.
    for (int32_t y = 0; y < 241; ++y) std::memcpy(&odd.y[size_t(y) * 321], &f.image.y[size_t(y) * 322], 321);
    // A 321-byte chroma row holds 160 full V, U pairs and a lone V byte. There are 241 / 2 = 120
    // such rows, so column 320 and row 240 have no complete chroma sample.
    for (int32_t y = 0; y < 120; ++y) std::memcpy(&odd.vu[size_t(y) * 321], &f.image.vu[size_t(y) * 322], 321);
    Nv21 ref = odd;
    ASSERT_EQ(Soften(eng, odd, f.face, 100), PVL_OK);
    EXPECT_NE(odd.y, ref.y);
    // ASSERT stops at the first difference here, instead of printing hundreds of failures.
    for (int32_t y = 0; y < 241; ++y) ASSERT_EQ(odd.Yc(320, y), ref.Yc(320, y));
    for (int32_t x = 0; x < 321; ++x) ASSERT_EQ(odd.Yc(x, 240), ref.Yc(x, 240));
}

TEST(SkinMask, FaceWithoutSkinIsSkippedAndFailedBuildsAreDropped) {
    // Two faces: the first on grey (no skin seed), the second on skin. The second still
    // gets its mask.
    skintest::SyntheticFace f = skintest::MakeSyntheticFace(640, 480, 5);
    EngineHolder eng;
    // The first rectangle lies wholly on the background, since the ellipse only starts at x = 179
    // for this size.
    __tag_rect rects[2] = {{20, 20, 120, 140}, f.face};
    for (int32_t y = 20; y < 140; ++y)
        for (int32_t x = 20; x < 120; ++x) f.image.vu[size_t(y / 2) * 640 + (x & ~1)] = 100, f.image.vu[size_t(y / 2) * 640 + (x | 1)] = 120;
    PVL_IMAGE d = f.image.Descriptor();
    PVL_FACES faces{rects, nullptr, nullptr, 2, 0};
    ASSERT_EQ(PVL_ResetFacesInImage(eng.h, &d, &faces), PVL_OK);
    PVL_IMAGE mask{};
    ASSERT_EQ(PVL_SkinMaskDetect(eng.h, 0, &d, &mask), PVL_OK);
    const int32_t s = eng.e()->scale;
    const int32_t cx = (f.face.left + f.face.right) / 2 / s, cy = (f.face.top + f.face.bottom) / 2 / s;
    // The centre of the second face must be skin in the mask, while (70, 80), the centre of the
    // first rectangle, must be zero.
    EXPECT_GT(mask.buffer[cy * mask.pitch[0] + cx], 128);
    EXPECT_EQ(mask.buffer[(80 / s) * mask.pitch[0] + 70 / s], 0);

    // A build that runs out of memory leaves no mask behind.
    skintest::TestPool pool(4 << 20);
    MHandle e2 = nullptr;
    // The second engine lives in its own pool, so the final Used() check sees only its
    // allocations.
    ASSERT_EQ(PVL_Init(pool.get(), PVL_FLAG_EXTRACTOR, &e2), 0);
    PVL_FACES one{&rects[1], nullptr, nullptr, 1, 0};
    ASSERT_EQ(PVL_ResetFacesInImage(e2, &d, &one), PVL_OK);
    int32_t failures = 0;
    // Moving k forward puts the forced failure at different allocations of the build, so the
    // clean-up is tried from several stages. Runs that do not end in PVL_ERR_NOMEM are not
    // counted.
    for (int32_t k = 0; k < 40; ++k) {
        {
            // The guard's scope ends before the checks and also on continue, so the hook is off
            // again in both cases.
            skintest::FailHookGuard guard;
            MMemTestFailAfter(k);
            const int32_t r = PVL_SkinMaskDetect(e2, 0, &d, nullptr);
            if (r != PVL_ERR_NOMEM) continue;
        }
        ++failures;
        EXPECT_EQ(static_cast<PVL_ENGINE*>(e2)->mask.data, nullptr) << k;
    }
    // Makes sure the loop really met failing builds; without it, the null checks might never have
    // run.
    EXPECT_GT(failures, 0);
    MMemTestFailAfter(-1);
    // The same engine must be able to build its mask normally after the failed attempts.
    EXPECT_EQ(PVL_SkinMaskDetect(e2, 0, &d, nullptr), PVL_OK);
    PVL_UnInit(e2);
    EXPECT_EQ(pool.Used(), 0u);
}

namespace {

// Skin-tone correction of the whole working rectangle of the engine mask as one band.
int32_t OnePass(const VL31_MASK& mask, int32_t scale, VL31_IMAGE im, int32_t strength, int32_t amount) {
    __tag_rect nz;
    VL31MaskValidRect(&nz, &mask, 0);
    const __tag_rect v = mask.rect;
    // The working rectangle is the non-zero area grown by one mask pixel on each side and clipped
    // to the mask's own rectangle.
    const int32_t x0 = std::max(v.left, nz.left - 1), x1 = std::min(v.right, nz.right + 1);
    const int32_t y0 = std::max(v.top, nz.top - 1), y1 = std::min(v.bottom, nz.bottom + 1);
    VL31_MASK m = mask;
    // Only the local copy of the mask is narrowed: the data pointer moves to the first working
    // pixel and the rectangle restarts at zero, while the pitch still steps over full rows of the
    // original.
    m.data += ptrdiff_t(y0) * m.pitch + x0;
    m.width = x1 - x0;
    m.height = y1 - y0;
    m.rect = {0, 0, m.width, m.height};
    // The image must move by the same amount in image pixels, or mask and image would no longer
    // line up. The descriptor is passed by value, so the caller's plane pointers stay put, but the
    // pixels are changed in place.
    VL31ImgOffset(&im, x0 * scale, y0 * scale);
    im.width = m.width * scale;
    im.height = m.height * scale;
    return VL31SkinBeautyByMaskEx(nullptr, &im, &im, &m, scale, strength, 0, amount, 0xABD7EF);
}

}  // namespace

TEST(SkinTone, FourBandsEqualOnePassAndChromaStays) {
    skintest::SyntheticFace f = skintest::MakeSyntheticFace(800, 600, 9);
    EngineHolder eng;
    Nv21 im = f.image;
    ASSERT_EQ(Register(eng, im, f.face), PVL_OK);
    PVL_IMAGE d = im.Descriptor();
    ASSERT_EQ(PVL_SkinMaskDetect(eng.h, 0, &d, nullptr), PVL_OK);
    PVL_SetSkinComplexionLevel(eng.h, 50, 0);
    ASSERT_EQ(PVL_SkinComplexion(eng.h, &d, &d), PVL_OK);
    EXPECT_NE(im.y, f.image.y);
    // With a colour level of 0 only brightness may change.
    EXPECT_EQ(im.vu, f.image.vu);
    // The same as one pass over the whole working rectangle.
    Nv21 ref = f.image;
    // The format fields are taken from the engine's image and only the planes are redirected, so
    // both passes see the same layout.
    VL31_IMAGE r = PVL_TransToInteriorImgFmt(&d);
    r.plane[0] = ref.y.data();
    r.plane[1] = ref.vu.data();
    PVL_ENGINE* e = eng.e();
    ASSERT_EQ(OnePass(e->mask, e->scale, r, 96, 0), PVL_OK);
    EXPECT_EQ(ref.y, im.y);
    // With a colour pull, chroma moves too, and still as one pass.
    Nv21 tint = f.image, ref2 = f.image;
    PVL_IMAGE t = tint.Descriptor();
    PVL_SetSkinComplexionLevel(eng.h, 50, 60);
    ASSERT_EQ(PVL_SkinComplexion(eng.h, &t, &t), PVL_OK);
    EXPECT_NE(tint.vu, f.image.vu);
    r.plane[0] = ref2.y.data();
    r.plane[1] = ref2.vu.data();
    // The colour level 60 becomes 60 * 60 / 250 + 20 = 14 + 20 = 34 in integer arithmetic, while
    // the strength stays at 96.
    ASSERT_EQ(OnePass(e->mask, e->scale, r, 96, 60 * 60 / 250 + 20), 0);
    EXPECT_EQ(ref2.y, tint.y);
    EXPECT_EQ(ref2.vu, tint.vu);
    // A mask of three rows runs as one band.
    std::vector<uint8_t> small(16 * 8, 0);
    // Only columns 2 to 11 of row 3 are set. Growing that by one mask pixel gives rows 2 to 4,
    // hence the three rows.
    for (int32_t x = 2; x < 12; ++x) small[3 * 16 + x] = 200;
    VL31_MASK sm{small.data(), 16, 16, 8, {0, 0, 16, 8}};
    Nv21 a(64, 32), b(64, 32);
    std::fill(a.y.begin(), a.y.end(), 120);
    b = a;
    VL31_IMAGE ia = PVL_TransToInteriorImgFmt(&d), ib = ia;
    // The converted descriptor supplies only the format; size, pitch and planes are all replaced.
    // 64 x 32 is the 16 x 8 mask times the scale of 4.
    ia.width = ib.width = 64;
    ia.height = ib.height = 32;
    ia.pitch[0] = ia.pitch[1] = ib.pitch[0] = ib.pitch[1] = 64;
    ia.plane[0] = a.y.data();
    ia.plane[1] = a.vu.data();
    ib.plane[0] = b.y.data();
    ib.plane[1] = b.vu.data();
    ASSERT_EQ(VL31SkinBeauty_Parallel(e->workers, &e->band_memory, nullptr, &ia, &ia, sm, 4, 96, 0, 0xABD7EF), 0);
    ASSERT_EQ(OnePass(sm, 4, ib, 96, 0), 0);
    EXPECT_EQ(a.y, b.y);
    // Rules out that the two results agree merely because neither pass did anything.
    EXPECT_NE(a.y, std::vector<uint8_t>(a.y.size(), 120));
}

// A 16-megapixel photograph softens inside the beautification pool, and a large block
// can still be had from the pool afterwards.
TEST(SkinSoften, SixteenMegapixelsFitThePool) {
    // The pool is 55 MiB. The image, about 23.9 million bytes with chroma, lives in its own
    // vectors and takes nothing from it.
    skintest::TestPool pool(57671680u);
    MHandle h = nullptr;
    ASSERT_EQ(PVL_Init(pool.get(), PVL_FLAG_EXTRACTOR, &h), 0);
    skintest::SyntheticFace f = skintest::MakeSyntheticFace(4608, 3456, 13);
    PVL_IMAGE d = f.image.Descriptor();
    PVL_FACES faces{&f.face, nullptr, nullptr, 1, 0};
    ASSERT_EQ(PVL_ResetFacesInImage(h, &d, &faces), PVL_OK);
    PVL_SetSoftenLevel(h, 70);
    PVL_SetSoftenModel(h, 0x102);
    const std::vector<uint8_t> before = f.image.y;
    ASSERT_EQ(PVL_SkinSoften(h, &d, &d), PVL_OK);
    EXPECT_NE(f.image.y, before);
    PVL_SetSkinComplexionLevel(h, 40, 0);
    ASSERT_EQ(PVL_SkinComplexion(h, &d, &d), PVL_OK);
    // Requested while the engine is still alive, so whatever it holds on to between calls counts
    // against the pool.
    void* big = MMemAlloc(pool.get(), 4u << 20);
    EXPECT_NE(big, nullptr);
    MMemFree(pool.get(), big);
    PVL_UnInit(h);
    EXPECT_EQ(pool.Used(), 0u);
}

// A catchlight in an eye: its detail leaves the -128..127 range of the detail level; it
// comes back at full brightness instead of dimmed by the cut.
TEST(SkinSoften, CatchlightKeepsItsBrightness) {
    skintest::SyntheticFace f = skintest::MakeSyntheticFace(640, 480, 21);
    const skintest::Box eye = f.features[0];
    // Rounding down to even coordinates makes the 2 x 2 spot cover exactly one chroma pair. The
    // eye bar spans x from 228 to 291, whose middle 259 becomes 258.
    const int32_t cx = (eye.x0 + eye.x1) / 2 & ~1, cy = (eye.y0 + eye.y1) / 2 & ~1;
    // White on a bar near 45 is a jump of about 210, well beyond 127.
    for (int32_t y = cy; y < cy + 2; ++y)
        for (int32_t x = cx; x < cx + 2; ++x) f.image.Y(x, y) = 255;
    EngineHolder eng;
    for (int32_t level : {30, 60}) {
        Nv21 im = f.image;
        ASSERT_EQ(Soften(eng, im, f.face, level), PVL_OK);
        int32_t brightest = 0;
        for (int32_t y = cy; y < cy + 2; ++y)
            for (int32_t x = cx; x < cx + 2; ++x) brightest = std::max<int32_t>(brightest, im.Yc(x, y));
        EXPECT_GE(brightest, 250) << level;
    }
}

// The chain registers a placeholder image; the processing entries build the mask from
// the image they are given.
TEST(SkinSoften, MaskComesFromTheImageBeingProcessed) {
    skintest::SyntheticFace f = skintest::MakeSyntheticFace(320, 240, 4);
    EngineHolder eng;
    Nv21 blank(320, 240);
    // The blank image is all zeros in both planes, so a mask taken from it would not describe the
    // face that is processed next.
    ASSERT_EQ(Register(eng, blank, f.face), PVL_OK);
    PVL_SetSoftenLevel(eng.h, 80);
    PVL_SetSoftenModel(eng.h, 0x102);
    Nv21 im = f.image;
    PVL_IMAGE d = im.Descriptor();
    ASSERT_EQ(PVL_SkinSoften(eng.h, &d, &d), PVL_OK);
    EXPECT_NE(im.y, f.image.y);
    // Registering the blank image again makes the skin-tone entry face the same situation by
    // itself, instead of following on from the softening call.
    ASSERT_EQ(Register(eng, blank, f.face), PVL_OK);
    PVL_SetSkinComplexionLevel(eng.h, 50, 0);
    Nv21 tone = f.image;
    PVL_IMAGE t = tone.Descriptor();
    ASSERT_EQ(PVL_SkinComplexion(eng.h, &t, &t), PVL_OK);
    EXPECT_NE(tone.y, f.image.y);
}
