// Face detector interface: argument checks, sizing of the working image, conversion of
// the face slots into results, release and allocation failures.
#include <gtest/gtest.h>

#include <cstring>

#include "fd_random_tables.h"
#include "fd_test_util.h"
#include "mmem.h"

using namespace fdtest;

namespace {

// A detector with the built-in tables, or (refusing = true) with tables that refuse
// every window.
struct Engine {
    // Stays null when the init call fails; the destructor then passes null to the release call,
    // which accepts it with result 0 (checked in ArgumentChecksAndVersion).
    MHandle e = nullptr;
    PFD_DETECTOR* d = nullptr;
    // Held as a member so that the tables exist before the constructor body passes them on, and
    // are destroyed only after the destructor body has released the engine built on them.
    RefusingTables refusing;
    Engine(int priority = 8, int scale = 10, int maxFaces = 10, bool refuse = false) {
        if (refuse)
            EXPECT_EQ(0, fcdt_InitialFaceEngineWithTables(0, &e, priority, scale, maxFaces, &refusing.tables));
        else
            EXPECT_EQ(0, PFD_InitialFaceEngine(0, &e, priority, scale, maxFaces));
        // Reaches behind the opaque handle to the detector state, so that tests can read the
        // working size, ratio, grey image and skin mask, and can change the limits by hand.
        fcdt_DetectorOf(e, &d);
    }
    ~Engine() { PFD_UninitialFaceEngine(0, e); }
    // The handle points to a PFD_ENGINE; its slots are the raw faces that fcdt_afFDExpSmooth turns
    // into results. SlotConversion fills them directly instead of running a scan.
    PFD_FACESLOTS* slots() const { return static_cast<PFD_ENGINE*>(e)->slots; }
};

// An image with nothing drawn on it, for tests where only the size or the descriptor matters.
Nv21 Grey(int w, int h) {
    Picture p(w, h);
    return ToNv21(p, 1);
}

}  // namespace

TEST(Interface, ArgumentChecksAndVersion) {
    // Starts non-null so that the check two lines down proves the refused call cleared the handle
    // rather than left it as it was.
    MHandle e = reinterpret_cast<MHandle>(1);
    EXPECT_EQ(2, PFD_InitialFaceEngine(0, &e, 8, 10, 0));
    EXPECT_EQ(nullptr, e);
    EXPECT_EQ(2, PFD_InitialFaceEngine(0, nullptr, 8, 10, 10));
    EXPECT_EQ(0, PFD_UninitialFaceEngine(0, nullptr));
    EXPECT_EQ(2, PFD_SetFaceOutPriority(nullptr, 1));
    Engine eng(1, -5, 3);  // priority outside 2..9 is taken as 2, scale below 2 as 2
    ASSERT_NE(nullptr, eng.d);
    EXPECT_EQ(2, eng.d->orientPriority);
    EXPECT_EQ(2, eng.d->scale);
    // Values 0 to 2 are stored as given; 3 and -1 are stored as 0, yet the call still returns 0. A
    // caller cannot tell from the result that its value was replaced.
    for (auto [in, out] : {std::pair{0, 0}, {1, 1}, {2, 2}, {3, 0}, {-1, 0}}) {
        EXPECT_EQ(0, PFD_SetFaceOutPriority(eng.e, in));
        EXPECT_EQ(out, eng.d->outPriority);
    }
    Nv21 img = Grey(40, 40);
    Result r(3);
    EXPECT_EQ(2, PFD_StillImageFaceDetection(0, nullptr, img.desc(), &r.res, nullptr, 0, 0, 0));
    EXPECT_EQ(2, PFD_StillImageFaceDetection(0, eng.e, nullptr, &r.res, nullptr, 0, 0, 0));
    EXPECT_EQ(2, PFD_StillImageFaceDetection(0, eng.e, img.desc(), nullptr, nullptr, 0, 0, 0));
    // Each refusal below starts from a fresh copy of the good descriptor, so that a change made
    // for one check does not carry over into the next. The copy shares the planes of img, which
    // must stay alive.
    __tag_PSVL_OFFSCREEN bad = *img.desc();
    bad.u32PixelArrayFormat = 0x999;
    EXPECT_EQ(2, PFD_StillImageFaceDetection(0, eng.e, &bad, &r.res, nullptr, 0, 0, 0));
    EXPECT_EQ(0, r.res.count);
    bad = *img.desc();
    bad.ppu8Plane[1] = nullptr;
    EXPECT_EQ(2, PFD_StillImageFaceDetection(0, eng.e, &bad, &r.res, nullptr, 0, 0, 0));
    bad = *img.desc();
    bad.pi32Pitch[0] = 10;  // shorter than a row
    EXPECT_EQ(2, PFD_StillImageFaceDetection(0, eng.e, &bad, &r.res, nullptr, 0, 0, 0));
    bad = *img.desc();
    bad.i32Width = 40000;  // beyond what the sampler addresses
    bad.i32Height = 30000;
    EXPECT_EQ(2, PFD_StillImageFaceDetection(0, eng.e, &bad, &r.res, nullptr, 0, 0, 0));
    const PFD_VERSION* v = Pelinor_Face_Detection_GetVersion();
    EXPECT_EQ(3, v->major);
    EXPECT_EQ(0, v->minor);
    EXPECT_EQ(12000, v->build);
    EXPECT_EQ(74, v->revision);
    EXPECT_STREQ("Pelinor_FaceDetection_3.0.12000.74", v->version);
    EXPECT_STREQ("03/05/2014", v->date);
}

