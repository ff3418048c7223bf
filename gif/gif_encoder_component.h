// The GIF encoder component: the image encoder that the codec platform's registry
// supplies for codec type 4 (MEncoder_GIFCreate, declared in mcodec.h). It writes every
// byte of an animated GIF to the stream it is created with.
//
// Properties (MIEnc_SetProp id, value, size argument):
//   0x1304  loop count (i32, 4): -1 = loop forever (0 in the file); 0..65535 is the
//           repetition count written as it stands. Read when the head is written.
//   0x1306  disposal method (i32, 4) written in every frame's graphic control extension,
//           0..3; 2 (restore to background) by default.
//   0x2302  frame info (32 bytes): u16 left, top, width, height at bytes 0..7; u32 masked
//           flag at 24 and u8 reserved index at 28 (a masked palette's reserved index is
//           written as the frame's transparent index). The frame must lie inside the
//           encoder's screen. Without it a frame covers the whole screen at (0, 0).
//   0x4001  delay (i32, 4) in hundredths of a second, clamped to 0..65535.
//   0x2307  palette flag (i32, 4):
//             1 = each frame gets its own palette of up to 256 colours, built from that
//                 frame by the algorithm of 0x2308 (the default; best colours);
//             0 = every frame is mapped to one fixed uniform palette of 6 x 7 x 6 levels
//                 (R x G x B, 252 colours): no palette is built, colours stay stable from
//                 frame to frame and encoding is faster.
//           Both map pixels to indices with the quantiser's error diffusion.
//   0x2308  palette algorithm (i32, 4): 0 median cut, 1 NeuQuant, 2 Wu.
//   0x2001  caller's palette, 256 entries of (B, G, R, spare); size argument 256.
//   0x2309  caller's 8-bit index rows of the frame (rows of the frame width rounded up to
//           a multiple of 4 bytes); size argument = the frame height. The frame is written
//           at once with the palette of 0x2001 (which must come first).
//   3       the platform's pixel-format property: only 0x16000777 is accepted.
// Unknown ids give 3; a bad size argument or value gives 2 and changes nothing.
//
// Scanlines: all rows of one 24-bit frame (bytes B, G, R) in one call: *rows must be the
// frame height and pitch[0] at least 3 x the frame width, else 2 and nothing is read. The
// frame's bytes are in the stream when the call returns (the head goes out with the
// first frame). Destroy writes the trailer (and the head when no frame was written).
// A short write to the stream gives 0x1007 and stops all further writing.
#ifndef VL_GIF_ENCODER_COMPONENT_H
#define VL_GIF_ENCODER_COMPONENT_H

#include "mcodec.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    GIFENC_PROP_LOOP_COUNT = 0x1304,
    GIFENC_PROP_DISPOSAL = 0x1306,
    GIFENC_PROP_FRAME_INFO = 0x2302,
    GIFENC_PROP_DELAY = 0x4001,
    GIFENC_PROP_USE_PALETTE = 0x2307,
    GIFENC_PROP_ALGORITHM = 0x2308,
    GIFENC_PROP_PALETTE = 0x2001,
    GIFENC_PROP_INDEX_ROWS = 0x2309,
};

// Levels of the fixed uniform palette (palette flag 0). Entry (r * 7 + g) * 6 + b holds
// the levels round(255 * r / 5), round(255 * g / 6), round(255 * b / 5); entries 252..255
// are black.
enum { GIFENC_UNIFORM_R = 6, GIFENC_UNIFORM_G = 7, GIFENC_UNIFORM_B = 6 };

#ifdef __cplusplus
}
#endif

#endif
