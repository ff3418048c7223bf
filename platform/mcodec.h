// Image-codec platform: component registry, codec bitmaps, image encoders, resampling.
//
// Bitmap plane conventions (codec pixel-format ids of vl_types.h):
//  - MD_PAF_NV21 (0x70001002) / MD_PAF_NV12 (0x70001003), full-range 4:2:0 with one
//    interleaved chroma plane: pPlane[0] = Y; the chroma pair plane is described by its
//    two component pointers: for NV21 pPlane[2] = the V,U plane (first byte V) and
//    pPlane[1] = pPlane[2] + 1 (first U); for NV12 pPlane[1] = the U,V plane (first
//    byte U) and pPlane[2] = pPlane[1] + 1. lPitch[1] = lPitch[2] = chroma row pitch.
//    The chroma plane has (h + 1) / 2 rows of (w + 1) / 2 pairs, so its pitch must be at
//    least 2 * ((w + 1) / 2) (a smaller one is refused with 2). A block of w * h * 3 / 2
//    bytes holds such an image only when w and h are both even: for any size allocate
//    pitch0 * h + chroma_pitch * ((h + 1) / 2) bytes, or use MdBitmapAlloc.
//  - MD_PAF_RGB24_B8G8R8 (0x16000777): one plane of bytes B, G, R.
#ifndef VL_MCODEC_H
#define VL_MCODEC_H

#include "vl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef MHandle MComponentMgr;

// Platform result codes beyond the common ones.
enum {
    MERR_NO_COMPONENT = 0x80000,   // the registry holds no component for the codec type
    MERR_STREAM_READ = 0x1004,     // the stream ended before the image did
    MERR_STREAM_WRITE = 0x1007,    // the stream refused bytes
};

// Class masks of registered components.
enum {
    MCOMP_CLASS_DECODER = 0x1000000,
    MCOMP_CLASS_ENCODER = 0x2000000,
    MCOMP_CLASS_EDITOR = 0x4000000,
};

// An image-encoder component instance. The registry's factory for an encoder class
// fills one of these; MIEnc_* dispatch to it.
typedef struct MEncoderOps {
    // Creates an encoder state writing to `stream` for frames of the given size and
    // codec pixel-format id. 0 on success.
    int32_t (*create)(MHandle stream, int32_t width, int32_t height, uint32_t format,
                      void** state);
    // A property (id, pointer to the value, size argument). 0 when accepted.
    int32_t (*set_prop)(void* state, uint32_t id, const void* value, uint32_t size);
    // Rows of one frame: plane pointers and pitches, *rows in: rows given, out: rows taken.
    int32_t (*scanlines)(void* state, uint8_t* const planes[3], const int32_t pitches[3],
                         int32_t* rows);
    // Last moment of writing; frees the state. 0 on success.
    int32_t (*destroy)(void* state);
} MEncoderOps;

// A factory returns the operations of its component kind (encoders), or null for kinds
// that have none (decoders and editors are served inside the platform).
typedef const void* (*MComponentFactory)(void);

int32_t PMCM_Create(MHandle pool, MComponentMgr* registry);
int32_t PMCM_Destroy(MComponentMgr registry);
// Registers a component. 0, 2 for null arguments, 4 out of memory.
int32_t PMCM_RegisterEx(MComponentMgr registry, uint32_t component_id, uint32_t class_mask,
                        uint32_t codec_type, uint32_t attribute, MComponentFactory factory);
// Number of registered components of a class and codec type (0 for none).
int32_t PMCM_CountComponents(MComponentMgr registry, uint32_t class_mask, uint32_t codec_type);

// Factories of the registry's components.
const void* MDecoder_PJL2Create(void);   // JPEG decoder (libjpeg-turbo)
const void* MEncoder_PJL2Create(void);   // JPEG encoder (libjpeg-turbo, quality 90)
const void* MEditor_PJL2Create(void);    // JPEG lossless editor (registered, unused)
const void* MEncoder_GIFCreate(void);    // GIF encoder component (gif/)

// Registers the platform's own components that the library's registry does not name
// itself: the GIF encoder component for codec type 4. Called by PMCM_Create.
void PMCM_RegisterPlatformComponents(MComponentMgr registry);

// Decodes the stream's image (codec type 2 = JPEG) scaled to exactly the bitmap's size.
// NV21/NV12: into the caller's planes (all must be set). 24-bit B,G,R: the load
// allocates the block when pPlane[0] is null (freed with MdBitmapFree), else fills it.
// 0 on success; 2 bad arguments or data (empty, truncated or corrupt JPEG, or a
// progressive frame far larger than its bytes could fill); 3 unsupported format (bitmap
// id, CMYK/YCCK JPEG, or a frame of more than 2^27 pixels); 4 out of memory;
// 5 no registry; 0x1004 the stream ended early; MERR_NO_COMPONENT when no decoder is
// registered. Decodes from the stream's current position; leaves it where it was.
int32_t MdBitmapLoad(MComponentMgr registry, MHandle stream, uint32_t codec_type,
                     MdBitmap* bitmap);
// Encodes the bitmap (NV21 or NV12 planes) as JPEG at quality 90 into the stream, through
// the encoder component the registry holds for the codec type. 0; 2 bad bitmap;
// 3 unsupported format; 4 out of memory; 5 no registry; 0x1007 the stream refused bytes;
// MERR_NO_COMPONENT when no encoder is registered.
int32_t MdBitmapSave(MComponentMgr registry, MHandle stream, uint32_t codec_type,
                     const MdBitmap* bitmap);
// Allocates the pixel block for the bitmap's id and size and fills planes and pitches.
int32_t MdBitmapAlloc(MdBitmap* bitmap);
// Frees plane[0]'s block and zeroes the record.
int32_t MdBitmapFree(MdBitmap* bitmap);
// Turns src by 90, 180 or 270 degrees clockwise into dst (allocated, right size and
// same id); other angles give 2.
int32_t MdBitmapRotate(MComponentMgr registry, const MdBitmap* src, MdBitmap* dst,
                       int32_t degrees);
// Converts src into dst's pixel format (same size).
int32_t MdBitmapColorConvert(MComponentMgr registry, const MdBitmap* src, MdBitmap* dst);
// Bilinear resampling of an NV21 or NV12 bitmap into an NV21 or NV12 bitmap of any size.
int32_t MIPResample(const MdBitmap* src, MdBitmap* dst);

// Image encoders found in the registry by codec type. The JPEG encoder component
// (codec type 2) takes NV21/NV12 rows from the current row on, an even number per call
// except in the call that reaches the last row; it rejects properties with 3.
int32_t MIEnc_Create(MComponentMgr registry, MHandle stream, uint32_t codec_type,
                     int32_t width, int32_t height, uint32_t format, MHandle* encoder);
int32_t MIEnc_SetProp(MHandle encoder, uint32_t id, const void* value, uint32_t size);
int32_t MIEnc_Scanlines(MHandle encoder, uint8_t* const planes[3], const int32_t pitches[3],
                        int32_t* rows);
int32_t MIEnc_Destroy(MHandle encoder);

// Property 3: the platform's pixel-format property; it is not passed to the component.
#define MIENC_PROP_PIXEL_FORMAT 3u

#ifdef __cplusplus
}
#endif

#endif
