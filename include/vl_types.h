// Shared types of libvireliq: image descriptor, rectangle, point, codec bitmap,
// result codes and pixel-format codes. Plain C layout so that every engine's flat
// interface can use them.
#ifndef VL_TYPES_H
#define VL_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* MHandle;

// Image descriptor: pixel format, size, up to four planes with pitches in bytes.
typedef struct __tag_PSVL_OFFSCREEN {
    uint32_t u32PixelArrayFormat;
    int32_t i32Width;
    int32_t i32Height;
    uint8_t* ppu8Plane[4];
    int32_t pi32Pitch[4];
} __tag_PSVL_OFFSCREEN;

typedef struct __tag_rect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} __tag_rect;

typedef struct __tag_point {
    int32_t x;
    int32_t y;
} __tag_point;

// Codec bitmap: the unit the image-codec platform decodes into and encodes from.
// plane[0] owns the one pixel block of a bitmap made by MdBitmapAlloc / MdBitmapLoad.
typedef struct MdBitmap {
    uint32_t dwPixelArrayFormat;
    int32_t lWidth;
    int32_t lHeight;
    int32_t lPitch[3];
    uint8_t* pPlane[3];
} MdBitmap;

// Progress callback: (percent, 0, user value); a non-zero return may stop the work.
typedef int32_t (*AbortCallback)(int32_t percent, int32_t reserved, int32_t user);

// Common result codes.
enum {
    VL_OK = 0,
    VL_ERR_INVALID_PARAM = 2,
    VL_ERR_UNSUPPORTED = 3,
    VL_ERR_NO_MEMORY = 4,
    VL_ERR_NOT_READY = 5,
};

// Image-descriptor pixel formats.
enum {
    VL_PAF_GRAY = 0x101,
    VL_PAF_RGB24_B8G8R8 = 0x201,   // packed 24-bit, bytes B, G, R
    VL_PAF_YUYV = 0x501,           // packed 4:2:2 Y0 U Y1 V
    VL_PAF_UYVY = 0x503,           // packed 4:2:2 U Y0 V Y1
    VL_PAF_YVYU = 0x506,           // packed 4:2:2 Y1 V Y0 U
    VL_PAF_I420 = 0x601,           // planar 4:2:0, plane 1 = U, plane 2 = V
    VL_PAF_I422 = 0x603,           // planar 4:2:2, plane 1 = U, plane 2 = V
    VL_PAF_YV12 = 0x605,           // planar 4:2:0, chroma planes swapped
    VL_PAF_NV12 = 0x801,           // luma + interleaved U,V at 4:2:0
    VL_PAF_NV21 = 0x802,           // luma + interleaved V,U at 4:2:0
    VL_PAF_NV16 = 0x803,           // luma + interleaved U,V at 4:2:2
};

// Codec bitmap pixel-format ids (top nibble = family).
enum {
    MD_PAF_NV21_VIDEO = 0x70000002u,
    MD_PAF_NV21 = 0x70001002u,     // full-range NV21
    MD_PAF_NV12_VIDEO = 0x70000003u,
    MD_PAF_NV12 = 0x70001003u,     // full-range NV12
    MD_PAF_RGB24_B8G8R8 = 0x16000777u,
    MD_PAF_RGB32_B8G8R8A8 = 0x37000888u,
};

// Codec types of the component registry.
enum {
    MD_CODEC_JPEG = 2,
    MD_CODEC_GIF = 4,
};

#ifdef __cplusplus
}
#endif

#endif
