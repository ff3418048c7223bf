// Beautification engine: creation and release with its sub-engines, parameter and
// result records, version calls.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mmem.h"
#include "vl_test_support.h"
#include "psm_engine.h"

namespace {

using vltest::FailAfter;
using vltest::TestPool;
// The engine and its sub-engines want more room than the shared default.
constexpr uint32_t kPoolBytes = 8u << 20;

// Compares every byte, padding included, so it suits records that were cleared as a whole block.
bool IsZero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

// The expectations here concern whether the pointer is null, never what it points at, so a few
// bytes are enough.
const uint8_t kModel[16] = {};

// A record PSM_SetParam accepts: one upright face, model data present.
PSM_FACEPARAM ValidParam() {
    PSM_FACEPARAM p{};
    p.lSoftenLevel = 40;
    p.rcFace[0] = {10, 20, 110, 140};
    p.lFaceNum = 1;
    p.lFaceOrient[0] = PSM_ORIENT_UP;
    // Present by default so that a case can ask for blush by changing the level alone; cases about
    // missing data set it to null.
    p.pModelData = kModel;
    return p;
}

TEST(BeautyEngine, InitMakesSubEnginesAndZeroedRecordsUninitReturnsEverything) {
    TestPool pool{kPoolBytes};
    // The baseline for the leak check: after release, usage must return to exactly this figure.
    const uint32_t before = pool.used();
    MHandle h = nullptr;
    ASSERT_EQ(PSM_Init(pool.get(), &h), PSM_OK);
    ASSERT_NE(h, nullptr);
    const auto* e = static_cast<const PSM_ENGINE*>(h);
    EXPECT_EQ(e->hMemMgr, pool.get());
    EXPECT_EQ(e->lSoftenModel, 1);
    EXPECT_NE(e->hFaceShape, nullptr);
    EXPECT_NE(e->hSkin, nullptr);
    EXPECT_NE(e->hMakeup, nullptr);
    ASSERT_NE(e->pParam, nullptr);
    ASSERT_NE(e->pWork, nullptr);
    ASSERT_NE(e->pResult, nullptr);
    EXPECT_TRUE(IsZero(e->pParam, sizeof(PSM_FACEPARAM)));
    EXPECT_TRUE(IsZero(e->pWork, sizeof(PSM_FACEWORK)));
    EXPECT_TRUE(IsZero(e->pResult, sizeof(PSM_RESULT)));
    // The cleared parameter record holds a null model pointer, so a new engine reports no model
    // data until a record with one is accepted.
    EXPECT_EQ(psmHasModelData(e), 0);
    EXPECT_GT(pool.used(), before);

    // Takes the address of the handle so that it can zero it. That is what turns a second release
    // through the same variable into a plain refusal rather than a double free.
    EXPECT_EQ(PSM_Uninit(&h), PSM_OK);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(pool.used(), before);
    EXPECT_EQ(PSM_Uninit(&h), PSM_ERR_INVALID_PARAM);  // zero handle: nothing happens
    EXPECT_EQ(PSM_Uninit(nullptr), PSM_ERR_INVALID_PARAM);
    EXPECT_EQ(PSM_Init(pool.get(), nullptr), PSM_ERR_INVALID_PARAM);
}

// Every allocation of the start-up, in turn, fails: the call reports it, hands back a
// zero handle and leaves nothing behind (the leak check of the sanitizer run covers the
// heap blocks of the sub-engines' threads).
TEST(BeautyEngine, InitFailingAtEveryAllocationLeavesNothingAllocated) {
    TestPool pool{kPoolBytes};
    const uint32_t before = pool.used();
    int noMemory = 0, subEngine = 0;
    // The failure moves one allocation further on with each pass, until a start-up needs no more
    // than n allocations and succeeds. That first success ends the loop.
    for (int32_t n = 0;; ++n) {
        ASSERT_LT(n, 1000) << "start-up never succeeded";
        // A nonzero junk handle, so that the null seen after a failure must have been written by
        // PSM_Init.
        MHandle h = reinterpret_cast<MHandle>(0x1234);
        int32_t r;
        {
            // The inner block limits the forced failure to PSM_Init, so the release and the checks
            // after it run with normal allocation.
            FailAfter fail(n);
            r = PSM_Init(pool.get(), &h);
        }
        if (r == PSM_OK) {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(PSM_Uninit(&h), PSM_OK);
            break;
        }
        EXPECT_TRUE(r == PSM_ERR_NO_MEMORY || r == PSM_ERR_SUBENGINE) << r << " after " << n;
        (r == PSM_ERR_NO_MEMORY ? noMemory : subEngine)++;
        EXPECT_EQ(h, nullptr) << "after " << n;
        // Checked on every pass, so a leak is reported with the step that caused it instead of
        // being lost in a final total.
        EXPECT_EQ(pool.used(), before) << "pool leak after " << n << " allocations";
    }
    // The record and the three records of the engine itself report -201; every failure
    // inside a sub-engine reports -2002.
    EXPECT_EQ(noMemory, 4);
    // There are three sub-engines, and each is expected to make at least one allocation that can
    // fail. The bound is open upwards because their inner allocations may change in number, unlike
    // the engine's own four.
    EXPECT_GE(subEngine, 3);
    EXPECT_EQ(pool.used(), before);
}

class BeautyEngineParam : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(PSM_Init(pool_.get(), &h_), PSM_OK); }
    // Runs after every test of the fixture, so each one also checks that the engine can still be
    // released after what was done to it.
    void TearDown() override { EXPECT_EQ(PSM_Uninit(&h_), PSM_OK); }
    const PSM_ENGINE* engine() const { return static_cast<const PSM_ENGINE*>(h_); }

    // The pool has to outlive the engine that allocates from it. TearDown releases the engine
    // before GoogleTest destroys the fixture and its members.
    TestPool pool_{kPoolBytes};
    MHandle h_ = nullptr;
};

