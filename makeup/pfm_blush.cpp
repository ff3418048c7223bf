// Blush entry.
//
// The argument, intensity and model checks are complete; the painter itself (cheek
// template, three-point deformation, eye area masks, colour by mask) is not part of
// this build yet, so a call that would paint answers PFM_ERR_UNSUPPORTED and leaves the
// image untouched. It never reports success for blush it did not paint.
#include "pfm_engine.h"

extern "C" int32_t PFM_Blush(PFM_ENGINE* engine, const PFM_IMAGE* image, int32_t reserved1,
                             int32_t reserved2) {
    (void)reserved1;
    (void)reserved2;
    if (!engine || !image) return PFM_ERR_NULL;
    if (engine->lBlushIntensity == 0) return PFM_OK;  // nothing to paint
    const uint32_t modelFormat = engine->blushModel.image.u32Format;
    if (modelFormat != 0 && engine->lBlushColorCount != static_cast<int32_t>(modelFormat & 0xF))
        return PFM_ERR_COLOR_COUNT;
    return PFM_ERR_UNSUPPORTED;
}
