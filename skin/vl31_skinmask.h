// Skin mask of the skin engine: face masks grown from colour seeds inside each face
// rectangle, outline lines, chin fade, colour-histogram mask and box smoothing.
#ifndef VL31_SKINMASK_H
#define VL31_SKINMASK_H

#include "pvl.h"
#include "vl31_mask.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declares the steps that build, shape and smooth a skin mask, with the outline record they share.
// Outline points are in image coordinates. The line and fade steps address them by fixed index, so
// outlines with fewer than 95 points have to be rearranged into that order first. In the mask
// steps, s, sx and sy are the image pixels per mask cell.
typedef struct VL31_FACEOUTLINE {
    __tag_point points[95];
    int32_t count;
} VL31_FACEOUTLINE;

// face_histograms takes 768 counters per face, which BuildMask allocates and clears before the
// call.
int32_t VL31FaceMaskFromFaceRectEx(MHandle pool, MHandle extractor, const VL31_IMAGE* image, const __tag_rect* rects,
                                   int32_t count, const int32_t* angles, const VL31_FACEOUTLINE* outlines, int32_t sx,
                                   int32_t sy, VL31_MASK* mask, uint32_t* face_histograms, int32_t extraction);
void VL31ReduceImage(const VL31_IMAGE* source, const VL31_IMAGE* destination, int32_t sx, int32_t sy);
int32_t VL31FaceCentreHisto(MHandle pool, const VL31_IMAGE* image, const __tag_rect* rect, uint32_t* histograms);
int32_t VL31GetTheRGBHisto(MHandle pool, const VL31_IMAGE* image, const __tag_rect* rect, uint32_t* histograms);
void VL31MaskFillQuadBox(const __tag_point* points, uint8_t* data, int32_t pitch);
int32_t VL31GrowSkinRegion(MHandle pool, const VL31_IMAGE* work, VL31_MASK* mask, const VL31_SEEDS* seeds,
                           int32_t cx, int32_t cy, int64_t wx, int64_t wy);

int32_t VL31SmoothMask(MHandle pool, const VL31_MASK* source, VL31_MASK* destination, int32_t n);
int32_t VL31SmoothBlock(MHandle pool, const uint8_t* source, int32_t source_pitch, uint32_t source_type,
                        uint8_t* destination, int32_t destination_pitch, uint32_t destination_type, int32_t width,
                        int32_t height, int32_t n);
// table_pitch is in entries and at least width + 1; each table needs height + 1 rows.
void VL31Integral_UINT32(const uint8_t* source, int32_t source_pitch, uint32_t type, uint32_t* sums,
                         uint32_t* squared, int32_t table_pitch, int32_t width, int32_t height);
void VL31Integral(const uint8_t* source, int32_t source_pitch, uint32_t type, uint16_t* sums, uint32_t* squared,
                  int32_t table_pitch, int32_t width, int32_t height);
int32_t VL31MaskOutlineLines(const VL31_FACEOUTLINE* outlines, int32_t count, VL31_MASK* mask, int32_t s);
int32_t VL31SkinMaskHistoLen(void);
// histogram must have VL31SkinMaskHistoLen() entries. The weight passed during learning is the
// mask byte, 1 to 255.
uint32_t VL31SkinHistoAccumulate(uint32_t colour, uint32_t* histogram, int32_t weight);
// histogram is read and written: on success it holds the updated counts, unless no pixel
// qualified. It may be null, and so may face_mask.
int32_t VL31SkinMaskFromFaceMask(MHandle pool, const VL31_IMAGE* image, const VL31_MASK* face_mask,
                                 uint32_t* histogram, VL31_MASK* output, int32_t sx, int32_t sy);
int32_t VL31RemoveSmallAreaMask(MHandle pool, VL31_MASK* mask);
// Chin fade of one face limited to the face's rectangle (mask coordinates).
int32_t VL31MaskChinFade(MHandle pool, VL31_MASK* mask, const VL31_FACEOUTLINE* outline, const __tag_rect* face,
                         int32_t s);

#ifdef __cplusplus
}
#endif

#endif
