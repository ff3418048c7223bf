/*
 * Drives the skin engine through its C entry points, then reads the PVL_ENGINE record behind the
 * handle to see what the calls stored. Most tests make an engine through the Engine guard,
 * register an image with a face list, and ask for the mask or the processing on top of that
 * registration. The registration comes first because the mask scale, the face copies and the
 * mask's lifetime depend on it. Allocation and thread failures are injected through countdown
 * hooks, and pool usage is compared with a baseline to find leaks. Tests that pass a pool declare
 * it before the engine, so the engine is released while its pool still exists.
 */
#include <algorithm>
// Skin engine interface: creation and release with the workers, the format and setter
// tables, face registration, the caller's mask, utilities and version records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pvl.h"
#include "pvl_engine.h"
#include "skin_test_util.h"

namespace {

// The handle is the engine record itself, so the cast gives direct access to its fields. Nothing
// is checked here: the handle must come from PVL_Init, and a null handle stays null.
PVL_ENGINE* E(MHandle h) { return static_cast<PVL_ENGINE*>(h); }

// Owns one engine for the length of a scope. The constructor uses EXPECT because the ASSERT macros
// return from the function, which a constructor cannot do, so a test that needs a valid engine
// must check the handle itself. Do not copy an instance, since both destructors would release the
// same handle.
struct Engine {
    MHandle h = nullptr;
    explicit Engine(MHandle pool = nullptr, uint32_t flags = PVL_FLAG_EXTRACTOR) {
        EXPECT_EQ(PVL_Init(pool, flags, &h), PVL_OK);
    }
    ~Engine() { PVL_UnInit(h); }
};

TEST(SkinEngine, FormatTable) {
    // The index is the public format code and the value is the internal one. Code 11 maps to
    // itself, and ImageUtilities relies on that code being refused by image creation.
    const uint32_t want[16] = {0x10000011, 0x24000013, 0x20000013, 0x51000013, 0x52800013, 0x50000013,
                               0x30000013, 0x23000013, 0x21000013, 0x35000013, 0x10000013, 11,
                               0x13,       0x22000013, 0x500013,   0x400013};
    PVL_IMAGE im{};
    im.width = 7;
    im.height = 5;
    // The pitch differs from the width, so a translation that mixed up the two fields would show.
    im.pitch[0] = 8;
    for (uint32_t code = 0; code < 16; ++code) {
        im.format = code;
        const PVL_IMAGE t = PVL_TransToInteriorImgFmt(&im);
        EXPECT_EQ(t.format, want[code]) << code;
        EXPECT_EQ(t.width, 7);
        EXPECT_EQ(t.pitch[0], 8);
        EXPECT_EQ(im.format, code);  // the caller's record is not changed
    }
    // 16 is the first code past the table. 0x52800013 is already the internal value of code 4, so
    // translating a translated record again must leave it alone.
    for (uint32_t code : {16u, 255u, 0x52800013u}) {
        im.format = code;
        EXPECT_EQ(PVL_TransToInteriorImgFmt(&im).format, code);
    }
}

TEST(SkinEngine, DefaultsAndSetters) {
    Engine e;
    PVL_ENGINE* r = E(e.h);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->workers, nullptr);
    EXPECT_NE(r->extractor, nullptr);
    EXPECT_EQ(r->flags, uint32_t(PVL_FLAG_EXTRACTOR));
    // The order is that of the parameter slots. The only 30 sits in slot 2, and the first
    // complexion case below expects it back when the first level is passed as -1.
    const int32_t defaults[10] = {0, 0, 30, 0, 0x103, 50, 50, 0xABD7EF, 0, 0};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(r->params[i], defaults[i]) << i;

    // A setter returns the value it replaces, so the second call proves what the first one stored:
    // 50 is the default, then 80 comes back.
    EXPECT_EQ(PVL_SetSoftenLevel(e.h, 80), 50);
    EXPECT_EQ(PVL_SetSoftenLevel(e.h, 0), 80);
    EXPECT_EQ(PVL_SetSoftenModel(e.h, 0x102), 0x103);
    EXPECT_EQ(PVL_SetSoftenModel(e.h, 1), 0x102);

