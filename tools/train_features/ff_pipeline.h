// The first stage of the face-feature finder run through the library's own code with
// candidate tables in place of the built-in ones, and the cuts the trainers need: the
// upright grey crop, the eye locator's two 68 x 68 region copies and the nose and mouth
// search images, each exactly as the runtime makes them.
#ifndef VL_TRAIN_FEATURES_FF_PIPELINE_H
#define VL_TRAIN_FEATURES_FF_PIPELINE_H

#include <cstdint>
#include <vector>

#include "pmjb.h"
#include "train_common.h"

namespace ffp {

struct Grey {
    int w = 0, h = 0;
    std::vector<uint8_t> px;  // w * h, no padding
    uint8_t at(int x, int y) const { return px[(size_t)y * w + x]; }
};

struct Table {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};
struct Tables {
    Table eye, nose, mouth;  // null data: the built-in table
};

// Upright grey crop of orientation 1 for the face rectangle (inclusive), as the first
// stage cuts it; scale is 1.0 when not resampled.
bool CutCrop(const train::Photo& photo, const __tag_rect& face, Grey* crop, float* scale);

// The two 68 x 68 eye-search images of a crop (the second one mirrored), and the region
// each was copied from (x0, y0, w, h in crop pixels).
struct EyeRegions {
    Grey img[2];
    int x0[2], y0[2], w, h;
};
void CutEyeRegions(const Grey& crop, EyeRegions* out);
// Nose search image (36 wide) and mouth search image (54 wide) of a crop for given eye
// centres (crop pixels); k is the search image's pixel size in crop pixels and
// (left, top) its origin in the crop. False when the region is empty.
struct SearchImage {
    Grey img;
    double k = 1;
    int left = 0, top = 0;
};
bool CutNoseImage(const Grey& crop, __tag_point leftEye, __tag_point rightEye, SearchImage* out);
bool CutMouthImage(const Grey& crop, __tag_point leftEye, __tag_point rightEye, SearchImage* out);

// First stage on the photo with the given tables. eyeSeeds (crop pixels, left first)
// replaces the eye locator's result when given. Points come back in image coordinates.
struct StageResult {
    int rc = 0;
    bool eyeCascade = false;     // both eyes from the cascade (not the fallback)
    __tag_point eyeSeed[2]{};    // the locator's eye centres in image coordinates
    PMJB_WORKPOINTS pts{};
};
StageResult RunFirstStage(const train::Photo& photo, const __tag_rect& face, const Tables& t,
                          const __tag_point* eyeSeeds = nullptr);

// Teacher face rectangle of a label, inside the photo (inclusive bounds).
__tag_rect FaceRect(const train::Face& f, int w, int h);

}  // namespace ffp

#endif
