// Eye-centre locator: a lookup-table Haar cascade trained on one open eye, scanned over
// two corner regions of each face, with a dark-band two-means fallback.
#ifndef VL_FACEFEATURE_EYE_LOCATOR_H
#define VL_FACEFEATURE_EYE_LOCATOR_H

#include <cstdint>

#include "af_kit.h"
#include "vl_types.h"

enum { JESTINE_KINDS = 11, JESTINE_LUT_BINS = 48, JESTINE_MAX_FACES = 15 };

// One stage of the loaded cascade.
struct JESTINE_ecl_LUTHaarStage {
    int32_t thresholdMinus1;  // T - 1
    int32_t count;
    int32_t kindCount[JESTINE_KINDS];
    uint8_t* rects;           // 12 bytes per classifier: a, b, c (x, y, w, h)
    int32_t* offsets[4];      // per scale: integral offsets, words per classifier by kind
    int32_t* pairs;           // per classifier: bias = 8192 - c, scale = d
    int32_t* luts;            // per classifier: 48 entries
};

// The loaded cascade: one zeroed block whose size depends on the kind and scale count.
struct JESTINE_ecl_LUTHaarCascade {
    int32_t stageCount;
    int32_t scaleCount;
    int32_t windowWidth;
    int32_t windowHeight;
    int64_t* areas;           // per scale, largest scale first
    JESTINE_ecl_LUTHaarStage* stages;
    JESTINE_ecl_afMat sum;
    JESTINE_ecl_afMat sqsum;
    const int32_t* sqCorner[4];
    const int32_t* sumCorner[4];
    int32_t extentX[4];       // per scale: the furthest column/row a feature reaches
    int32_t extentY[4];
    uint32_t blockSize;
};

// Block size of a loaded cascade of this kind with S scales.
uint32_t JESTINE_ecl_LUTHaarCascadeBytes(int32_t kind, int32_t scales);
// Loads a stored table of `size` bytes; null when it is malformed, does not fit its
// block, or memory runs out. scales 1..4.
JESTINE_ecl_LUTHaarCascade* JESTINE_ecl_LoadLUTHidCascade(MHandle mem, const uint8_t* table,
                                                         uint32_t size, int32_t scales,
                                                         int32_t kind);
void JESTINE_ecl_ReleaseLUTHidCascade(MHandle mem, JESTINE_ecl_LUTHaarCascade** cascade);

// Hit of the scan.
struct JESTINE_ecl_Hit {
    int32_t x, y, width, height, neighbours, confidence;
};
int32_t JESTINE_ecl_afIsSameGroup(const void* a, const void* b);
// Scan of an 8-bit image; sequence of JESTINE_ecl_Hit in the storage, null on failure.
JESTINE_ecl_afSeq* JESTINE_ecl_HaarDetectObjects(const JESTINE_ecl_afImage* img,
                                                 JESTINE_ecl_LUTHaarCascade* cascade,
                                                 JESTINE_ecl_afMemStorage* storage, MHandle mem,
                                                 int32_t minNeighbours);
// Grouping of raw hits as the scan does it (exposed for tests).
JESTINE_ecl_afSeq* JESTINE_ecl_GroupHits(const JESTINE_ecl_afSeq* raw,
                                         JESTINE_ecl_afMemStorage* storage, int32_t minNeighbours);

// Copies a region of the image's first plane into the work image (bilinear, 16.16).
// 0, 3 for a format other than 0x601, 0x701, 0x801, 2 for a bad argument.
int32_t JESTINE_ecl_CropRegionToImage(const __tag_PSVL_OFFSCREEN* image, JESTINE_ecl_afImage* work,
                                      int32_t x0, int32_t y0, int32_t w, int32_t h, int32_t mirror,
                                      int32_t orientation);

struct PL_JESTINE_EYERECT {
    int32_t x, y, width, height;
};
struct PL_JESTINE_FACEEYES {
    PL_JESTINE_EYERECT eye[2];
    int32_t count;
};
struct PL_JESTINE_FACEINPUT {
    const __tag_rect* rects;
    const int32_t* orientations;
    int32_t count;
};
struct PL_JESTINE_EYERESULT {
    PL_JESTINE_FACEEYES* faces;
    int32_t* flags;
    int32_t faceCount;
    int32_t twoEyeFaces;
};
struct PL_JESTINE_ENGINE {
    MHandle mem;
    JESTINE_ecl_LUTHaarCascade* cascade;
    PL_JESTINE_FACEEYES* faces;
    int32_t* flags;
};

int32_t PL_JESTINE_InitialEngine(MHandle mem, PL_JESTINE_ENGINE** out);
int32_t PL_JESTINE_UnInitialEngine(PL_JESTINE_ENGINE* engine);
int32_t PL_JESTINE_EyeCenterLocation(PL_JESTINE_ENGINE* engine, const __tag_PSVL_OFFSCREEN* image,
                                     const PL_JESTINE_FACEINPUT* faces, PL_JESTINE_EYERESULT* result);

// The fallback on one face: two 1x1 rectangles at the dark-band cluster centres.
// 0, or 4 when its buffers cannot be allocated.
int32_t JESTINE_ecl_EyeFallback(MHandle mem, const __tag_PSVL_OFFSCREEN* image, const __tag_rect& face,
                                int32_t orientation, PL_JESTINE_FACEEYES* out);
// Weighted two-means of a 100 x 45 map (iterations bounded); centres in c[0..3].
void JESTINE_ecl_TwoMeans(const uint8_t* map, int32_t w, int32_t h, int32_t pitch, int32_t c[4]);

// Built-in open-eye table.
extern const uint8_t cascade_open_eye_jestine[];
extern const uint32_t cascade_open_eye_jestine_size;

#endif