    // The cases run in order on one engine, and the wanted values build on the case before. -1
    // keeps the stored level, while other negative numbers are stored as they are: after {-5, 70},
    // the case {40, -1} changes the first level to 40 and leaves the second at 70. {500, -200}
    // shows that levels are not clamped on entry.
    struct Case {
        int32_t a, b, want_a, want_b;
    } cases[] = {{-1, 70, 30, 70}, {-5, 70, -5, 70}, {40, -1, 40, 70}, {-1, -1, 40, 70}, {0, 0, 0, 0}, {500, -200, 500, -200}};
    for (const auto& c : cases) {
        EXPECT_EQ(PVL_SetSkinComplexionLevel(e.h, c.a, c.b), PVL_OK);
        EXPECT_EQ(r->params[PVL_PARAM_COMPLEXION_A], c.want_a);
        EXPECT_EQ(r->params[PVL_PARAM_COMPLEXION_B], c.want_b);
    }
    EXPECT_EQ(PVL_SetSkinComplexionColor(e.h, 0x112233), PVL_OK);
    EXPECT_EQ(r->params[PVL_PARAM_COMPLEXION_COLOR], 0x112233);

    EXPECT_EQ(PVL_SetSoftenLevel(nullptr, 1), PVL_ERR_NULL);
    EXPECT_EQ(PVL_SetSoftenModel(nullptr, 1), PVL_ERR_NULL);
    EXPECT_EQ(PVL_SetSkinComplexionLevel(nullptr, 1, 1), PVL_ERR_NULL);
    EXPECT_EQ(PVL_SetSkinComplexionColor(nullptr, 1), PVL_ERR_NULL);
    EXPECT_EQ(PVL_SkinMaskSet(nullptr, nullptr), PVL_ERR_NULL);
    EXPECT_EQ(PVL_SkinMaskDetect(nullptr, 0, nullptr, nullptr), PVL_ERR_NULL);
    EXPECT_EQ(PVL_SkinSoften(nullptr, nullptr, nullptr), PVL_ERR_NULL);
    EXPECT_EQ(PVL_SkinComplexion(nullptr, nullptr, nullptr), PVL_ERR_NULL);
    EXPECT_EQ(PVL_ResetFacesInImage(nullptr, nullptr, nullptr), PVL_ERR_NULL);
    // Releasing a null handle must be harmless, because Engine's destructor also runs after a
    // failed creation.
    PVL_UnInit(nullptr);
}

TEST(SkinEngine, FlagsDecideTheExtractor) {
    // The workers exist whatever the flags are; only the extractor depends on them.
    Engine plain(nullptr, 0);
    EXPECT_EQ(E(plain.h)->extractor, nullptr);
    EXPECT_NE(E(plain.h)->workers, nullptr);
    // Asking for the histogram mask does not suppress the extractor when both flags are given.
    Engine hist(nullptr, PVL_FLAG_HISTOGRAM_MASK | PVL_FLAG_EXTRACTOR);
    EXPECT_NE(E(hist.h)->extractor, nullptr);
    EXPECT_EQ(PVL_Init(nullptr, 0, nullptr), PVL_ERR_NULL);
}

// Faces of the registration tests: two faces with 4 and 16 points.
struct Faces {
    // The fields run left, top, right, bottom. The records in lists and faces point into this
    // object's own arrays, so a copied Faces would still refer to the arrays of the first one.
    __tag_rect rects[2] = {{10, 20, 110, 140}, {200, 30, 260, 100}};
    int32_t angles[2] = {0, 90};
    __tag_point p4[4] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
    __tag_point p16[16];
    PVL_FACEPOINTS lists[2];
    PVL_FACES faces{};
    Faces() {
        // The coordinates are distinct, which lets a test tell which point was copied: point 3 has
        // x 3 and point 15 has y 115.
        for (int i = 0; i < 16; ++i) p16[i] = {i, 100 + i};
        lists[0] = {p4, 4};
        lists[1] = {p16, 16};
        faces = {rects, angles, lists, 2, 0xBEEF};
    }
};

// Describes caller memory in plane form, leaving buffer null. Both pitches equal the width, so
// rows carry no padding and a chroma row of w bytes holds w / 2 pairs. The descriptor borrows the
// planes, so the vectors behind them must outlive its use.
PVL_IMAGE Nv21Descriptor(uint8_t* y, uint8_t* vu, int w, int h) {
    PVL_IMAGE im{};
    im.width = w;
    im.height = h;
    im.format = PVL_FMT_NV21;
    im.pitch[0] = w;
    im.pitch[1] = w;
    im.plane[0] = y;
    im.plane[1] = vu;
    return im;
}

