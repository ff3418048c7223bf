// Variable-length-code LZW coder of GIF image data: turns a run of palette indices into
// the bytes of an image's data stream (minimum code size byte, sub-blocks of at most 255
// bytes, block terminator).
#ifndef VL_GIF_LZW_H
#define VL_GIF_LZW_H

#include <stdint.h>

#include "gif_bytes.h"

namespace vlgif {

// Smallest code size (2..8) able to hold indices below `colours`.
int LzwMinCodeSize(int colours);

// Appends the image data of `count` indices (each below 1 << min_code_size) to `out`.
// Indices are read row by row: `width` indices per row, rows `pitch` bytes apart.
// Returns 0, or 4 when the output buffer cannot grow, 2 for bad arguments.
int32_t LzwEncode(const uint8_t* indices, int32_t width, int32_t height, int32_t pitch,
                  int min_code_size, ByteBuffer& out);

}  // namespace vlgif

#endif
