// Layout classes of the interior format codes (internal to the skin engine).
#ifndef VL31_LAYOUT_H
#define VL31_LAYOUT_H

#include "vl31_image.h"

namespace vl31 {

enum class Layout {
    Unknown,
    Gray,          // 0x10000011
    P444,          // 0x10000013
    P444Read,      // 0x10200013: three planes, read by the pixel access only
    P422,          // 0x30000013
    P420,          // 0x50000013
    SP420UV,       // 0x51000013
    SP420VU,       // 0x52800013 (NV21)
    SP422,         // 0x35000013
    YUYV,          // 0x20000013
    UYVY,          // 0x21000013
    Y8C44,         // 0x22000013
    Y2C11,         // 0x23000013
    Y1VY0U,        // 0x24000013
    Packed3,       // 0x13, 0x400013, 0x500013
    Packed3Pixel,  // 0x200013, 0x600013: pixel access only
    RGB565,        // 0x1400013
};

Layout LayoutOf(uint32_t format);
inline bool IsPlaneForm(uint32_t format) { return (format & 0x10000000u) != 0; }
// The one buffer of a packed image (the buffer field, else plane[0]).
uint8_t* PackedBuffer(const VL31_IMAGE& image);

}  // namespace vl31

#endif
