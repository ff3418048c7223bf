// Internal records and steps of the face detector (see pfd.h for the interface).
#ifndef VL_FD_DETECTOR_H
#define VL_FD_DETECTOR_H

#include <stdint.h>

#include "afkit/af_kit.h"
#include "fd_cascade.h"
#include "pfd.h"

// One detection of the scan and the grouping. In the re-checking path the height word
// carries a link number instead.
struct PFD_DETECTION {
    int32_t score;
    int32_t view;
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    int32_t count;
};

// Face slots: header and arrays in one block, n = max faces + 30 entries each.
struct PFD_FACESLOTS {
    int32_t count;
    int32_t* states;   // 0 free or removed, 1 added during this call, 2 reported
    int32_t* checked;  // 1 once confirmed (or entered from a merge of more than two)
    __tag_rect* rects;
    int32_t* views;
    int32_t* rawScores;
    int32_t* mergeCounts;
};

enum { FD_VIEWS = 5 };

struct PFD_DETECTOR {
    AfMemManager* arena;
    __tag_PSVL_OFFSCREEN* image;
    AfImage* skinMask;
    AfImage* integralTile;    // 51 x 51, 32-bit: integral of the verification patch
    AfImage* integralRows32;  // 512 columns, 32-bit squared sums of the level
    AfImage* integralRows16;  // 512 columns, 16-bit sums of the level
    AfImage* patchSquares;    // 51 x 51, 32-bit: squared sums of the patch (its own buffer)
    AfImage* cropTile;        // 50 x 50
    int32_t scale;
    PFD_FACERES output;
    float currentFactor;
    uint32_t imageFormat;
    int32_t orientPriority;
    int32_t imageWidth;
    int32_t imageHeight;
    int32_t rotation;
    int32_t maxFaces;
    int32_t outPriority;
    int32_t outLimit;
    AfSparseWindow* positions;  // one block shared by lists, survivors and carried blocks
    int32_t positionCapacity;
    int32_t carryCounts[4][FD_VIEWS];
    int32_t windowCounts[4];
    int32_t linkCounter;
    AfImage* grey;
    int32_t workWidth;
    int32_t workHeight;
    float ratio;
    int32_t levelWidth;
    int32_t levelHeight;
    int32_t levelFactorQ10;
    double factor;
    double endFactor;
    int32_t stopFlag;
    AfLUTHaarClassifierCascade* lut[FD_VIEWS];  // frontal, yaw60, yawn60, Roll30, Rolln30
    AfSeq* frontalDetections;
    AfSeq* groups[4];
    AfSeq* scratch;
    AfSeq* exclusion;
    AfSeq* viewDetections[FD_VIEWS];  // [0] = frontalDetections
    AfSeq* parts[3];                  // left-overs split by rotation in the final stage
    AfSparseClassifierCascade* sparse[FD_VIEWS];
    AfImage* levels[4];
    double minFactor;
    int32_t widestFace;
    int32_t carryPhase;
    AfMemStorage* storage;
    // Sizes of the buffers made at creation.
    int32_t workSize;    // N = 20 * scale
    int32_t levelCapW;   // widest level the buffers hold (at most 512)
    int32_t levelCapH;   // tallest level
    int32_t padded;      // the current level is padded by 6 pixels
    struct FD_LEVEL_STATS* stats;  // optional per-level position counts
};

struct PFD_ENGINE {
    PFD_DETECTOR* detector;
    PFD_FACESLOTS* slots;
    PFD_FACERES* output;
};

// The ten stored tables a detector loads, by view (frontal, yaw60, yawn60, Roll30,
// Rolln30); yawn60 and Rolln30 are the mirrored twins of yaw60 and Roll30.
struct FD_CASCADE_TABLES {
    const uint8_t* lut[FD_VIEWS];
    const uint8_t* sparse[FD_VIEWS];
};
// PFD_InitialFaceEngine with the given tables in place of the built-in ones.
int32_t fcdt_InitialFaceEngineWithTables(MHandle pool, MHandle* engine, int32_t orientPriority, int32_t scale,
                                         int32_t maxFaces, const FD_CASCADE_TABLES* tables);
void fcdt_DetectorOf(MHandle engine, PFD_DETECTOR** detector);

// Positions evaluated per pyramid level (tests and benchmarks).
struct FD_LEVEL_STATS {
    int32_t levels;
    int32_t width[32];
    int32_t height[32];
    int32_t positions[32];
    int32_t rotations[32];  // bit r - 1 set when rotation r was scanned at the level
};
// When set, the scan records per-level position counts here (tests and benchmarks).
void fcdt_SetLevelStats(PFD_DETECTOR* detector, FD_LEVEL_STATS* stats);

// Working image (grey image, skin mask, level image, verification patch).
void ZoomFDAndToGray_YUV422(PFD_DETECTOR* detector, void* ignored, int32_t mode);
void B8G8R8ToYUV420_Bistretch(uint8_t* grey, int32_t greyStep, int32_t wz, int32_t hz, const uint8_t* src,
                              int32_t srcPitch, int32_t srcWidth, int32_t srcHeight, AfImage* mask, int32_t step);