TEST(SkinEngine, RegistrationCopiesFacesAndDropsTheMask) {
    skintest::TestPool pool(1 << 20);
    Engine e(pool.get());
    PVL_ENGINE* r = E(e.h);
    std::vector<uint8_t> y(320 * 240), vu(320 * 120);
    PVL_IMAGE im = Nv21Descriptor(y.data(), vu.data(), 320, 240);
    Faces f;
    ASSERT_EQ(PVL_ResetFacesInImage(e.h, &im, &f.faces), PVL_OK);
    // The caller's arrays may change afterwards: the engine holds copies.
    f.rects[0].left = -1;
    f.p16[3].x = -1;
    f.angles[1] = 7;
    EXPECT_EQ(r->face_count, 2);
    EXPECT_EQ(r->rects[0].left, 10);
    EXPECT_EQ(r->rects[1].bottom, 100);
    EXPECT_EQ(r->angles[1], 90);
    EXPECT_EQ(r->points[0].count, 4);
    EXPECT_EQ(r->points[1].count, 16);
    EXPECT_EQ(r->points[1].points[3].x, 3);
    EXPECT_EQ(r->user, 0xBEEFu);
    // The registered record holds the translated internal format, not the public code the caller
    // passed.
    EXPECT_EQ(r->image.format, uint32_t(VL31_FMT_NV21));
    EXPECT_EQ(r->image.plane[0], y.data());  // the caller's planes, not a copy

    // A caller's mask stands for the faces until the next registration.
    std::vector<uint8_t> m(40 * 30, 77);
    PVL_IMAGE mask{};
    mask.width = 40;
    mask.height = 30;
    mask.pitch[0] = 40;
    mask.buffer = m.data();
    ASSERT_EQ(PVL_SkinMaskSet(e.h, &mask), PVL_OK);
    // The scale is the width of the registered image over the width of the mask. This is why the
    // image has to be registered before the mask is set.
    EXPECT_EQ(r->scale, 320 / 40);
    PVL_IMAGE out{};
    // No image is passed and none is needed, since the mask already stands. The result borrows
    // engine memory, so it must not be read after the next registration has freed the mask.
    ASSERT_EQ(PVL_SkinMaskDetect(e.h, 0, nullptr, &out), PVL_OK);
    EXPECT_EQ(out.width, 40);
    EXPECT_EQ(out.format, uint32_t(PVL_FMT_GRAY));
    EXPECT_EQ(out.buffer, r->mask.data);
    EXPECT_NE(out.buffer, m.data());
    EXPECT_EQ(out.buffer[41], 77);
    PVL_IMAGE again{};
    // The second request returns the same buffer, which shows that an existing mask is handed out
    // again instead of being rebuilt.
    ASSERT_EQ(PVL_SkinMaskDetect(e.h, 0, nullptr, &again), PVL_OK);
    EXPECT_EQ(again.buffer, out.buffer);

    // Registration with no faces frees the faces and the mask; without flag 0x10 the mask
    // cannot be built.
    PVL_FACES none{};
    ASSERT_EQ(PVL_ResetFacesInImage(e.h, &im, &none), PVL_OK);
    EXPECT_EQ(r->face_count, 0);
    EXPECT_EQ(r->rects, nullptr);
    EXPECT_EQ(r->points, nullptr);
    EXPECT_EQ(r->mask.data, nullptr);
    EXPECT_EQ(PVL_SkinMaskDetect(e.h, 0, nullptr, nullptr), PVL_ERR_NO_FACE);

    // Bad lists are refused before anything changes.
    PVL_FACES bad = f.faces;
    bad.rects = nullptr;
    EXPECT_EQ(PVL_ResetFacesInImage(e.h, &im, &bad), PVL_ERR_NULL);
    bad = f.faces;
    // A negative count gets the same error as a missing array.
    bad.count = -1;
    EXPECT_EQ(PVL_ResetFacesInImage(e.h, &im, &bad), PVL_ERR_NULL);
    // The outer array is present, but its first list claims 4 points without having them. The
    // check therefore has to look inside the lists, not just at the pointers in PVL_FACES.
    PVL_FACEPOINTS broken[2] = {{nullptr, 4}, {f.p4, 4}};
    bad = f.faces;
    bad.points = broken;
    EXPECT_EQ(PVL_ResetFacesInImage(e.h, &im, &bad), PVL_ERR_NULL);
    EXPECT_EQ(PVL_ResetFacesInImage(e.h, nullptr, &f.faces), PVL_ERR_NULL);
    EXPECT_EQ(PVL_ResetFacesInImage(e.h, &im, nullptr), PVL_ERR_NULL);
}

