// Makeup engine: creation and release, setters, image intake, outline intake with its
// mask cache, and the blush entry's checks.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "mmem.h"
#include "vl_test_support.h"
#include "pfm_engine.h"

namespace {

using vltest::FailAfter;
using vltest::TestPool;

// An engine over its own pool, released at the end of the test.
class MakeupEngine : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = pool_.used();
        ASSERT_EQ(PFM_InitialEngine(pool_.get(), &e_), PFM_OK);
    }
    void TearDown() override {
        PFM_UnInitialEngine(e_);
        EXPECT_EQ(pool_.used(), base_) << "the engine did not return every block";
    }
    // A mask over rect in the engine's pool.
    PFM_AREAMASK MakeMask(__tag_rect rect) {
        PFM_AREAMASK m{};
        EXPECT_EQ(pfmAreaMaskCreate(pool_.get(), &m, &rect), PFM_OK);
        return m;
    }

    TestPool pool_;
    uint32_t base_ = 0;
    PFM_ENGINE* e_ = nullptr;
};

// 95 distinct outline points.
std::array<__tag_point, 95> Outline() {
    std::array<__tag_point, 95> p{};
    for (int i = 0; i < 95; ++i) p[i] = {100 + 3 * i, 400 - 2 * i};
    return p;
}

bool Same(const __tag_point& a, const __tag_point& b) { return a.x == b.x && a.y == b.y; }

TEST_F(MakeupEngine, FreshEngineDefaults) {
    EXPECT_EQ(e_->hMemMgr, pool_.get());
    EXPECT_EQ(e_->lBlushIntensity, 50);
    EXPECT_EQ(e_->lBlushColorCount, 1);
    EXPECT_EQ(e_->blushColors[0], 0x6D80E1u);
    EXPECT_EQ(e_->blushColors[1], 0u);
    EXPECT_EQ(e_->pInputImage, nullptr);
    EXPECT_EQ(e_->bEyePtsSet, 0);
    EXPECT_EQ(e_->bCheekPtsSet, 0);
    EXPECT_EQ(e_->blushModel.image.u32Format, 0u);
    EXPECT_EQ(e_->eyeMasks[0].pData, nullptr);
}

TEST(MakeupEngineLifecycle, OutOfMemoryGivesNullHandle) {
    TestPool pool;
    const uint32_t before = pool.used();
    PFM_ENGINE* e = reinterpret_cast<PFM_ENGINE*>(0x1234);
    {
        FailAfter fail(0);
        EXPECT_EQ(PFM_InitialEngine(pool.get(), &e), PFM_ERR_NO_MEMORY);
    }
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(pool.used(), before);
    EXPECT_EQ(PFM_InitialEngine(pool.get(), nullptr), PFM_ERR_NULL);
    PFM_UnInitialEngine(nullptr);  // nothing happens
}

