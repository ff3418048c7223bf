// Stump cascades of Haar-like features for the nose and the mouth: the loaded cascade,
// scaling, the multi-scale scan with variance normalisation in fixed point, grouping,
// merging, the fallback to the deepest windows and the driver.
#ifndef VL_FACEFEATURE_FEATURE_CASCADE_H
#define VL_FACEFEATURE_FEATURE_CASCADE_H

#include <cstdint>

#include "af_kit.h"
#include "pmjb.h"

enum { PMJB_CASCADE_TAG = 156, PMJB_CASCADE_SLACK = 50000 };

struct pmjb_Rect {
    uint8_t x, y, w, h;
    int32_t weight;
};
struct pmjb_Feature {
    int32_t tilted;
    pmjb_Rect r[3];
};
struct pmjb_ScaledRect {
    const int32_t* p[4];  // top-left, top-right, bottom-left, bottom-right in the sum integral
    int32_t weight;
};
struct pmjb_ScaledFeature {
    pmjb_ScaledRect r[3];
};
struct pmjb_Classifier {
    int32_t count;
    pmjb_Feature* feature;
    pmjb_ScaledFeature* scaled;
    int64_t* alpha;
    int32_t* threshold;
    int32_t* left;
    int32_t* right;
};
struct pmjb_Stage {
    int64_t threshold;
    int32_t count;
    pmjb_Classifier* classifiers;
    int32_t twoRects;
};
struct pmjb_HidHaarClassifierCascade {
    int32_t tag;
    int32_t stageCount;
    int32_t loaded;
    int32_t reserved;
    int32_t windowWidth, windowHeight;
    int32_t scaledWidth, scaledHeight;
    double scale;
    int64_t normArea;
    pmjb_Stage* stages;
    JESTINE_ecl_afMat sum, sum2, sqsum;
    const int32_t* sqCorner[4];
    const int32_t* sumCorner[4];
    int32_t normX, normY;  // origin of the normalisation rectangle in the window
    uint32_t blockSize;
};

struct pmjb_afHaarCandidate {
    int64_t margin;
    int32_t x, y, width, height;
    int32_t neighbours;
};

// Bytes the in-memory image of a stored table needs (0 for a malformed table); the
// parse must end exactly at `size`.
uint32_t pmjb_HidCascadeImageBytes(const uint8_t* table, uint32_t size);
pmjb_HidHaarClassifierCascade* pmjb_LoadHidCascade(MHandle mem, const uint8_t* table, uint32_t size);
void pmjb_afReleaseHidHaarClassifierCascade(pmjb_HidHaarClassifierCascade** cascade, MHandle mem);

void pmjb_afSetImagesForHaarClassifierCascade(pmjb_HidHaarClassifierCascade* c,
                                              const JESTINE_ecl_afMat* sum,
                                              const JESTINE_ecl_afMat* sqsum, int32_t firstStage,
                                              double factor);
int32_t pmjb_afIsSameGroup(const void* a, const void* b);
// floor(sqrt(v)), exact over the whole 64-bit range (the eye locator uses it too).
uint32_t pmjb_afSqrt64(uint64_t v);

// Evaluates one window at integral offset (x, y) over stages [begin, end). Returns -1 when
// it passes, else the failing depth (a flat window has depth 1). margin gets the smallest
// (sum - threshold) when asked.
int32_t pmjb_EvalWindow(const pmjb_HidHaarClassifierCascade* c, int32_t x, int32_t y,
                        int32_t begin, int32_t end, int64_t* margin);

// Groups raw candidates into classes and, for kinds 1..3, merges the classes into
// clusters; appends the rectangles to result. false when out of memory.
bool pmjb_GroupCandidates(const JESTINE_ecl_afSeq* cand, JESTINE_ecl_afMemStorage* work, int32_t kind,
                          JESTINE_ecl_afSeq* result);
JESTINE_ecl_afSeq* pmjb_afHaarDetectObjects(MHandle mem, const JESTINE_ecl_afImage* img,
                                            const JESTINE_ecl_afImage* mask,
                                            pmjb_HidHaarClassifierCascade* cascade,
                                            JESTINE_ecl_afMemStorage* storage, double scaleStep,
                                            int32_t kind, int32_t* found, AbortCallback cb,
                                            int32_t user, int32_t total);
// Driver: up to two rectangles {left, top, right = x + w, bottom = y + h}; the count,
// negative when they come from the fallback.
int32_t pmjb_RunFeatureCascade(MHandle mem, const JESTINE_ecl_afImage* img,
                               const JESTINE_ecl_afImage* mask,
                               pmjb_HidHaarClassifierCascade* cascade, __tag_rect out[2],
                               int32_t kind, AbortCallback cb, int32_t user, int32_t total);

extern const uint8_t afNoseModel[];
extern const uint32_t afNoseModelSize;
extern const uint8_t afMouthModel[];
extern const uint32_t afMouthModelSize;

#endif