TEST(SkinEngine, HistogramFlagLetsTheMaskBeAskedForWithoutFaces) {
    Engine e(nullptr, PVL_FLAG_HISTOGRAM_MASK);
    PVL_IMAGE im{};
    PVL_FACES none{};
    ASSERT_EQ(PVL_ResetFacesInImage(e.h, &im, &none), PVL_OK);
    // The flag lets the request past the face check, but the registered image is all zero, so it
    // still fails for another reason. The test pins only that the result is neither the missing
    // face error nor success.
    EXPECT_NE(PVL_SkinMaskDetect(e.h, 0, nullptr, nullptr), PVL_ERR_NO_FACE);
    EXPECT_NE(PVL_SkinMaskDetect(e.h, 0, nullptr, nullptr), PVL_OK);
}

TEST(SkinEngine, RegistrationFailuresLeaveAConsistentEngine) {
    skintest::TestPool pool(1 << 20);
    Engine e(pool.get());
    PVL_ENGINE* r = E(e.h);
    PVL_IMAGE im{};
    Faces f;
    skintest::FailHookGuard guard;
    // Fail the k-th allocation of the registration: rects, angles, list array, two lists.
    for (int k = 0; k < 6; ++k) {
        // One engine serves all six rounds, so a registration also has to replace whatever the
        // previous failed one left behind. There are five allocations: k = 0 to 4 hit one of them,
        // and k = 5 lets them all through.
        MMemTestFailAfter(k);
        const int32_t res = PVL_ResetFacesInImage(e.h, &im, &f.faces);
        MMemTestFailAfter(-1);
        if (k < 5) {
            EXPECT_EQ(res, PVL_ERR_NOMEM) << k;
        } else {
            EXPECT_EQ(res, PVL_OK);
        }
        // Whatever was stored is usable: no list holds a count without its points.
        if (r->points != nullptr)
            for (int i = 0; i < r->face_count; ++i)
                if (r->points[i].count > 0) {
                    EXPECT_NE(r->points[i].points, nullptr);
                }
        if (r->face_count > 0) {
            EXPECT_NE(r->rects, nullptr);
        }
    }
    EXPECT_EQ(r->points[1].points[15].y, 115);
}

TEST(SkinEngine, MaskSetWithTheEnginesOwnBuffer) {
    Engine e;
    PVL_ENGINE* r = E(e.h);
    PVL_IMAGE im{};
    // The scale needs only the width, so height and planes can stay empty: 200 / 50 gives 4.
    im.width = 200;
    im.format = PVL_FMT_NV21;
    PVL_FACES none{};
    ASSERT_EQ(PVL_ResetFacesInImage(e.h, &im, &none), PVL_OK);
    // A null mask on a valid engine is accepted, unlike a null engine.
    EXPECT_EQ(PVL_SkinMaskSet(e.h, nullptr), PVL_OK);
    std::vector<uint8_t> m(50 * 20, 3);
    PVL_IMAGE mask{};
    mask.width = 50;
    mask.height = 20;
    mask.pitch[0] = 50;
    mask.buffer = m.data();
    ASSERT_EQ(PVL_SkinMaskSet(e.h, &mask), PVL_OK);
    EXPECT_EQ(r->scale, 4);
    EXPECT_EQ(r->mask.rect.right, 50);
    EXPECT_EQ(r->mask.rect.bottom, 20);
    uint8_t* const own = r->mask.data;
    const int32_t own_pitch = r->mask.pitch;
    PVL_IMAGE shrink{};
    shrink.width = 25;
    shrink.height = 10;
    // The rows of the engine's buffer may be padded beyond the 50 samples, so the pitch is taken
    // from the record and not from the width.
    shrink.pitch[0] = own_pitch;
    shrink.buffer = own;
    // Here source and destination are one block. The engine must keep it and just narrow the
    // description, since freeing it first would destroy the source. The scale follows the new
    // width: 200 / 25 gives 8.
    ASSERT_EQ(PVL_SkinMaskSet(e.h, &shrink), PVL_OK);
    EXPECT_EQ(r->mask.data, own);
    EXPECT_EQ(r->mask.width, 25);
    EXPECT_EQ(r->mask.height, 10);
    EXPECT_EQ(r->scale, 8);
    EXPECT_EQ(r->mask.rect.right, 25);
    EXPECT_EQ(own[0], 3);
    // Growing the engine's own buffer past what it holds is refused.
    shrink.width = 400;
    // The height is still 10, so the request describes 4000 bytes, while the buffer was made for a
    // 50 x 20 mask.
    shrink.pitch[0] = 400;
    EXPECT_NE(PVL_SkinMaskSet(e.h, &shrink), PVL_OK);
    mask.width = 0;
    EXPECT_EQ(PVL_SkinMaskSet(e.h, &mask), PVL_ERR_NULL);
}