// Beyond 7:1 the call returns 0 at once; the count is written (0) and nothing else.
TEST(Interface, AspectBeyondSevenToOne) {
    Engine eng;
    // 802 by 114 lies just past the limit: 7 * 114 = 798, a ratio of about 7.04. A ratio taken by
    // whole-number division would come out as 7 and let it through.
    for (auto [w, h] : {std::pair{800, 100}, {100, 800}, {802, 114}}) {
        Nv21 img = Grey(w, h);
        Result r(10);
        // Marker values: the early return must leave the face arrays as the caller had them, so
        // these are read back after the call.
        r.rects[0] = {1, 2, 3, 4};
        r.scores[0] = 77;
        EXPECT_EQ(0, PFD_StillImageFaceDetection(0, eng.e, img.desc(), &r.res, nullptr, 0, 0, 0));
        EXPECT_EQ(0, r.res.count);
        EXPECT_EQ(3, r.rects[0].right);
        EXPECT_EQ(77, r.scores[0]);
    }
    Nv21 ok = Grey(700, 100);  // exactly 7:1 is scanned
    Result r(10);
    EXPECT_EQ(0, PFD_StillImageFaceDetection(0, eng.e, ok.desc(), &r.res, nullptr, 0, 0, 0));
    EXPECT_EQ(0, r.res.count);
}

