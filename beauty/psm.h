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

#ifdef __cplusplus
}
#endif

#endif
