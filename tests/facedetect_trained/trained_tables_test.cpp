// The built-in cascade tables: each of the ten parses to its exact stored length with the
// stage and weak-classifier counts the detector is built for, the frontal ones also with
// their kind counts; and the whole detector finds the face of a real photograph upright and
// at the three quarter turns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fd_cascade.h"
#include "fd_tables.h"
#include "pfd.h"
#include "vl_test_support.h"

namespace {

// One row of expectations for a stored table. `sparse` picks the loader and the cascade type, and
// `weak` lists the classifier count of each stage in order, so its size is also the expected stage
// count.
struct TableCase {
    const char* name;
    const uint8_t* table;
    bool sparse;
    int twin;  // index of the twin this table mirrors, or -1
    uint32_t bytes;
    std::vector<int> weak;
};

const std::vector<int> kSparseFrontal = {3, 10, 15, 20, 30, 40, 52, 65, 75, 85, 90, 100};
const std::vector<int> kSparseYaw = {3, 10, 15, 20, 30, 37, 46, 57, 71, 67, 81, 96, 103};
const std::vector<int> kSparseRoll = {3, 10, 15, 20, 30, 40, 47, 59, 70, 81, 90, 99};
const std::vector<int> kHaarFrontal = {3, 10, 15, 20, 30, 42, 55, 65, 75, 85, 90, 100, 100, 100};
const std::vector<int> kHaarYaw = {3, 10, 15, 20, 30, 38, 52, 56, 75, 85, 90, 100, 100, 100};
const std::vector<int> kHaarRoll = {3, 10, 15, 20, 30, 45, 55, 65, 75, 85, 90, 100, 100};

// Row order matters: the test loads from first to last and hands a mirror its already loaded twin,
// so `twin` must name an earlier row. The checks after the loop also address rows 0, 1, 2, 5, 8
// and 9 by index.
const TableCase kTables[] = {
    {"afSmallFaceSparseModelTable", afSmallFaceSparseModelTable, true, -1, 66812, kSparseFrontal},
    {"afSmallFaceSparseModelTableyaw60", afSmallFaceSparseModelTableyaw60, true, -1, 72688, kSparseYaw},
    {"afSmallFaceSparseModelTableyawn60", afSmallFaceSparseModelTableyawn60, true, 1, 6544, kSparseYaw},
    {"afSmallFaceSparseModelTableRoll30", afSmallFaceSparseModelTableRoll30, true, -1, 64888, kSparseRoll},
    {"afSmallFaceSparseModelTableRolln30", afSmallFaceSparseModelTableRolln30, true, 3, 6232, kSparseRoll},
    {"afFaceModelTable_smallface", afFaceModelTable_smallface, false, -1, 89572, kHaarFrontal},
    {"afFaceModelTableyaw60_smallface", afFaceModelTableyaw60_smallface, false, -1, 87652, kHaarYaw},
    {"afFaceModelTableyawn60_smallface", afFaceModelTableyawn60_smallface, false, 6, 23140, kHaarYaw},
    {"afFaceModelTableRoll30_smallface", afFaceModelTableRoll30_smallface, false, -1, 78608, kHaarRoll},
    {"afFaceModelTableRolln30_smallface", afFaceModelTableRolln30_smallface, false, 8, 22736, kHaarRoll},
};

TEST(TrainedTables, EveryTableParsesToItsExactLengthWithItsStages) {
    // A row fills its slot in just one of the two arrays; the other stays null, and the release
    // loop at the end tests for that.
    AfSparseClassifierCascade* sparse[10] = {};
    AfLUTHaarClassifierCascade* haar[10] = {};
    for (int i = 0; i < 10; ++i) {
        const TableCase& t = kTables[i];
        SCOPED_TRACE(t.name);
        uint32_t consumed = 0;
        int32_t stages = 0;
        std::vector<int> weak;
        if (t.sparse) {
            sparse[i] = fcdt_LoadLUTHidSparseCascade(0, t.twin < 0 ? nullptr : sparse[t.twin], t.table, 5);
            ASSERT_NE(nullptr, sparse[i]);
            consumed = sparse[i]->tableBytes;
            stages = sparse[i]->count;
            for (int s = 0; s < stages; ++s) weak.push_back(sparse[i]->stages[s].count);
            EXPECT_EQ(t.twin >= 0, sparse[i]->mirrored != 0);
        } else {
            haar[i] = fcdt_LoadLUTHidCascade(0, t.twin < 0 ? nullptr : haar[t.twin], t.table, 5);
            ASSERT_NE(nullptr, haar[i]);
            consumed = haar[i]->tableBytes;
            stages = haar[i]->count;
            for (int s = 0; s < stages; ++s) weak.push_back(haar[i]->stages[s].count);
            EXPECT_EQ(t.twin >= 0, haar[i]->mirrored != 0);
        }
        // The size word of the stored header holds the table's byte count; the loader
        // consumes exactly that many bytes.
        const uint32_t sizeWord = t.table[0] | t.table[1] << 8 | t.table[2] << 16 | static_cast<uint32_t>(t.table[3]) << 24;
        EXPECT_EQ(sizeWord, consumed);
        EXPECT_EQ(static_cast<int32_t>(t.weak.size()), stages);
        EXPECT_EQ(t.bytes, consumed);
        EXPECT_EQ(t.weak, weak);
    }
    // A mirror shares its twin's lookup tables (sparse) or block B (Haar).
    EXPECT_EQ(sparse[1]->stages[0].luts, sparse[2]->stages[0].luts);
    // Addresses are compared, not contents, so a mirror that held its own equal copy would not
    // pass.
    EXPECT_EQ(haar[8]->stages[3].lutB, haar[9]->stages[3].lutB);
    // The frontal cascades hold the kinds in the proportions they were built with.
    int sk[4] = {}, hk[11] = {};
    for (int s = 0; s < sparse[0]->count; ++s)
        for (int k = 0; k < 4; ++k) sk[k] += sparse[0]->stages[s].kinds[k];
    for (int s = 0; s < haar[5]->count; ++s)
        for (int k = 0; k < 11; ++k) hk[k] += haar[5]->stages[s].kinds[k];
    // The four kinds add up to 585, which is also the sum of kSparseFrontal, so a change to one
    // list calls for a change to the other.
    EXPECT_EQ((std::vector<int>{153, 177, 110, 145}), std::vector<int>(sk, sk + 4));
    // These add up to 790, the sum of kHaarFrontal.
    EXPECT_EQ((std::vector<int>{44, 40, 153, 218, 87, 188, 25, 14, 5, 10, 6}), std::vector<int>(hk, hk + 11));
    // Backwards, so that a mirror goes before the twin whose blocks it points to; forwards, row 1
    // would be released while row 2 still refers to it.
    for (int i = 9; i >= 0; --i) {
        if (sparse[i]) fcdt_ReleaseSparseCascade(0, &sparse[i]);
        if (haar[i]) fcdt_ReleaseLUTCascade(0, &haar[i]);
    }
}

using Bgr = vltest::BgrImage;

// Quarter turn clockwise by `turns`.
Bgr Turn(const Bgr& s, int turns) {
    Bgr d;
    d.w = turns % 2 ? s.h : s.w;
    d.h = turns % 2 ? s.w : s.h;
    d.px.resize(s.px.size());
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            // Destination of source pixel (x, y). In a 512 x 512 source the top left pixel (0, 0)
            // lands at (511, 0) after one turn and at (0, 511) after three; zero turns keep the
            // position.
            int nx = x, ny = y;
            if (turns == 1) { nx = s.h - 1 - y; ny = x; }
            if (turns == 2) { nx = s.w - 1 - x; ny = s.h - 1 - y; }
            if (turns == 3) { nx = y; ny = s.w - 1 - x; }
            for (int k = 0; k < 3; ++k) d.px[3 * (static_cast<size_t>(ny) * d.w + nx) + k] = s.px[3 * (static_cast<size_t>(y) * s.w + x) + k];
        }
    return d;
}

