// Interface format translation and the image utility entries of the skin engine.
#include "pvl_engine.h"

#include <cstring>

namespace {

// Indexed by the interface format number, so the order must follow the PVL_FMT_* values. Entry 11
// (PVL_FMT_NONE) maps to itself.
constexpr uint32_t kInterior[16] = {
    VL31_FMT_GRAY,  VL31_FMT_Y1VY0U, VL31_FMT_YUYV,  VL31_FMT_NV12,   VL31_FMT_NV21, VL31_FMT_P420,
    VL31_FMT_P422,  VL31_FMT_Y2C11,  VL31_FMT_UYVY,  VL31_FMT_SP422,  VL31_FMT_P444, 11u,
    VL31_FMT_YUV444, VL31_FMT_Y8C44, VL31_FMT_BGR,   VL31_FMT_RGB,
};

}  // namespace

// Only 0 to 15 are looked up; the bound also keeps larger numbers from reading past the table.
extern "C" uint32_t PVL_InteriorCode(uint32_t code) { return code < 16 ? kInterior[code] : code; }

// A shallow copy: the result points at the same pixels as the argument and owns nothing. A null
// image gives an all-zero record.
extern "C" PVL_IMAGE PVL_TransToInteriorImgFmt(const PVL_IMAGE* image) {
    PVL_IMAGE copy;
    std::memset(&copy, 0, sizeof(copy));
    if (image == nullptr) return copy;
    copy = *image;
    copy.format = PVL_InteriorCode(image->format);
    return copy;
}

// The format is translated in a local copy, so the caller's descriptor keeps its interface number
// while the write reaches the shared pixels.
extern "C" int32_t PVL_SetPixel(const PVL_IMAGE* image, int32_t x, int32_t y, uint32_t value) {
    if (image == nullptr) return PVL_ERR_NULL;
    const VL31_IMAGE im = PVL_TransToInteriorImgFmt(image);
    return VL31ImgSetPixel(&im, x, y, value);
}

extern "C" uint32_t PVL_GetPixel(const PVL_IMAGE* image, int32_t x, int32_t y) {
    // A null image reads as 0, which a caller cannot tell from a pixel whose value is 0.
    if (image == nullptr) return 0;
    const VL31_IMAGE im = PVL_TransToInteriorImgFmt(image);
    return VL31ImgGetPixel(&im, x, y);
}

extern "C" PVL_IMAGE PVL_ImgOffSet(const PVL_IMAGE* image, int32_t x, int32_t y) {
    PVL_IMAGE view = PVL_TransToInteriorImgFmt(image);
    if (image == nullptr) return view;
    // When the offset is refused, the view falls back to the whole image, unshifted. In both cases
    // the interface number is put back, so the result can be passed to the other entries here.
    if (VL31ImgOffset(&view, x, y) != VL31_OK) view = *image;
    view.format = image->format;
    return view;
}

extern "C" int32_t PVL_Cpy(const PVL_IMAGE* source, const PVL_IMAGE* destination) {
    if (source == nullptr || destination == nullptr) return PVL_ERR_NULL;
    // This compares the descriptors' addresses; two descriptors over the same pixels still go on
    // to the copy.
    if (source == destination) return PVL_OK;
    const VL31_IMAGE s = PVL_TransToInteriorImgFmt(source);
    const VL31_IMAGE d = PVL_TransToInteriorImgFmt(destination);
    return VL31ImgCpy(&s, &d);
}

extern "C" int32_t PVL_ImgFmtTrans(const PVL_IMAGE* source, const PVL_IMAGE* destination) {
    if (source == nullptr || destination == nullptr) return PVL_ERR_NULL;
    const VL31_IMAGE s = PVL_TransToInteriorImgFmt(source);
    const VL31_IMAGE d = PVL_TransToInteriorImgFmt(destination);
    return VL31ImgFmtTrans(&s, &d);
}

extern "C" int32_t PVL_ImgCreate(MHandle pool, PVL_IMAGE* image, int32_t width, int32_t height, uint32_t code) {
    if (image == nullptr) return PVL_ERR_NULL;
    // The format is stored before the allocation and stays changed if that fails; the other fields
    // are written only on success.
    image->format = code;
    VL31_IMAGE made;
    const int32_t r = VL31ImgCreate(pool, &made, PVL_InteriorCode(code), width, height);
    if (r != VL31_OK) return r;
    image->width = made.width;
    image->height = made.height;
    // The image is handed over in single-buffer form, so only the first pitch and the buffer are
    // set.
    image->pitch[0] = made.pitch[0];
    image->buffer = made.buffer;
    return PVL_OK;
}

// The pool must be the one given to PVL_ImgCreate. The release works on a translated copy, so the
// caller's own buffer field has to be cleared separately.
extern "C" void PVL_ImgRelease(MHandle pool, PVL_IMAGE* image) {
    if (image == nullptr) return;
    VL31_IMAGE im = PVL_TransToInteriorImgFmt(image);
    VL31ImgRelease(pool, &im);
    // The record no longer owns a buffer: a second release does nothing.
    image->buffer = nullptr;
}
