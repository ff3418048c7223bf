// Non-local detail filter of the skin engine and its kernels.
#ifndef VL31_NLFILTER_H
#define VL31_NLFILTER_H

#include "vl31_block.h"

#ifdef __cplusplus
extern "C" {
#endif

// Weight map of one band: one byte per mask pixel with a 4-pixel border.
typedef struct VL31_WEIGHTMAP {
    // Points at the border's first sample, not at the first inner one; top and left are added to
    // reach pixel (0, 0).
    uint8_t* data;
    // Includes the border, as lookups are tested against it after left has been added.
    int32_t width;
    int32_t height;
    int32_t pitch;
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
    // Image samples per map sample. The filter turns it into a shift, so only powers of two are
    // followed exactly.
    int32_t x_scale;
    int32_t y_scale;
} VL31_WEIGHTMAP;

// What a caller asks for; VL31Flt_Params translates it into the numbers of VL31_NLPARAM.
typedef struct VL31_FLTREQUEST {
    // Share of the original in the result, in 256ths: 0 gives the filtered value alone.
    int32_t keep;
    // 0 selects the luma settings, any other value the chroma ones.
    int32_t channel;
    // Levels 0 and 1 normally work on 8 x 8 blocks, higher ones on 4 x 4.
    int32_t level;
    // 0x01 turns on the flat shortcut, 0x02 a one-step search with a low h, 0x04 a one-step search
    // with a descent of two, and 0x08 sets the radius to 0.
    int32_t flags;
    // Optional, may be null. Without it the flat shortcut pulls samples towards the window mean
    // instead.
    const VL31_BORDERBLOCK* guide;
    int32_t shared_value;
    void* shared_set;
} VL31_FLTREQUEST;

typedef struct VL31_NLPARAM {
    int32_t keep;
    // Scales distances before the table lookup: a smaller value lets less similar patches keep
    // more weight.
    int32_t h;
    // Block side, 8 or 4; the 16-bit unsigned kernels have no other sizes.
    int32_t n;
    // Multiplied by the map value to get the variance limit of the flat shortcut; 0 turns the
    // shortcut off.
    int32_t flat_factor;
    // Together with descent at most 4; if both are 0 only the flat shortcut can run.
    int32_t radius;
    int32_t descent;
    const VL31_BORDERBLOCK* guide;
} VL31_NLPARAM;

// Weight by scaled distance. An index at or past count means no weight, so the patch is left out.
typedef struct VL31_NLTABLE {
    uint8_t* weights;
    uint32_t count;
} VL31_NLTABLE;

// An upper bound checked at build time against the scratch struct. One such area serves all blocks
// of a call in turn.
enum { VL31_NL_WORK_BYTES = 4096 };

// A null output means filtering in place, where later blocks see the results of earlier ones.
int32_t VL31Flt_Block(MHandle pool, VL31_BORDERBLOCK* block, const VL31_WEIGHTMAP* map,
                      const VL31_FLTREQUEST* request, VL31_BORDERBLOCK* output);
// The filter parameters a request selects (0, or -800 for options without 0x10; keep 256
// or no options give 1: nothing to do).
int32_t VL31Flt_Params(const VL31_FLTREQUEST* request, VL31_NLPARAM* params);
int32_t VL31FLT_NL(MHandle pool, VL31_BORDERBLOCK* input, const VL31_WEIGHTMAP* map, const VL31_NLPARAM* params,
                   VL31_BORDERBLOCK* output);
int32_t VL31PreFilter(uint8_t* destination, int32_t destination_pitch, const uint8_t* source, int32_t source_pitch,
                      int32_t n, const uint8_t* guide, int32_t guide_pitch, int32_t keep, uint32_t format,
                      int32_t threshold);
// source and destination may be the same, since all patches are read from a private copy before
// the result is written.
void VL31NL_OneBlock(const uint8_t* source, int32_t source_pitch, uint8_t* destination, int32_t destination_pitch,
                     uint32_t format, int32_t n, int32_t descent, int32_t radius, int32_t keep, int32_t map_value,
                     int32_t h, const VL31_NLTABLE* table, uint8_t* work);
// The weights come from pool and have to go back to the same pool through VL31ReleaseNLTable.
int32_t VL31CreateNLTable(MHandle pool, VL31_NLTABLE* table);
void VL31ReleaseNLTable(MHandle pool, VL31_NLTABLE* table);
// The buffer must have room for count 32-bit values, twice what the 16-bit sums take.
void VL31WidenSum_I16(void* accumulators, int32_t count);
void VL31WidenSum_U16(void* accumulators, int32_t count);

// Kernels. Windows are 8 x 8 one-byte samples; pitches in bytes.
int32_t VL31DiffAbsSum(const uint8_t* a, int32_t a_pitch, const uint8_t* b, int32_t b_pitch, uint32_t format);
int32_t VL31DiffAbsSum_B8_U8_Arm(const uint8_t* a, int32_t a_pitch, const uint8_t* b, int32_t b_pitch);
int32_t VL31DiffAbsSum_B8_I8_Arm(const uint8_t* a, int32_t a_pitch, const uint8_t* b, int32_t b_pitch);
int32_t VL31DiffAbsSum_U8_C(const uint8_t* a, int32_t a_pitch, const uint8_t* b, int32_t b_pitch);
int32_t VL31DiffAbsSum_I8_C(const uint8_t* a, int32_t a_pitch, const uint8_t* b, int32_t b_pitch);
// The pair kernels compare the window with itself shifted by one sample both ways, so the samples
// around the window must be readable.
void VL31DiffAbsSum_H8_U8_Arm(const uint8_t* w, int32_t pitch, int32_t* first, int32_t* second);
void VL31DiffAbsSum_H8_I8_Arm(const uint8_t* w, int32_t pitch, int32_t* first, int32_t* second);
void VL31DiffAbsSum_V8_U8_Arm(const uint8_t* w, int32_t pitch, int32_t* first, int32_t* second);
void VL31DiffAbsSum_V8_I8_Arm(const uint8_t* w, int32_t pitch, int32_t* first, int32_t* second);
void VL31DiffAbsSum_DL8_U8_Arm(const uint8_t* w, int32_t pitch, int32_t* first, int32_t* second);
void VL31DiffAbsSum_DL8_I8_Arm(const uint8_t* w, int32_t pitch, int32_t* first, int32_t* second);
void VL31DiffAbsSum_DR8_U8_Arm(const uint8_t* w, int32_t pitch, int32_t* first, int32_t* second);
void VL31DiffAbsSum_DR8_I8_Arm(const uint8_t* w, int32_t pitch, int32_t* first, int32_t* second);
// Rates patches by quadrant, so that a difference gathered in one corner counts for more than the
// same amount spread out.
int32_t VL31QtrDiffAbsSum_B8(const uint8_t* a, int32_t a_pitch, const uint8_t* b, int32_t b_pitch, uint32_t format);
int32_t VL31QtrDiffAbsSum_B8_U8_Arm(const uint8_t* a, int32_t a_pitch, const uint8_t* b, int32_t b_pitch);
int32_t VL31QtrDiffAbsSum_B8_I8_Arm(const uint8_t* a, int32_t a_pitch, const uint8_t* b, int32_t b_pitch);

// Sums are packed n to a row with no gaps, whatever the patch pitch is.
void VL31OneWeightSum_U8_U16(uint16_t* acc, const uint8_t* patch, int32_t pitch, int32_t weight, int32_t n);
void VL31OneWeightSum_B8_U8_Arm_16(uint16_t* acc, const uint8_t* patch, int32_t pitch, int32_t weight);
void VL31OneWeightSum_B4_U8_Arm_16(uint16_t* acc, const uint8_t* patch, int32_t pitch, int32_t weight);
void VL31TwoWeightSum_U8_U16(uint16_t* acc, const uint8_t* patch1, int32_t weight1, const uint8_t* patch2,
                             int32_t weight2, int32_t pitch, int32_t n);
void VL31TwoWeightSum_B8_U8_Arm_16(uint16_t* acc, const uint8_t* patch1, int32_t weight1, const uint8_t* patch2,
                                   int32_t weight2, int32_t pitch);
void VL31TwoWeightSum_B4_U8_Arm_16(uint16_t* acc, const uint8_t* patch1, int32_t weight1, const uint8_t* patch2,
                                   int32_t weight2, int32_t pitch);
void VL31OneWeightSum_U8_U32(uint32_t* acc, const uint8_t* patch, int32_t pitch, int32_t weight, int32_t n);
void VL31OneWeightSum_B8_U8_Arm_32(uint32_t* acc, const uint8_t* patch, int32_t pitch, int32_t weight);
void VL31OneWeightSum_I8_I16(int16_t* acc, const uint8_t* patch, int32_t pitch, int32_t weight, int32_t n);
void VL31OneWeightSum_I8_I32(int32_t* acc, const uint8_t* patch, int32_t pitch, int32_t weight, int32_t n);
void VL31OneWeightSum_B8_I8_Arm_32(int32_t* acc, const uint8_t* patch, int32_t pitch, int32_t weight);
// Its sums carry an offset of 128 per unit of weight, so only VL31ImgFromSum_B8_I8_I16_Arm reads
// them correctly.
void VL31OneWeightSum_B8_I8_Arm_16(uint16_t* acc, const uint8_t* patch, int32_t pitch, int32_t weight);

// total is the sum of the weights added to acc and must not be 0.
#define VL31_FROMSUM_ARGS(T)                                                                                    \
    const uint8_t *unfiltered, int32_t unfiltered_pitch, int32_t total, int32_t keep, int32_t n, uint8_t *dst, \
        int32_t dst_pitch, const T *acc
void VL31ImgFromSum_U8_U16(VL31_FROMSUM_ARGS(uint16_t));
void VL31ImgFromSum_B8_U8_U16_Arm(VL31_FROMSUM_ARGS(uint16_t));
void VL31ImgFromSum_B4_U8_U16_Arm(VL31_FROMSUM_ARGS(uint16_t));
void VL31ImgFromSum_U8_U32(VL31_FROMSUM_ARGS(uint32_t));
void VL31ImgFromSum_I8_I16(VL31_FROMSUM_ARGS(int16_t));
void VL31ImgFromSum_I8_I32(VL31_FROMSUM_ARGS(int32_t));
void VL31ImgFromSum_B8_I8_I16_Arm(VL31_FROMSUM_ARGS(uint16_t));

void VL31GetMeanAndVar_B8_U8_Arm(const uint8_t* window, int32_t pitch, int32_t* sum, uint32_t* variance);
void VL31Expand_88_U8_Arm(const uint8_t* guide, int32_t guide_pitch, uint8_t* destination,
                          int32_t destination_pitch, int32_t keep);
// Here n and d are the numerator and denominator of the blend factor; the block is always 8 x 8.
void VL31MMSE_B8_U8_Arm(const uint8_t* a, int32_t a_pitch, const uint8_t* b, int32_t b_pitch, uint8_t* out,
                        int32_t out_pitch, int32_t d, int32_t n);
void VL31MMSE_B8_I8_Arm(const uint8_t* a, int32_t a_pitch, const uint8_t* b, int32_t b_pitch, uint8_t* out,
                        int32_t out_pitch, int32_t d, int32_t n);
void VL31CpyBlk_U8_to_U8_Arm(uint8_t* destination, int32_t destination_pitch, const uint8_t* source,
                             int32_t source_pitch, int32_t width, int32_t height);

#ifdef __cplusplus
}
#endif

#endif
