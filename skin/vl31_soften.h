// Skin softening and skin-tone correction of the skin engine.
#ifndef VL31_SOFTEN_H
#define VL31_SOFTEN_H

#include "pvl_engine.h"
#include "vl31_nlfilter.h"
#include "vl31_pyramid.h"

#ifdef __cplusplus
extern "C" {
#endif

// Softening parameters: words 1-36 are the luma and chroma tables, contiguous.
typedef struct VL31_CLEANPARAM {
    VL31_THREADPOOL* workers;
    int32_t luma_gain[6];
    int32_t luma_amount[6];
    int32_t luma_detail[5];
    int32_t luma_options;
    int32_t chroma_gain[6];
    int32_t chroma_amount[6];
    int32_t chroma_detail[5];
    int32_t chroma_options;
    void* shared_set;
    int32_t levels;
    int32_t chroma_levels;
} VL31_CLEANPARAM;

// Image rows saved before the bands of one region run (in-place softening), so that
// every band reads its border rows as they were before the region began.
typedef struct VL31_SAVEDROWS {
    VL31_IMAGE image;
    int32_t x;
    int32_t y;
} VL31_SAVEDROWS;

typedef struct VL31_CLEANBAND {
    MHandle pool;
    const VL31_IMAGE* input;
    const VL31_IMAGE* output;
    VL31_MASK mask;   // region mask data, pitch, size; rectangle = the band (mask coordinates)
    int32_t scale;
    const VL31_CLEANPARAM* params;
    int32_t result;
    const VL31_SAVEDROWS* saved;   // 2 entries (above, below) or null
} VL31_CLEANBAND;

void VL31SetDefaultCleanParam(int32_t* words, int32_t levels, int32_t level, int32_t model);
// Pyramid level count for a region of `area` image pixels (2 to 6).
int32_t VL31SoftenLevelCount(int64_t area);
int32_t VL31CleanByMask(PVL_ENGINE* engine, const VL31_IMAGE* input, const VL31_IMAGE* output);
int32_t VL31SkinClean_Parallel(VL31_BANDMEMORY* memory, MHandle pool, const VL31_IMAGE* input, const VL31_MASK* region,
                               int32_t s, const VL31_CLEANPARAM* params, const VL31_IMAGE* output);
int32_t VL31SkinClean_LineByLine(MHandle pool, const VL31_IMAGE* input, const VL31_MASK* region, int32_t s,
                                 const VL31_CLEANPARAM* params, const VL31_IMAGE* output);
int32_t VL31CleanBandJob(void* band);
int32_t VL31Flt_OneBlock(MHandle pool, const VL31_IMAGE* output, const VL31_IMAGE* input, const VL31_MASK* band,
                         int32_t s, int32_t set_index, const VL31_CLEANPARAM* params);
// Memory estimate of a band of `rows` mask rows and `columns` mask columns.
uint64_t VL31BandEstimate(const VL31_CLEANPARAM* params, uint32_t output_format, int32_t rows, int32_t columns,
                          int32_t s);
// Bands of one region (mask coordinates) as the parallel driver would run them; returns
// the count or a negative code. `bands` has room for `capacity` rectangles.
int32_t VL31SkinClean_Bands(const VL31_MASK* region, int32_t s, const VL31_CLEANPARAM* params, uint32_t format,
                            uint32_t pool_size, __tag_rect* bands, int32_t capacity);

typedef struct VL31_BEAUTYBAND {
    MHandle pool;
    VL31_IMAGE source;
    VL31_IMAGE destination;
    VL31_MASK mask;
    int32_t scale;
    int32_t strength;
    int32_t zero;
    int32_t colour_amount;
    uint32_t colour;
    int32_t result;
} VL31_BEAUTYBAND;

int32_t VL31SkinBeautyByMask(PVL_ENGINE* engine, const VL31_IMAGE* source, const VL31_IMAGE* destination);
int32_t VL31SkinBeauty_Parallel(VL31_THREADPOOL* workers, VL31_BANDMEMORY* memory, MHandle pool,
                                const VL31_IMAGE* source, const VL31_IMAGE* destination, VL31_MASK mask, int32_t s,
                                int32_t strength, int32_t colour_amount, uint32_t colour);
int32_t VL31SkinBeautyBandJob(void* band);
int32_t VL31SkinBeautyByMaskEx(MHandle pool, const VL31_IMAGE* source, const VL31_IMAGE* destination,
                               const VL31_MASK* mask, int32_t s, int32_t strength, int32_t zero, int32_t colour_amount,
                               uint32_t colour);

#ifdef __cplusplus
}
#endif

#endif
