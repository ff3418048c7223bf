// Internals of the image-codec platform shared by its source files: registry look-up,
// bitmap geometry and the size limits every decode and allocation is checked against.
#ifndef VL_CODEC_INTERNAL_H
#define VL_CODEC_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "mcodec.h"

namespace vlcodec {

// Largest side and pixel count of a bitmap the platform allocates or decodes into, and
// of a JPEG frame it agrees to decode (a frame header can claim 65,535 x 65,535 on a few
// bytes; such a frame is refused before anything is allocated for it).
constexpr int32_t kMaxSide = 32768;
constexpr uint64_t kMaxPixels = uint64_t(1) << 27;   // 134,217,728 pixels

// The registry's first component of a class (mask) and codec type, or null.
struct ComponentEntry {
    uint32_t id;
    uint32_t class_mask;
    uint32_t codec_type;
    uint32_t attribute;
    MComponentFactory factory;
};
const ComponentEntry* FindComponent(MComponentMgr registry, uint32_t class_mask,
                                    uint32_t codec_type);
// True when the handle is a live registry made by PMCM_Create.
bool IsRegistry(MComponentMgr registry);

// Pixel layouts the platform knows by codec format id.
enum class Layout { kNone, kNV21, kNV12, kBGR24, kBGRA32 };
Layout LayoutOf(uint32_t format);
inline bool IsYuv420(Layout l) { return l == Layout::kNV21 || l == Layout::kNV12; }

inline int32_t HalfUp(int32_t v) { return (v + 1) / 2; }

// Size check of a bitmap's width and height (1..kMaxSide, at most kMaxPixels).
bool SizeOk(int32_t width, int32_t height);

// The interleaved chroma plane of an NV21 (V,U) or NV12 (U,V) bitmap.
inline uint8_t* ChromaPlane(const MdBitmap& b, Layout l) {
    return l == Layout::kNV21 ? b.pPlane[2] : b.pPlane[1];
}
inline int32_t ChromaPitch(const MdBitmap& b, Layout l) {
    return l == Layout::kNV21 ? b.lPitch[2] : b.lPitch[1];
}
// Checks planes and pitches of a bitmap of a known layout for its width and height.
bool PlanesOk(const MdBitmap& b, Layout l);

// Maps a component's own failure onto the results the bitmap calls pass on:
// 2, 3, 4, 0x1004 and 0x1007 unchanged, anything else 2.
int32_t PassOnResult(int32_t r);

}  // namespace vlcodec

#endif
