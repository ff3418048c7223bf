// Face-shape engine: context creation and release, levels, version, transform checks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mmem.h"
#include "vl_test_support.h"
#include "sfbe_context.h"

namespace {

using vltest::FailAfter;
using vltest::TestPool;

// The pool's use before Init is the baseline: it must rise while the context lives and return to
// exactly that value after UnInit, so a block left behind by UnInit shows up as a difference.
TEST(FaceShapeContext, InitGivesBothEffectsAtThirtyAndUnInitReturnsEveryBlock) {
    TestPool pool;
    ASSERT_NE(pool.get(), nullptr);
    const uint32_t before = pool.used();
    SFBE_CONTEXT* ctx = nullptr;
    ASSERT_EQ(SFBE_Init(pool.get(), &ctx), SFBE_OK);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->hMemMgr, pool.get());
    EXPECT_EQ(ctx->lMode, SFBE_MODE_BOTH);
    EXPECT_EQ(ctx->lChinLevel, 30);
    EXPECT_EQ(ctx->lEyeLevel, 30);
    EXPECT_EQ(ctx->lCachedCount, 0);
    ASSERT_NE(ctx->pCache, nullptr);
    ASSERT_NE(ctx->pRegions, nullptr);
    ASSERT_NE(ctx->pRegionCount, nullptr);
    ASSERT_NE(ctx->pModel, nullptr);
    // Every block starts zeroed.
    const SFBE_FACECACHE zeroCache{};
    EXPECT_EQ(std::memcmp(ctx->pCache, &zeroCache, sizeof zeroCache), 0);
    EXPECT_EQ(*ctx->pRegionCount, 0);
    EXPECT_EQ(ctx->pModel->update, nullptr);
    EXPECT_GT(pool.used(), before);

    EXPECT_EQ(SFBE_UnInit(ctx), SFBE_OK);
    EXPECT_EQ(pool.used(), before);
}

TEST(FaceShapeContext, InitRefusesNullOutAndWorksOnTheHeap) {
    EXPECT_EQ(SFBE_Init(nullptr, nullptr), SFBE_ERR_PARAM);
    SFBE_CONTEXT* ctx = nullptr;
    ASSERT_EQ(SFBE_Init(nullptr, &ctx), SFBE_OK);  // pool 0 = the heap
    EXPECT_EQ(SFBE_UnInit(ctx), SFBE_OK);
}

// Walks the failure point forward one allocation at a time until Init succeeds, so each partly
// built state is unwound once. After every failure the pool must be back at its starting use.
TEST(FaceShapeContext, InitFailingAtEveryAllocationReleasesAllAndKeepsHandle) {
    TestPool pool;
    const uint32_t before = pool.used();
    int failures = 0;
    for (int32_t n = 0;; ++n) {
        // A non-null marker that is never dereferenced. It shows that a failing Init does not
        // write to the caller's handle at all, not even a null.
        auto* sentinel = reinterpret_cast<SFBE_CONTEXT*>(0x1234);
        SFBE_CONTEXT* ctx = sentinel;
        int32_t r;
        {
            // The inner scope ends the injected failure before UnInit and the pool checks run.
            FailAfter fail(n);
            r = SFBE_Init(pool.get(), &ctx);
        }
        if (r == SFBE_OK) {
            EXPECT_EQ(SFBE_UnInit(ctx), SFBE_OK);
            break;
        }
        ++failures;
        EXPECT_EQ(r, SFBE_ERR_NO_MEMORY) << "failure after " << n;
        EXPECT_EQ(ctx, sentinel) << "handle changed, failure after " << n;
        EXPECT_EQ(pool.used(), before) << "leak, failure after " << n;
        // Bounds the loop in case Init never succeeds.
        ASSERT_LT(n, 100);
    }
    // Failures at n = 0 to 4 and success at n = 5 mean five allocations. Adding or merging a block
    // in Init changes this count.
    EXPECT_EQ(failures, 5);  // context, model, region count, regions, cache
    EXPECT_EQ(pool.used(), before);
}

