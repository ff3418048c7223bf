// Layout conversion between interior image formats.
#include "vl31_image.h"
#include "vl31_mask.h"
#include "vl31_layout.h"

#include <algorithm>

using vl31::Layout;
using vl31::LayoutOf;

namespace {

// Layouts that convert to and from packed B, G, R.
bool ConvertsWithBgr(uint32_t format) {
    // Grey is not listed because it is accepted as a target of BGR alone; VL31ImgFmtTrans tests
    // for that case itself.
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
    // Copies, so that filling in plane pointers does not alter the caller's records.
    VL31_IMAGE s = *source;
    VL31_IMAGE d = *destination;
    int32_t r = VL31ImgChunky2Plannar(&s);
    if (r == VL31_OK) r = VL31ImgChunky2Plannar(&d);
    if (r != VL31_OK) return r;
    // Equal formats are copied directly, which avoids the rounding of a trip through RGB.
    if (s.format == d.format) {
        VL31ImgCpy(&s, &d);
        return VL31_OK;
    }
    // BGR has to be on one side, apart from RGB to RGB565. A conversion between two different YUV
    // layouts is refused, so a caller has to go through BGR.
    const bool known =
        (s.format == VL31_FMT_BGR && (ConvertsWithBgr(d.format) || d.format == VL31_FMT_GRAY)) ||
        (d.format == VL31_FMT_BGR && ConvertsWithBgr(s.format)) ||
        (s.format == VL31_FMT_RGB && (d.format == VL31_FMT_BGR || d.format == VL31_FMT_RGB565));
    if (!known) return VL31_ERR_FORMAT;
    // Images of different size are converted over their common upper left part, without scaling.
    const int32_t w = std::min(s.width, d.width), h = std::min(s.height, d.height);
    auto rgb_form = [](uint32_t format, uint32_t v) {
        // Pixel values of the RGB kinds as R << 16 | G << 8 | B.
        if (format == VL31_FMT_BGR) return ((v & 0xFF) << 16) | (v & 0xFF00) | ((v >> 16) & 0xFF);
        return v;
    };
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t v = VL31ImgGetPixel(&s, x, y);
            uint32_t out = 0;
            const bool src_rgb = s.format == VL31_FMT_BGR || s.format == VL31_FMT_RGB || s.format == VL31_FMT_RGB565;
            const bool dst_rgb = d.format == VL31_FMT_BGR || d.format == VL31_FMT_RGB || d.format == VL31_FMT_RGB565;
            uint32_t rgb;
            // RGB is the meeting point of both directions: a YUV source is turned into it here,
            // and a YUV target is made from it below.
            if (src_rgb) rgb = rgb_form(s.format, v);
            else VL31YUV2RGB(v, &rgb);
            if (dst_rgb) {
                out = d.format == VL31_FMT_BGR ? rgb_form(VL31_FMT_BGR, rgb) : rgb;
            } else {
                VL31RGB2YUV(rgb, &out);
            }
            VL31ImgSetPixel(&d, x, y, out);
        }
    }
    return VL31_OK;
}
