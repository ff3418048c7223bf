// Boosted cascades of the face detector: the two stored table formats (sparse granule
// cascades and lookup-table Haar cascades), their runtime records, loaders, binders and
// evaluators, and the integral images and box-mean levels they read.
#ifndef VL_FD_CASCADE_H
#define VL_FD_CASCADE_H

#include <stdint.h>

#include "afkit/af_kit.h"
#include "vl_types.h"

// Table reads go through these types: the stored tables are byte arrays.
typedef int16_t __attribute__((may_alias)) af_i16;
typedef uint16_t __attribute__((may_alias)) af_u16;
typedef int32_t __attribute__((may_alias)) af_i32;

enum {
    AF_WINDOW = 20,
    AF_BINS = 48,
    AF_MAX_SCALES = 8,
    AF_SPARSE_KINDS = 4,
    AF_HAAR_KINDS = 11,
    AF_TABLE_HEADER_BYTES = 16,
    AF_SPARSE_STAGE_BYTES = 24,
    AF_HAAR_STAGE_BYTES = 52,
    AF_LUT_BYTES = 96,
    AF_MAX_STAGES = 64,
};

// Matrix view of an image: type code (2 16-bit, 4 32-bit, 6 64-bit integers), row step
// in bytes, data, rows, columns.
struct AfMatView {
    int32_t type;
    int32_t step;
    uint8_t* data;
    int32_t rows;
    int32_t cols;
};
void fcdt_afGetMat(const AfImage* img, AfMatView* view);

struct AfSparseStage {
    int32_t threshold;
    int32_t count;
    const af_u16* granules;
    int32_t kinds[AF_SPARSE_KINDS];
    int32_t* offsets[4];  // per rotation index 1..4: one byte offset per granule
    const af_i32* pairs;  // n {bias, scale}
    const af_i16* luts;   // n tables of 48 entries
};

struct AfSparseClassifierCascade {
    int32_t count;  // stages the evaluator runs
    int32_t scaleCount;
    int32_t width;
    int32_t height;
    int32_t* areas;
    AfSparseStage* stages;
    AfMatView sqsum;
    AfMatView sum16;
    AfImage* levels[4];
    const uint32_t* pq[4];  // variance corners: top-left, top-right, bottom-left, bottom-right
    const uint16_t* p16[4];
    // Loader bookkeeping.
    int32_t tableStages;
    uint32_t tableBytes;  // bytes of the stored table the loader consumed
    int32_t mirrored;
    int32_t* offsetBlock;
};

struct AfLUTHaarStage {
    int32_t threshold;
    int32_t count;
    int32_t kinds[AF_HAAR_KINDS];
    uint8_t* rects;       // 12 bytes per feature: up to three x, y, w, h rectangles
    int16_t** lists;      // [(rotation - 1) * scaleCount + scale index]; 16-bit offsets
    int32_t* pairs;       // n {bias = 8192 - c, scale = d}
    const af_i16* lutA;   // kind-0 tables, then kind-4 tables
    const af_i16* lutB;   // the other kinds in feature order
};

struct AfLUTHaarClassifierCascade {
    int32_t count;
    int32_t scaleCount;
    int32_t width;
    int32_t height;
    int32_t* areas;
    AfLUTHaarStage* stages;
    AfMatView sum;    // 32-bit integral of the verification patch
    AfMatView sqsum;  // its squared sums
    AfMatView sum16;
    const int32_t* ps[4];
    const uint32_t* pq[4];
    const uint16_t* p16[4];
    int32_t tableStages;
    uint32_t tableBytes;
    int32_t mirrored;
    void* sharedBlock;
};

// Number of offset entries one Haar feature of a kind takes in a list (three per
// rectangle: corner offset, width, height times the row length; 16 bits each, which the
// 51-element rows of the patch integral keep well in range).
int32_t fcdt_HaarFeatureWords(int32_t kind);
// Scale of scale index k with `count` scales: 1.2^(count-1-k) computed as the loaders do.
double fcdt_CascadeScale(int32_t count, int32_t k);

AfSparseClassifierCascade* fcdt_LoadLUTHidSparseCascade(MHandle pool, const AfSparseClassifierCascade* twin,
                                                        const uint8_t* table, int32_t scaleCount);