TEST(FaceShapeContext, SetIntensityClampsEachLevelThenPicksTheMode) {
    struct Case {
        int32_t chin, eye;
        int32_t result, mode, chinOut, eyeOut;
    };
    // Levels are clamped before the mode is chosen: {-5, 200} becomes 30 and 100 and selects both
    // effects, while {-1, 0} becomes 30 and 0 and selects the chin alone. Only an exact 0 switches
    // an effect off, and two zeros are refused.
    const Case cases[] = {
        {50, 60, SFBE_OK, SFBE_MODE_BOTH, 50, 60},
        {-5, 200, SFBE_OK, SFBE_MODE_BOTH, 30, 100},
        {50, 0, SFBE_OK, SFBE_MODE_CHIN, 50, 0},
        {0, 70, SFBE_OK, SFBE_MODE_EYE, 0, 70},
        {101, 0, SFBE_OK, SFBE_MODE_CHIN, 100, 0},
        {-1, 0, SFBE_OK, SFBE_MODE_CHIN, 30, 0},  // a negative level counts as 30, not as off
        {0, 0, SFBE_ERR_PARAM, -1, -1, -1},        // -1: unchanged
    };
    SFBE_CONTEXT* ctx = nullptr;
    ASSERT_EQ(SFBE_Init(nullptr, &ctx), SFBE_OK);
    for (const Case& c : cases) {
        // Start every case from a known, different state.
        ctx->lMode = 7;
        // 11 and 12 appear in no expected level column, so a level that was not written cannot
        // pass for a correct result.
        ctx->lChinLevel = 11;
        ctx->lEyeLevel = 12;
        EXPECT_EQ(SFBE_SetIntensity(ctx, c.chin, c.eye), c.result) << c.chin << "," << c.eye;
        EXPECT_EQ(ctx->lMode, c.mode < 0 ? 7 : c.mode) << c.chin << "," << c.eye;
        EXPECT_EQ(ctx->lChinLevel, c.chinOut < 0 ? 11 : c.chinOut) << c.chin << "," << c.eye;
        EXPECT_EQ(ctx->lEyeLevel, c.eyeOut < 0 ? 12 : c.eyeOut) << c.chin << "," << c.eye;
    }
    EXPECT_EQ(SFBE_SetIntensity(nullptr, 50, 50), SFBE_ERR_PARAM);
    EXPECT_EQ(SFBE_UnInit(ctx), SFBE_OK);
}

// ReleaseShapeEffectContext takes the handle's address, clears the handle and accepts null at
// either level. SFBE_UnInit takes the handle by value, so it cannot clear the caller's copy, and
// it reports null as an error.
TEST(FaceShapeContext, ReleaseAndUnInitOnNullHandles) {
    EXPECT_EQ(ReleaseShapeEffectContext(nullptr), SFBE_OK);
    SFBE_CONTEXT* none = nullptr;
    EXPECT_EQ(ReleaseShapeEffectContext(&none), SFBE_OK);
    EXPECT_EQ(SFBE_UnInit(nullptr), SFBE_ERR_PARAM);

    TestPool pool;
    const uint32_t before = pool.used();
    SFBE_CONTEXT* ctx = nullptr;
    ASSERT_EQ(SFBE_Init(pool.get(), &ctx), SFBE_OK);
    EXPECT_EQ(ReleaseShapeEffectContext(&ctx), SFBE_OK);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(pool.used(), before);
}

TEST(FaceShapeContext, VersionRecord) {
    SFBE_VERSION v{};
    SFBE_GetVersion(&v);
    EXPECT_EQ(v.lMajor, 1);
    EXPECT_EQ(v.lMinor, 2);
    EXPECT_EQ(v.lBuild, 0);
    EXPECT_EQ(v.lRevision, 3);
    // The string is the four numbers above joined by dots, so both must change together.
    EXPECT_STREQ(v.Version, "1.2.0.3");
    EXPECT_STREQ(v.BuildDate, "05/12/2014");
    ASSERT_NE(v.CopyRight, nullptr);
    SFBE_GetVersion(nullptr);  // nothing happens
}