TEST_F(BeautyEngineParam, SetParamCases) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; each edits a
        // fresh valid record in place.
        void (*edit)(PSM_FACEPARAM&);
        int32_t result;
    };
    const Case cases[] = {
        {"valid", [](PSM_FACEPARAM&) {}, PSM_OK},
        {"count 0", [](PSM_FACEPARAM& p) { p.lFaceNum = 0; }, PSM_ERR_NO_FACE},
        {"count -3", [](PSM_FACEPARAM& p) { p.lFaceNum = -3; }, PSM_ERR_NO_FACE},
        {"count 10", [](PSM_FACEPARAM& p) { p.lFaceNum = 10; for (int i = 0; i < 10; ++i) p.lFaceOrient[i] = 1; }, PSM_OK},
        {"count 11", [](PSM_FACEPARAM& p) { p.lFaceNum = 11; }, PSM_ERR_INVALID_PARAM},
        {"face 0 orientation 0", [](PSM_FACEPARAM& p) { p.lFaceOrient[0] = 0; }, PSM_ERR_INVALID_PARAM},
        {"face 0 orientation 5", [](PSM_FACEPARAM& p) { p.lFaceOrient[0] = 5; }, PSM_ERR_INVALID_PARAM},
        {"face 0 orientation 4", [](PSM_FACEPARAM& p) { p.lFaceOrient[0] = 4; }, PSM_OK},
        {"face 1 orientation 7 is left to later stages",
         [](PSM_FACEPARAM& p) { p.lFaceNum = 2; p.lFaceOrient[1] = 7; }, PSM_OK},
        {"count checked before orientation",
         [](PSM_FACEPARAM& p) { p.lFaceNum = 0; p.lFaceOrient[0] = 5; }, PSM_ERR_NO_FACE},
        {"no model data, no blush", [](PSM_FACEPARAM& p) { p.pModelData = nullptr; }, PSM_OK},
        {"no model data, blush asked",
         [](PSM_FACEPARAM& p) { p.pModelData = nullptr; p.lBlushLevel = 30; }, PSM_ERR_INVALID_PARAM},
        {"model data and blush", [](PSM_FACEPARAM& p) { p.lBlushLevel = 30; }, PSM_OK},
    };
    for (const Case& c : cases) {
        // A known accepted record first, so that a refusal can be seen to keep it.
        PSM_FACEPARAM previous = ValidParam();
        // ValidParam leaves this level at 0, so 77 tells the earlier record from the one under
        // test, even in rows that change little else.
        previous.lChinLevel = 77;
        ASSERT_EQ(PSM_SetParam(h_, &previous), PSM_OK);

        PSM_FACEPARAM p = ValidParam();
        c.edit(p);
        EXPECT_EQ(PSM_SetParam(h_, &p), c.result) << c.name;
        PSM_FACEPARAM out{};
        ASSERT_EQ(PSM_GetParam(h_, &out), PSM_OK);
        // An accepted record must come back exactly as given, and a refused one must leave the
        // earlier record whole. With count 0, for instance, the engine still returns the record
        // with chin level 77.
        const PSM_FACEPARAM& expected = c.result == PSM_OK ? p : previous;
        EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0) << c.name;
    }
    PSM_FACEPARAM p = ValidParam();
    EXPECT_EQ(PSM_SetParam(nullptr, &p), PSM_ERR_INVALID_PARAM);
    EXPECT_EQ(PSM_SetParam(h_, nullptr), PSM_ERR_INVALID_PARAM);
}

