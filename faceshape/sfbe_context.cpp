// Creation, levels, release and version of the face-shape engine.
#include "sfbe_context.h"

#include "mmem.h"

namespace {

const SFBE_VERSION kVersion = {
    1, 2, 0, 3, "1.2.0.3", "05/12/2014",
    "Face-shape effects of libvireliq, Mervox camera imaging.",
};

// Clearing the block matters: SFBE_Init and the release code read a member that was not allocated
// yet as null.
template <typename T>
T* AllocZeroed(MHandle pool, uint32_t count = 1) {
    const uint32_t bytes = static_cast<uint32_t>(sizeof(T)) * count;
    void* p = MMemAlloc(pool, bytes);
    if (p) MMemSet(p, 0, bytes);
    return static_cast<T*>(p);
}

// A level of 0 passes through unchanged, so SFBE_SetIntensity can take it as "effect off"; -5
// becomes 30 and 250 becomes 100.
int32_t ClampLevel(int32_t level) {
    if (level < 0) return SFBE_DEFAULT_INTENSITY;
    if (level > 100) return 100;
    return level;
}

}  // namespace

extern "C" int32_t ReleaseShapeEffectContext(SFBE_CONTEXT** handle) {
    if (!handle || !*handle) return SFBE_OK;
    SFBE_CONTEXT* ctx = *handle;
    MHandle pool = ctx->hMemMgr;
    MMemFree(pool, ctx->pModel);
    MMemFree(pool, ctx->pRegions);
    MMemFree(pool, ctx->pRegionCount);
    MMemFree(pool, ctx->pCache);
    // The context goes last, because the member pointers above are read from it.
    MMemFree(pool, ctx);
    *handle = nullptr;
    return SFBE_OK;
}

extern "C" int32_t SFBE_Init(MHandle pool, SFBE_CONTEXT** out) {
    if (!out) return SFBE_ERR_PARAM;
    SFBE_CONTEXT* ctx = AllocZeroed<SFBE_CONTEXT>(pool);
    if (!ctx) return SFBE_ERR_NO_MEMORY;
    // Stored before the other allocations, since the release on failure takes the pool from the
    // context.
    ctx->hMemMgr = pool;
    ctx->pModel = AllocZeroed<SFBE_WARPMODEL>(pool);
    // Each step runs only if the one before succeeded, so a non-null pCache proves that all four
    // blocks exist.
    if (ctx->pModel) ctx->pRegionCount = AllocZeroed<int32_t>(pool);
    if (ctx->pRegionCount) ctx->pRegions = AllocZeroed<__tag_rect>(pool, SFBE_REGION_RECTS);
    if (ctx->pRegions) ctx->pCache = AllocZeroed<SFBE_FACECACHE>(pool);
    if (!ctx->pCache) {
        ReleaseShapeEffectContext(&ctx);
        return SFBE_ERR_NO_MEMORY;
    }
    ctx->lMode = SFBE_MODE_BOTH;
    ctx->lChinLevel = SFBE_DEFAULT_INTENSITY;
    ctx->lEyeLevel = SFBE_DEFAULT_INTENSITY;
    *out = ctx;
    return SFBE_OK;
}

extern "C" int32_t SFBE_UnInit(SFBE_CONTEXT* handle) {
    if (!handle) return SFBE_ERR_PARAM;
    // Only this function's parameter is set to null.
    return ReleaseShapeEffectContext(&handle);
}

extern "C" int32_t SFBE_SetIntensity(SFBE_CONTEXT* handle, int32_t chin, int32_t eye) {
    if (!handle) return SFBE_ERR_PARAM;
    chin = ClampLevel(chin);
    eye = ClampLevel(eye);
    // Tested after clamping and before any write: (-1, 0) becomes (30, 0) and selects chin only,
    // while (0, 0) leaves the context as it was.
    if (chin == 0 && eye == 0) return SFBE_ERR_PARAM;
    if (chin != 0 && eye != 0) {
        handle->lMode = SFBE_MODE_BOTH;
    } else if (chin != 0) {
        handle->lMode = SFBE_MODE_CHIN;
    } else {
        handle->lMode = SFBE_MODE_EYE;
    }
    handle->lChinLevel = chin;
    handle->lEyeLevel = eye;
    return SFBE_OK;
}

extern "C" void SFBE_GetVersion(SFBE_VERSION* out) {
    // The copied string pointers refer to static literals, so the caller must not free them.
    if (out) *out = kVersion;
}