TEST(Interface, WorkingSizeAndEvenRounding) {
    // The refusing tables keep detection out of the picture, so that the test sees only how the
    // input size becomes the working size.
    Engine eng(8, 10, 10, true);
    struct Case {
        int w, h;
        float ratio;
        int wz, hz;
    };
    // The ratio is the longer side over 200, and 1 for images already within 200, which are not
    // enlarged. For 1000 by 600 it is 1000 / 200 = 5, giving 200 by 120; for 640 by 480 it is 3.2,
    // giving 200 by 150.
    for (const Case& c : {Case{100, 80, 1.0f, 100, 80}, Case{1000, 600, 5.0f, 200, 120}, Case{201, 151, 1.005f, 200, 150},
                          Case{640, 480, 3.2f, 200, 150}, Case{4000, 3000, 20.0f, 200, 150}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        // One pixel more each way than the case states, so that the planes still cover the odd
        // size written into the descriptor below.
        Nv21 img = Grey(c.w + 1, c.h + 1);  // odd sizes are rounded down to even
        __tag_PSVL_OFFSCREEN* desc = img.desc();
        desc->i32Width = c.w | 1;
        desc->i32Height = c.h | 1;
        Result r(10);
        EXPECT_EQ(0, PFD_StillImageFaceDetection(0, eng.e, desc, &r.res, nullptr, 0, 0, 0));
        // The rounding is written back into the caller's descriptor: 101 by 81 goes in and 100 by
        // 80 is there afterwards. Callers that reuse a descriptor see the reduced size.
        EXPECT_EQ(c.w & ~1, desc->i32Width);
        EXPECT_EQ(c.h & ~1, desc->i32Height);
        // The ratio and working size are compared for the cases listed with even sides. For 201 by
        // 151 the test looks at the rounding of the descriptor and the empty result.
        if ((c.w & 1) == 0 && (c.h & 1) == 0) {
            EXPECT_FLOAT_EQ(c.ratio, eng.d->ratio);
            EXPECT_EQ(c.wz, eng.d->workWidth);
            EXPECT_EQ(c.hz, eng.d->workHeight);
        }
        EXPECT_EQ(0, r.res.count);  // refusing tables find nothing
    }
}

// Slot conversion: score from the raw score, orientation code by view, squaring.
TEST(Interface, SlotConversion) {
    Engine eng;
    PFD_DETECTOR* d = eng.d;
    PFD_FACESLOTS* s = eng.slots();
    // No detection runs in this test, so the working size that bounds the output rectangles has to
    // be set by hand.
    d->workWidth = 200;
    d->workHeight = 150;
    struct Case {
        int raw, score;
    };
    // The pairs agree with (raw + 50) / 2, rounded down and cut to 0..100: 71 gives 60.5 and so
    // 60, 69 gives 59.5 and so 59, -60 gives -5 and so 0, and 250 gives 150 and so 100.
    const Case scores[] = {{70, 60}, {250, 100}, {0, 25}, {-60, 0}, {71, 60}, {69, 59}};
    s->count = 6;
    for (int i = 0; i < 6; ++i) {
        s->states[i] = 1;
        s->rects[i] = {10, 20, 29, 45};
        s->views[i] = 47;
        s->rawScores[i] = scores[i].raw;
        s->mergeCounts[i] = 3;
    }
    fcdt_afFDExpSmooth(&d->output, s, d);
    ASSERT_EQ(6, d->output.count);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(scores[i].score, d->output.scores[i]) << scores[i].raw;
        // Conversion moves a slot from state 1 to state 2, so it changes the slots as well as the
        // output. The later blocks set the state to 1 again for the slots they refill.
        EXPECT_EQ(2, s->states[i]);
        EXPECT_EQ(3, d->output.orientations[i]);  // frontal at rotation 3
        EXPECT_EQ(scores[i].raw, d->output.rawScores[i]);
        EXPECT_EQ(3, d->output.mergeCounts[i]);
    }
    // The square of 10, 20, 29, 45 about its centre (20, 33), half side 10.
    EXPECT_EQ(10, d->output.rects[0].left);
    // The half side comes from the width, 29 - 10 + 1 = 20, and the height of 26 is cut down to
    // match: 33 - 10 = 23 at the top and 33 + 10 = 43 at the bottom.
    EXPECT_EQ(23, d->output.rects[0].top);
    EXPECT_EQ(30, d->output.rects[0].right);
    EXPECT_EQ(43, d->output.rects[0].bottom);

    struct View {
        int view, code, squared;
    };
    // View number, expected orientation code, and whether the rectangle is squared. Codes 5 to 12
    // keep the slot's own rectangle. Views without a code (0, 16 and 100) give code 0 and are
    // still squared. 16 sits right beside 15, so the mapping goes by exact number and not by
    // range.
    const View views[] = {{15, 1, 1}, {31, 2, 1}, {47, 3, 1}, {63, 4, 1}, {17, 13, 1}, {34, 14, 1}, {49, 15, 1},
                          {66, 16, 1}, {19, 5, 0}, {35, 7, 0}, {51, 11, 0}, {67, 9, 0}, {20, 12, 0}, {36, 6, 0},
                          {52, 10, 0}, {68, 8, 0}, {0, 0, 1}, {16, 0, 1}, {100, 0, 1}};
    s->count = 0;
    for (const View& v : views) {
        const int i = s->count++;
        s->states[i] = 1;
        s->rects[i] = {10, 20, 29, 45};
        s->views[i] = v.view;
        s->rawScores[i] = 90;
        s->mergeCounts[i] = 4;
    }
    // Nineteen views are converted at once, more than the ten that the engine was made for, so
    // both limits are raised for this call. They go back to 10 afterwards because the last check
    // of the test relies on the cut at 10.
    d->outLimit = 40;
    d->maxFaces = 40;
    fcdt_afFDExpSmooth(&d->output, s, d);
    d->outLimit = 10;
    d->maxFaces = 10;
    for (int i = 0; i < s->count; ++i) {
        SCOPED_TRACE(views[i].view);
        EXPECT_EQ(views[i].code, d->output.orientations[i]);
        const bool frontal = views[i].code >= 1 && views[i].code <= 4;
        // Raw score and merge count are passed on for the frontal codes 1 to 4; for the other
        // codes both come out as 0, although the slots hold 90 and 4.
        EXPECT_EQ(frontal ? 90 : 0, d->output.rawScores[i]);
        EXPECT_EQ(frontal ? 4 : 0, d->output.mergeCounts[i]);
        // The same rectangle as in the first block, so a squared one starts at 23 as worked out
        // there, and an unsquared one keeps its top of 20.
        EXPECT_EQ(views[i].squared ? 23 : 20, d->output.rects[i].top);
    }
    // A square reaching past the image is moved back inside (callers refuse others).
    s->count = 2;
    s->rects[0] = {-5, 140, 20, 149};
    s->views[0] = 15;
    s->rects[1] = {190, -3, 199, 40};
    s->views[1] = 15;
    fcdt_afFDExpSmooth(&d->output, s, d);
    for (int i = 0; i < 2; ++i) {
        const __tag_rect& r = d->output.rects[i];
        EXPECT_GE(r.left, 0);
        EXPECT_GE(r.top, 0);
        // The limits are the last column and row of the 200 by 150 working image set above.
        EXPECT_LE(r.right, 199);
        EXPECT_LE(r.bottom, 149);
    }
    // Equal sides show that the square was shifted as a whole; clipping it at the edge would have
    // left it narrower one way.
    EXPECT_EQ(d->output.rects[0].right - d->output.rects[0].left, d->output.rects[0].bottom - d->output.rects[0].top);
    // The count is cut at the output limit.
    s->count = 12;
    // Slots 2 to 11 still hold the rectangles and views of the block before, so twelve filled
    // slots meet a limit of ten.
    fcdt_afFDExpSmooth(&d->output, s, d);
    EXPECT_EQ(10, d->output.count);
    s->count = 0;
}

