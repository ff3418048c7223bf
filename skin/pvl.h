// Public interface of the skin beautification engine: creation and release (with the
// engine's four worker threads), parameter setters, face registration, skin mask,
// softening, skin-tone correction, image utilities and version records.
//
// Images are given as PVL_IMAGE: the VL31_IMAGE layout with an interface format number
// 0..15 (PVL_FMT_*) in the format word. Plane-form layouts (codes 0, 3, 4, 5, 6, 9, 10)
// fill pitch[i] and plane[i]; packed layouts (1, 2, 7, 8, 12..15) fill pitch[0] and put
// their one buffer into `buffer` (plane[0] is accepted too when `buffer` is null).
// The NV21 photographs of the Java layer are code 4: pitch[0], pitch[1], plane[0] (Y),
// plane[1] (interleaved V, U).
#ifndef VL_PVL_H
#define VL_PVL_H

#include "vl_types.h"
#include "vl31_image.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef VL31_IMAGE PVL_IMAGE;

// Interface format numbers.
enum {
    PVL_FMT_GRAY = 0,      // 8-bit grey, one plane
    PVL_FMT_Y1VY0U = 1,    // packed 4:2:2 Y1, V, Y0, U
    PVL_FMT_YUYV = 2,      // packed 4:2:2 Y0, U, Y1, V
    PVL_FMT_NV12 = 3,      // semi-planar 4:2:0, pairs U, V
    PVL_FMT_NV21 = 4,      // semi-planar 4:2:0, pairs V, U
    PVL_FMT_I420 = 5,      // planar 4:2:0
    PVL_FMT_I422 = 6,      // planar 4:2:2
    PVL_FMT_Y2C11 = 7,     // packed Y0, Y1, U, V
    PVL_FMT_UYVY = 8,      // packed 4:2:2 U, Y0, V, Y1
    PVL_FMT_NV16 = 9,      // semi-planar 4:2:2
    PVL_FMT_I444 = 10,     // planar 4:4:4
    PVL_FMT_NONE = 11,     // refused by every operation
    PVL_FMT_YUV444 = 12,   // packed 4:4:4 Y, U, V
    PVL_FMT_Y8C44 = 13,    // packed Y8C44
    PVL_FMT_BGR = 14,      // packed B, G, R
    PVL_FMT_RGB = 15,      // packed R, G, B
};

// Result codes (see also VL31_ERR_* in vl31_image.h).
enum {
    PVL_OK = 0,
    PVL_ERR_NULL = -2,           // null engine or missing argument
    PVL_ERR_UNAVAILABLE = -3,    // the operation cannot run in this build yet
    PVL_ERR_FORMAT = -101,
    PVL_ERR_SIZE = -102,
    PVL_ERR_NOMEM = -201,
    PVL_ERR_NO_FACE = -905,
    PVL_ERR_NO_SEED = -1001,
};

// Creation flags.
enum {
    PVL_FLAG_HISTOGRAM_MASK = 0x10,
    PVL_FLAG_EXTRACTOR = 0x10000,        // the beautification engine passes this one alone
    PVL_FLAG_EXTRACTOR_MASK = 0x100000,
};

typedef struct PVL_FACEPOINTS {
    __tag_point* points;
    int32_t count;         // 4, 16 or 95
} PVL_FACEPOINTS;

typedef struct PVL_FACES {
    __tag_rect* rects;          // count rectangles in image pixels
    int32_t* angles;            // one angle per face: 0, 90, 180 or 270 degrees; or null
    PVL_FACEPOINTS* points;     // one point list per face, or null
    int32_t count;
    uint32_t user;              // stored, not interpreted
} PVL_FACES;

typedef struct PVL_VERSION {
    int32_t major;
    int32_t minor;
    int32_t revision;
    int32_t build;
    const char* version;
    const char* date;
    const char* notice;
} PVL_VERSION;

typedef PVL_VERSION PSE_VERSION;

// Creates the engine over a memory pool (0 = heap). The handle receives the engine
// whenever its record could be allocated, also on failure; release it with PVL_UnInit.
// 0, -201, or the failing step's code.
int32_t PVL_Init(MHandle pool, uint32_t flags, MHandle* handle);
// Stops the workers and returns every block to the pool; null is ignored.
void PVL_UnInit(MHandle engine);

// A level of -1 leaves that level unchanged. 0, or -2 for a null engine.
int32_t PVL_SetSkinComplexionLevel(MHandle engine, int32_t level_a, int32_t level_b);
int32_t PVL_SetSkinComplexionColor(MHandle engine, uint32_t color);
// Both return the previous value, or -2 for a null engine.
int32_t PVL_SetSoftenLevel(MHandle engine, int32_t level);
int32_t PVL_SetSoftenModel(MHandle engine, int32_t model);

// Registers the image (its planes stay the caller's) and copies the faces. 0, -2, -201.
int32_t PVL_ResetFacesInImage(MHandle engine, const PVL_IMAGE* image, const PVL_FACES* faces);
// Copy of the descriptor with the interior code in the format word.
PVL_IMAGE PVL_TransToInteriorImgFmt(const PVL_IMAGE* image);

// Builds (once per registration) or reuses the skin mask. image may be null (the
// registered image); output (may be null) receives the mask as code 0 in single-buffer
// form, owned by the engine.
int32_t PVL_SkinMaskDetect(MHandle engine, int32_t reserved, const PVL_IMAGE* image, PVL_IMAGE* output);
int32_t PVL_SkinSoften(MHandle engine, const PVL_IMAGE* input, const PVL_IMAGE* output);
int32_t PVL_SkinComplexion(MHandle engine, const PVL_IMAGE* source, const PVL_IMAGE* destination);
// Installs a caller's mask (single-buffer form). -2 null engine, 0 for a null mask.
int32_t PVL_SkinMaskSet(MHandle engine, const PVL_IMAGE* mask);
void PVL_SaveSkinMask(void);

const PVL_VERSION* PVL_GetVelvaneVersion(void);
const PSE_VERSION* PVL_GetSkinMaskVersion(void);

// Image utilities (interface format numbers).
int32_t PVL_SetPixel(const PVL_IMAGE* image, int32_t x, int32_t y, uint32_t value);
uint32_t PVL_GetPixel(const PVL_IMAGE* image, int32_t x, int32_t y);
PVL_IMAGE PVL_ImgOffSet(const PVL_IMAGE* image, int32_t x, int32_t y);
int32_t PVL_Cpy(const PVL_IMAGE* source, const PVL_IMAGE* destination);
int32_t PVL_ImgFmtTrans(const PVL_IMAGE* source, const PVL_IMAGE* destination);
int32_t PVL_ImgCreate(MHandle pool, PVL_IMAGE* image, int32_t width, int32_t height, uint32_t code);
void PVL_ImgRelease(MHandle pool, PVL_IMAGE* image);

// Skin-extraction component.
int32_t PSE_Create(MHandle pool, MHandle* context);
int32_t PSE_Release(MHandle context);
const PSE_VERSION* PSE_GetVersion(void);

#ifdef __cplusplus
}
#endif

#endif