TEST(SkinEngine, ProcessingEntriesCheckTheirArguments) {
    Engine e;
    std::vector<uint8_t> y(64 * 48), vu(64 * 24), y2(32 * 48);
    PVL_IMAGE a = Nv21Descriptor(y.data(), vu.data(), 64, 48);
    // Copying the descriptor copies plane pointers, so b names the same pixels as a and differs
    // just in the field changed next.
    PVL_IMAGE b = a;
    b.width = 32;
    EXPECT_EQ(PVL_SkinSoften(e.h, &a, &b), PVL_ERR_SIZE);
    b = a;
    b.format = PVL_FMT_NV12;
    EXPECT_EQ(PVL_SkinSoften(e.h, &a, &b), PVL_ERR_FORMAT);
    EXPECT_EQ(PVL_SkinSoften(e.h, &a, nullptr), PVL_ERR_NULL);
    EXPECT_EQ(PVL_SkinComplexion(e.h, &a, &b), PVL_ERR_NULL);  // not one descriptor
    // No faces registered: the mask cannot be had.
    EXPECT_EQ(PVL_SkinSoften(e.h, &a, &a), PVL_ERR_NO_FACE);
    EXPECT_EQ(PVL_SkinComplexion(e.h, &a, &a), PVL_ERR_NO_FACE);
    // Both complexion levels off: nothing to do.
    PVL_SetSkinComplexionLevel(e.h, 0, 0);
    // This call succeeds with no face registered, so the check of the levels must come before the
    // mask is requested. With a level set, the same call failed just above.
    EXPECT_EQ(PVL_SkinComplexion(e.h, &a, &a), PVL_OK);
    // A face without skin colour (an all-zero image): the mask reports the missing seed,
    // the processing entries report success and leave the image as it was.
    PVL_SetSkinComplexionLevel(e.h, 30, 0);
    Faces f;
    // The faces reach beyond this 64 x 48 image, and the second one starts at x = 200.
    // Registration accepts them all the same.
    ASSERT_EQ(PVL_ResetFacesInImage(e.h, &a, &f.faces), PVL_OK);
    EXPECT_EQ(PVL_SkinMaskDetect(e.h, 0, &a, nullptr), PVL_ERR_NO_SEED);
    EXPECT_EQ(PVL_SkinSoften(e.h, &a, &a), PVL_OK);
    EXPECT_EQ(PVL_SkinComplexion(e.h, &a, &a), PVL_OK);
    EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](uint8_t v) { return v == 0; }));
}

// Every allocation of PVL_Init fails in turn: the result is the error, the record (when
// it was made) is in the handle, and releasing it returns every byte to the pool.
TEST(SkinEngine, InitFailsCleanlyAtEveryAllocation) {
    skintest::TestPool pool(1 << 20);
    const uint32_t baseline = pool.Used();
    skintest::FailHookGuard guard;
    bool succeeded = false;
    // Starts by failing the first allocation and moves one further each round until creation gets
    // through. The limit of 50 just keeps the loop finite.
    for (int k = 0; k < 50 && !succeeded; ++k) {
        for (MHandle p : {pool.get(), MHandle(nullptr)}) {
            // A non-null start value proves that a failed creation really writes null to the
            // handle and does not merely leave it as it was.
            MHandle h = reinterpret_cast<MHandle>(0x1);
            MMemTestFailAfter(k);
            const int32_t res = PVL_Init(p, PVL_FLAG_EXTRACTOR, &h);
            MMemTestFailAfter(-1);
            if (res == PVL_OK) {
                succeeded = true;
                EXPECT_NE(h, nullptr);
                EXPECT_NE(E(h)->workers, nullptr);
            } else {
                EXPECT_EQ(res, PVL_ERR_NOMEM) << k;
                // With k = 0 the record itself could not be allocated. From k = 1 on, a partly
                // built record is returned with the error, and the caller has to release it.
                if (k == 0) {
                    EXPECT_EQ(h, nullptr);
                } else {
                    EXPECT_NE(h, nullptr);
                }
            }
            PVL_UnInit(h);
            EXPECT_EQ(pool.Used(), baseline) << k;
        }
    }
    EXPECT_TRUE(succeeded);
}