TEST_F(MakeupEngine, SettersCheckTheirArguments) {
    EXPECT_EQ(PFM_SetBlushIntensity(nullptr, 10), PFM_ERR_NULL);
    EXPECT_EQ(PFM_SetBlushIntensity(e_, 77), PFM_OK);
    EXPECT_EQ(e_->lBlushIntensity, 77);

    const uint32_t two[2] = {0x010203, 0x040506};
    EXPECT_EQ(PFM_SetBlushMultiColor(nullptr, two, 2), PFM_ERR_NULL);
    EXPECT_EQ(PFM_SetBlushMultiColor(e_, two, 2), PFM_OK);
    EXPECT_EQ(e_->lBlushColorCount, 2);
    EXPECT_EQ(e_->blushColors[0], 0x010203u);
    EXPECT_EQ(e_->blushColors[1], 0x040506u);

    // A count below 1 keeps the old colours; so does a null colour array.
    EXPECT_EQ(PFM_SetBlushMultiColor(e_, two, 0), PFM_ERR_COLOR_COUNT);
    EXPECT_EQ(PFM_SetBlushMultiColor(e_, two, -3), PFM_ERR_COLOR_COUNT);
    EXPECT_EQ(PFM_SetBlushMultiColor(e_, nullptr, 1), PFM_ERR_NULL);
    EXPECT_EQ(e_->lBlushColorCount, 2);
    EXPECT_EQ(e_->blushColors[0], 0x010203u);

    // More than four: the four slots take the first four, nothing is written beyond.
    const uint32_t six[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(PFM_SetBlushMultiColor(e_, six, 6), PFM_OK);
    EXPECT_EQ(e_->lBlushColorCount, 4);
    EXPECT_EQ(e_->blushColors[3], 4u);
    EXPECT_EQ(e_->blushModel.image.u32Format, 0u);
}

TEST_F(MakeupEngine, InputImageIsStoredWithTheInteriorCode) {
    uint8_t y[64], vu[32];
    PFM_IMAGE img{};
    img.u32Format = PFM_FMT_NV21;
    img.i32Width = 8;
    img.i32Height = 8;
    img.ppu8Plane[0] = y;
    img.ppu8Plane[1] = vu;
    img.pi32Pitch[0] = 8;
    img.pi32Pitch[1] = 8;
    EXPECT_EQ(PFM_SetInputImage(nullptr, &img), PFM_ERR_NULL);
    EXPECT_EQ(PFM_SetInputImage(e_, nullptr), PFM_ERR_NULL);
    EXPECT_EQ(e_->pInputImage, nullptr);

    ASSERT_EQ(PFM_SetInputImage(e_, &img), PFM_OK);
    ASSERT_NE(e_->pInputImage, nullptr);
    PFM_IMAGE* rec = e_->pInputImage;
    EXPECT_EQ(rec->u32Format, 0x52200013u);
    EXPECT_EQ(rec->i32Width, 8);
    EXPECT_EQ(rec->ppu8Plane[0], y);  // the caller's pixels, not a copy
    EXPECT_EQ(rec->ppu8Plane[1], vu);
    EXPECT_EQ(rec->pi32Pitch[1], 8);

    // The record is made once and overwritten; a code outside the table stays as it is.
    img.u32Format = VL_PAF_NV21;
    ASSERT_EQ(PFM_SetInputImage(e_, &img), PFM_OK);
    EXPECT_EQ(e_->pInputImage, rec);
    EXPECT_EQ(rec->u32Format, static_cast<uint32_t>(VL_PAF_NV21));
}

TEST_F(MakeupEngine, InputImageOutOfMemoryLeavesEngineAsItWas) {
    PFM_IMAGE img{};
    img.u32Format = PFM_FMT_NV21;
    {
        FailAfter fail(0);
        EXPECT_EQ(PFM_SetInputImage(e_, &img), PFM_ERR_NO_MEMORY);
    }
    EXPECT_EQ(e_->pInputImage, nullptr);
}

TEST(MakeupImage, InteriorCodesOfTheChainsFormats) {
    // The codes the beautification chain hands over, and one that is not in the table.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0x23, 0x21200013}, {0x123, 0x25200013}, {0x223, 0x51200013}, {0x323, 0x52200013},
        {0x423, 0x50200013}, {0x523, 0x30200013}, {0x723, 0x22200013}, {0xA23, 0x36200013},
        {0x11, 0x10100011},  {0x33, 0x700013},    {0x802, 0x802},      {0, 0},
    };
    for (const auto& c : cases) {
        PFM_IMAGE in{};
        in.u32Format = c.first;
        in.i32Width = 5;
        in.pi32Pitch[3] = 9;
        PFM_IMAGE out{};
        EXPECT_EQ(TransToInteriorImgFmt(&out, &in), &out);
        EXPECT_EQ(out.u32Format, c.second) << std::hex << c.first;
        EXPECT_EQ(out.i32Width, 5);
        EXPECT_EQ(out.pi32Pitch[3], 9);
    }
}

