// Beautification engine: the one handle through which the Java entry layer drives
// portrait beautification. It owns the face-shape, skin and makeup engines, a copy of
// the caller's parameter record, the face work buffer of the detection stages and the
// record of which processing steps ran.
#ifndef VL_BEAUTY_PSM_H
#define VL_BEAUTY_PSM_H

#include "vl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Result codes of the engine.
enum {
    PSM_OK = 0,
    PSM_ERR_NO_MEMORY = -201,
    PSM_ERR_NO_FACE = -901,          // face count below 1
    PSM_ERR_ORIENTATION = -902,      // an orientation code outside 1..4
    PSM_ERR_INVALID_PARAM = -2001,
    PSM_ERR_SUBENGINE = -2002,       // a sub-engine failed to start, or the callback stopped the chain
};

enum {
    PSM_MAX_FACES = 10,
    PSM_KEY_POINTS = 4,              // outer eye corners, then mouth corners
    PSM_OUTLINE_POINTS = 95,
    PSM_SCRATCH_POINTS = PSM_KEY_POINTS + PSM_OUTLINE_POINTS,
    PSM_MODEL_DATA_SIZE = 714880,    // bytes of the outline locator's model data
};

// Orientation codes of the faces.
enum {
    PSM_ORIENT_UP = 1,
    PSM_ORIENT_90 = 2,
    PSM_ORIENT_270 = 3,
    PSM_ORIENT_180 = 4,
};

// Soften model numbers (PSM_SetSoftenModel).
enum {
    PSM_SOFTEN_MODEL_DEFAULT = 1,
};

// Parameters of one request; the caller fills it, PSM_SetParam copies it in.
typedef struct PSM_FACEPARAM {
    int32_t lChinLevel;          // sharp chin, 0 = off
    int32_t lEyeLevel;           // larger eyes, 0 = off
    int32_t lSoftenLevel;        // 0 = off
    int32_t lBlushLevel;         // 0 = off; outline detection needs mode 1 when not 0
    uint32_t u32BlushColor;      // red in bits 0-7, green 8-15, blue 16-23
    int32_t lComplexionLevel;    // skin tone, 0 = off
    __tag_rect rcFace[PSM_MAX_FACES];   // image pixels
    int32_t lFaceNum;            // 1..10
    int32_t lReserved[10];       // written as 0, read by nothing
    int32_t lFaceOrient[PSM_MAX_FACES]; // 1 upright, 2 turned 90, 3 turned 270, 4 turned 180
    // The outline locator's PSM_MODEL_DATA_SIZE bytes, or null when no valid model data
    // exists (then only requests without blush can run).
    const uint8_t* pModelData;
} PSM_FACEPARAM;

// Faces found in a photograph by face detection.
typedef struct PSM_FACELIST {
    __tag_rect rcFace[PSM_MAX_FACES];   // image pixels
    int32_t lFaceNum;                   // 0..10
    int32_t lScore[PSM_MAX_FACES];      // 0..100
    int32_t lFaceOrient[PSM_MAX_FACES]; // 1..4
} PSM_FACELIST;

// One flag per processing step, 1 when the step completed in the last process call.
typedef struct PSM_RESULT {
    int32_t bChin;
    int32_t bEye;
    int32_t bSoften;
    int32_t bBlush;
    int32_t bComplexion;
} PSM_RESULT;

// Work buffer of the detection stages, read by the processing chain.
typedef struct PSM_FACEWORK {
    int32_t lPointCount;         // points of the last outline detection: 4 or 99
    __tag_rect rcFace[PSM_MAX_FACES];
    int32_t lFaceOrient[PSM_MAX_FACES];
    __tag_point scratch[PSM_SCRATCH_POINTS];   // 0-3 key points, 4-98 outline of the face being located
    __tag_point keyPoints[PSM_MAX_FACES][PSM_KEY_POINTS];
    __tag_point outline[PSM_MAX_FACES][PSM_OUTLINE_POINTS];
} PSM_FACEWORK;

// The record behind the engine handle.
typedef struct PSM_ENGINE {
    MHandle hMemMgr;             // every engine allocation uses it
    int32_t lSoftenModel;        // 1 after PSM_Init
    PSM_FACEPARAM* pParam;
    PSM_FACEWORK* pWork;
    PSM_RESULT* pResult;
    MHandle hFaceShape;          // face-shape engine
    MHandle hSkin;               // skin engine
    MHandle hMakeup;             // makeup engine
} PSM_ENGINE;

typedef struct PSM_VERSION {
    int32_t lMajor;
    int32_t lMinor;
    int32_t lBuild;
    int32_t lRevision;
    const char* Version;
    const char* BuildDate;
    const char* CopyRight;
} PSM_VERSION;

