// GIF89a block writer: the head of an animation (signature, logical screen descriptor,
// looping application extension), one image per frame (graphic control extension, image
// descriptor, local colour table, LZW image data) and the trailer.
#ifndef VL_GIF_WRITER_H
#define VL_GIF_WRITER_H

#include <stdint.h>

#include "gif_bytes.h"

namespace vlgif {

// Bytes of the head: 6 signature + 7 screen descriptor + 19 looping extension.
constexpr uint32_t kHeadBytes = 32;

// Signature "GIF89a", a screen of width x height without a global colour table, and the
// NETSCAPE2.0 looping extension with the repetition count `loops` (0 = forever).
void PutHead(ByteBuffer& out, uint32_t width, uint32_t height, uint32_t loops);

struct FrameSpec {
    uint32_t left, top, width, height;
    uint32_t delay;          // hundredths of a second, 0..65535
    uint32_t disposal;       // 0..7, written as it stands
    int32_t transparent;     // index shown as transparent, -1 for none
};

// One image: graphic control extension, image descriptor with a local colour table of the
// smallest power of two (at least 2) that holds every index used, and the image data.
// `palette` is 256 entries of (B, G, R, spare); `indices` rows are `pitch` bytes apart.
// 0, 2 bad arguments, 4 out of memory.
int32_t PutFrame(ByteBuffer& out, const FrameSpec& desc, const uint8_t* palette,
                 const uint8_t* indices, int32_t pitch);

inline void PutTrailer(ByteBuffer& out) { out.Put(0x3B); }

}  // namespace vlgif

#endif