TEST_F(MakeupEngine, OutlineIntakeOf95Points) {
    auto p = Outline();
    p[39] = {100, 50};  // left eye outer corner
    p[45] = {131, 50};  // left eye inner corner
    p[57] = {300, 61};  // right eye outer corner
    p[51] = {269, 30};  // right eye inner corner
    p[21] = {10, 11};
    p[26] = {13, 14};   // brow middle: ((10 + 13) / 2, (11 + 14) / 2) = (11, 12)
    p[32] = {-7, 0};
    p[37] = {0, -3};    // brow middle with truncation toward zero: (-3, -1)
    ASSERT_EQ(PFM_SetInputFaceOutline(e_, p.data(), 95), PFM_OK);

    EXPECT_EQ(e_->bBrowPtsSet, 1);
    EXPECT_TRUE(Same(e_->browPts[0], p[19]));
    EXPECT_TRUE(Same(e_->browPts[1], {11, 12}));
    EXPECT_TRUE(Same(e_->browPts[2], p[24]));
    EXPECT_TRUE(Same(e_->browPts[3], p[29]));
    EXPECT_TRUE(Same(e_->browPts[4], {-3, -1}));
    EXPECT_TRUE(Same(e_->browPts[5], p[34]));

    EXPECT_EQ(e_->bEyePtsSet, 1);
    EXPECT_TRUE(Same(e_->eyePts[0][0], {101, 50}));  // 100 + 31 / 16
    EXPECT_TRUE(Same(e_->eyePts[0][1], p[42]));
    EXPECT_TRUE(Same(e_->eyePts[0][2], p[45]));
    EXPECT_TRUE(Same(e_->eyePts[0][3], p[48]));
    EXPECT_TRUE(Same(e_->eyePts[1][0], p[51]));
    EXPECT_TRUE(Same(e_->eyePts[1][1], p[54]));
    // 300 + (-31) / 16 and 61 + (-31) / 16, truncating toward zero: (299, 60).
    EXPECT_TRUE(Same(e_->eyePts[1][2], {299, 60}));
    EXPECT_TRUE(Same(e_->eyePts[1][3], p[60]));

    // Cheeks use the unmoved eye corners.
    EXPECT_EQ(e_->bCheekPtsSet, 1);
    EXPECT_TRUE(Same(e_->cheekPts[0][0], p[3]));
    EXPECT_TRUE(Same(e_->cheekPts[0][1], {100, 50}));
    EXPECT_TRUE(Same(e_->cheekPts[0][2], p[75]));
    EXPECT_TRUE(Same(e_->cheekPts[1][0], p[15]));
    EXPECT_TRUE(Same(e_->cheekPts[1][1], {300, 61}));
    EXPECT_TRUE(Same(e_->cheekPts[1][2], p[81]));

    EXPECT_EQ(e_->lLipKeyState, 2);
    const int lipKeys[6] = {75, 78, 81, 84, 89, 93};
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(Same(e_->lipKeyPts[i], p[lipKeys[i]])) << i;
    const int lips[14] = {75, 77, 78, 79, 81, 83, 85, 87, 88, 89, 90, 91, 92, 94};
    for (int i = 0; i < 14; ++i) EXPECT_TRUE(Same(e_->lipPts[i], p[lips[i]])) << i;
}

TEST_F(MakeupEngine, OutlineIntakeKeepsCachedMasksUntilTheirPointsChange) {
    auto p = Outline();
    ASSERT_EQ(PFM_SetInputFaceOutline(e_, p.data(), 95), PFM_OK);
    // Masks as the blush and the lip feature would leave them.
    e_->eyeMasks[0] = MakeMask({0, 0, 10, 4});
    e_->eyeMasks[1] = MakeMask({20, 0, 30, 4});
    e_->eyeMaskModes[0] = e_->eyeMaskModes[1] = 1;
    e_->lipMasks[0] = MakeMask({0, 10, 8, 12});
    e_->lipCurves[0].pPoints = static_cast<__tag_point*>(MMemAlloc(pool_.get(), 8 * sizeof(__tag_point)));
    e_->lipCurves[0].lCount = 8;

    // The same outline again: every cache stays.
    ASSERT_EQ(PFM_SetInputFaceOutline(e_, p.data(), 95), PFM_OK);
    EXPECT_NE(e_->eyeMasks[0].pData, nullptr);
    EXPECT_NE(e_->eyeMasks[1].pData, nullptr);
    EXPECT_NE(e_->lipMasks[0].pData, nullptr);
    EXPECT_NE(e_->lipCurves[0].pPoints, nullptr);

    // Only a lip key point moves: the lip cache goes, the eye masks stay.
    p[84].y += 1;
    ASSERT_EQ(PFM_SetInputFaceOutline(e_, p.data(), 95), PFM_OK);
    EXPECT_EQ(e_->lipMasks[0].pData, nullptr);
    EXPECT_EQ(e_->lipMasks[0].right, 0);
    EXPECT_EQ(e_->lipCurves[0].pPoints, nullptr);
    EXPECT_EQ(e_->lipCurves[0].lCount, 0);
    EXPECT_NE(e_->eyeMasks[0].pData, nullptr);
    EXPECT_EQ(e_->eyeMaskModes[0], 1);

    // A lip point that is no lip key point keeps the lip masks.
    e_->lipMasks[1] = MakeMask({0, 10, 8, 12});
    p[77].x += 1;
    ASSERT_EQ(PFM_SetInputFaceOutline(e_, p.data(), 95), PFM_OK);
    EXPECT_NE(e_->lipMasks[1].pData, nullptr);
    EXPECT_TRUE(Same(e_->lipPts[1], p[77]));

    // An eye point moves: both eye masks go.
    p[42].x -= 2;
    ASSERT_EQ(PFM_SetInputFaceOutline(e_, p.data(), 95), PFM_OK);
    EXPECT_EQ(e_->eyeMasks[0].pData, nullptr);
    EXPECT_EQ(e_->eyeMasks[1].pData, nullptr);
    EXPECT_EQ(e_->eyeMaskModes[0], 0);
    EXPECT_EQ(e_->eyeMaskModes[1], 0);
    EXPECT_NE(e_->lipMasks[1].pData, nullptr);
    // TearDown checks that release frees the masks left.
}

