// Inside of the beautification engine: helpers the detection stages and the processing
// chain share with the record calls.
#ifndef VL_BEAUTY_PSM_ENGINE_H
#define VL_BEAUTY_PSM_ENGINE_H

#include "psm.h"

#ifdef __cplusplus
extern "C" {
#endif

// Clears the step flags; every process call starts with it, so that a flag tells that
// its step succeeded in that call and not in some earlier one.
void psmResultClear(PSM_ENGINE* engine);
// 1 when the accepted parameter record carries model data for the outline locator.
int32_t psmHasModelData(const PSM_ENGINE* engine);


// Face detector view -> orientation code 1..4 of the engine; 0 for a view that is dropped.
int32_t psmMapDetectorOrientation(int32_t code);

// Image formats the stages and the chain accept.
int32_t psmKnownFormat(uint32_t format);

// Locates one face: mode 0 the four key points into points[0..3]; mode 1 the 95-point
// outline into points[4..98]. *pointCount receives 4 or 99, also on failure.
int32_t DoFaceOutline(PSM_ENGINE* engine, const __tag_PSVL_OFFSCREEN* image, const __tag_rect* rect,
                      __tag_point* points, int32_t* pointCount, int32_t orientation, int32_t mode);

// The chain itself, in place on image.
int32_t DoFaceMakeup_Full_NoRoll(PSM_ENGINE* engine, __tag_PSVL_OFFSCREEN* image,
                                 __tag_PSVL_OFFSCREEN* output, __tag_rect* rects, int32_t count,
                                 __tag_point* keyPoints, __tag_point* outlines, int32_t pointCount,
                                 int32_t* orientations, AbortCallback callback, int32_t user);

// Face-shape effects on one image (in place). -1 null rectangles; else the result of the
// intensity call or of the transform.
int32_t DoYouthen(__tag_PSVL_OFFSCREEN image, MHandle shape, __tag_rect* rects, int32_t chin,
                  int32_t eye, __tag_point* points, int32_t pointTotal, int32_t* orientations,
                  int32_t count);

// Copies `rows` rows of 2 x width bytes, each side stepping by its own pitch.
void MemCopyYuyv(const uint8_t* source, int32_t width, int32_t rows, int32_t sourcePitch,
                 uint8_t* destination, int32_t reserved1, int32_t reserved2,
                 int32_t destinationPitch);

#ifdef __cplusplus
}
#endif

#endif