// Both sides are cut down to even numbers because one V, U pair serves a 2 x 2 block. Members
// initialise in declaration order, so w and h must stay ahead of the planes whose sizes are
// computed from them.
struct Nv21 {
    int w, h;
    std::vector<uint8_t> y, vu;
    explicit Nv21(const Bgr& b) : w(b.w & ~1), h(b.h & ~1), y(static_cast<size_t>(w) * h), vu(static_cast<size_t>(w) * h / 2) {
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                // The source row length is b.w, not the reduced w; otherwise an odd width would
                // skew the rows.
                const uint8_t* p = &b.px[3 * (static_cast<size_t>(j) * b.w + i)];
                // The weights add up to 1024, so white gives (255 * 1024) >> 10 = 255 and the
                // result fits a byte without clamping.
                y[static_cast<size_t>(j) * w + i] = static_cast<uint8_t>((117 * p[0] + 601 * p[1] + 306 * p[2]) >> 10);
                // Chroma comes from the top left pixel of each 2 x 2 block alone, without
                // averaging.
                if ((i | j) & 1) continue;
                const int Y = y[static_cast<size_t>(j) * w + i];
                // 131072 is 128 * 1024, so a grey pixel, whose channels equal Y, gets 128 in both.
                // Pure blue has Y = 29 and U = (226 * 578 + 131072) >> 10 = 255.
                int U = ((p[0] - Y) * 578 + 131072) >> 10, V = ((p[2] - Y) * 730 + 131072) >> 10;
                // V comes before U. A chroma row holds w / 2 pairs and is therefore w bytes long;
                // i is even here, so the pair fills bytes i and i + 1.
                vu[static_cast<size_t>(j / 2) * w + i] = static_cast<uint8_t>(V < 0 ? 0 : V > 255 ? 255 : V);
                vu[static_cast<size_t>(j / 2) * w + i + 1] = static_cast<uint8_t>(U < 0 ? 0 : U > 255 ? 255 : U);
            }
    }
};