TEST_F(MakeupEngine, SixteenKeyPointsSetOnlyTheCheeks) {
    auto p = Outline();
    ASSERT_EQ(PFM_SetInputFaceOutline(e_, p.data(), 95), PFM_OK);
    e_->eyeMasks[0] = MakeMask({0, 0, 10, 4});
    e_->lipMasks[0] = MakeMask({0, 10, 8, 12});
    const auto eyesBefore = e_->eyePts[0][1];

    std::array<__tag_point, 16> k{};
    for (int i = 0; i < 16; ++i) k[i] = {1000 + i, 2000 + 10 * i};
    ASSERT_EQ(PFM_SetInputFaceOutline(e_, k.data(), 16), PFM_OK);
    EXPECT_TRUE(Same(e_->cheekPts[0][0], k[12]));
    EXPECT_TRUE(Same(e_->cheekPts[0][1], k[0]));
    EXPECT_TRUE(Same(e_->cheekPts[0][2], k[8]));
    EXPECT_TRUE(Same(e_->cheekPts[1][0], k[13]));
    EXPECT_TRUE(Same(e_->cheekPts[1][1], k[7]));
    EXPECT_TRUE(Same(e_->cheekPts[1][2], k[10]));
    EXPECT_EQ(e_->bCheekPtsSet, 1);
    EXPECT_EQ(e_->bEyePtsSet, 0);
    EXPECT_EQ(e_->lLipKeyState, 0);
    EXPECT_TRUE(Same(e_->eyePts[0][1], eyesBefore));
    EXPECT_NE(e_->eyeMasks[0].pData, nullptr);
    EXPECT_NE(e_->lipMasks[0].pData, nullptr);

    // Back to a 95-point outline with the same lip keys: the lip state was 0, so the lip
    // cache is rebuilt.
    ASSERT_EQ(PFM_SetInputFaceOutline(e_, p.data(), 95), PFM_OK);
    EXPECT_EQ(e_->lipMasks[0].pData, nullptr);
    EXPECT_NE(e_->eyeMasks[0].pData, nullptr);
}

TEST_F(MakeupEngine, OutlineIntakeRefusesOtherCountsAndNulls) {
    auto p = Outline();
    ASSERT_EQ(PFM_SetInputFaceOutline(e_, p.data(), 95), PFM_OK);
    std::vector<uint8_t> before(sizeof(PFM_ENGINE));
    std::memcpy(before.data(), e_, sizeof(PFM_ENGINE));
    for (int32_t count : {0, 4, 15, 17, 94, 96, -95}) {
        EXPECT_EQ(PFM_SetInputFaceOutline(e_, p.data(), count), PFM_ERR_POINT_COUNT) << count;
    }
    EXPECT_EQ(PFM_SetInputFaceOutline(e_, nullptr, 95), PFM_ERR_NULL);
    EXPECT_EQ(PFM_SetInputFaceOutline(nullptr, p.data(), 95), PFM_ERR_NULL);
    EXPECT_EQ(std::memcmp(before.data(), e_, sizeof(PFM_ENGINE)), 0);
}

TEST_F(MakeupEngine, ReleaseFreesImageMasksAndCurves) {
    PFM_IMAGE img{};
    img.u32Format = PFM_FMT_NV21;
    ASSERT_EQ(PFM_SetInputImage(e_, &img), PFM_OK);
    for (int i = 0; i < 2; ++i) {
        e_->eyeMasks[i] = MakeMask({0, 0, 13, 5});
        e_->lipMasks[i] = MakeMask({0, 0, 7, 3});
        e_->eyeCurves[i].pPoints = static_cast<__tag_point*>(MMemAlloc(pool_.get(), 64));
        e_->lipCurves[i].pPoints = static_cast<__tag_point*>(MMemAlloc(pool_.get(), 64));
    }
    EXPECT_GT(pool_.used(), base_);
    // TearDown releases the engine and checks the pool is back where it started.
}

