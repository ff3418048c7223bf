// Labelled faces for the feature trainers: the teacher's eye centres, nose and mouth per
// face, photos mirrored on request, and jittered face rectangles with fixed seeds.
#ifndef VL_TRAIN_FEATURES_FF_DATA_H
#define VL_TRAIN_FEATURES_FF_DATA_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ff_pipeline.h"

namespace ffd {

struct Pt {
    double x = 0, y = 0;
};

// One face as the trainers use it, in the coordinates of its (possibly mirrored) photo.
struct FaceView {
    train::Photo photo;
    __tag_rect box{};        // teacher box, inclusive
    Pt eye[2];               // eye centres (means of the six eye landmarks), smaller x first
    Pt nose;                 // nose tip (landmark 30)
    double noseWidth = 0;    // landmarks 31 to 35
    Pt mouth;                // mouth centre (corners 48, 54 and lips 51, 57)
    double mouthWidth = 0;   // corners 48 to 54
    double iod = 0;          // eye-corner midpoints, as the measuring tools use
};

struct FaceRef {
    std::string path;
    const train::Face* face;
};

// Faces of one split (0 training people, 1 validation people), one per labelled face.
std::vector<FaceRef> FacesOfSplit(const std::vector<train::LabelledImage>& labels, int split);
// Loads a face's photo, mirrored left to right when asked.
bool LoadFace(const std::string& lfw, const FaceRef& ref, bool mirror, FaceView* out);
// The box moved by up to `shift` and scaled by up to `grow` (fractions of its size), kept
// inside the photo and at least 21 pixels on each side.
__tag_rect Jitter(const __tag_rect& box, int w, int h, double shift, double grow, std::mt19937& rng);

}  // namespace ffd

#endif