// Creates the engine and its three sub-engines over the pool. 0 and the handle; on
// failure the handle is 0 and everything made so far is released: -2001 null handle
// pointer, -201 out of memory, -2002 a sub-engine failed to start.
int32_t PSM_Init(MHandle pool, MHandle* handle);
// Releases everything and sets *handle to 0. -2001 when the handle is 0.
int32_t PSM_Uninit(MHandle* handle);
// Checks the record and copies it into the engine. -2001 null engine or record, a face
// count above 10, face 0's orientation outside 1..4, or blush asked for without model
// data; -901 face count below 1. A rejected record leaves the previous copy in place.
int32_t PSM_SetParam(MHandle engine, const PSM_FACEPARAM* param);
// Copies the engine's parameter record out. -2001 for a null engine.
int32_t PSM_GetParam(MHandle engine, PSM_FACEPARAM* param);
// Copies the step flags of the last process call out. -2001 for a null engine.
int32_t PSM_GetResult(MHandle engine, PSM_RESULT* result);
// Stores the soften model number. -2001 for a null engine.
int32_t PSM_SetSoftenModel(MHandle engine, int32_t model);
// Copies the version record (the text pointers, not the texts).
void PSM_GetVersion(PSM_VERSION* version);
// Selector 1: the outline locator's version text into buffer (at least 9 bytes), 0;
// 3 (buffer untouched) while the outline locator is not part of the build.
// Any other selector, or a null buffer: 2, buffer untouched.
int32_t PSM_GetVersion_inter(char* buffer, int32_t selector);


// Face detection on a still photograph: creates a face detector over the engine's pool,
// detects once (at most 10 faces) and releases it. Faces seen upright, turned 90, 270 or
// 180 degrees (also sideways at those turns) are kept with codes 1..4; rolled views are
// dropped. The image descriptor is not written. 0; -2001 null engine, image, first plane
// or output, a size below 1 or a scale below 1; -201 out of memory; or the detector's
// error. Early returns leave the output untouched.
int32_t PSM_FaceDetect(MHandle engine, const __tag_PSVL_OFFSCREEN* image, PSM_FACELIST* faces,
                       int32_t scale);

// Outline detection modes.
enum {
    PSM_OUTLINE_KEYPOINTS = 0,   // four key points per face (face-feature library)
    PSM_OUTLINE_FULL = 1,        // the 95-point outline per face (outline locator)
};

// Result of a mode 1 outline detection while the outline locator is not part of the build.
enum { PSM_ERR_OUTLINE_UNAVAILABLE = 3 };

// Locates the faces of the accepted parameter record in the image and fills the work
// buffer (rectangles pulled inside the image, codes, key points, outlines in mode 1).
// A face whose points cannot be located is dropped from the request (the parameter copy's
// face list closes up); when no face is left the first face's error is returned.
// 0; -2001 null engine or image, bad size or plane, an unknown image format, a mode other
// than 0 and 1, mode 0 while blush is asked for, a mode 1 without model data, or a face
// rectangle outside the image; -901 no face; -902 an orientation code outside 1..4;
// -201 out of memory; or the error of the feature library or the outline locator
// (PSM_ERR_OUTLINE_UNAVAILABLE for mode 1 while the locator is not built).
int32_t PSM_OutlineDetect(MHandle engine, const __tag_PSVL_OFFSCREEN* image, int32_t mode);

// Raw detector output (priority 2, scale 30, at most 10 faces): rectangles and the
// detector's own orientation codes. `count` is written only when faces were found.
// 0; -1 when the detector cannot start; -2001 for null arguments.
int32_t GetFDFaceRects(MHandle engine, const __tag_PSVL_OFFSCREEN* image, __tag_rect* rects,
                       int32_t* count, int32_t reserved1, int32_t reserved2, int32_t* codes);

// Rescales the located key points, outlines and rectangles of every face.
// 0; -2001 null engine or a factor of 0; -901 no face.
int32_t PSM_OutlineScaler(MHandle engine, float sx, float sy);

// Runs the processing chain on the output image (after copying the input into it when
// they are different buffers): softening, skin tone, blush, face shape; progress 25, 50,
// 75 and 100 to the callback, which stops the chain by answering -2002. Step flags in
// the result record (cleared first). 0; -2001 bad arguments, an unknown image format,
// differing images or a face outside the image; -901 no face; -902 a bad orientation
// code; -2002 stopped; -1 soften model outside 0..3; or the error of the makeup engine's
// image set-up or of the face-shape intensity call.
int32_t PSM_Process(MHandle engine, const __tag_PSVL_OFFSCREEN* input,
                    const __tag_PSVL_OFFSCREEN* output, AbortCallback callback, int32_t user);

#ifdef __cplusplus
}
#endif

#endif
