// Inner functions of the palette quantiser: the three palette builders, the remappings and
// the 5-6-5 quick table. Callers outside gif/quant/ use pmquant.h; the tests reach these.
//
// Every image here is 24-bit (bytes B, G, R) with rows `pitch` bytes apart; index images
// and masks have one byte per pixel with their own pitch. The arguments are checked by the
// interface in pmquant.cpp; these functions trust them.
#ifndef VL_GIF_QUANT_QUANT_INTERNAL_H
#define VL_GIF_QUANT_QUANT_INTERNAL_H

#include <stdint.h>

#include "pmquant.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Wu (type 2) ---------------------------------------------------------------------

// Box of histogram cells r0 < r <= r1, g0 < g <= g1, b0 < b <= b1.
typedef struct WuBox {
    int32_t r0, r1, g0, g1, b0, b1;
    int32_t volume;
} WuBox;

// Largest number of histogram pixels the 32-bit channel sums hold exactly (255 * n < 2^32).
#define WU_MAX_SAMPLED_PIXELS 16843009u

// Number of pixels the histogram counts for an image of width x height.
uint32_t WuSampledPixels(int32_t width, int32_t height);

void WuHistogram(int32_t width, int32_t height, const uint8_t* image, WuMomentCell* moments,
                 int32_t pitch);
void WuHistogramMask(int32_t width, int32_t height, const uint8_t* image, int32_t pitch,
                     WuMomentCell* moments, const uint8_t* mask, int32_t maskPitch,
                     uint32_t* masked);
void WuMoments(WuMomentCell* moments);

uint32_t WuCubeStatR(const WuBox* box, const WuMomentCell* moments);
uint32_t WuCubeStatG(const WuBox* box, const WuMomentCell* moments);
uint32_t WuCubeStatB(const WuBox* box, const WuMomentCell* moments);
uint32_t WuCubeStatT(const WuBox* box, const WuMomentCell* moments);
// Direction 2 = R, 1 = G, 0 = B. Values are modulo 2^32; Bottom + Top is the exact sum of
// the lower part of the box.
uint32_t WuBottomStatR(const WuBox* box, int32_t dir, const WuMomentCell* moments);
uint32_t WuBottomStatG(const WuBox* box, int32_t dir, const WuMomentCell* moments);
uint32_t WuBottomStatB(const WuBox* box, int32_t dir, const WuMomentCell* moments);
uint32_t WuBottomStatT(const WuBox* box, int32_t dir, const WuMomentCell* moments);
uint32_t WuTopStatR(const WuBox* box, int32_t dir, int32_t pos, const WuMomentCell* moments);
uint32_t WuTopStatG(const WuBox* box, int32_t dir, int32_t pos, const WuMomentCell* moments);
uint32_t WuTopStatB(const WuBox* box, int32_t dir, int32_t pos, const WuMomentCell* moments);
uint32_t WuTopStatT(const WuBox* box, int32_t dir, int32_t pos, const WuMomentCell* moments);

double WuVariance(const WuBox* box);
double WuVariance2(const WuBox* box, const WuMomentCell* moments);
// Best cut of the box along dir over positions first..last-1; *cut = -1 when none.
double WuMaximize(const WuBox* box, int32_t dir, int32_t first, int32_t last, int32_t* cut,
                  uint32_t wholeR, uint32_t wholeG, uint32_t wholeB, uint32_t wholeT);
double WuMaximize2(const WuBox* box, int32_t dir, int32_t first, int32_t last, int32_t* cut,
                   uint32_t wholeR, uint32_t wholeG, uint32_t wholeB, uint32_t wholeT,
                   const WuMomentCell* moments);
// 1 when the box was cut into itself and newBox, 0 when no cut exists.
int32_t WuCut(WuBox* box, WuBox* newBox);
int32_t WuCut2(WuBox* box, WuBox* newBox, const WuMomentCell* moments);

void wu_GetPalette(const uint8_t* image, int32_t pitch, uint8_t* palette, uint8_t* tags,
                   int32_t width, int32_t height);
void wu_GetPaletteMask(const uint8_t* image, int32_t pitch, uint8_t* palette, uint8_t* tags,
                       const uint8_t* mask, int32_t maskPitch, int32_t width, int32_t height,
                       int32_t colours, uint8_t* reserved, uint32_t* masked);
void wu_PaletteInit(const uint8_t* image, int32_t pitch, uint8_t* palette, int32_t width,
                    int32_t height, WuMomentCell* moments);
void wu_PaletteInitMask(const uint8_t* image, int32_t pitch, const uint8_t* mask,
                        int32_t maskPitch, uint8_t* palette, int32_t width, int32_t height,
                        WuMomentCell* moments, uint32_t* masked);