// The astronaut's face lies about at (172, 55) - (278, 170) of the 512 x 512 photograph.
TEST(TrainedDetector, FindsTheAstronautUprightAndAtQuarterTurns) {
    const Bgr photo = vltest::DecodeJpegBgr(vltest::FixturePath("astronaut.jpg"));
    ASSERT_EQ(512, photo.w);
    const int fx0 = 172, fy0 = 55, fx1 = 278, fy1 = 170;
    // Clockwise turns and the orientation code of the face they make: a clockwise quarter
    // turn puts the face's top at the image's right (code 3, turned 270 degrees).
    struct Turned {
        int turns, code;
    };
    for (int scale : {10, 30}) {
        MHandle engine = nullptr;
        ASSERT_EQ(0, PFD_InitialFaceEngine(0, &engine, 8, scale, 10));
        for (const Turned t : {Turned{0, PFD_OR_UP}, Turned{1, PFD_OR_270}, Turned{2, PFD_OR_180}, Turned{3, PFD_OR_90}}) {
            SCOPED_TRACE(testing::Message() << "scale " << scale << ", turns " << t.turns);
            Nv21 img(Turn(photo, t.turns));
            // Zero-initialised, so the unused planes stay null. The descriptor points into img's
            // vectors, which must outlive the detection call.
            __tag_PSVL_OFFSCREEN desc{};
            desc.u32PixelArrayFormat = 0x802;
            desc.i32Width = img.w;
            desc.i32Height = img.h;
            desc.ppu8Plane[0] = img.y.data();
            desc.ppu8Plane[1] = img.vu.data();
            desc.pi32Pitch[0] = desc.pi32Pitch[1] = img.w;
            __tag_rect rects[10];
            int32_t scores[10], orient[10], raw[10], merges[10];
            PFD_FACERES res{rects, scores, 0, orient, raw, merges};
            ASSERT_EQ(0, PFD_StillImageFaceDetection(0, engine, &desc, &res, nullptr, 0, 0, 0));
            // The face's centre after the turn.
            double cx = (fx0 + fx1) / 2.0, cy = (fy0 + fy1) / 2.0, tx = cx, ty = cy;
            // The same mapping as in Turn, applied to the centre (225, 112.5): one turn gives
            // (398.5, 225), three give (112.5, 286).
            if (t.turns == 1) { tx = 511 - cy; ty = cx; }
            if (t.turns == 2) { tx = 511 - cx; ty = 511 - cy; }
            if (t.turns == 3) { tx = cy; ty = 511 - cx; }
            int found = -1;
            for (int i = 0; i < res.count; ++i) {
                const __tag_rect& r = rects[i];
                const double w = r.right - r.left + 1;
                const double dx = (r.left + r.right) / 2.0 - tx, dy = (r.top + r.bottom) / 2.0 - ty;
                // 110 lies between the face box's width of 106 and height of 115. A match has its
                // centre within 33 pixels, compared as squares, and a width between 68.75 and 176.
                // If several match, the last one is kept.
                if (dx * dx + dy * dy < 0.3 * 0.3 * 110 * 110 && w > 110 / 1.6 && w < 110 * 1.6) found = i;
            }
            std::string seen;
            for (int i = 0; i < res.count; ++i)
                seen += " (" + std::to_string(rects[i].left) + "," + std::to_string(rects[i].top) + ")-(" +
                        std::to_string(rects[i].right) + "," + std::to_string(rects[i].bottom) + ") code " +
                        std::to_string(orient[i]) + " merged " + std::to_string(merges[i]);
            EXPECT_GE(found, 0) << res.count << " faces, none at the astronaut's:" << seen;
            // EXPECT_GE does not stop the test, so this guards against indexing with -1.
            if (found >= 0) {
                EXPECT_EQ(t.code, orient[found]);
            }
        }
        PFD_UninitialFaceEngine(0, engine);
    }
}

}  // namespace