AfLUTHaarClassifierCascade* fcdt_LoadLUTHidCascade(MHandle pool, const AfLUTHaarClassifierCascade* twin,
                                                   const uint8_t* table, int32_t scaleCount);
void fcdt_ReleaseSparseCascade(MHandle pool, AfSparseClassifierCascade** cascade);
void fcdt_ReleaseLUTCascade(MHandle pool, AfLUTHaarClassifierCascade** cascade);

void afInitialSparseCascade_32shift(AfSparseClassifierCascade* cascade, const AfImage* sum,
                                    const AfImage* sqsum, const AfImage* sum16, AfImage* const levels[4]);
void fcdt_afInitialCascade(AfLUTHaarClassifierCascade* cascade, const AfImage* sum, const AfImage* sqsum,
                           const AfImage* sum16);

// Evaluation.
extern const int32_t afSquareRootTable[292];
extern const int32_t fcdt_af8x32fSqrTab[256];
uint32_t fcdt_afRoot(int64_t var);

struct AfSparseWindow {
    int32_t position;  // row << 9 | column
    int32_t invDev;
};

void ipfIntegralImage_8u16u_32s_C1R_Sparse_32shift(const uint8_t* src, int32_t srcStep, uint16_t* sum,
                                                   int32_t sumStepBytes, uint32_t* sqsum, int32_t sqStepBytes,
                                                   int32_t width, int32_t height);
void fcdt_ComputeimgpyramidbasedonIntegral(AfImage* level, const uint16_t* sum, int32_t width, int32_t height,
                                           int32_t L, int32_t x0, int32_t y0);
void fcdt_afIntegral_smallrect(const AfImage* patch, AfImage* sum, AfImage* sqsum);
void afSetImagesForSparseClassifierCascade(AfSparseClassifierCascade* cascade, double scale);
void afSetImagesForHaarClassifierCascade(AfLUTHaarClassifierCascade* cascade, double scale);
void fcdt_ComputeSparseInvVar_32shift(const AfSparseClassifierCascade* cascade, int32_t scaleIndex,
                                      AfSparseWindow* windows, int32_t count);
int32_t runSparseClassifier_32shift(const AfSparseClassifierCascade* cascade, const AfSparseWindow* window,
                                    int32_t rotation, int32_t* score, int32_t startStage);
int32_t afRunLUTHaarClassifierCascade(const AfLUTHaarClassifierCascade* cascade, int32_t x, int32_t y,
                                      int32_t rotation, int32_t scaleIndex, int32_t* score);
// Stage sums of one Haar stage for rotation indices 1..4 (origin: the window's top-left
// element of the patch integral).
int32_t afComputeStageSum(const AfLUTHaarStage* stage, const int16_t* list, int32_t invDev, const int32_t* origin);
int32_t afComputeStageSum2(const AfLUTHaarStage* stage, const int16_t* list, int32_t invDev, const int32_t* origin);
int32_t afComputeStageSum3(const AfLUTHaarStage* stage, const int16_t* list, int32_t invDev, const int32_t* origin);
int32_t afComputeStageSum4(const AfLUTHaarStage* stage, const int16_t* list, int32_t invDev, const int32_t* origin);
// Stage sum of one sparse stage at a window origin in level 0.
int32_t fcdt_SparseStageSum(const AfSparseStage* stage, const uint8_t* origin, int32_t rotation, int32_t invDev);

// Bin of a weak classifier: wrap-around 32-bit arithmetic, clamped to 0..47.
static inline int32_t fcdt_afBin(int32_t v, int32_t invDev, int32_t bias, int32_t scale) {
    uint32_t t = static_cast<uint32_t>(v) * static_cast<uint32_t>(invDev) + static_cast<uint32_t>(bias);
    int32_t a = static_cast<int32_t>(t) >> 14;
    uint32_t u = static_cast<uint32_t>(a) * static_cast<uint32_t>(scale) + (1u << 20);
    int32_t bin = static_cast<int32_t>(u) >> 21;
    return bin < 0 ? 0 : (bin > AF_BINS - 1 ? AF_BINS - 1 : bin);
}

#endif