TEST(Interface, MappingToTheImage) {
    // The ratio is applied as a fixed-point number with 10 fraction bits: 41 * 2560 / 1024 =
    // 102.5, and the fraction is dropped.
    EXPECT_EQ(102, fcdt_MapToImage(41, 2.5f, 1000));  // q10 = 2560
    EXPECT_EQ(41, fcdt_MapToImage(41, 1.0f, 1000));
    EXPECT_EQ(3999, fcdt_MapToImage(199, 20.1f, 4000));  // kept inside the image
    // -3 * 2 = -6 lies left of the image and is raised to 0.
    EXPECT_EQ(0, fcdt_MapToImage(-3, 2.0f, 100));
}

// The right and bottom edges are centre plus half side, so right - left is twice the half side. At
// factor 0.5 the box 0..39 has width 40, centre 20 and half side 10, giving 10..30.
TEST(Interface, ResizeRectangle) {
    __tag_rect r;
    ResizeRectangle(&r, 10, 20, 29, 45, 1.0f);
    EXPECT_EQ(10, r.left);
    EXPECT_EQ(23, r.top);
    EXPECT_EQ(30, r.right);
    EXPECT_EQ(43, r.bottom);
    ResizeRectangle(&r, 0, 0, 39, 39, 0.5f);
    EXPECT_EQ(10, r.left);
    EXPECT_EQ(30, r.right);
}