TEST(SkinEngine, InitFailsCleanlyWhenAWorkerCannotStart) {
    // k workers can be created before the next one fails. The error is the same as for memory, the
    // record is still returned, and its workers field is null, so release has to cope with an
    // engine that has none.
    for (int k = 0; k < VL31_WORKER_COUNT; ++k) {
        MHandle h = nullptr;
        VL31Thread_TestFailCreateAfter(k);
        const int32_t res = PVL_Init(nullptr, PVL_FLAG_EXTRACTOR, &h);
        VL31Thread_TestFailCreateAfter(-1);
        EXPECT_EQ(res, PVL_ERR_NOMEM) << k;
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(E(h)->workers, nullptr);
        PVL_UnInit(h);
    }
}

TEST(SkinEngine, ThousandEnginesComeAndGo) {
    // A leak of about 1 KB per engine would use up this 1 MB pool within the 1000 rounds, and a
    // smaller one shows in the final comparison.
    skintest::TestPool pool(1 << 20);
    const uint32_t baseline = pool.Used();
    for (int i = 0; i < 1000; ++i) {
        MHandle h = nullptr;
        ASSERT_EQ(PVL_Init(pool.get(), PVL_FLAG_EXTRACTOR, &h), PVL_OK);
        PVL_UnInit(h);
    }
    EXPECT_EQ(pool.Used(), baseline);
}

TEST(SkinEngine, BandMemoryIsFourPoolsOverOneBlock) {
    // 20 MB holds the four bands of 0x380000 bytes used below, 14 MB together, but not four of
    // 0xC00000, which need 48 MB.
    skintest::TestPool pool(20 << 20);
    Engine e(pool.get());
    PVL_ENGINE* r = E(e.h);
    // The size goes up in steps. 0x480000 still belongs to the 0x400000 step and one more moves to
    // 0x800000; 4000 * 3000 is 0xB71B00 and falls in that step too.
    EXPECT_EQ(VL31BandPoolSize(4000 * 3000), 0x800000u);
    EXPECT_EQ(VL31BandPoolSize(0x480000), 0x400000u);
    EXPECT_EQ(VL31BandPoolSize(0xF00001), 0xC00000u);
    EXPECT_EQ(VL31BandPoolSize(0x480001), 0x800000u);
    EXPECT_EQ(VL31BandPoolSize(0x200000), 0x380000u);
    ASSERT_EQ(VL31BandMemory_Create(r->pool, &r->band_memory, 0x380000), 0);
    void* const first = r->band_memory.blocks[0];
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(static_cast<uint8_t*>(r->band_memory.blocks[i]), static_cast<uint8_t*>(first) + size_t(i) * 0x380000);
        ASSERT_NE(r->band_memory.pools[i], nullptr);
        // An allocation from pool i must land in block i, so that bands working side by side do
        // not share memory.
        void* p = MMemAlloc(r->band_memory.pools[i], 1000);
        EXPECT_GE(static_cast<uint8_t*>(p), static_cast<uint8_t*>(r->band_memory.blocks[i]));
        EXPECT_LT(static_cast<uint8_t*>(p), static_cast<uint8_t*>(r->band_memory.blocks[i]) + 0x380000);
        MMemFree(r->band_memory.pools[i], p);
    }
    // Kept: a second request changes nothing.
    ASSERT_EQ(VL31BandMemory_Create(r->pool, &r->band_memory, 0xC00000), 0);
    EXPECT_EQ(r->band_memory.blocks[0], first);
    // Too big for the engine's pool: -201 and nothing kept.
    VL31_BANDMEMORY other{};
    EXPECT_EQ(VL31BandMemory_Create(r->pool, &other, 0xC00000), -201);
    EXPECT_EQ(other.blocks, nullptr);
    EXPECT_EQ(other.pools, nullptr);
}

