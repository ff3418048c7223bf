// Interior image codes, area masks and curves of the makeup engine.
#include "mmem.h"
#include "pfm_engine.h"

namespace {

struct CodePair {
    uint32_t makeup;
    uint32_t interior;
};

constexpr CodePair kCodes[] = {
    {PFM_FMT_GRAY, PFM_IFMT_GRAY},
    {PFM_FMT_PLANES2, PFM_IFMT_PLANES2},
    {PFM_FMT_PLANES3, PFM_IFMT_PLANES3},
    {PFM_FMT_PLANES4, PFM_IFMT_PLANES4},
    {PFM_FMT_YUYV, PFM_IFMT_YUYV},
    {PFM_FMT_PACKED3_RAW, PFM_IFMT_PACKED3_RAW},
    {PFM_FMT_YVYU, PFM_IFMT_YVYU},
    {PFM_FMT_PACKED3, PFM_IFMT_PACKED3},
    {PFM_FMT_NV12, PFM_IFMT_NV12},
    {PFM_FMT_PACKED2, PFM_IFMT_PACKED2},
    {PFM_FMT_NV21, PFM_IFMT_NV21},
    {PFM_FMT_I420, PFM_IFMT_I420},
    {PFM_FMT_I422, PFM_IFMT_I422},
    {PFM_FMT_YYUV, PFM_IFMT_YYUV},
    {PFM_FMT_UYVY, PFM_IFMT_UYVY},
    {PFM_FMT_YUV444, PFM_IFMT_YUV444},
    {PFM_FMT_Y8U4V4, PFM_IFMT_Y8U4V4},
    {PFM_FMT_NV16, PFM_IFMT_NV16},
    {PFM_FMT_I444, PFM_IFMT_I444},
};

}  // namespace

// Copies the whole descriptor, then swaps only the format code. A code with no row in kCodes is
// kept as it is, without an error.
extern "C" PFM_IMAGE* TransToInteriorImgFmt(PFM_IMAGE* out, const PFM_IMAGE* descriptor) {
    *out = *descriptor;
    for (const CodePair& c : kCodes) {
        if (c.makeup == descriptor->u32Format) {
            out->u32Format = c.interior;
            // When out and descriptor are the same image, going on would look up the code just
            // written.
            break;
        }
    }
    return out;
}

// Frees the points but not the record, which stays with the caller; with the pointer cleared, a
// second call frees nothing.
extern "C" void pfmReleaseCurve(MHandle pool, PFM_CURVE* curve) {
    if (!curve) return;
    MMemFree(pool, curve->pPoints);
    curve->pPoints = nullptr;
    curve->lCount = 0;
}

// Exact comparison without tolerance; n of zero or less counts as the same.
extern "C" int32_t pfmIsSameFeaturePts(const __tag_point* a, const __tag_point* b, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        if (a[i].x != b[i].x || a[i].y != b[i].y) return 0;
    }
    return 1;
}

extern "C" int32_t pfmAreaMaskCreate(MHandle pool, PFM_AREAMASK* mask, const __tag_rect* rect) {
    const int32_t width = rect->right - rect->left;
    const int32_t height = rect->bottom - rect->top;
    // Set before the checks, so a failed call leaves a null pData, which pfmAreaMaskSet and
    // pfmAreaMaskRelease accept.
    mask->pData = nullptr;
    mask->lPitch = 0;
    mask->left = rect->left;
    mask->top = rect->top;
    mask->right = rect->right;
    mask->bottom = rect->bottom;
    if (width < 0 || height < 0) return PFM_ERR_NULL;
    // Rows are padded to a multiple of 4: width 5 gives pitch 8, and height 3 then takes 24 bytes.
    // 64-bit arithmetic keeps the product from overflowing before the limit is tested.
    const int64_t pitch = (static_cast<int64_t>(width) + 3) & ~int64_t{3};
    const int64_t bytes = pitch * height;
    if (bytes > INT32_MAX) return PFM_ERR_NO_MEMORY;
    mask->lPitch = static_cast<int32_t>(pitch);
    // A block of at least one byte, so that an empty rectangle still owns data.
    mask->pData = static_cast<uint8_t*>(MMemAlloc(pool, bytes > 0 ? static_cast<uint32_t>(bytes) : 1u));
    return mask->pData ? PFM_OK : PFM_ERR_NO_MEMORY;
}

extern "C" void pfmAreaMaskSet(PFM_AREAMASK* mask, uint8_t value) {
    if (!mask->pData) return;
    // Fills the row padding too. The product fits 32 bits because pfmAreaMaskCreate refuses more
    // than INT32_MAX bytes.
    MMemSet(mask->pData, value,
            static_cast<uint32_t>(mask->lPitch) * static_cast<uint32_t>(mask->bottom - mask->top));
}

extern "C" void pfmAreaMaskRelease(MHandle pool, PFM_AREAMASK* mask) {
    if (!mask) return;
    MMemFree(pool, mask->pData);
    *mask = PFM_AREAMASK{};
}
