// The multi-scale scan and face confirmation on synthetic images with the glyph cascades.
#include <gtest/gtest.h>

#include <cstring>

#include "fd_test_util.h"

using namespace fdtest;

namespace {

struct Detector {
    MHandle engine = nullptr;
    PFD_DETECTOR* d = nullptr;
    GlyphTables t;
    FD_LEVEL_STATS stats{};
    Detector(int priority, int scale, int maxFaces) {
        EXPECT_EQ(0, fcdt_InitialFaceEngineWithTables(0, &engine, priority, scale, maxFaces, &t.tables));
        fcdt_DetectorOf(engine, &d);
        fcdt_SetLevelStats(d, &stats);
    }
    ~Detector() { PFD_UninitialFaceEngine(0, engine); }
    int detect(Nv21& img, Result& r) { return PFD_StillImageFaceDetection(0, engine, img.desc(), &r.res, nullptr, 0, 0, 0); }
};

// Each drawn box is matched by exactly one face with IoU >= 0.5 (image coordinates).
void ExpectFaces(const std::vector<Box>& boxes, const Result& r, int rotation) {
    ASSERT_EQ(static_cast<int>(boxes.size()), r.res.count);
    std::vector<int> used(r.res.count, 0);
    for (const Box& b : boxes) {
        int best = -1;
        double bestIoU = 0;
        for (int i = 0; i < r.res.count; ++i) {
            const double v = IoU(b, r.rects[i]);
            if (!used[i] && v > bestIoU) {
                best = i;
                bestIoU = v;
            }
        }
        ASSERT_GE(best, 0);
        used[best] = 1;
        EXPECT_GE(bestIoU, 0.5) << b.x << "," << b.y << " " << b.w << " found " << r.rects[best].left << ","
                                << r.rects[best].top << "," << r.rects[best].right << "," << r.rects[best].bottom;
        EXPECT_EQ(rotation, r.orientations[best]);
    }
}

}  // namespace

// A 40 x 30 working image: start factor 1.44, levels 27 x 20 (padded to 39 x 32),
// 33 x 25 and 40 x 30 when every level is scanned (priority 9); with priority 8 the
// phase toggled after the last rotation of a level leaves out the level in between.
TEST(Scan, PyramidOfASmallImage) {
    for (int priority : {9, 8}) {
        Detector det(priority, 10, 10);
        Picture p(40, 30);
        Nv21 img = ToNv21(p, 1);
        Result r(10);
        ASSERT_EQ(0, det.detect(img, r));
        EXPECT_EQ(0, r.res.count);
        std::vector<std::pair<int, int>> levels;
        for (int i = 0; i < det.stats.levels; ++i) levels.push_back({det.stats.width[i], det.stats.height[i]});
        if (priority == 9)
            EXPECT_EQ((std::vector<std::pair<int, int>>{{39, 32}, {33, 25}, {40, 30}}), levels);
        else
            EXPECT_EQ((std::vector<std::pair<int, int>>{{39, 32}, {40, 30}}), levels);
    }
}

TEST(Scan, LevelsWithoutPositions) {
    Detector det(8, 10, 10);
    Picture p(42, 6);  // 7:1; its levels are too low for a window
    Nv21 img = ToNv21(p, 1);
    Result r(10);
    EXPECT_EQ(0, det.detect(img, r));
    EXPECT_EQ(0, r.res.count);
    for (int i = 0; i < det.stats.levels; ++i) EXPECT_EQ(0, det.stats.positions[i]);
}

TEST(Scan, PrioritiesChooseRotations) {
    struct Case {
        int priority, rotation;
        bool found;
    };
    const Case cases[] = {{3, 1, true}, {3, 4, false}, {6, 4, true}, {6, 1, false}, {4, 2, true}, {5, 3, true},
                          {5, 2, false}, {7, 1, true}, {9, 1, true}, {9, 2, false}, {2, 3, true}, {2, 4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "priority " << c.priority << " rotation " << c.rotation);
        Picture p(200, 200);
        const Box b{60, 50, 70, 70};
        DrawGlyph(p, b.x, b.y, b.w);
        Nv21 img = ToNv21(p, c.rotation);
        Detector det(c.priority, 10, 10);
        Result r(10);
        ASSERT_EQ(0, det.detect(img, r));
        if (c.found)
            ExpectFaces({TurnBox(c.rotation, b, 200, 200)}, r, c.rotation);
        else
            EXPECT_EQ(0, r.res.count);
    }
}

