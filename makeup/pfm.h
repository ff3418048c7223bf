// Makeup engine: blush on both cheeks of a portrait.
//
// Flat interface with the prefix PFM_. The engine is created over a memory pool, given
// an image (PFM_SetInputImage), a blush level and colour, and one face's outline at a
// time (PFM_SetInputFaceOutline), after which PFM_Blush paints that face's cheeks.
// No globals, no threads, no locks.
#ifndef VL_MAKEUP_PFM_H
#define VL_MAKEUP_PFM_H

#include "vl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Result codes of the engine.
enum {
    PFM_OK = 0,
    PFM_ERR_NULL = -2,                // null engine, image or points
    PFM_ERR_UNSUPPORTED = -101,       // unsupported format or operation
    PFM_ERR_NO_MEMORY = -201,
    PFM_ERR_POINT_COUNT = -1202,      // unsupported outline point count, or model anchors != 3
    PFM_ERR_MODEL_FORMAT = -1502,     // blush model not one-channel on the single-colour path
    PFM_ERR_MODEL_ANCHORS = -1505,    // blush-area query with a model whose anchors != 3
    PFM_ERR_COLOR_COUNT = -1507,      // colour count below 1 or not the model's channel count
};

// Makeup format codes of the images handed to the engine.
enum {
    PFM_FMT_GRAY = 0x11,
    PFM_FMT_PLANES2 = 0x12,
    PFM_FMT_PLANES3 = 0x13,
    PFM_FMT_PLANES4 = 0x14,
    PFM_FMT_YUYV = 0x23,        // packed 4:2:2 Y0 U Y1 V
    PFM_FMT_PACKED3_RAW = 0x33, // packed 3 bytes, colour used without conversion
    PFM_FMT_YVYU = 0x123,       // packed 4:2:2 Y1 V Y0 U
    PFM_FMT_PACKED3 = 0x133,
    PFM_FMT_NV12 = 0x223,
    PFM_FMT_PACKED2 = 0x233,
    PFM_FMT_NV21 = 0x323,
    PFM_FMT_I420 = 0x423,
    PFM_FMT_I422 = 0x523,
    PFM_FMT_YYUV = 0x623,       // packed 4:2:2 Y0 Y1 U V
    PFM_FMT_UYVY = 0x723,
    PFM_FMT_YUV444 = 0x823,     // packed 4:4:4 Y U V
    PFM_FMT_Y8U4V4 = 0x923,     // 16-byte groups: 8 Y, 4 U, 4 V
    PFM_FMT_NV16 = 0xA23,
    PFM_FMT_I444 = 0xB23,
};

// Image record: format code, size, four planes and their pitches in bytes. Handed to the
// engine with a makeup format code; inside, the engine keeps it with its interior code.
typedef struct PFM_IMAGE {
    uint32_t u32Format;
    int32_t i32Width;
    int32_t i32Height;
    uint8_t* ppu8Plane[4];
    int32_t pi32Pitch[4];
} PFM_IMAGE;

// A caller's blush template in place of the built-in one.
typedef struct PFM_BLUSHMODEL {
    PFM_IMAGE image;          // format word: interior code once the engine holds it
    __tag_point* pAnchors;    // template coordinates: contour point, eye corner, mouth corner
    int32_t lAnchorCount;     // must be 3
} PFM_BLUSHMODEL;

typedef struct PFM_VERSION {
    int32_t lMajor;
    int32_t lMinor;
    int32_t lBuild;
    int32_t lRevision;
    const char* Version;
    const char* BuildDate;
    const char* CopyRight;
} PFM_VERSION;

typedef struct PFM_ENGINE PFM_ENGINE;  // opaque to callers (pfm_engine.h)

// Creates the engine (blush intensity 50, one colour 0x6D80E1). 0, or -201 with *engine 0.
// -2 for a null out-pointer.
int32_t PFM_InitialEngine(MHandle pool, PFM_ENGINE** engine);
// Frees the engine, its cached masks and curves and its image record; nothing for null.
void PFM_UnInitialEngine(PFM_ENGINE* engine);
// Stores the image (its makeup code converted to the interior code) for later calls.
// 0, -2 null engine or image, -201 out of memory.
int32_t PFM_SetInputImage(PFM_ENGINE* engine, const PFM_IMAGE* image);
// Stores the blush level (0..100). 0, or -2 for a null engine.
int32_t PFM_SetBlushIntensity(PFM_ENGINE* engine, int32_t level);
// Copies `count` colour words (r | g << 8 | b << 16) into the engine's four slots; a count
// above four keeps the first four. 0, -2 null engine or colours, -1507 count below 1.
int32_t PFM_SetBlushMultiColor(PFM_ENGINE* engine, const uint32_t* colours, int32_t count);
// Takes one face's 95 outline points, or its 16 key points. 0, -2 null engine or points,
// -1202 for any other count (nothing changes).
int32_t PFM_SetInputFaceOutline(PFM_ENGINE* engine, const __tag_point* points, int32_t count);
// Paints blush on both cheeks of the face last given into the image. The two last
// words are reserved (0). 0, -2, -201, -1202, -1502, -1507, or -101 when the blush
// painter is not available in this build.
int32_t PFM_Blush(PFM_ENGINE* engine, const PFM_IMAGE* image, int32_t reserved1,
                  int32_t reserved2);
// The static version record.
const PFM_VERSION* PFM_GetBlushVersion(void);

#ifdef __cplusplus
}
#endif

#endif
