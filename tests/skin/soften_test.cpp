// Skin softening and skin-tone correction end to end: synthetic face and a photograph.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "pvl_engine.h"
#include "skin_test_util.h"
#include "soften_fixture.h"
#include "vl31_soften.h"

using skintest::Nv21;

namespace {

struct EngineHolder {
    MHandle h = nullptr;
    explicit EngineHolder(MHandle pool = nullptr, uint32_t flags = PVL_FLAG_EXTRACTOR) { PVL_Init(pool, flags, &h); }
    ~EngineHolder() { PVL_UnInit(h); }
    PVL_ENGINE* e() const { return static_cast<PVL_ENGINE*>(h); }
};

// Registers the image with one face and returns the engine's mask (copied).
int32_t Register(EngineHolder& eng, Nv21& im, const __tag_rect& face) {
    PVL_IMAGE d = im.Descriptor();
    __tag_rect r = face;
    PVL_FACES faces{&r, nullptr, nullptr, 1, 0};
    return PVL_ResetFacesInImage(eng.h, &d, &faces);
}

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
    ASSERT_EQ(Register(eng, probe, f.face), PVL_OK);
    PVL_IMAGE pd = probe.Descriptor();
    PVL_IMAGE mask{};
    ASSERT_EQ(PVL_SkinMaskDetect(eng.h, 0, &pd, &mask), PVL_OK);
    const int32_t s = eng.e()->scale;
    std::vector<uint8_t> m(size_t(mask.width) * mask.height);
    for (int32_t y = 0; y < mask.height; ++y)
        std::memcpy(&m[size_t(y) * mask.width], mask.buffer + ptrdiff_t(y) * mask.pitch[0], size_t(mask.width));
    auto mask_at = [&](int32_t x, int32_t y) {
        const int32_t mx = std::min(x / s, mask.width - 1), my = std::min(y / s, mask.height - 1);
        return m[size_t(my) * mask.width + mx];
    };
    auto inside = [&](int32_t x, int32_t y) {
        if (mask_at(x, y) < 200) return false;
        for (const auto& b : f.features)
            if (b.Contains(x, y, 6)) return false;
        return true;
    };
    const double before = skintest::DetailStdDev(f.image, inside);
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
    ASSERT_GE(bx1, 0);
    const skintest::Box band_area{(bx0 - 2) * s, (by0 - 2) * s, (bx1 + 3) * s, (by1 + 3) * s};

    double previous = before;
    for (int32_t level : {0, 25, 50, 75, 100}) {
        Nv21 im = f.image;
        ASSERT_EQ(Soften(eng, im, f.face, level), PVL_OK) << level;
        if (level == 0) {
            EXPECT_EQ(im.y, f.image.y);
            EXPECT_EQ(im.vu, f.image.vu);
            continue;
        }
        const double now = skintest::DetailStdDev(im, inside);
        EXPECT_LT(now, previous) << "level " << level;
        previous = now;
        int32_t outside_changed = 0;
        for (int32_t y = 0; y < im.h; ++y)
            for (int32_t x = 0; x < im.w; ++x)
                if (!band_area.Contains(x, y) && im.Yc(x, y) != f.image.Yc(x, y)) ++outside_changed;
        EXPECT_EQ(outside_changed, 0) << level;
        // The eye and brow bars keep their edges: the step across each bar's upper edge
        // stays at least 80 % of what it was.
        for (const auto& b : f.features) {
            double g0 = 0, g1 = 0;
            for (int32_t x = b.x0 + 2; x < b.x1 - 2; ++x) {
                g0 += std::abs(int(f.image.Yc(x, b.y0 - 2)) - int(f.image.Yc(x, b.y0 + 1)));
                g1 += std::abs(int(im.Yc(x, b.y0 - 2)) - int(im.Yc(x, b.y0 + 1)));
            }
            EXPECT_GE(g1, 0.8 * g0) << "level " << level;
        }
    }
    EXPECT_LT(previous, before * 0.8);
}
