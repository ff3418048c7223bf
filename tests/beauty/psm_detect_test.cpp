// Face detection and outline detection stages of the beautification engine.
#include "beauty_test_util.h"

#include <algorithm>

using beautytest::Engine;
using beautytest::kAstronautFace;
using beautytest::Nv21;
using beautytest::OneFace;
using beautytest::Photo;

namespace {

// Stands in wherever a test needs model data to be present. No test here compares its contents;
// what they depend on is that the pointer is not null.
const uint8_t kModel[PSM_MODEL_DATA_SIZE] = {};

// The rows of the table take a call with a live engine, a 64 x 64 image, a list and scale 10, and
// spoil one argument, so a refusal can be put down to that argument.
TEST(BeautyFaceDetect, RefusesBadArgumentsLeavingTheListUntouched) {
    Engine e;
    Nv21 img(64, 64);
    Nv21 noPlane(64, 64);
    noPlane.desc.ppu8Plane[0] = nullptr;
    Nv21 narrow(64, 64);
    narrow.desc.i32Width = 0;
    Nv21 flat(64, 64);
    flat.desc.i32Height = -4;
    struct Case {
        const char* what;
        MHandle engine;
        const __tag_PSVL_OFFSCREEN* image;
        bool list;
        int32_t scale;
    } cases[] = {
        {"null engine", nullptr, &img.desc, true, 10},
        {"null image", e.handle(), nullptr, true, 10},
        {"null list", e.handle(), &img.desc, false, 10},
        {"no first plane", e.handle(), &noPlane.desc, true, 10},
        {"width 0", e.handle(), &narrow.desc, true, 10},
        {"negative height", e.handle(), &flat.desc, true, 10},
        {"scale 0", e.handle(), &img.desc, true, 0},
    };
    for (const Case& c : cases) {
        PSM_FACELIST list;
        // Filling the list with a known byte makes a write visible: an untouched 32-bit count
        // reads back as 0x5A5A5A5A. In the "null list" row the detector never gets this list, so
        // there the check holds by itself.
        std::memset(&list, 0x5A, sizeof list);
        EXPECT_EQ(PSM_FaceDetect(c.engine, c.image, c.list ? &list : nullptr, c.scale), PSM_ERR_INVALID_PARAM)
            << c.what;
        EXPECT_EQ(list.lFaceNum, 0x5A5A5A5A) << c.what;
    }
}

TEST(BeautyFaceDetect, KeepsUprightAndSidewaysViewsDropsRolledOnes) {
    // 1..4 stay, 13..16 are the sideways views at the four turns, the rest are dropped.
    const int32_t expected[17] = {0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    // Walks the whole table, both ends included. Code 13 becomes 1 and code 16 becomes 4, while 0
    // and 5 to 12 become 0, the value for a dropped view.
    for (int32_t code = 0; code <= 16; ++code)
        EXPECT_EQ(psmMapDetectorOrientation(code), expected[code]) << "code " << code;
    // Codes just past either end must give 0 as well, not an entry read from outside the mapping.
    EXPECT_EQ(psmMapDetectorOrientation(17), 0);
    EXPECT_EQ(psmMapDetectorOrientation(-1), 0);
}

TEST(BeautyFaceDetect, DetectsOnAPhotographWithoutTouchingItsDescriptorAndReturnsThePool) {
    Engine e;
    // An odd size: the detector evens the sizes of the descriptor it is given.
    Photo photo("astronaut.jpg", 512, 512);
    ASSERT_EQ(photo.result, VL_OK);
    // The copy shares the photo's planes and keeps its other fields; only the size is changed, to
    // 511 x 509, so the descriptor still lies within the 512 x 512 picture.
    __tag_PSVL_OFFSCREEN desc = photo.image.desc;
    desc.i32Width = 511;
    desc.i32Height = 509;
    const __tag_PSVL_OFFSCREEN before = desc;
    // Taken before the call, so that anything the detector leaves in the pool shows up as a
    // difference afterwards.
    const uint32_t used = e.used();
    PSM_FACELIST list;
    // Starts from garbage rather than zeros. Otherwise the check of the unused entries further
    // down would pass even if the detector never wrote them.
    std::memset(&list, 0x5A, sizeof list);
    ASSERT_EQ(PSM_FaceDetect(e.handle(), &desc, &list, 10), PSM_OK);
    EXPECT_EQ(std::memcmp(&desc, &before, sizeof desc), 0) << "the caller's descriptor was written";
    EXPECT_EQ(e.used(), used) << "the detector or its arrays stayed in the pool";
    // Zero faces is accepted: the test checks the form of the answer, not whether the face is
    // found. Both bounds are fatal assertions because the loops below use the count as an array
    // index.
    ASSERT_GE(list.lFaceNum, 0);
    ASSERT_LE(list.lFaceNum, PSM_MAX_FACES);
    for (int32_t i = 0; i < list.lFaceNum; ++i) {
        EXPECT_GE(list.lFaceOrient[i], 1);
        EXPECT_LE(list.lFaceOrient[i], 4);
        EXPECT_GE(list.lScore[i], 0);
        EXPECT_LE(list.lScore[i], 100);
    }
    // Entries from the count up to PSM_MAX_FACES must have been cleared, so a reader running past
    // the count finds orientation 0, which is no valid orientation.
    for (int32_t i = list.lFaceNum; i < PSM_MAX_FACES; ++i) {
        EXPECT_EQ(list.lFaceOrient[i], 0);
        EXPECT_EQ(list.rcFace[i].right, 0);
    }
}

TEST(BeautyFaceDetect, RawRectanglesLeaveTheCountAloneWhenNoneAreFound) {
    Engine e;
    Nv21 grey(160, 120);
    // Every byte is 128, brightness and colour alike, so the image has no edges that could pass
    // for a face.
    std::fill(grey.bytes.begin(), grey.bytes.end(), 128);
    __tag_rect rects[PSM_MAX_FACES] = {};
    int32_t codes[PSM_MAX_FACES] = {};
    // An impossible count, used as a marker. The call returns PSM_OK without writing it when
    // nothing is found, so a caller has to set the count to 0 beforehand to be able to tell.
    int32_t count = -7;
    EXPECT_EQ(GetFDFaceRects(e.handle(), &grey.desc, rects, &count, 0, 0, codes), PSM_OK);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(GetFDFaceRects(nullptr, &grey.desc, rects, &count, 0, 0, codes), PSM_ERR_INVALID_PARAM);
    EXPECT_EQ(GetFDFaceRects(e.handle(), &grey.desc, rects, nullptr, 0, 0, codes), PSM_ERR_INVALID_PARAM);
}

// ---- outline detection ------------------------------------------------------------------

class OutlineDetect : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on a picture that
    // failed to load.
    void SetUp() override { ASSERT_EQ(photo.result, VL_OK); }
    // PSM_OutlineDetect takes no face record and works on the one stored in the engine, so it has
    // to be stored first. The check is EXPECT because ASSERT cannot be used in a function that
    // returns a value; after a refused record, detection would still run on the one stored
    // earlier.
    int32_t Detect(const PSM_FACEPARAM& p, int32_t mode) {
        EXPECT_EQ(PSM_SetParam(e.handle(), &p), PSM_OK);
        return PSM_OutlineDetect(e.handle(), &photo.image.desc, mode);
    }
    // GoogleTest builds a new fixture for each test, so tests may edit the engine's records
    // directly without affecting one another.
    Engine e;
    Photo photo{"astronaut.jpg", 512, 512};
};

TEST_F(OutlineDetect, RefusesBadArgumentsBeforeTouchingTheWorkBuffer) {
    PSM_FACEPARAM p = OneFace();
    // With an acceptable record stored, the refusals below come from the arguments and not from a
    // missing face.
    ASSERT_EQ(PSM_SetParam(e.handle(), &p), PSM_OK);
    Nv21 unknown(64, 64);
    unknown.desc.u32PixelArrayFormat = 0x201;
    Nv21 noPlane(64, 64);
    noPlane.desc.ppu8Plane[0] = nullptr;
    struct Case {
        const char* what;
        MHandle engine;
        const __tag_PSVL_OFFSCREEN* image;
        int32_t mode;
    } cases[] = {
        {"null engine", nullptr, &photo.image.desc, 0},
        {"null image", e.handle(), nullptr, 0},
        {"no first plane", e.handle(), &noPlane.desc, 0},
        {"unknown format", e.handle(), &unknown.desc, 0},
        {"mode 2", e.handle(), &photo.image.desc, 2},
        {"mode -1", e.handle(), &photo.image.desc, -1},
        {"mode 1 without model data", e.handle(), &photo.image.desc, 1},
    };
    for (const Case& c : cases) {
        // Refilled for every row, so a write made in one row cannot hide behind an earlier one.
        // Four bytes of 0x33 read back as the count 0x33333333.
        std::memset(&e.work(), 0x33, sizeof(PSM_FACEWORK));
        EXPECT_EQ(PSM_OutlineDetect(c.engine, c.image, c.mode), PSM_ERR_INVALID_PARAM) << c.what;
        EXPECT_EQ(e.work().lPointCount, 0x33333333) << c.what;
    }
    // Key points only while blush is asked for.
    p.lBlushLevel = 30;
    // PSM_SetParam refuses blush without model data, so the pointer must be set for the record to
    // get as far as the detection call.
    p.pModelData = kModel;
    ASSERT_EQ(PSM_SetParam(e.handle(), &p), PSM_OK);
    std::memset(&e.work(), 0x33, sizeof(PSM_FACEWORK));
    EXPECT_EQ(PSM_OutlineDetect(e.handle(), &photo.image.desc, 0), PSM_ERR_INVALID_PARAM);
    EXPECT_EQ(e.work().lPointCount, 0x33333333);
}

TEST_F(OutlineDetect, FindsFourKeyPointsInsideTheImage) {
    ASSERT_EQ(Detect(OneFace(), PSM_OUTLINE_KEYPOINTS), PSM_OK);
    const PSM_FACEWORK& w = e.work();
    EXPECT_EQ(w.lPointCount, 4);
    EXPECT_EQ(w.rcFace[0].left, kAstronautFace.left);
    EXPECT_EQ(w.rcFace[0].bottom, kAstronautFace.bottom);
    EXPECT_EQ(w.lFaceOrient[0], 1);
    // The picture's coordinates run from 0 to 511, so 1 to 510 keeps the points at least one pixel
    // away from the border.
    for (const __tag_point& pt : w.keyPoints[0]) {
        EXPECT_GE(pt.x, 1);
        EXPECT_LE(pt.x, 510);
        EXPECT_GE(pt.y, 1);
        EXPECT_LE(pt.y, 510);
    }
    // In image coordinates, about the face they were searched in.
    const int32_t mx = (kAstronautFace.right - kAstronautFace.left) / 2;
    // Half the face's width and height is allowed on each side. Points left in coordinates
    // relative to a cropped face, not the image, would tend to fall outside this range.
    const int32_t my = (kAstronautFace.bottom - kAstronautFace.top) / 2;
    for (const __tag_point& pt : w.keyPoints[0]) {
        EXPECT_GE(pt.x, kAstronautFace.left - mx);
        EXPECT_LE(pt.x, kAstronautFace.right + mx);
        EXPECT_GE(pt.y, kAstronautFace.top - my);
        EXPECT_LE(pt.y, kAstronautFace.bottom + my);
    }
    // Nothing of the outline in mode 0, and the key-point search left the pool as it was.
    for (const __tag_point& pt : w.outline[0]) EXPECT_TRUE(pt.x == 0 && pt.y == 0);
}

// Face 2 has an invalid orientation, which PSM_SetParam lets through because it judges the
// orientation of face 0 only. Detection then ends with an error, yet the edges of all three faces
// are already adjusted, so that step comes before any face is located.
TEST_F(OutlineDetect, PullsBorderEdgesInByOnePixel) {
    PSM_FACEPARAM p{};
    p.lFaceNum = 3;
    p.rcFace[0] = {10, 10, 200, 200};
    p.rcFace[1] = {312, 100, 512, 300};   // right edge on the image border
    p.rcFace[2] = {100, 312, 300, 512};   // bottom edge on the image border
    p.lFaceOrient[0] = p.lFaceOrient[1] = 1;
    p.lFaceOrient[2] = 5;                 // stops before any face is located
    EXPECT_EQ(Detect(p, PSM_OUTLINE_KEYPOINTS), PSM_ERR_ORIENTATION);
    const PSM_FACEWORK& w = e.work();
    EXPECT_EQ(w.rcFace[0].right, 200);
    // 512 is the picture's width, so an edge there moves to 511, while the edge at 200 stays. The
    // engine's parameter record is corrected too, so both records agree on the rectangle.
    EXPECT_EQ(w.rcFace[1].right, 511);
    EXPECT_EQ(e.param().rcFace[1].right, 511);
    EXPECT_EQ(w.rcFace[2].bottom, 511);
    EXPECT_EQ(e.param().rcFace[2].bottom, 511);
    EXPECT_EQ(w.lFaceOrient[2], 5);
    for (int32_t i = 0; i < 3; ++i)
        for (const __tag_point& pt : w.keyPoints[i]) EXPECT_TRUE(pt.x == 0 && pt.y == 0) << "face " << i;
}

TEST_F(OutlineDetect, RefusesRectanglesOutsideTheImage) {
    // One fault per row: left or top below 0, right or bottom at 513 in a picture of 512, then
    // right or bottom one less than the opposite edge.
    const __tag_rect bad[] = {{-1, 10, 100, 100}, {10, -1, 100, 100}, {10, 10, 513, 100},
                              {10, 10, 100, 513}, {100, 10, 99, 100}, {10, 100, 100, 99}};
    for (const __tag_rect& rc : bad) {
        // Detect expects PSM_SetParam to succeed, so these rectangles are stored without complaint
        // and it is the detection call that refuses them.
        EXPECT_EQ(Detect(OneFace(rc), PSM_OUTLINE_KEYPOINTS), PSM_ERR_INVALID_PARAM)
            << rc.left << "," << rc.top << "," << rc.right << "," << rc.bottom;
    }
    PSM_FACEPARAM p = OneFace();
    ASSERT_EQ(PSM_SetParam(e.handle(), &p), PSM_OK);
    // PSM_SetParam turns down a count of 0, so the stored record is changed directly to reach the
    // detection call's own check.
    e.param().lFaceNum = 0;   // a record that reached the engine some other way
    EXPECT_EQ(PSM_OutlineDetect(e.handle(), &photo.image.desc, 0), PSM_ERR_NO_FACE);
}

TEST_F(OutlineDetect, SkipsAFaceWhoseKeyPointsCannotBeFound) {
    PSM_FACEPARAM p{};
    p.lFaceNum = 3;
    p.rcFace[0] = {0, 0, 1, 1};           // too small for any key point
    p.rcFace[1] = kAstronautFace;
    p.rcFace[2] = {500, 500, 501, 501};
    p.lFaceOrient[0] = 1;
    p.lFaceOrient[1] = 1;
    // A valid orientation, so this face is dropped because of its tiny rectangle and nothing else.
    p.lFaceOrient[2] = 4;
    ASSERT_EQ(Detect(p, PSM_OUTLINE_KEYPOINTS), PSM_OK);
    // The survivor moves from index 1 to index 0 in both records, its key points with it, and the
    // slot it left is zero. Indexes from before the call therefore no longer match.
    EXPECT_EQ(e.param().lFaceNum, 1);
    EXPECT_EQ(e.param().rcFace[0].left, kAstronautFace.left);
    EXPECT_EQ(e.work().rcFace[0].top, kAstronautFace.top);
    EXPECT_EQ(e.work().rcFace[1].right, 0);
    EXPECT_GT(e.work().keyPoints[0][1].x, 1);
    // No face located at all: the first face's error.
    PSM_FACEPARAM none = OneFace({0, 0, 1, 1});
    const int32_t r = Detect(none, PSM_OUTLINE_KEYPOINTS);
    // The exact code is left open, but running out of memory must not be the reason a face is not
    // found.
    EXPECT_NE(r, PSM_OK);
    EXPECT_NE(r, PSM_ERR_NO_MEMORY);
}

TEST_F(OutlineDetect, FullOutlineIsNotAvailableYet) {
    PSM_FACEPARAM p = OneFace();
    // Blush and model data are both set so that the call passes the argument checks; mode 1
    // without model data gives PSM_ERR_INVALID_PARAM instead.
    p.lBlushLevel = 40;
    p.pModelData = kModel;
    const uint32_t used = e.used();
    EXPECT_EQ(Detect(p, PSM_OUTLINE_FULL), PSM_ERR_OUTLINE_UNAVAILABLE);
    EXPECT_EQ(e.used(), used) << "the locator's working image stayed in the pool";
    for (const __tag_point& pt : e.work().outline[0]) EXPECT_TRUE(pt.x == 0 && pt.y == 0);
}

TEST_F(OutlineDetect, ScalerRescalesPointsAndRectangles) {
    ASSERT_EQ(Detect(OneFace(), PSM_OUTLINE_KEYPOINTS), PSM_OK);
    // A copy, not a reference, because the scaler overwrites the engine's record in place.
    const PSM_FACEWORK before = e.work();
    ASSERT_EQ(PSM_OutlineScaler(e.handle(), 0.5f, 2.0f), PSM_OK);
    // The first factor applies to x and the second to y. Results are cut to whole numbers, so an x
    // of 101 would become 50.
    EXPECT_EQ(e.work().keyPoints[0][0].x, int32_t(before.keyPoints[0][0].x * 0.5f));
    EXPECT_EQ(e.work().keyPoints[0][3].y, before.keyPoints[0][3].y * 2);
    EXPECT_EQ(e.work().rcFace[0].left, 85);
    EXPECT_EQ(e.work().rcFace[0].bottom, 500);
    // The parameter record is scaled along with the work record, so later stages see the same
    // rectangle in both.
    EXPECT_EQ(e.param().rcFace[0].right, 170);
    EXPECT_EQ(PSM_OutlineScaler(e.handle(), 0.0f, 1.0f), PSM_ERR_INVALID_PARAM);
    EXPECT_EQ(PSM_OutlineScaler(nullptr, 1.0f, 1.0f), PSM_ERR_INVALID_PARAM);
    // The number of faces is taken from the parameter record; the work record still holds the face
    // found above.
    e.param().lFaceNum = 0;
    EXPECT_EQ(PSM_OutlineScaler(e.handle(), 1.0f, 1.0f), PSM_ERR_NO_FACE);
}

}  // namespace