TEST(SkinEngine, VersionRecords) {
    const PVL_VERSION* v = PVL_GetVelvaneVersion();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->major, 3);
    EXPECT_EQ(v->minor, 1);
    EXPECT_EQ(v->revision, 0);
    EXPECT_EQ(v->build, 4609);
    EXPECT_STREQ(v->version, "Pelinor_Velvane_3.1.0.4609");
    EXPECT_STREQ(v->date, "06/05/2014");
    EXPECT_NE(v->notice, nullptr);
    // Compares addresses: both functions hand out the same record.
    EXPECT_EQ(PVL_GetSkinMaskVersion(), PSE_GetVersion());
    ASSERT_NE(PSE_GetVersion(), nullptr);
    EXPECT_NE(PSE_GetVersion()->version, nullptr);
    PVL_SaveSkinMask();
    MHandle ctx = nullptr;
    ASSERT_EQ(PSE_Create(nullptr, &ctx), 0);
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(PSE_Release(ctx), 0);
    EXPECT_EQ(PSE_Release(nullptr), 0);
}

TEST(SkinEngine, ImageUtilities) {
    skintest::TestPool pool(1 << 20);
    PVL_IMAGE a{}, b{};
    a.format = 99;
    // Code 11 has no internal layout. The refusal must leave the record without a buffer.
    EXPECT_EQ(PVL_ImgCreate(pool.get(), &a, 16, 8, 11), VL31_ERR_FORMAT);
    EXPECT_EQ(a.buffer, nullptr);
    ASSERT_EQ(PVL_ImgCreate(pool.get(), &a, 16, 8, PVL_FMT_NV21), PVL_OK);
    ASSERT_EQ(PVL_ImgCreate(pool.get(), &b, 16, 8, PVL_FMT_NV21), PVL_OK);
    EXPECT_EQ(a.format, uint32_t(PVL_FMT_NV21));
    EXPECT_EQ(a.width, 16);
    EXPECT_EQ(a.pitch[0], 16);
    // 8 luma rows and 4 chroma rows of 16 bytes each.
    std::memset(a.buffer, 0, 16 * 12);
    EXPECT_EQ(PVL_SetPixel(&a, 5, 3, 0x406080), VL31_OK);
    EXPECT_EQ(PVL_GetPixel(&a, 5, 3), 0x406080u);
    EXPECT_EQ(a.buffer[3 * 16 + 5], 0x40);
    // Pixel (5, 3) uses chroma row 3 >> 1 = 1 and the pair starting at byte 4, which follows the
    // 16 * 8 luma bytes and one chroma row.
    EXPECT_EQ(a.buffer[16 * 8 + 16 + 4], 0x80);  // V first in the pair
    PVL_IMAGE v = PVL_ImgOffSet(&a, 4, 2);
    EXPECT_EQ(v.format, uint32_t(PVL_FMT_NV21));
    // (1, 1) in a view that starts at (4, 2) is (5, 3) of the image. The even start keeps the
    // chroma pairs lined up.
    EXPECT_EQ(PVL_GetPixel(&v, 1, 1), 0x406080u);
    EXPECT_EQ(PVL_Cpy(&a, &b), PVL_OK);
    EXPECT_EQ(PVL_GetPixel(&b, 5, 3), 0x406080u);
    PVL_IMAGE c{};
    ASSERT_EQ(PVL_ImgCreate(pool.get(), &c, 16, 8, PVL_FMT_I420), PVL_OK);
    EXPECT_EQ(PVL_Cpy(&a, &c), PVL_ERR_FORMAT);
    EXPECT_EQ(PVL_ImgFmtTrans(&a, &c), PVL_ERR_FORMAT);  // NV21 to planar 4:2:0 is not a conversion
    EXPECT_EQ(PVL_ImgFmtTrans(&a, &b), PVL_OK);          // same layout: a copy
    EXPECT_EQ(PVL_Cpy(nullptr, &b), PVL_ERR_NULL);
    PVL_ImgRelease(pool.get(), &a);
    PVL_ImgRelease(pool.get(), &a);  // a second release does nothing
    PVL_ImgRelease(pool.get(), &b);
    PVL_ImgRelease(pool.get(), &c);
}

}  // namespace
