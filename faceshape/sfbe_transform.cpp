// Face-shape transform entry.
//
// The argument checks are complete; the warps themselves (face geometry, bubble eyes,
// sharp chin, edge sharpening) are not part of this build yet, so a call that passes
// the checks answers SFBE_ERR_UNSUPPORTED and leaves both images untouched. It never
// reports success for a warp it did not do.
#include "sfbe_context.h"

namespace {

bool IsWarpedFormat(uint32_t format) {
    switch (format) {
        case VL_PAF_YUYV:
        case VL_PAF_UYVY:
        case VL_PAF_YVYU:
        case VL_PAF_I420:
        case VL_PAF_I422:
        case VL_PAF_NV12:
        case VL_PAF_NV21:
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" int32_t SFBE_Transform(SFBE_CONTEXT* handle, __tag_PSVL_OFFSCREEN* src,
                                  SFBE_FACEINFO* faces, __tag_PSVL_OFFSCREEN* dst,
                                  AbortCallback callback, int32_t user) {
    (void)callback;
    (void)user;
    if (!handle || !src || !faces || !faces->pFaceOrient) return SFBE_ERR_PARAM;
    if (IsWarpedFormat(src->u32PixelArrayFormat)) {
        if (dst && (dst->i32Width != src->i32Width || dst->i32Height != src->i32Height ||
                    dst->u32PixelArrayFormat != src->u32PixelArrayFormat)) {
            return SFBE_ERR_PARAM;
        }
    } else if (!dst) {
        return SFBE_ERR_PARAM;
    }
    return SFBE_ERR_UNSUPPORTED;
}