void ZoomFDYUV420Y_bilinear_rect(uint8_t* patch, int32_t patchStep, const uint8_t* grey, int32_t greyStep,
                                 int32_t gw, int32_t gh, int32_t pw, int32_t ph, float zoom, int32_t cx, int32_t cy);
int32_t fcdt_IsSkin(int32_t u, int32_t v);

// Resamplers offered beside the detector's road (nothing in the detector calls them):
// nearest neighbour with a 10-bit step from an 8-bit plane or from packed Y0 U Y1 V
// (Y on every row, U and V at half width on odd rows), and area resampling of a
// rectangle about (cx, cy) from a 32-bit integral image ((sw + 1) x (sh + 1) elements).
int32_t NNResize_fixZoomLevel(uint8_t* dst, int32_t dstStep, int32_t width, int32_t height, const uint8_t* src,
                              int32_t srcStep, int32_t step);
void ZoomFDYUV_YUV422(uint8_t* yOut, uint8_t* uOut, uint8_t* vOut, int32_t srcStep, int32_t step, int32_t outStep,
                      const uint8_t* src, int32_t width, int32_t height);
void afResize_area_rect(uint8_t* dst, int32_t dstStep, int32_t dw, int32_t dh, const int32_t* integral,
                        int32_t integralStep, const uint8_t* src, int32_t srcStep, int32_t sw, int32_t sh, float f,
                        int32_t cx, int32_t cy);

// Edge-sum maps (offered, not called): from the integral image of a width x height image
// an 8-bit line-response map (mode < 2 horizontal lines, else vertical) and its integral.
struct FD_EDGEMAPS {
    const int32_t* integral;  // (width + 1) x (height + 1)
    int32_t integralStep;     // elements per row
    int32_t width;
    int32_t height;
    uint8_t* map;
    int32_t mapStep;
    int32_t* mapIntegral;  // (width + 1) x (height + 1), or null
    int32_t mapIntegralStep;
};
void fcdt_GetHaarEdgeSumMap(FD_EDGEMAPS* maps, int32_t mode);

// Scan.
int32_t fcdt_afHaarDetectObjects(MHandle pool, PFD_ENGINE* engine, AfMemStorage* storage,
                                 FaceFoundCallback callback, int32_t user);
void UpdateMaxFaceFactor(PFD_DETECTOR* d, const PFD_FACESLOTS* slots);

// Grouping.
int32_t fcdt_IsSameFace(const void* a, const void* b);
void fcdt_GroupViewDetections(MHandle pool, AfSeq* view, AfSeq* group, PFD_DETECTOR* d);
int32_t fcdt_AssociateFaces(PFD_FACESLOTS* slots, PFD_DETECTOR* d, AfSeq* group, AfSeq* scratch, MHandle pool,
                            PFD_FACERES* output, FaceFoundCallback callback, int32_t user);
int32_t fcdt_SelectFinalFaces(MHandle pool, AfSeq* leftovers, AfSeq* scratch, PFD_FACESLOTS* slots,
                              PFD_DETECTOR* d);
int32_t FDGroupSeqElement(MHandle pool, AfSeq* seq, PFD_DETECTOR* d, PFD_DETECTION* pair);
// Offered, not called: pairing with association, and purification of a sequence.
int32_t FDGroupSeqEleandDataAssociation(MHandle pool, AfSeq* seq, AfSeq* pairs, PFD_FACESLOTS* slots,
                                        PFD_DETECTOR* d, AfSeq* scratch, PFD_FACERES* output,
                                        FaceFoundCallback callback, int32_t user);
void FDPurifyFaceSeqEle(MHandle pool, AfSeq* seq, AfSeq* scratch);
void TransformImageCoordinatestoDetectionCoordinatesFD(int32_t x, int32_t y, int32_t size, const PFD_DETECTOR* d,
                                                       int32_t* xo, int32_t* yo, int32_t* so);
// Merging by overlap (factor 5 in the association, 4 in the final selection).
int32_t fcdt_MergeByOverlap(MHandle pool, const AfSeq* src, AfSeq* dst, int32_t factor, int32_t rotation);
void fcdt_ContainmentFilter(const AfSeq* src, AfSeq* dst);

// Confirmation.
void fcdt_ConfirmFace(MHandle pool, PFD_DETECTOR* d, PFD_FACESLOTS* slots, int32_t index);

// Results.
void fcdt_afFDExpSmooth(PFD_FACERES* out, PFD_FACESLOTS* slots, PFD_DETECTOR* d);
// A working-image coordinate in image pixels: (v * trunc(1024 ratio)) >> 10, kept inside
// 0 .. limit - 1.
int32_t fcdt_MapToImage(int32_t v, float ratio, int32_t limit);
void ResizeRectangle(__tag_rect* out, int32_t left, int32_t top, int32_t right, int32_t bottom, float factor);
int32_t fcdt_OrientationOfView(int32_t view, int32_t* squared, int32_t* frontal);
void fcdt_RunFaceCallback(PFD_DETECTOR* d, PFD_FACESLOTS* slots, FaceFoundCallback callback, int32_t user);

#endif