TEST_F(BeautyEngineParam, ModelDataStateFollowsTheAcceptedRecord) {
    PSM_FACEPARAM p = ValidParam();
    ASSERT_EQ(PSM_SetParam(h_, &p), PSM_OK);
    EXPECT_EQ(psmHasModelData(engine()), 1);
    // Storing a record without the pointer takes the state back to 0, so it follows the latest
    // accepted record and is not kept from an earlier one.
    p.pModelData = nullptr;
    ASSERT_EQ(PSM_SetParam(h_, &p), PSM_OK);
    EXPECT_EQ(psmHasModelData(engine()), 0);
    EXPECT_EQ(psmHasModelData(nullptr), 0);
}

TEST_F(BeautyEngineParam, GettersAndSoftenModel) {
    PSM_FACEPARAM p{};
    PSM_RESULT r{};
    EXPECT_EQ(PSM_GetParam(nullptr, &p), PSM_ERR_INVALID_PARAM);
    EXPECT_EQ(PSM_GetParam(h_, nullptr), PSM_ERR_INVALID_PARAM);
    EXPECT_EQ(PSM_GetResult(nullptr, &r), PSM_ERR_INVALID_PARAM);
    EXPECT_EQ(PSM_GetResult(h_, nullptr), PSM_ERR_INVALID_PARAM);
    EXPECT_EQ(PSM_SetSoftenModel(nullptr, 2), PSM_ERR_INVALID_PARAM);

    EXPECT_EQ(PSM_SetSoftenModel(h_, 2), PSM_OK);
    EXPECT_EQ(engine()->lSoftenModel, 2);
    EXPECT_EQ(PSM_SetSoftenModel(h_, 5), PSM_OK);  // stored as given; the chain judges it
    EXPECT_EQ(engine()->lSoftenModel, 5);

    // A fresh engine's parameter record is all zero.
    std::memset(&p, 0xEE, sizeof p);
    // The output is filled with 0xEE first, so zeros can only come from the call. It also shows
    // that setting the soften model leaves the parameter record alone.
    ASSERT_EQ(PSM_GetParam(h_, &p), PSM_OK);
    EXPECT_TRUE(IsZero(&p, sizeof p));
}

TEST_F(BeautyEngineParam, ResultFlagsAreCopiedOutAndClearedPerProcessCall) {
    // Sets the flags straight in the engine's own record, so copying out can be tested without
    // processing an image. The engine pointer is const, but the record it points to is not.
    PSM_RESULT* flags = engine()->pResult;
    flags->bSoften = 1;
    flags->bBlush = 1;
    PSM_RESULT r{};
    // Two flags are set and three are not, so flags copied to the wrong place would show up.
    ASSERT_EQ(PSM_GetResult(h_, &r), PSM_OK);
    EXPECT_EQ(r.bChin, 0);
    EXPECT_EQ(r.bEye, 0);
    EXPECT_EQ(r.bSoften, 1);
    EXPECT_EQ(r.bBlush, 1);
    EXPECT_EQ(r.bComplexion, 0);

    // The const comes only from the fixture's accessor; the engine itself is modifiable, so
    // casting it away is allowed here.
    psmResultClear(const_cast<PSM_ENGINE*>(engine()));
    ASSERT_EQ(PSM_GetResult(h_, &r), PSM_OK);
    EXPECT_TRUE(IsZero(&r, sizeof r));
    psmResultClear(nullptr);  // nothing happens
}

TEST(BeautyEngineVersion, RecordAndOutlineSelector) {
    PSM_VERSION v{};
    PSM_GetVersion(&v);
    EXPECT_EQ(v.lMajor, 1);
    EXPECT_EQ(v.lMinor, 1);
    EXPECT_EQ(v.lBuild, 12000);
    EXPECT_EQ(v.lRevision, 38);
    EXPECT_STREQ(v.Version, "Pelinor_Silkmere_1.1.12000.38");
    EXPECT_STREQ(v.BuildDate, "07/08/2014");
    EXPECT_NE(v.CopyRight, nullptr);
    // Nothing is compared: the test passes this line if the call returns without crashing.
    PSM_GetVersion(nullptr);

    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    // Selectors on either side of 1, then a null buffer with selector 1, must all give a nonzero
    // result. The fill of 'x' shows that the refused calls wrote nothing, not even a terminating
    // zero.
    EXPECT_NE(PSM_GetVersion_inter(buffer, 0), 0);
    EXPECT_NE(PSM_GetVersion_inter(buffer, 2), 0);
    EXPECT_NE(PSM_GetVersion_inter(nullptr, 1), 0);
    for (char c : buffer) EXPECT_EQ(c, 'x');
}

}  // namespace
