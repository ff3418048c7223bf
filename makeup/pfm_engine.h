// Inside of the makeup engine: the engine record, interior image codes, area masks and
// curves, and the helpers the interface uses.
#ifndef VL_MAKEUP_PFM_ENGINE_H
#define VL_MAKEUP_PFM_ENGINE_H

#include "pfm.h"

#ifdef __cplusplus
extern "C" {
#endif

// Interior format codes (bits 20-23 colour family, 4-7 bytes a sample, 0-3 planes or
// components, 28 planar).
enum {
    PFM_IFMT_GRAY = 0x10100011u,
    PFM_IFMT_PLANES2 = 0x10100012u,
    PFM_IFMT_PLANES3 = 0x10100013u,
    PFM_IFMT_PLANES4 = 0x10100014u,
    PFM_IFMT_YUYV = 0x21200013u,
    PFM_IFMT_PACKED3_RAW = 0x00700013u,
    PFM_IFMT_YVYU = 0x25200013u,
    PFM_IFMT_PACKED3 = 0x00600013u,
    PFM_IFMT_NV12 = 0x51200013u,
    PFM_IFMT_PACKED2 = 0x01600013u,
    PFM_IFMT_NV21 = 0x52200013u,
    PFM_IFMT_I420 = 0x50200013u,
    PFM_IFMT_I422 = 0x30200013u,
    PFM_IFMT_YYUV = 0x24200013u,
    PFM_IFMT_UYVY = 0x22200013u,
    PFM_IFMT_YUV444 = 0x00200013u,
    PFM_IFMT_Y8U4V4 = 0x23200013u,
    PFM_IFMT_NV16 = 0x36200013u,
    PFM_IFMT_I444 = 0x10200013u,
};

enum {
    PFM_DEFAULT_INTENSITY = 50,
    PFM_DEFAULT_COLOR = 0x6D80E1u,  // r 225, g 128, b 109
    PFM_COLOR_SLOTS = 4,
    PFM_OUTLINE_POINTS = 95,
    PFM_KEY_POINTS = 16,
};

// 8-bit weights over a half-open image rectangle [left, right) x [top, bottom); data
// addresses (left, top).
typedef struct PFM_AREAMASK {
    uint8_t* pData;
    int32_t lPitch;
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} PFM_AREAMASK;

// 8-bit weights of a template, addressed from (0, 0).
typedef struct PFM_MASK {
    uint8_t* pData;
    int32_t lPitch;
    int32_t lWidth;
    int32_t lHeight;
} PFM_MASK;

// A point list owned by the engine.
typedef struct PFM_CURVE {
    __tag_point* pPoints;
    int32_t lCount;
} PFM_CURVE;

struct PFM_ENGINE {
    MHandle hMemMgr;
    PFM_IMAGE* pInputImage;          // made by the first PFM_SetInputImage
    __tag_point browPts[6];
    int32_t bBrowPtsSet;
    __tag_point eyePts[2][4];        // per eye: left corner, upper-lid middle, right corner, lower-lid middle
    int32_t bEyePtsSet;
    __tag_point cheekPts[2][3];      // per cheek: contour point, eye corner, mouth corner
    int32_t bCheekPtsSet;
    __tag_point lipKeyPts[6];
    __tag_point lipPts[14];
    int32_t lLipKeyState;            // 2 after a 95-point outline, 0 after 16 key points
    __tag_point ptBuffer[14];
    PFM_AREAMASK eyeMasks[2];
    int32_t eyeMaskModes[2];         // 0 no mask, 1 template masks, 2 masks from curves
    PFM_CURVE eyeCurves[2];
    int32_t eyeCurvePointCounts[2];
    PFM_AREAMASK lipMasks[2];
    PFM_CURVE lipCurves[2];
    int32_t lBlushIntensity;
    uint32_t blushColors[PFM_COLOR_SLOTS];
    int32_t lBlushColorCount;
    PFM_BLUSHMODEL blushModel;       // all zero until a model is set
};

// Copy of the descriptor with the makeup code replaced by the interior code (codes not
// in the table pass unchanged); planes and pitches are the caller's. Returns out.
PFM_IMAGE* TransToInteriorImgFmt(PFM_IMAGE* out, const PFM_IMAGE* descriptor);

// Frees the point array when there is one and zeroes both fields.
void pfmReleaseCurve(MHandle pool, PFM_CURVE* curve);
// 1 when the first n points of a and b are equal (also for n < 1), else 0.
int32_t pfmIsSameFeaturePts(const __tag_point* a, const __tag_point* b, int32_t n);

// Area mask over rect: pitch = width raised to a multiple of 4, pitch x height bytes
// (not cleared). 0, -201 out of memory (data left null).
int32_t pfmAreaMaskCreate(MHandle pool, PFM_AREAMASK* mask, const __tag_rect* rect);
// Fills pitch x height bytes with value.
void pfmAreaMaskSet(PFM_AREAMASK* mask, uint8_t value);
// Frees the data and zeroes all six fields.
void pfmAreaMaskRelease(MHandle pool, PFM_AREAMASK* mask);

#ifdef __cplusplus
}
#endif

#endif
