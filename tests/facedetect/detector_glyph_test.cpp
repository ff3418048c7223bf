// Whole detector on synthetic images with hand-made cascades that respond to a drawn
// face glyph, at the four quarter turns.
#include <gtest/gtest.h>

#include "fd_test_util.h"
#include "mmem.h"

using namespace fdtest;

namespace {

struct Detector {
    MHandle engine = nullptr;
    GlyphTables t;
    Detector(int priority, int scale, int maxFaces) {
        EXPECT_EQ(0, fcdt_InitialFaceEngineWithTables(0, &engine, priority, scale, maxFaces, &t.tables));
    }
    ~Detector() { PFD_UninitialFaceEngine(0, engine); }
};

}  // namespace

// Glyphs from 24 pixels up to the working size (200), every 8 pixels, at the four quarter
// turns. Every face reported is the glyph, with its rotation's orientation code and an
// IoU of at least 0.5; there is never more than one. The hand-made cascade tolerates
// about a fifth of a window in scale and a pixel or so in position, so a glyph can fall
// between the sampled positions of the levels that the scan visits: nearly all are found,
// and the sizes 24, 48, 96, 144 and 200 always.
TEST(GlyphDetector, OneGlyphAtEachQuarterTurn) {
    int cases = 0, found = 0;
    for (int size = 24; size <= 200; size += 8) {
        for (int rot = 1; rot <= 4; ++rot) {
            SCOPED_TRACE(testing::Message() << "size " << size << " rotation " << rot);
            Picture p(200, 200);
            const int off = (200 - size) / 3;
            const Box glyph{off, 200 - size - off / 2, size, size};
            DrawGlyph(p, glyph.x, glyph.y, size);
            Nv21 img = ToNv21(p, rot);
            Detector det(8, 10, 10);
            Result r(10);
            ASSERT_EQ(0, PFD_StillImageFaceDetection(0, det.engine, img.desc(), &r.res, nullptr, 0, 0, 0));
            ++cases;
            EXPECT_LE(r.res.count, 1);
            const bool mustFind = size == 24 || size == 48 || size == 96 || size == 144 || size == 200;
            if (mustFind) {
                EXPECT_EQ(1, r.res.count);
            }
            if (r.res.count < 1) continue;
            ++found;
            EXPECT_EQ(rot, r.orientations[0]);
            EXPECT_GE(IoU(TurnBox(rot, glyph, p.w, p.h), r.rects[0]), 0.5)
                << r.rects[0].left << "," << r.rects[0].top << "," << r.rects[0].right << "," << r.rects[0].bottom;
            EXPECT_GE(r.scores[0], 0);
            EXPECT_LE(r.scores[0], 100);
        }
    }
    EXPECT_GE(found * 100, cases * 95) << found << " of " << cases;
}
