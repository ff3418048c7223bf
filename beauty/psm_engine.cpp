// Beautification engine: creation, release, parameters, results and version.
#include "psm_engine.h"

#include "mmem.h"
#include "pfm.h"
#include "pvl.h"
#include "sfbe.h"

#include <cstddef>

// Word positions the other layers rely on.
static_assert(offsetof(PSM_FACEPARAM, rcFace) == 6 * 4, "face rectangles at word 6");
// Ten rectangles of four words each follow the six leading words: 6 + 40 = 46.
static_assert(offsetof(PSM_FACEPARAM, lFaceNum) == 46 * 4, "face count at word 46");
// The count takes word 46 and the ten reserved words take 47 to 56, so removing the reserved array
// would shift the orientations.
static_assert(offsetof(PSM_FACEPARAM, lFaceOrient) == 57 * 4, "orientations at word 57");
static_assert(offsetof(PSM_FACEWORK, scratch) == 51 * 4, "scratch points at word 51");
// The 99 scratch points take two words each: 51 + 198 = 249. Ten faces with four key points add 80
// more, which puts the outlines at 329.
static_assert(offsetof(PSM_FACEWORK, keyPoints) == 249 * 4, "key points at word 249");
static_assert(offsetof(PSM_FACEWORK, outline) == 329 * 4, "outlines at word 329");

static_assert(sizeof(PSM_FACELIST) == 61 * 4, "face list of 61 words");

#if UINTPTR_MAX == 0xFFFFFFFFu
// The records' word layout, as the 32-bit product ABI has it.
static_assert(sizeof(PSM_ENGINE) == 8 * 4, "engine record");
static_assert(sizeof(PSM_FACEPARAM) == 272, "parameter record");
// 329 words precede the outlines, which take 10 x 95 x 2 = 1900 words: 2229 words, or 8916 bytes.
static_assert(sizeof(PSM_FACEWORK) == 8916, "face work buffer");
static_assert(sizeof(PSM_RESULT) == 20, "result record");
static_assert(sizeof(PSM_VERSION) == 7 * 4, "version record");
#endif

namespace {

const PSM_VERSION kVersion = {
    1, 1, 12000, 38, "Pelinor_Silkmere_1.1.12000.38", "07/08/2014",
    "Portrait beautification of libvireliq, Mervox camera imaging.",
};

template <typename T>
T* AllocZeroed(MHandle pool) {
    // The zero fill matters to PSM_Init: ReleaseEngine tests the sub-engine handles of a
    // half-built record, so they must start as null.
    void* p = MMemAlloc(pool, static_cast<uint32_t>(sizeof(T)));
    if (p) MMemSet(p, 0, static_cast<uint32_t>(sizeof(T)));
    return static_cast<T*>(p);
}

// Releases whatever the record holds, then the record itself.
void ReleaseEngine(PSM_ENGINE* e) {
    // The pool is read out first because the record that holds it is itself freed last.
    MHandle pool = e->hMemMgr;
    MMemFree(pool, e->pWork);
    e->pWork = nullptr;
    if (e->hFaceShape) SFBE_UnInit(static_cast<SFBE_CONTEXT*>(e->hFaceShape));
    e->hFaceShape = nullptr;
    if (e->hSkin) PVL_UnInit(e->hSkin);
    e->hSkin = nullptr;
    if (e->hMakeup) PFM_UnInitialEngine(static_cast<PFM_ENGINE*>(e->hMakeup));
    e->hMakeup = nullptr;
    MMemFree(pool, e->pParam);
    MMemFree(pool, e->pResult);
    MMemFree(pool, e);
}

// Each handle goes into the record as soon as its engine exists. Nothing is undone here on
// failure; PSM_Init then calls ReleaseEngine, which releases whatever the record holds.
int32_t StartSubEngines(PSM_ENGINE* e) {
    MHandle pool = e->hMemMgr;
    SFBE_CONTEXT* shape = nullptr;
    if (SFBE_Init(pool, &shape) != SFBE_OK) return PSM_ERR_SUBENGINE;
    e->hFaceShape = shape;
    e->lSoftenModel = PSM_SOFTEN_MODEL_DEFAULT;
    MHandle skin = nullptr;
    const int32_t skinResult = PVL_Init(pool, PVL_FLAG_EXTRACTOR, &skin);
    e->hSkin = skin;  // a partly made skin engine is released with the rest
    if (skinResult != PVL_OK) return PSM_ERR_SUBENGINE;
    PFM_ENGINE* makeup = nullptr;
    if (PFM_InitialEngine(pool, &makeup) != PFM_OK) return PSM_ERR_SUBENGINE;
    e->hMakeup = makeup;
    return PSM_OK;
}

}  // namespace

