// Layout conversion between interior image formats.
#include "vl31_image.h"
#include "vl31_layout.h"

using vl31::Layout;
using vl31::LayoutOf;

namespace {

// Layouts that convert to and from packed B, G, R.
bool ConvertsWithBgr(uint32_t format) {
    switch (LayoutOf(format)) {
        case Layout::Packed3:
        case Layout::P444:
        case Layout::P422:
        case Layout::P420:
        case Layout::SP420UV:
        case Layout::SP420VU:
        case Layout::SP422:
        case Layout::YUYV:
        case Layout::UYVY:
        case Layout::Y1VY0U:
        case Layout::Y2C11:
        case Layout::Y8C44:
        case Layout::RGB565: return true;
        default: return false;
    }
}

}  // namespace

extern "C" int32_t VL31ImgFmtTrans(const VL31_IMAGE* source, const VL31_IMAGE* destination) {
    if (source == nullptr || destination == nullptr) return VL31_ERR_NULL;
    VL31_IMAGE s = *source;
    VL31_IMAGE d = *destination;
    int32_t r = VL31ImgChunky2Plannar(&s);
    if (r == VL31_OK) r = VL31ImgChunky2Plannar(&d);
    if (r != VL31_OK) return r;
    if (s.format == d.format) {
        VL31ImgCpy(&s, &d);
        return VL31_OK;
    }
    const bool known =
        (s.format == VL31_FMT_BGR && (ConvertsWithBgr(d.format) || d.format == VL31_FMT_GRAY)) ||
        (d.format == VL31_FMT_BGR && ConvertsWithBgr(s.format)) ||
        (s.format == VL31_FMT_RGB && (d.format == VL31_FMT_BGR || d.format == VL31_FMT_RGB565));
    if (!known) return VL31_ERR_FORMAT;
    // The colour converters between these layouts are not part of this build.
    return VL31_ERR_UNAVAILABLE;
}