// Priority 8: once rotation 2 has given a face, the rounds of that level end and every
// later level scans rotation 2 only; the full level that gave it is followed by the next
// factor step (no level left out), as the phase does not change after rotation 2.
TEST(Scan, FirstRotationWithFacesIsKept) {
    Detector det(8, 30, 10);
    Picture p(600, 600);
    DrawGlyph(p, 60, 60, 480);
    Nv21 img = ToNv21(p, 2);
    Result r(10);
    ASSERT_EQ(0, det.detect(img, r));
    ASSERT_EQ(1, r.res.count);
    EXPECT_EQ(2, r.orientations[0]);
    int found = -1;
    for (int i = 0; i < det.stats.levels && found < 0; ++i)
        if (det.stats.rotations[i] != 0xf) found = i;
    ASSERT_GE(found, 0);
    ASSERT_LT(found + 1, det.stats.levels);
    EXPECT_EQ(0x3, det.stats.rotations[found]);
    for (int i = found + 1; i < det.stats.levels; ++i) EXPECT_EQ(0x2, det.stats.rotations[i]) << i;
    // Here the face comes at f = 18.5 (a full level, 32 x 32), the next level is f = 15.4.
    EXPECT_EQ(32, det.stats.width[found]);
    EXPECT_EQ(38, det.stats.width[found + 1]);
}

// A wide face found early ends the pyramid: no level finer than 0.4 of its width.
TEST(Scan, WideFaceEndsThePyramid) {
    Detector blank(8, 10, 10), face(8, 10, 10);
    Picture p0(200, 200), p1(200, 200);
    DrawGlyph(p1, 50, 50, 100);
    Nv21 i0 = ToNv21(p0, 1), i1 = ToNv21(p1, 1);
    Result r0(10), r1(10);
    ASSERT_EQ(0, blank.detect(i0, r0));
    ASSERT_EQ(0, face.detect(i1, r1));
    ASSERT_EQ(1, r1.res.count);
    const int w = r1.rects[0].right + 1 - r1.rects[0].left;
    const double minFactor = 0.4 * 0.05 * w;
    EXPECT_LT(face.stats.levels, blank.stats.levels);
    for (int i = 0; i + 1 < face.stats.levels; ++i) EXPECT_GT(200.0 / face.stats.width[i], minFactor / 1.2);
}

TEST(Scan, SeveralGlyphs) {
    // Two glyphs, then ten, at each quarter turn; max faces 1 keeps one.
    for (int rot = 1; rot <= 4; ++rot) {
        SCOPED_TRACE(rot);
        Picture two(200, 160);
        const std::vector<Box> b2 = {{20, 30, 60, 60}, {120, 60, 50, 50}};
        for (const Box& b : b2) DrawGlyph(two, b.x, b.y, b.w);
        Nv21 img2 = ToNv21(two, rot);
        std::vector<Box> t2;
        for (const Box& b : b2) t2.push_back(TurnBox(rot, b, 200, 160));
        Detector det(8, 10, 10);
        Result r(10);
        ASSERT_EQ(0, det.detect(img2, r));
        ExpectFaces(t2, r, rot);
        Detector one(8, 10, 1);
        Result r1(1);
        ASSERT_EQ(0, one.detect(img2, r1));
        EXPECT_EQ(1, r1.res.count);

        Picture ten(400, 300);
        std::vector<Box> b10;
        for (int i = 0; i < 10; ++i) b10.push_back({10 + (i % 5) * 78, 20 + (i / 5) * 140, 56 + (i % 3) * 6, 56 + (i % 3) * 6});
        for (const Box& b : b10) DrawGlyph(ten, b.x, b.y, b.w);
        Nv21 img10 = ToNv21(ten, rot);
        std::vector<Box> t10;
        for (const Box& b : b10) t10.push_back(TurnBox(rot, b, 400, 300));
        Detector det10(8, 20, 10);
        Result r10(10);
        ASSERT_EQ(0, det10.detect(img10, r10));
        ExpectFaces(t10, r10, rot);
    }
}

// Camera-sized input: the working image is a reduced copy and the faces come back in
// image pixels.
TEST(Scan, CameraSizedImage) {
    Picture p(640, 480);
    const Box b{300, 120, 180, 180};
    DrawGlyph(p, b.x, b.y, b.w);
    for (int rot = 1; rot <= 4; ++rot) {
        Nv21 img = ToNv21(p, rot);
        Detector det(8, 10, 10);
        Result r(10);
        ASSERT_EQ(0, det.detect(img, r));
        ExpectFaces({TurnBox(rot, b, 640, 480)}, r, rot);
    }
}