TEST_F(MakeupEngine, BlushChecksThenAnswersUnsupportedWithoutPainting) {
    std::vector<uint8_t> pixels(16 * 16 * 3 / 2, 0x80);
    const auto original = pixels;
    PFM_IMAGE img{};
    img.u32Format = PFM_FMT_NV21;
    img.i32Width = 16;
    img.i32Height = 16;
    img.ppu8Plane[0] = pixels.data();
    img.ppu8Plane[1] = pixels.data() + 256;
    img.pi32Pitch[0] = img.pi32Pitch[1] = 16;
    auto p = Outline();
    ASSERT_EQ(PFM_SetInputFaceOutline(e_, p.data(), 95), PFM_OK);

    EXPECT_EQ(PFM_Blush(nullptr, &img, 0, 0), PFM_ERR_NULL);
    EXPECT_EQ(PFM_Blush(e_, nullptr, 0, 0), PFM_ERR_NULL);

    // Intensity 0: nothing to paint, success, no eye masks made.
    ASSERT_EQ(PFM_SetBlushIntensity(e_, 0), PFM_OK);
    EXPECT_EQ(PFM_Blush(e_, &img, 0, 0), PFM_OK);
    EXPECT_EQ(e_->eyeMasks[0].pData, nullptr);

    // The painter is not in this build: never success for blush not painted.
    ASSERT_EQ(PFM_SetBlushIntensity(e_, 60), PFM_OK);
    EXPECT_EQ(PFM_Blush(e_, &img, 0, 0), PFM_ERR_UNSUPPORTED);

    // A model whose channel count differs from the colour count is refused first.
    e_->blushModel.image.u32Format = 0x10100012;  // two channels, one colour set
    EXPECT_EQ(PFM_Blush(e_, &img, 0, 0), PFM_ERR_COLOR_COUNT);
    e_->blushModel = PFM_BLUSHMODEL{};
    EXPECT_EQ(pixels, original);
}

TEST(MakeupMasks, AreaMaskPitchAndRelease) {
    TestPool pool;
    const uint32_t before = pool.used();
    PFM_AREAMASK m{};
    const __tag_rect r{3, 5, 10, 7};
    ASSERT_EQ(pfmAreaMaskCreate(pool.get(), &m, &r), PFM_OK);
    EXPECT_EQ(m.lPitch, 8);
    EXPECT_EQ(m.left, 3);
    EXPECT_EQ(m.bottom, 7);
    pfmAreaMaskSet(&m, 0xAB);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m.pData[i], 0xAB);  // 8 x 2 bytes, all writable
    pfmAreaMaskRelease(pool.get(), &m);
    EXPECT_EQ(m.pData, nullptr);
    EXPECT_EQ(m.lPitch, 0);
    EXPECT_EQ(m.right, 0);
    EXPECT_EQ(pool.used(), before);

    {
        FailAfter fail(0);
        EXPECT_EQ(pfmAreaMaskCreate(pool.get(), &m, &r), PFM_ERR_NO_MEMORY);
    }
    EXPECT_EQ(m.pData, nullptr);

    const __tag_point a[2] = {{1, 2}, {3, 4}};
    const __tag_point b[2] = {{1, 2}, {3, 5}};
    EXPECT_EQ(pfmIsSameFeaturePts(a, b, 1), 1);
    EXPECT_EQ(pfmIsSameFeaturePts(a, b, 2), 0);
    EXPECT_EQ(pfmIsSameFeaturePts(a, b, 0), 1);
    EXPECT_EQ(pfmIsSameFeaturePts(nullptr, nullptr, -1), 1);
}

TEST(MakeupEngineVersion, Record) {
    const PFM_VERSION* v = PFM_GetBlushVersion();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->lMajor, 1);
    EXPECT_EQ(v->lMinor, 2);
    EXPECT_EQ(v->lBuild, 0);
    EXPECT_EQ(v->lRevision, 16);
    EXPECT_STREQ(v->Version, "Blush - 1.2.0.16");
    EXPECT_STREQ(v->BuildDate, "11/26/2010");
    EXPECT_NE(v->CopyRight, nullptr);
}

}  // namespace