// Every layout the detector accepts gives the same grey image for the same content, and
// the built-in tables give the same result for each without failing.
TEST(Interface, AllLayoutsWithBuiltInTables) {
    // Both sides are under 200, so the working image is not scaled and the grey image can be
    // compared with the source luma byte for byte.
    const int w = 120, h = 90;
    Picture p(w, h);
    DrawGlyph(p, 30, 20, 50);
    Nv21 nv = ToNv21(p, 1);
    std::vector<uint8_t> grey0;
    int count0 = -1;
    const uint32_t formats[] = {VL_PAF_NV21, VL_PAF_NV12, VL_PAF_NV16, VL_PAF_I420, VL_PAF_I422, VL_PAF_YUYV,
                                VL_PAF_RGB24_B8G8R8};
    // NV21 has to stay first in the list: its pass fills count0 and grey0, which the other layouts
    // are compared with.
    for (uint32_t fmt : formats) {
        SCOPED_TRACE(fmt);
        // Sized for the largest layout in each plane: three bytes a pixel for packed colour in
        // plane 0, and full-height chroma for NV16 in plane 1.
        std::vector<uint8_t> p0(static_cast<size_t>(w) * h * 3), p1(static_cast<size_t>(w) * h), p2(static_cast<size_t>(w) * h);
        __tag_PSVL_OFFSCREEN img{};
        img.u32PixelArrayFormat = fmt;
        img.i32Width = w;
        img.i32Height = h;
        img.ppu8Plane[0] = p0.data();
        img.ppu8Plane[1] = p1.data();
        img.ppu8Plane[2] = p2.data();
        img.pi32Pitch[0] = fmt == VL_PAF_YUYV ? 2 * w : (fmt == VL_PAF_RGB24_B8G8R8 ? 3 * w : w);
        img.pi32Pitch[1] = (fmt == VL_PAF_I420 || fmt == VL_PAF_I422) ? w / 2 : w;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t Y = nv.luma[y * w + x];
                // The source keeps one V, U pair for each 2 by 2 block. Layouts with chroma on
                // every row receive the same pair on both rows, so the colour content does not
                // differ between layouts.
                const uint8_t V = nv.chroma[(y / 2) * w + (x & ~1)], U = nv.chroma[(y / 2) * w + (x & ~1) + 1];
                switch (fmt) {
                    case VL_PAF_YUYV:
                        p0[y * 2 * w + 2 * x] = Y;
                        // Two pixels share four bytes, Y U Y V. Pixel 5 has its luma at byte 10
                        // and shares U at byte 9 and V at byte 11 with pixel 4.
                        p0[y * 2 * w + 4 * (x / 2) + 1] = U;
                        p0[y * 2 * w + 4 * (x / 2) + 3] = V;
                        break;
                    case VL_PAF_RGB24_B8G8R8:  // grey pixels: B = G = R = Y
                        p0[y * 3 * w + 3 * x] = p0[y * 3 * w + 3 * x + 1] = p0[y * 3 * w + 3 * x + 2] = Y;
                        break;
                    default:
                        p0[y * w + x] = Y;
                        if (fmt == VL_PAF_I420 || fmt == VL_PAF_I422) {
                            const int row = fmt == VL_PAF_I420 ? y / 2 : y;
                            p1[row * (w / 2) + x / 2] = U;
                            p2[row * (w / 2) + x / 2] = V;
                        } else {
                            const int row = fmt == VL_PAF_NV16 ? y : y / 2;
                            p1[row * w + (x & ~1)] = fmt == VL_PAF_NV21 ? V : U;
                            p1[row * w + (x & ~1) + 1] = fmt == VL_PAF_NV21 ? U : V;
                        }
                }
            }
        // A new engine for each layout, so that no state from the previous pass can affect the
        // result.
        Engine eng(8, 10, 10);
        Result r(10);
        EXPECT_EQ(0, PFD_StillImageFaceDetection(0, eng.e, &img, &r.res, nullptr, 0, 0, 0));
        // Trained tables may take the glyph for a face; every layout must agree with NV21.
        if (count0 < 0) count0 = r.res.count;
        EXPECT_EQ(count0, r.res.count);
        std::vector<uint8_t> grey(static_cast<size_t>(w) * h);
        // Copied row by row because widthStep may be larger than w; the padding must not enter the
        // comparison.
        for (int y = 0; y < h; ++y) std::memcpy(&grey[y * w], eng.d->grey->data + y * eng.d->grey->widthStep, w);
        if (grey0.empty()) {
            grey0 = grey;
            EXPECT_EQ(nv.luma, grey);  // ratio 1: the luma itself
        } else if (fmt == VL_PAF_RGB24_B8G8R8) {
            // (306 + 601 + 117) Y >> 10 = Y for grey pixels.
            EXPECT_EQ(grey0, grey);
        } else {
            EXPECT_EQ(grey0, grey);
        }
        // The mask marks the glyph's skin chroma and not the background's.
        const AfImage* M = eng.d->skinMask;
        if (fmt != VL_PAF_RGB24_B8G8R8) {
            // The mask has half the resolution of the image. The point (55, 45) is the centre of
            // the glyph, which covers 30..79 by 20..69, and (110, 80) lies in the background.
            EXPECT_EQ(1, M->data[(45 / 2) * M->widthStep + 55 / 2]);
            EXPECT_EQ(0, M->data[(80 / 2) * M->widthStep + 110 / 2]);
        } else {
            EXPECT_EQ(1, M->data[(80 / 2) * M->widthStep + 110 / 2]);  // grey chroma is skin-like
        }
    }
}

