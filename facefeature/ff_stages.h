// Internal stages of the face-feature finder, in crop or image coordinates.
#ifndef VL_FACEFEATURE_FF_STAGES_H
#define VL_FACEFEATURE_FF_STAGES_H

#include <cstdint>

#include "af_kit.h"
#include "pmjb.h"

extern const int32_t afLogTab[256];

// The four cascade references of the first stage: {none, none, nose, mouth}.
struct PMJB_CASCADEREF {
    const uint8_t* table;
    uint32_t size;
};

// Grey value of image pixel (x, y) by format (x, y inside the image).
int32_t pmjb_GreyAt(const uint8_t* data, int32_t width, int32_t pitch, uint32_t format, int32_t x,
                    int32_t y);

// Upright grey crops, one per orientation; null only when the crop cannot be allocated.
JESTINE_ecl_afImage* CropToGray_0(MHandle mem, const JESTINE_ecl_afImage* img, const __tag_rect& face,
                                  int32_t orientation, uint32_t format, int32_t* heightMinusWidth,
                                  float* scale);
JESTINE_ecl_afImage* CropToGray_90(MHandle mem, const JESTINE_ecl_afImage* img, const __tag_rect& face,
                                   int32_t orientation, uint32_t format, int32_t* heightMinusWidth,
                                   float* scale);
JESTINE_ecl_afImage* CropToGray_180(MHandle mem, const JESTINE_ecl_afImage* img, const __tag_rect& face,
                                    int32_t orientation, uint32_t format, int32_t* heightMinusWidth,
                                    float* scale);
JESTINE_ecl_afImage* CropToGray_270(MHandle mem, const JESTINE_ecl_afImage* img, const __tag_rect& face,
                                    int32_t orientation, uint32_t format, int32_t* heightMinusWidth,
                                    float* scale);

// Maps a crop point back into the image (before clamping) for orientation and Q10 step s.
__tag_point pmjb_CropPointToImage(__tag_point p, const __tag_rect& face, int32_t orientation, int32_t s);

int32_t LocateEyesAndMouth(MHandle mem, const PMJB_CASCADEREF cascades[4], const uint8_t* data,
                           int32_t width, int32_t height, int32_t bpp, int32_t pitch, uint32_t format,
                           __tag_rect face, int32_t orientation, PMJB_WORKPOINTS* pts,
                           AbortCallback cb, int32_t user, int32_t total);

// Search rectangles of the nose and of the mouth (inclusive corners) in the upright grey
// crop of Wc x Hc pixels, from the two outer eye corners; false when the rectangle is empty.
// The trainers cut their samples from the same rectangles.
bool pmjb_NoseSearchRect(int32_t Wc, int32_t Hc, __tag_point e0, __tag_point e7, __tag_rect* r);
bool pmjb_MouthSearchRect(int32_t Wc, int32_t Hc, __tag_point e0, __tag_point e7, __tag_rect* r);
int32_t DetectMouthAndNose(MHandle mem, const PMJB_CASCADEREF cascades[4], const JESTINE_ecl_afImage* crop,
                           const JESTINE_ecl_afImage* header, PMJB_WORKPOINTS* pts, int32_t heightMinusWidth,
                           AbortCallback cb, int32_t user, int32_t total);
int32_t isValidMouth(const __tag_rect& m, int32_t noseCount, const PMJB_WORKPOINTS* pts,
                     const JESTINE_ecl_afImage* crop);
int32_t pmjb_DarkLineResponse(const JESTINE_ecl_afImage* src, JESTINE_ecl_afImage* dst,
                              JESTINE_afMemManager* arena, int32_t n);
// Smallest grey level at which the cumulative histogram reaches `fraction` of the pixels.
int32_t pmjb_PercentileLevel(const JESTINE_ecl_afImage* img, double fraction);

int32_t RefineEyePoints(MHandle mem, PMJB_WORKPOINTS* pts, const JESTINE_ecl_afImage* crop);
void pmjb_afMinMaxLoc(const JESTINE_ecl_afImage* img, const __tag_rect* rect, double* minv, double* maxv,
                      __tag_point* minPos);

int32_t RefineFeaturePoints(MHandle mem, const uint8_t* crop, int32_t W, int32_t H, int32_t bpp,
                            uint32_t format, __tag_rect rect, PMJB_WORKPOINTS* pts, AbortCallback cb,
                            int32_t user, int32_t total);

// Second-stage geometry and point mapping between image and colour crop.
bool pmjb_SecondStageGeometry(const __tag_rect& R, int32_t orientation, int32_t width, int32_t height,
                              uint32_t format, __tag_rect* E, int64_t* step, int32_t* Wp, int32_t* Hp);
__tag_point pmjb_ImageToCrop(__tag_point p, const __tag_rect& E, int64_t step, int32_t orientation, int32_t Wp,
                             int32_t Hp);
__tag_point pmjb_CropToImage(__tag_point p, const __tag_rect& E, int64_t step, int32_t orientation, int32_t Wp,
                             int32_t Hp, int32_t width, int32_t height);
// Fills the colour crop (rows padded to 4 bytes) by bilinear sampling inside E.
void pmjb_FillSecondStageCrop(const PMJB_IMAGE* img, int32_t orientation, const __tag_rect& E, int64_t step,
                              int32_t Wp, int32_t Hp, uint8_t* crop);
int32_t RadialEdgeResponse(int32_t w, int32_t h, int32_t cx, int32_t cy, const int32_t* gx, const int32_t* gy,
                           int32_t* out);

#endif
