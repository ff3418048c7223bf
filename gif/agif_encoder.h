// Animated-GIF encoder driver: keeps the frame table and the animation settings and hands
// every 24-bit frame, with those settings, to the GIF encoder component that the codec
// platform's registry supplies for codec type 4. The driver itself writes no byte.
#ifndef VL_GIF_AGIF_ENCODER_H
#define VL_GIF_AGIF_ENCODER_H

#include "mcodec.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { AGIF_MAX_FRAMES = 500 };

// The 32-byte frame info sent with every frame (property 0x2302), little-endian.
typedef struct AGIFFrameInfo {
    uint16_t left;            // low 16 bits of the caller's left
    uint16_t top;             // low 16 bits of the caller's top
    uint16_t width;           // the frame bitmap's width
    uint16_t height;          // the frame bitmap's height
    uint8_t bits;             // 8
    uint8_t zero9;
    uint8_t zero10[6];
    uint32_t one16;           // 1
    uint32_t zero20;
    uint32_t maskedFlag;      // 1 when the palette was built with a mask
    uint8_t reservedIndex;    // the masked palette's reserved index
    uint8_t zero29[3];
} AGIFFrameInfo;

// One entry of the frame table.
typedef struct AGIFFrameRecord {
    uint32_t streamOffset;    // output stream position before the frame's properties
    uint32_t size;            // bytes the frame added to the output stream
    uint8_t* data;            // per-frame path: the frame's encoded bytes
    uint8_t* indexRows;       // per-frame path: the frame's 8-bit index image
    AGIFFrameInfo frameInfo;  // per-frame path: the frame's info record
    uint8_t palette[256 * 4]; // per-frame path: the frame's palette (B, G, R, spare)
    MHandle memoryStream;     // per-frame path: the frame's single-frame GIF stream
    uint32_t pending;         // per-frame path: encoded but not yet written out
} AGIFFrameRecord;

// The driver record behind an encoder handle.
typedef struct AGIFEncoder {
    MComponentMgr registry;
    MHandle imageEncoder;     // MIEnc_Create handle for codec type 4
    int32_t width, height;    // set only by the per-frame path's creator
    int32_t streamValue;      // property 0x1306, 2
    int32_t loopCount;        // -1 = loop forever
    int32_t delay;            // hundredths of a second, 0..65535
    int32_t algorithmType;    // 0 median cut, 1 NeuQuant, 2 Wu
    int32_t firstFrame;       // 1 until the stream-level properties were accepted
    MHandle outputStream;     // the caller's; never closed here
    AGIFFrameRecord frames[AGIF_MAX_FRAMES];
    int32_t frameCount;
    int32_t replayCursor;     // 2 at creation
    int32_t goalPaletteFlag;
    int32_t reverseFlag;
    void* goalPalette;
    int32_t nextFrameToWrite;
    int32_t lastFrameFlag;
} AGIFEncoder;

// Properties the driver sends (besides the platform's pixel-format property 3).
enum {
    AGIF_PROP_LOOP_COUNT = 0x1304,
    AGIF_PROP_STREAM_VALUE = 0x1306,
    AGIF_PROP_FRAME_INFO = 0x2302,
    AGIF_PROP_DELAY = 0x4001,
    AGIF_PROP_USE_PALETTE = 0x2307,
    AGIF_PROP_ALGORITHM = 0x2308,
    AGIF_PROP_PALETTE = 0x2001,
    AGIF_PROP_INDEX_ROWS = 0x2309,
};

// Creates the driver and its GIF image encoder for frames of width x height (24-bit,
// 0x16000777). 0; 2 null registry or stream (or null out-handle); 4 out of memory; else
// the platform's code (0x80000 when no GIF encoder component is registered). On failure
// *encoder is null and nothing stays allocated.
int32_t MdUtilsAGIFEncode_Create(MComponentMgr registry, MHandle stream, int32_t width,
                                 int32_t height, MHandle* encoder);
// Frame delay = milliseconds / 10 (truncating), kept within 0..65535 hundredths.
int32_t MdUtilsAGIFEncode_SetDurationTime(MHandle encoder, int32_t milliseconds);
// Loop count (-1 = forever); only counts before the first frame was accepted.
int32_t MdUtilsAGIFEncode_SetLoopNum(MHandle encoder, int32_t count);
// Sends the palette flag (property 0x2307) at once; the component's result.
int32_t MdUtilsAGIFEncode_UsePalette(MHandle encoder, int32_t flag);
// Stores the algorithm type and sends it (property 0x2308); the component's result.
int32_t MdUtilsAGIFEncode_SetAlgorithmType(MHandle encoder, int32_t type);
// Appends a 24-bit bitmap (0x16000777) as the next frame at (left, top). 0; 2 null
// encoder or bitmap, a bitmap that is not a complete 24-bit frame, or 500 frames
// already; else the component's error (which refuses a frame that does not fit).
int32_t MdUtilsAGIFEncode_AddFrame(MHandle encoder, const MdBitmap* bitmap, int32_t left,
                                   int32_t top);
// Destroys the image encoder (the component writes the trailer) and frees the record;
// the output stream stays open. 0, also for null.
int32_t MdUtilsAGIFEncode_Destroy(MHandle encoder);

#ifdef __cplusplus
}
#endif

#endif