// Scales 2 to 30 and aspect ratios up to 7:1: at scale 30 a working image with a short
// side below 308 pixels has finer levels wider than the integral rows; they are left
// out and nothing is read or written past a buffer.
TEST(Scan, ScalesAndAspectRatios) {
    for (int scale : {2, 3, 5, 8, 13, 20, 25, 26, 30}) {
        for (auto [w, h] : {std::pair{700, 100}, {100, 700}, {600, 300}, {640, 480}, {420, 60}, {200, 200}}) {
            SCOPED_TRACE(testing::Message() << "scale " << scale << " " << w << "x" << h);
            Picture p(w, h);
            const int s = std::min(w, h) * 3 / 5;
            DrawGlyph(p, w / 3, (h - s) / 2, s);
            Nv21 img = ToNv21(p, 1);
            Detector det(8, scale, 10);
            Result r(10);
            ASSERT_EQ(0, det.detect(img, r));
            EXPECT_LE(r.res.count, 10);
            for (int i = 0; i < det.stats.levels; ++i) EXPECT_LE(det.stats.width[i], 511);
            for (int i = 0; i < r.res.count; ++i) {
                EXPECT_GE(r.rects[i].left, 0);
                EXPECT_GE(r.rects[i].top, 0);
                EXPECT_LT(r.rects[i].right, w);
                EXPECT_LT(r.rects[i].bottom, h);
            }
            if (s * 20 * scale / std::max(w, h) >= 24 && (w <= 640 && h <= 640)) {
                ASSERT_EQ(1, r.res.count);
                EXPECT_GE(IoU({w / 3, (h - s) / 2, s, s}, r.rects[0]), 0.5)
                    << w / 3 << "," << (h - s) / 2 << " " << s << " found " << r.rects[0].left << "," << r.rects[0].top
                    << "," << r.rects[0].right << "," << r.rects[0].bottom;
            }
        }
    }
}

namespace {
struct ConfirmFixture {
    Detector det{8, 10, 10};
    Nv21 img;
    PFD_FACESLOTS* slots = nullptr;
    AfMemStorage* storage = nullptr;
    explicit ConfirmFixture(const Picture& p) : img(ToNv21(p, 1)) {
        // A detection with nothing to find prepares the grey image of the picture.
        Result r(10);
        EXPECT_EQ(0, det.detect(img, r));
        slots = static_cast<PFD_ENGINE*>(det.engine)->slots;
        storage = fcdt_afCreateMemStorage(0, 0);
        for (auto& g : det.d->groups) g = fcdt_afCreateSeq(storage, sizeof(PFD_DETECTION));
        det.d->rotation = 1;
        slots->count = 1;
        slots->states[0] = 1;
        slots->checked[0] = 0;
        slots->views[0] = 15;
    }
    ~ConfirmFixture() {
        for (auto& g : det.d->groups) g = nullptr;
        fcdt_afReleaseMemStorage(&storage);
    }
};
}  // namespace

TEST(Confirmation, ConfirmsRecentresOrRemoves) {
    Picture p(200, 200);
    DrawGlyph(p, 60, 70, 58);
    ConfirmFixture f(p);
    PFD_DETECTOR* d = f.det.d;
    // The level's squared sums are not touched by the patch's.
    std::memset(d->integralRows32->data, 0x5a, static_cast<size_t>(d->integralRows32->widthStep) * d->integralRows32->height);
    std::vector<uint8_t> before(d->integralRows32->data,
                                d->integralRows32->data + d->integralRows32->widthStep * d->integralRows32->height);
    f.slots->rects[0] = {64, 72, 64 + 57, 72 + 57};  // a little off the glyph at 60, 70
    fcdt_ConfirmFace(0, d, f.slots, 0);
    EXPECT_EQ(1, f.slots->states[0]);
    EXPECT_GE(IoU({60, 70, 58, 58}, f.slots->rects[0]), 0.6);
    EXPECT_EQ(0, d->groups[0]->total);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), d->integralRows32->data));
    // Nothing there: removed.
    f.slots->rects[0] = {130, 5, 169, 44};
    fcdt_ConfirmFace(0, d, f.slots, 0);
    EXPECT_EQ(0, f.slots->states[0]);
    EXPECT_EQ(0, f.slots->rects[0].right);
    // A view of another rotation stays as it is.
    f.slots->states[0] = 1;
    f.slots->rects[0] = {130, 5, 169, 44};
    f.slots->views[0] = 31;
    fcdt_ConfirmFace(0, d, f.slots, 0);
    EXPECT_EQ(1, f.slots->states[0]);
    EXPECT_EQ(169, f.slots->rects[0].right);
    // Small faces (s < 1) and faces at the image border are checked without stray reads.
    f.slots->views[0] = 15;
    for (const __tag_rect& r : {__tag_rect{0, 0, 19, 19}, __tag_rect{180, 180, 199, 199}, __tag_rect{-10, 150, 60, 220}}) {
        f.slots->states[0] = 1;
        f.slots->rects[0] = r;
        fcdt_ConfirmFace(0, d, f.slots, 0);
    }
}