// The warps are not in this build: a call that passes the checks must not claim success
// and must leave the image as it was.
TEST(FaceShapeTransform, ChecksArgumentsAndNeverClaimsUndoneWork) {
    SFBE_CONTEXT* ctx = nullptr;
    ASSERT_EQ(SFBE_Init(nullptr, &ctx), SFBE_OK);
    const int w = 16, h = 8;
    // NV21 needs 16 * 8 * 3 / 2 = 192 bytes: 128 of luma, then 64 of interleaved chroma starting
    // at w * h, with the same pitch of 16.
    std::vector<uint8_t> pixels(w * h * 3 / 2);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> original = pixels;
    __tag_PSVL_OFFSCREEN img{};
    img.u32PixelArrayFormat = VL_PAF_NV21;
    img.i32Width = w;
    img.i32Height = h;
    img.ppu8Plane[0] = pixels.data();
    img.ppu8Plane[1] = pixels.data() + w * h;
    img.pi32Pitch[0] = img.pi32Pitch[1] = w;
    __tag_rect rect{2, 1, 12, 7};
    int32_t orient = 1;
    SFBE_FACEINFO faces{&rect, &orient, 1, nullptr, 0};
    // One face is announced but its orientation array is null, which must be refused.
    SFBE_FACEINFO noOrient{&rect, nullptr, 1, nullptr, 0};

    EXPECT_EQ(SFBE_Transform(nullptr, &img, &faces, &img, nullptr, 0), SFBE_ERR_PARAM);
    EXPECT_EQ(SFBE_Transform(ctx, nullptr, &faces, &img, nullptr, 0), SFBE_ERR_PARAM);
    EXPECT_EQ(SFBE_Transform(ctx, &img, nullptr, &img, nullptr, 0), SFBE_ERR_PARAM);
    EXPECT_EQ(SFBE_Transform(ctx, &img, &noOrient, &img, nullptr, 0), SFBE_ERR_PARAM);

    __tag_PSVL_OFFSCREEN other = img;
    other.i32Height = h / 2;
    EXPECT_EQ(SFBE_Transform(ctx, &img, &faces, &other, nullptr, 0), SFBE_ERR_PARAM);
    // Starts again from the input so that only the format differs; otherwise the halved height
    // could cause the refusal and hide a missing format check.
    other = img;
    other.u32PixelArrayFormat = VL_PAF_NV12;
    EXPECT_EQ(SFBE_Transform(ctx, &img, &faces, &other, nullptr, 0), SFBE_ERR_PARAM);

    __tag_PSVL_OFFSCREEN rgb = img;
    rgb.u32PixelArrayFormat = VL_PAF_RGB24_B8G8R8;
    // A null output is accepted for NV21 further down, so the refusal here comes from the input
    // format.
    EXPECT_EQ(SFBE_Transform(ctx, &rgb, &faces, nullptr, nullptr, 0), SFBE_ERR_PARAM);

    const int32_t inPlace = SFBE_Transform(ctx, &img, &faces, &img, nullptr, 0);
    EXPECT_NE(inPlace, SFBE_OK);
    EXPECT_EQ(inPlace, SFBE_ERR_UNSUPPORTED);
    EXPECT_EQ(SFBE_Transform(ctx, &img, &faces, nullptr, nullptr, 0), SFBE_ERR_UNSUPPORTED);
    // Every call above used this same buffer, so the comparison covers the refused calls as well
    // as the two that passed the argument checks.
    EXPECT_EQ(pixels, original);
    EXPECT_EQ(ctx->lCachedCount, 0);
    EXPECT_EQ(SFBE_UnInit(ctx), SFBE_OK);
}

}  // namespace