// Create and release with an allocation failure injected at every allocation, in a pool
// whose use must come back to where it was; then detections with failures injected.
TEST(Interface, AllocationFailuresLeakNothing) {
    std::vector<uint8_t> block(40u << 20);
    MHandle pool = MMemMgrCreate(block.data(), static_cast<uint32_t>(block.size()));
    ASSERT_NE(nullptr, pool);
    // Use of the empty pool, taken after its creation so that the pool's own bookkeeping is not
    // counted as a leak.
    uint32_t used0 = 0, largest = 0;
    MMemGetStats(pool, &used0, &largest);
    GlyphTables tables;
    int created = 0;
    // Each round lets the injected failure come one allocation later, until a create completes
    // before reaching it. That k is kept in created and ends the loop.
    for (int k = 0; k < 200 && created == 0; ++k) {
        MMemTestFailAfter(k);
        MHandle e = nullptr;
        const int32_t rc = fcdt_InitialFaceEngineWithTables(pool, &e, 8, 10, 10, &tables.tables);
        // Injection is switched off before the release and the statistics, so that it cannot reach
        // them or the next round.
        MMemTestFailAfter(-1);
        if (rc == 0) {
            created = k;
            PFD_UninitialFaceEngine(pool, e);
        } else {
            EXPECT_TRUE(rc == 4 || rc == 1) << rc;
            EXPECT_EQ(nullptr, e);
        }
        uint32_t used = 0;
        MMemGetStats(pool, &used, &largest);
        ASSERT_EQ(used0, used) << "after failing allocation " << k;
    }
    // Also fails when no create succeeded within 200 rounds, since created is then still 0.
    EXPECT_GT(created, 10);
    // Detection: failures at every allocation of a call give 0 or 4, a count, no leak.
    Picture p(200, 160);
    DrawGlyph(p, 40, 30, 60);
    DrawGlyph(p, 120, 60, 50);
    Nv21 img = ToNv21(p, 1);
    MHandle e = nullptr;
    ASSERT_EQ(0, fcdt_InitialFaceEngineWithTables(pool, &e, 8, 10, 10, &tables.tables));
    // Baseline with the engine alive. A detection has to hand back everything it takes, including
    // when it ends early.
    uint32_t used1 = 0;
    MMemGetStats(pool, &used1, &largest);
    Result ref(10);
    ASSERT_EQ(0, PFD_StillImageFaceDetection(pool, e, img.desc(), &ref.res, nullptr, 0, 0, 0));
    // Both glyphs must be found, so that the failures injected below also strike the work done on
    // real faces and not just an empty scan.
    EXPECT_EQ(2, ref.res.count);
    const uint64_t before = MMemTestAllocCount();
    // Counts the allocations of one complete call; the loop below then fails each of them in turn.
    ASSERT_EQ(0, PFD_StillImageFaceDetection(pool, e, img.desc(), &ref.res, nullptr, 0, 0, 0));
    const int calls = static_cast<int>(MMemTestAllocCount() - before);
    for (int k = 0; k < calls; ++k) {
        Result r(10);
        MMemTestFailAfter(k);
        const int32_t rc = PFD_StillImageFaceDetection(pool, e, img.desc(), &r.res, nullptr, 0, 0, 0);
        MMemTestFailAfter(-1);
        EXPECT_TRUE(rc == 0 || rc == 4) << rc;
        EXPECT_GE(r.res.count, 0);
        EXPECT_LE(r.res.count, 10);
        uint32_t used = 0;
        MMemGetStats(pool, &used, &largest);
        ASSERT_EQ(used1, used) << "after failing allocation " << k << " of a detection";
    }
    PFD_UninitialFaceEngine(pool, e);
    uint32_t used = 0;
    MMemGetStats(pool, &used, &largest);
    // With the engine gone the pool is back at its use from before the first create, after all the
    // interrupted detections.
    EXPECT_EQ(used0, used);
    MMemMgrDestroy(pool);
}

