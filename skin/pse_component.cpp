// Skin-extraction component: contexts and version record. The engine makes a context
// when it is created with PVL_FLAG_EXTRACTOR; no road of the library asks it to
// extract, so a context holds nothing but its pool.
#include "pvl.h"
#include "mmem.h"

namespace {

struct PseContext {
    MHandle pool;
};

const PSE_VERSION kPseVersion = {1, 0, 0, 1, "Pelinor_SkinExtract_1.0.0.1", "06/05/2014",
                                 "Skin extraction component of the skin engine"};

}  // namespace

extern "C" int32_t PSE_Create(MHandle pool, MHandle* context) {
    if (context == nullptr) return VL31_ERR_NULL;
    *context = nullptr;
    auto* ctx = static_cast<PseContext*>(MMemAlloc(pool, sizeof(PseContext)));
    if (ctx == nullptr) return VL31_ERR_NOMEM;
    ctx->pool = pool;
    *context = ctx;
    return VL31_OK;
}

extern "C" int32_t PSE_Release(MHandle context) {
    if (context == nullptr) return VL31_OK;
    auto* ctx = static_cast<PseContext*>(context);
    MMemFree(ctx->pool, ctx);
    return VL31_OK;
}

extern "C" const PSE_VERSION* PSE_GetVersion(void) { return &kPseVersion; }