extern "C" void psmResultClear(PSM_ENGINE* engine) {
    if (engine && engine->pResult) *engine->pResult = PSM_RESULT{};
}

extern "C" int32_t psmHasModelData(const PSM_ENGINE* engine) {
    // Only the pointer is tested; neither the size nor the content of the model data is looked at.
    return engine && engine->pParam && engine->pParam->pModelData ? 1 : 0;
}

extern "C" int32_t PSM_Init(MHandle pool, MHandle* handle) {
    if (!handle) return PSM_ERR_INVALID_PARAM;
    *handle = nullptr;
    PSM_ENGINE* e = AllocZeroed<PSM_ENGINE>(pool);
    if (!e) return PSM_ERR_NO_MEMORY;
    e->hMemMgr = pool;
    int32_t result = StartSubEngines(e);
    if (result == PSM_OK) {
        e->pParam = AllocZeroed<PSM_FACEPARAM>(pool);
        // Each allocation is tried only when the one before it succeeded, so the single test of
        // pResult below covers all three.
        e->pWork = e->pParam ? AllocZeroed<PSM_FACEWORK>(pool) : nullptr;
        e->pResult = e->pWork ? AllocZeroed<PSM_RESULT>(pool) : nullptr;
        if (!e->pResult) result = PSM_ERR_NO_MEMORY;
    }
    if (result != PSM_OK) {
        ReleaseEngine(e);
        return result;
    }
    *handle = e;
    return PSM_OK;
}

extern "C" int32_t PSM_Uninit(MHandle* handle) {
    if (!handle || !*handle) return PSM_ERR_INVALID_PARAM;
    ReleaseEngine(static_cast<PSM_ENGINE*>(*handle));
    *handle = nullptr;
    return PSM_OK;
}

// The copy is shallow: pModelData still points at the caller's bytes, which must stay valid while
// the engine may use them. The work buffer is not touched, so points from an earlier detection
// remain until PSM_OutlineDetect runs again.
extern "C" int32_t PSM_SetParam(MHandle engine, const PSM_FACEPARAM* param) {
    auto* e = static_cast<PSM_ENGINE*>(engine);
    if (!e || !param) return PSM_ERR_INVALID_PARAM;
    if (param->lFaceNum < 1) return PSM_ERR_NO_FACE;
    if (param->lFaceNum > PSM_MAX_FACES) return PSM_ERR_INVALID_PARAM;
    // Only the first face's code is checked here. PSM_OutlineDetect and PSM_Process check every
    // face and answer a bad code with -902; they also check the rectangles, which need the image
    // size.
    const int32_t orient = param->lFaceOrient[0];
    if (orient < PSM_ORIENT_UP || orient > PSM_ORIENT_180) return PSM_ERR_INVALID_PARAM;
    // Model data is needed only by the outline detection that blush asks for.
    if (param->lBlushLevel != 0 && !param->pModelData) return PSM_ERR_INVALID_PARAM;
    *e->pParam = *param;
    return PSM_OK;
}

// The copy can differ from what PSM_SetParam received: outline detection drops faces and pulls
// rectangles inside the image, and PSM_OutlineScaler rescales the rectangles.
extern "C" int32_t PSM_GetParam(MHandle engine, PSM_FACEPARAM* param) {
    auto* e = static_cast<PSM_ENGINE*>(engine);
    if (!e || !param) return PSM_ERR_INVALID_PARAM;
    *param = *e->pParam;
    return PSM_OK;
}

extern "C" int32_t PSM_GetResult(MHandle engine, PSM_RESULT* result) {
    auto* e = static_cast<PSM_ENGINE*>(engine);
    if (!e || !result) return PSM_ERR_INVALID_PARAM;
    *result = *e->pResult;
    return PSM_OK;
}

extern "C" int32_t PSM_SetSoftenModel(MHandle engine, int32_t model) {
    auto* e = static_cast<PSM_ENGINE*>(engine);
    if (!e) return PSM_ERR_INVALID_PARAM;
    // Any number is accepted here. The chain maps it when softening runs and returns -1 for one
    // outside 0..3.
    e->lSoftenModel = model;
    return PSM_OK;
}

extern "C" void PSM_GetVersion(PSM_VERSION* version) {
    if (version) *version = kVersion;
}

extern "C" int32_t PSM_GetVersion_inter(char* buffer, int32_t selector) {
    if (!buffer || selector != 1) return VL_ERR_INVALID_PARAM;
    // The outline locator, which owns that text, is not part of this build yet.
    return VL_ERR_UNSUPPORTED;
}
