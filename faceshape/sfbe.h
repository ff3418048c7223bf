// Face-shape effect engine: larger eyes ("bubble eyes") and a slimmer chin
// ("sharp chin") for every face of a YUV image, by fixed-point radial warps.
//
// Flat interface: SFBE_Init makes a context over a memory pool, SFBE_SetIntensity sets
// the two effect levels, SFBE_Transform warps the faces of one image, SFBE_UnInit
// releases the context. No global state, no threads, no locks: one context serves one
// call at a time.
#ifndef VL_FACESHAPE_SFBE_H
#define VL_FACESHAPE_SFBE_H

#include "vl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Result codes of the engine.
enum {
    SFBE_OK = 0,
    SFBE_ERR_PARAM = 2,        // invalid argument or face
    SFBE_ERR_UNSUPPORTED = 3,  // the operation is not available in this build
    SFBE_ERR_NO_MEMORY = 4,
    SFBE_ERR_ABORTED = 6,      // the progress callback asked to stop
};

// Effect modes of the context.
enum {
    SFBE_MODE_BOTH = 0,
    SFBE_MODE_CHIN = 1,
    SFBE_MODE_EYE = 2,
};

// Levels of a new context.
enum { SFBE_DEFAULT_INTENSITY = 30 };

typedef struct SFBE_CONTEXT SFBE_CONTEXT;  // opaque to callers (sfbe_context.h)

// The face list handed to SFBE_Transform.
typedef struct SFBE_FACEINFO {
    __tag_rect* pFaceRects;      // one rectangle a face, image pixels
    int32_t* pFaceOrient;        // one code a face: 1 upright, 2 turned 90, 3 turned 270, 4 turned 180
    int32_t lFaceNum;            // number of faces
    __tag_point* pKeyPoints;     // optional key points of all faces, face after face, or null
    int32_t lKeyPointTotal;      // number of points in pKeyPoints for all faces together
} SFBE_FACEINFO;

typedef struct SFBE_VERSION {
    int32_t lMajor;
    int32_t lMinor;
    int32_t lBuild;
    int32_t lRevision;
    const char* Version;
    const char* BuildDate;
    const char* CopyRight;
} SFBE_VERSION;

// Creates a context (both effects, chin and eye level 30). 0; 2 for a null out-pointer;
// 4 out of memory (everything made so far released, *out left unchanged).
int32_t SFBE_Init(MHandle pool, SFBE_CONTEXT** out);
// Releases the context and its buffers; 2 for a null handle, else 0. The caller's copy
// of the handle is not cleared.
int32_t SFBE_UnInit(SFBE_CONTEXT* handle);
// Sets the chin and eye levels. Each level is brought into range on its own (negative ->
// 30, above 100 -> 100); one level 0 runs only the other effect; both 0 returns 2 and
// changes nothing; 2 for a null handle; else 0.
int32_t SFBE_SetIntensity(SFBE_CONTEXT* handle, int32_t chin, int32_t eye);
// Copies the version record; nothing for a null pointer.
void SFBE_GetVersion(SFBE_VERSION* out);
// Warps the eyes and chin of every face of src. With dst null the warp runs in place;
// with dst given it must match src in size and format. 0; 2 invalid argument or face;
// 4 out of memory; 6 stopped by the callback; or the key-point search's error. While the
// warps are not part of the build, a call that passes the argument checks answers 3 and
// leaves both images untouched.
int32_t SFBE_Transform(SFBE_CONTEXT* handle, __tag_PSVL_OFFSCREEN* src, SFBE_FACEINFO* faces,
                       __tag_PSVL_OFFSCREEN* dst, AbortCallback callback, int32_t user);

#ifdef __cplusplus
}
#endif

#endif
