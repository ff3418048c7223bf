// Mask toolkit of the skin engine: 8-bit masks with a valid rectangle, rectangle
// helpers, connected regions, fills, set operations, grey morphology, labelling, seeds.
#ifndef VL31_MASK_H
#define VL31_MASK_H

#include "vl31_image.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VL31_MASK {
    uint8_t* data;
    int32_t pitch;
    int32_t width;
    int32_t height;
    __tag_rect rect;   // valid rectangle; right and bottom one past the last column and row
} VL31_MASK;

// Comparison callback: non-zero when value matches reference. Value callback: the value
// to write for (value, new value).
typedef int32_t (*VL31MaskCompareFn)(int32_t value, int32_t reference);
typedef int32_t (*VL31MaskValueFn)(int32_t value, int32_t new_value);

typedef struct VL31_SEEDPOS {
    int16_t x;
    int16_t y;
} VL31_SEEDPOS;

enum { VL31_SEEDS_MAX = 256 };

// Seed set of one face: caller-owned arrays with room for VL31_SEEDS_MAX entries.
typedef struct VL31_SEEDS {
    VL31_SEEDPOS* positions;
    uint32_t* colours;   // Y << 16 | U << 8 | V
    int32_t count;
} VL31_SEEDS;

int32_t VL31MaskCreate(MHandle pool, VL31_MASK* mask, int32_t width, int32_t height);
void VL31MaskRelease(MHandle pool, VL31_MASK* mask);
void VL31MaskSet(VL31_MASK* mask, int32_t value);
int32_t VL31MaskCpy(const VL31_MASK* source, VL31_MASK* destination);
void VL31Mask2Img(const VL31_MASK* mask, VL31_IMAGE* image);

void VL31RectTrim(__tag_rect* rect, int32_t min_x, int32_t min_y, int32_t max_x, int32_t max_y);
void VL31RectUnion(__tag_rect* out, const __tag_rect* a, const __tag_rect* b);
void VL31RectIntersect(__tag_rect* out, const __tag_rect* a, const __tag_rect* b);

void VL31ClearMaskFlag(VL31_MASK* mask);
// The next connected region of the mask: its pixel count (> 0), 0 when none is left,
// -201 when the work stack cannot be had, -2 / -102 for a missing or mis-sized region.
int32_t VL31CatchEachConnectedMask(MHandle pool, VL31_MASK* mask, VL31_MASK* region, int32_t* row,
                                   uint32_t* sum);
void VL31MaskValidRect(__tag_rect* out, const VL31_MASK* mask, int32_t background);
void VL31MaskRange(VL31_MASK* mask);
// range[0] = first index with value >= threshold, range[1] = one past the last; (n, 0) if none.
void VL31MaskLineRange(int32_t* range, const uint8_t* values, int32_t n, int32_t threshold);
int32_t VL31MaskFill(VL31_MASK* mask, VL31MaskCompareFn compare, int32_t reference, VL31MaskValueFn value_fn,
                     int32_t new_value);
int32_t VL31MaskFillBySeed(MHandle pool, VL31_MASK* mask, int32_t seed_x, int32_t seed_y,
                           VL31MaskCompareFn compare, int32_t reference, VL31MaskValueFn value_fn,
                           int32_t new_value);
int32_t VL31MaskIntersect(const VL31_MASK* a, const VL31_MASK* b, VL31_MASK* out);
int32_t VL31MaskUnion(const VL31_MASK* a, const VL31_MASK* b, VL31_MASK* out);
int32_t VL31MaskSub(const VL31_MASK* a, const VL31_MASK* b, VL31_MASK* out);
int32_t VL31MaskErode(MHandle pool, const VL31_MASK* source, VL31_MASK* destination, int32_t n);
int32_t VL31MaskDilate(MHandle pool, const VL31_MASK* source, VL31_MASK* destination, int32_t n);
// entries: two u16 words per entry (count, parent word); labels: i16 per pixel (pitch = width).
int32_t VL31MaskColor(const uint8_t* data, int32_t width, int32_t height, int32_t pitch,
                      VL31MaskCompareFn compare, int32_t reference, int16_t* labels, uint16_t* entries,
                      int32_t entry_limit);
int32_t VL31MaskConvex(VL31_MASK* mask, VL31MaskCompareFn compare, int32_t reference, VL31MaskValueFn value_fn,
                       int32_t new_value);
int32_t VL31MoveFaceMask(MHandle pool, VL31_MASK* source, VL31_MASK* destination, const __tag_rect* rect);
int32_t VL31FilterSeeds(MHandle pool, uint32_t mean_colour, VL31_SEEDS* seeds, int32_t spacing);
int32_t VL31GenerateSeeds(const VL31_IMAGE* image, const __tag_rect* rect, VL31_SEEDS* seeds, int32_t margin_steps);
uint32_t VL31MidColor(MHandle pool, const uint32_t* colours, int32_t n);
int32_t VL31FindMidian(void* values, int32_t n, int32_t kind);
int32_t VL31FindMaxIndex(const void* values, int32_t n, int32_t kind);

// Colour converters (BT.601 full range, Q15): rgb = R << 16 | G << 8 | B.
void VL31RGB2YUV(uint32_t rgb, uint32_t* yuv);
void VL31YUV2RGB(uint32_t yuv, uint32_t* rgb);

#ifdef __cplusplus
}
#endif

#endif