// Cumulative pass, cutting and filling on a buffer that holds one image's histogram.
void wu_GetPalette2(const uint8_t* image, uint8_t* palette, uint8_t* tags, int32_t width,
                    int32_t height, int32_t colours, WuMomentCell* moments,
                    uint8_t* reserved);

// Cell of a colour in the tag table.
int32_t WuCellIndex(int32_t r, int32_t g, int32_t b);
// Fills the 1,280-byte error table of the Wu remapping.
void WuBuildErrorTable(uint8_t* table);

// 0, or 4 when the per-column error records cannot be allocated (nothing written then).
int32_t wu_RemapFloyd(const uint8_t* image, uint8_t* indices, int32_t pitch, int32_t indexPitch,
                   int32_t width, int32_t height, const uint8_t* tags,
                   const uint8_t* errorTable, const uint8_t* palette);
int32_t wu_RemapFloydMask(const uint8_t* image, uint8_t* indices, const uint8_t* mask,
                       int32_t pitch, int32_t indexPitch, int32_t maskPitch, int32_t width,
                       int32_t height, const uint8_t* tags, const uint8_t* errorTable,
                       const uint8_t* palette);
void wu_RemapSimple(const uint8_t* image, int32_t pitch, uint8_t* indices, int32_t indexPitch,
                    int32_t width, int32_t height, const uint8_t* tags);

// ---- Types 0 and 1: quick table and its mappers ---------------------------------------

// Quick-table cell of a colour: (B >> 3) << 11 | (G >> 2) << 5 | (R >> 3).
static inline int32_t QkTabIndex(int32_t b, int32_t g, int32_t r) {
    return ((b >> 3) << 11) | ((g >> 2) << 5) | (r >> 3);
}

// Sorts the first `count` palette entries by B + G + R and fills the 65,536-entry table
// with the (near) nearest sorted entry of each cell's corner colour. count is 1..256;
// other counts leave table and palette unchanged.
void GetQkTabFromPalette(uint8_t* palette, int32_t count, uint8_t* table);

// Error-diffusion mapper of types 0 and 1. It diffuses the error into the source image's
// next row (on the last row into the row itself), so the source is changed.
void RemapFloyd(uint8_t* image, int32_t pitch, uint8_t* indices, int32_t indexPitch,
                int32_t width, int32_t height, const uint8_t* table, const uint8_t* palette);
void RemapSimple(const uint8_t* image, int32_t pitch, uint8_t* indices, int32_t indexPitch,
                 int32_t width, int32_t height, const uint8_t* table);

// ---- Median cut (type 0) ----------------------------------------------------------------

// 1 on success; 0 (nothing changed) for a null image, failed allocation or colours < 16.
// Colours above 256 are taken as 256; colours below 64 start from 8 boxes, not 64.
int32_t mediacut_GetPalette(const uint8_t* image, int32_t pitch, uint8_t* palette,
                            uint8_t* table, int32_t width, int32_t height, int32_t colours);
// Maps to palette colours (3 bytes a pixel) through a 32,768-entry 5-5-5 table
// (B >> 3) << 10 | (G >> 3) << 5 | (R >> 3); changes the source like RemapFloyd.
void mediacut_RemapFloyd(uint8_t* image, int32_t pitch, uint8_t* output, int32_t outputPitch,
                         int32_t width, int32_t height, const uint8_t* table555,
                         const uint8_t* palette);

// ---- NeuQuant (type 1) ------------------------------------------------------------------

typedef struct NeuNetwork {
    int32_t neuron[256][4];   // bytes 0, 1, 2 scaled by 16, then the index after training
    int32_t freq[256];
    int32_t bias[256];
    int32_t radpower[32];
} NeuNetwork;

// Trains the network on every pixel of the image and writes 256 sorted palette entries and
// the quick table.
void neu_GetPalette(const uint8_t* image, int32_t pitch, uint8_t* palette, uint8_t* table,
                    int32_t width, int32_t height);
// Trains only (exposed for the tests): the network after the learning cycles.
void neu_Learn(NeuNetwork* net, const uint8_t* image, int32_t pitch, int32_t width,
               int32_t height);
// Prime step in pixels between samples for an image of `pixels` pixels.
int32_t neu_SampleStep(uint32_t pixels);
void unbiasnet(NeuNetwork* net, uint8_t* palette);
// Neuron nearest (sum of absolute differences) to a colour after unbiasnet, by a search
// over the whole network; returns its index.
int32_t IndexSearch(const NeuNetwork* net, int32_t b0, int32_t b1, int32_t b2);

#ifdef __cplusplus
}
#endif

#endif