// The refocus feature gives the detector a pool of 10,485,760 bytes and scale 30: a
// detector with tables of the trained cascades' sizes, and its detection on a camera
// image, fit in it.
TEST(Interface, ScaleThirtyFitsTheRefocusPool) {
    ShapedTables shaped;
    // Takes the tables of each view from shaped, which is declared first and so outlives the
    // engine that is built on them.
    FD_CASCADE_TABLES t{};
    for (int v = 0; v < FD_VIEWS; ++v) {
        t.lut[v] = shaped.lutTables[v];
        t.sparse[v] = shaped.sparseTables[v];
    }
    // The budget is exact, 10 * 1024 * 1024 bytes, and the pool has to hold the engine and the
    // scratch memory of a detection together.
    std::vector<uint8_t> block(10485760);
    MHandle pool = MMemMgrCreate(block.data(), static_cast<uint32_t>(block.size()));
    ASSERT_NE(nullptr, pool);
    MHandle e = nullptr;
    ASSERT_EQ(0, fcdt_InitialFaceEngineWithTables(pool, &e, 8, 30, 10, &t));
    Picture p(640, 480);
    DrawGlyph(p, 200, 100, 200);
    Nv21 img = ToNv21(p, 1);
    Result r(10);
    EXPECT_EQ(0, PFD_StillImageFaceDetection(pool, e, img.desc(), &r.res, nullptr, 0, 0, 0));
    // Only the upper bound is checked, because the test is about memory and not about what these
    // tables find.
    EXPECT_LE(r.res.count, 10);
    EXPECT_EQ(0, PFD_UninitialFaceEngine(pool, e));
    MMemMgrDestroy(pool);
}
