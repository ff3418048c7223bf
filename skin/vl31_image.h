// Image container of the skin engine and its arithmetic kernels.
//
// Every image, mask and band inside the skin engine is a VL31_IMAGE: size, interior
// format code, pitches and plane pointers. Pitches count samples of their own buffer.
//
// Storage forms:
//  - single-buffer form: one buffer in `buffer`, row pitch in pitch[0]. Packed codes
//    (bit 28 clear) always use it; a plane-form code (bit 28 set) uses it when plane[0]
//    is null (the planes lie one after another in the buffer, see VL31ImgChunky2Plannar).
//    For packed codes a null `buffer` falls back to plane[0], so a caller may also put
//    the one buffer there.
//  - plane form: plane[i] and pitch[i] set for every plane.
// A one-plane image keeps its buffer pointer in `buffer` in both forms.
#ifndef VL31_IMAGE_H
#define VL31_IMAGE_H

#include "vl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VL31_IMAGE {
    int32_t width;
    int32_t height;
    uint32_t format;      // interior format code (PVL_IMAGE: interface format number)
    int32_t pitch[4];     // row pitch per plane, in samples
    uint8_t* plane[4];    // first sample of each plane (plane form)
    uint8_t* buffer;      // the one buffer of the single-buffer form
} VL31_IMAGE;

// Interior format codes.
enum {
    VL31_FMT_GRAY = 0x10000011u,        // one channel (grey, masks)
    VL31_FMT_P444 = 0x10000013u,        // planar Y, U, V at 4:4:4
    VL31_FMT_P422 = 0x30000013u,        // planar 4:2:2
    VL31_FMT_P420 = 0x50000013u,        // planar 4:2:0
    VL31_FMT_NV12 = 0x51000013u,        // semi-planar 4:2:0, pairs U, V
    VL31_FMT_NV21 = 0x52800013u,        // semi-planar 4:2:0, pairs V, U
    VL31_FMT_SP422 = 0x35000013u,       // semi-planar 4:2:2 (pairs U, V)
    VL31_FMT_YUYV = 0x20000013u,        // packed 4:2:2 Y0 U Y1 V
    VL31_FMT_UYVY = 0x21000013u,        // packed 4:2:2 U Y0 V Y1
    VL31_FMT_Y8C44 = 0x22000013u,       // packed: 8 Y, 4 U, 4 V per 8 pixels
    VL31_FMT_Y2C11 = 0x23000013u,       // packed: Y0, Y1, U, V per pair
    VL31_FMT_Y1VY0U = 0x24000013u,      // packed: Y1, V, Y0, U per pair
    VL31_FMT_YUV444 = 0x13u,            // packed 4:4:4 Y, U, V
    VL31_FMT_RGB = 0x400013u,           // packed R, G, B
    VL31_FMT_BGR = 0x500013u,           // packed B, G, R
    VL31_FMT_RGB565 = 0x1400013u,       // packed 16-bit 5-6-5
    // Block sample types of the arithmetic kernels.
    VL31_SAMPLE_U8 = 0x10u,
    VL31_SAMPLE_I8 = 0x110u,
};

// Result codes of the skin engine.
enum {
    VL31_OK = 0,
    VL31_ERR_NULL = -2,            // null engine or missing argument
    VL31_ERR_UNAVAILABLE = -3,     // the operation cannot run in this build yet
    VL31_ERR_FORMAT = -101,        // unsupported or differing formats
    VL31_ERR_SIZE = -102,          // differing sizes
    VL31_ERR_NOMEM = -201,         // out of memory
    VL31_ERR_SAMPLE = -701,        // a sample format a kernel does not support
    VL31_ERR_FILTER_OPTION = -800, // filter options without their enabling bit
    VL31_ERR_NO_FACE = -905,       // skin mask asked for with no faces
    VL31_ERR_NO_SEED = -1001,      // no skin-coloured seed in a face
    VL31_ERR_NOTHING_MOVED = -1003,
};

int32_t VL31ImgCreate(MHandle pool, VL31_IMAGE* image, uint32_t format, int32_t width, int32_t height);
void VL31ImgRelease(MHandle pool, VL31_IMAGE* image);
int32_t VL31ImgChunky2Plannar(VL31_IMAGE* image);
int32_t VL31ImgOffset(VL31_IMAGE* image, int32_t x, int32_t y);
int32_t VL31ImgCpy(const VL31_IMAGE* source, const VL31_IMAGE* destination);
// Pixel value c0 << 16 | c1 << 8 | c2 (Y, U, V for YUV codes); 0 for an unknown code or
// a position outside the image.
uint32_t VL31ImgGetPixel(const VL31_IMAGE* image, int32_t x, int32_t y);
// 0; -2 for a null image or a position outside it; -101 for a code it does not write.
int32_t VL31ImgSetPixel(const VL31_IMAGE* image, int32_t x, int32_t y, uint32_t value);

int32_t VL31ImgMulti(const uint8_t* source, int32_t source_pitch, uint32_t source_format,
                     uint8_t* destination, int32_t destination_pitch, uint32_t destination_format,
                     int32_t width, int32_t height, int32_t factor);
int32_t VL31ImgAdd(const uint8_t* a, int32_t a_pitch, uint32_t a_format,
                   const uint8_t* b, int32_t b_pitch, uint32_t b_format,
                   uint8_t* out, int32_t out_pitch, uint32_t out_format,
                   int32_t width, int32_t height);
int32_t VL31ImgSubtract(const uint8_t* a, int32_t a_pitch, uint32_t a_format,
                        const uint8_t* b, int32_t b_pitch, uint32_t b_format,
                        uint8_t* out, int32_t out_pitch, uint32_t out_format,
                        int32_t width, int32_t height);
// The row kernels behind the three entries above (one row of width samples each).
void VL31ImgMultiConst_U8_ARM(const uint8_t* source, uint8_t* destination, int32_t width, int32_t factor);
void VL31ImgMultiConst_I8_ARM(const int8_t* source, int8_t* destination, int32_t width, int32_t factor);
void VL31ImgAdd_U8_I8_U8_ARM(const uint8_t* a, const int8_t* b, uint8_t* out, int32_t width);
void VL31ImgSubtract_U8_U8_I8_ARM(const uint8_t* a, const uint8_t* b, int8_t* out, int32_t width);

// Converts the source into the destination's layout (same size): 0, -101 for a pair of
// layouts it does not convert.
int32_t VL31ImgFmtTrans(const VL31_IMAGE* source, const VL31_IMAGE* destination);

void VL31ImgThresh(const uint8_t* source, int32_t source_pitch, uint8_t* destination,
                   int32_t destination_pitch, int32_t width, int32_t height, int32_t threshold,
                   int32_t mode);
// Rounds n up to the alignment of a layout; a negative n gives 0.
int32_t VL31ImgAlign(uint32_t format, int32_t n);
void VL31ImgTune(const uint8_t* source, int32_t source_pitch, uint32_t source_format,
                 uint8_t* destination, int32_t destination_pitch, uint32_t destination_format,
                 int32_t width, int32_t height, int32_t offset, int32_t gain);
void GrayResize(const uint8_t* source, int32_t source_pitch, int32_t source_width, int32_t source_height,
                uint8_t* destination, int32_t destination_pitch, int32_t destination_width,
                int32_t destination_height, int32_t mode);

#ifdef __cplusplus
}
#endif

#endif
