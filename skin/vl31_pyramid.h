// Block Laplacian pyramid of the skin engine: the per-sample kernels (reduce, expand,
// in-place analysis and synthesis) and the pyramid records of one channel block and of
// all channels of an image block.
#ifndef VL31_PYRAMID_H
#define VL31_PYRAMID_H

#include "vl31_block.h"

#ifdef __cplusplus
extern "C" {
#endif

// Kernels: buffers with pitches in samples; regions [x0, x1) x [y0, y1).
int32_t VL31ReduceBlock(MHandle pool, const uint8_t* fine, int32_t fine_pitch, int32_t fine_width,
                        int32_t fine_height, int32_t X0, int32_t X1, int32_t Y0, int32_t Y1, uint8_t* coarse,
                        int32_t coarse_pitch, uint32_t format);
// X and Y count coarse samples, and coarse (X, Y) is centred on fine (2X, 2Y). Both pointers stand
// for sample (0, 0) of their grid, not for the start of the region. A region with X0 above 0 also
// reads fine column 2 * X0 - 1, so that column has to exist in the buffer.
void VL31ReduceBlock_U8_C(const uint8_t* fine, int32_t fine_pitch, int32_t fine_width, int32_t fine_height,
                          int32_t X0, int32_t X1, int32_t Y0, int32_t Y1, uint8_t* coarse, int32_t coarse_pitch);
// Takes the arguments of the C form and hands over to it when a pointer or pitch is not a multiple
// of four, so callers need not test alignment themselves.
void VL31ReduceBlock_U8_Arm(const uint8_t* fine, int32_t fine_pitch, int32_t fine_width, int32_t fine_height,
                            int32_t X0, int32_t X1, int32_t Y0, int32_t Y1, uint8_t* coarse, int32_t coarse_pitch);
// Shared by the in-place kernels: fine is read and written, coarse is only read. The region counts
// fine samples, with fine (0, 0) lying on coarse (0, 0). The coarse size marks where a right or
// lower neighbour is lacking, and x1 and y1 must not exceed twice that size.
#define VL31_FINE_ARGS                                                                                        \
    uint8_t *fine, int32_t fine_pitch, int32_t x0, int32_t x1, int32_t y0, int32_t y1, const uint8_t *coarse, \
        int32_t coarse_pitch, int32_t coarse_width, int32_t coarse_height
// Replaces fine samples by their signed difference from the expanded coarse level. The coarse
// level must be reduced from fine before this call, because the original samples are overwritten.
int32_t VL31AnalysisBlock(MHandle pool, VL31_FINE_ARGS, uint32_t format);
// Undoes the analysis by adding the same expansion back. It needs the region, coarse samples and
// coarse size the analysis had; otherwise the differences meet another prediction or the untouched
// edge samples no longer match.
int32_t VL31SynthesisBlock(MHandle pool, VL31_FINE_ARGS, uint32_t format);
// Writes the expansion itself, so the old contents of fine do not matter, and a last odd column or
// row is filled too, unlike in analysis and synthesis.
int32_t VL31ExpandBlock(VL31_FINE_ARGS, uint32_t format);
void VL31AnalysisBlock_U8_C(VL31_FINE_ARGS);
// Only the fine buffer has to be aligned for the word path; coarse is read byte by byte and may
// start anywhere.
void VL31AnalysisBlock_U8_Arm(VL31_FINE_ARGS);
void VL31SynthesisBlock_U8_C(VL31_FINE_ARGS);
void VL31SynthesisBlock_U8_Arm(VL31_FINE_ARGS);
void VL31ExpandBlock_U8_C(VL31_FINE_ARGS);
void VL31ExpandBlock_U8_Arm(VL31_FINE_ARGS);
// The rectangles tell where each buffer's first sample lies in its own level; region is in coarse
// coordinates. The result is 0 even when a null argument made the call do nothing.
int32_t VL31ReduceRect(MHandle pool, const uint8_t* fine, const __tag_rect* fine_rect, int32_t fine_pitch,
                       const __tag_rect* region, uint8_t* coarse, const __tag_rect* coarse_rect,
                       int32_t coarse_pitch, uint32_t format);
// Here region is in fine coordinates. A point is enough for the fine buffer because region alone
// bounds what is written.
int32_t VL31ExpandRect(uint8_t* fine, const __tag_point* fine_origin, int32_t fine_pitch, const __tag_rect* region,
                       const uint8_t* coarse, const __tag_rect* coarse_rect, int32_t coarse_pitch, uint32_t format);
// A nonzero restrict_ keeps to the inner part of both blocks; zero aims at the whole coarse buffer
// with its borders.
int32_t VL31CB_Reduce(MHandle pool, const VL31_CHANNELBLOCK* fine, VL31_CHANNELBLOCK* coarse, int32_t restrict_);
int32_t VL31CB_Expand(const VL31_CHANNELBLOCK* coarse, VL31_CHANNELBLOCK* fine, int32_t restrict_);
// Destination first, the reverse of VL31CB_Reduce, which takes the fine source before the coarse
// block. The flag is ignored.
int32_t VL31CL_ReduceLoop(MHandle pool, VL31_CHANNELLOOP* coarse, const VL31_CHANNELBLOCK* fine, int32_t flag);
// Also destination first, so the order is swapped against VL31CB_Expand; the flag has no effect.
int32_t VL31CL_ExpandLoop(VL31_CHANNELLOOP* fine, const VL31_CHANNELBLOCK* coarse, int32_t flag);

// With 4 levels there are gauss records 0 to 3 and detail records 0 to 2: the coarsest level has
// no coarser one to be predicted from, so an index valid for gauss can be one too high for detail.
typedef struct VL31_PYRBLOCK {
    int32_t levels;
    VL31_CHANNELBLOCK* gauss;    // levels records, 0 the finest
    VL31_CHANNELBLOCK* detail;   // levels - 1 records
} VL31_PYRBLOCK;

// Luma and chroma level counts are passed separately when a set is created, so take the count from
// each pyramid rather than from the first one.
typedef struct VL31_IMGPYRBLOCK {
    int32_t channels;
    VL31_PYRBLOCK* pyramids;
} VL31_IMGPYRBLOCK;

typedef struct VL31_PYRLOOP {
    int32_t levels;
    VL31_CHANNELLOOP* gauss;
    VL31_CHANNELLOOP* detail;
} VL31_PYRLOOP;

typedef struct VL31_IMGPYRLOOP {
    int32_t channels;
    VL31_PYRLOOP* pyramids;
} VL31_IMGPYRLOOP;

int32_t VL31PB_CreateFrame(MHandle pool, VL31_PYRBLOCK* pyramid, int32_t levels);
int32_t VL31IPB_CreateFrame(MHandle pool, VL31_IMGPYRBLOCK* set, int32_t channels, int32_t luma_levels,
                            int32_t chroma_levels);
int32_t VL31PB_Init_Ex(MHandle pool, VL31_PYRBLOCK* pyramid, uint32_t format, int32_t W, int32_t H,
                       const VL31_SIZE* size, const VL31_QUAD* border, const VL31_QUAD* min_border, int32_t levels,
                       int32_t shared);
int32_t VL31PB_Create(MHandle pool, VL31_PYRBLOCK* pyramid, uint32_t format, int32_t W, int32_t H,
                      const VL31_SIZE* size, const VL31_QUAD* border, const VL31_QUAD* min_border, int32_t levels,
                      int32_t shared);
int32_t VL31IPB_Init_Ex(MHandle pool, VL31_IMGPYRBLOCK* set, uint32_t format, int32_t W, int32_t H,
                        const VL31_SIZE* size, const VL31_QUAD* border, const VL31_QUAD* min_border,
                        int32_t luma_levels, int32_t chroma_levels, int32_t shared);
int32_t VL31IPB_Create(MHandle pool, VL31_IMGPYRBLOCK* set, uint32_t format, int32_t W, int32_t H,
                       const VL31_SIZE* size, const VL31_QUAD* border, const VL31_QUAD* min_border,
                       int32_t luma_levels, int32_t chroma_levels, int32_t shared);
void VL31PB_SetPosEx(VL31_PYRBLOCK* pyramid, int32_t x, int32_t y, int32_t w, int32_t h, int32_t W, int32_t H);
int32_t VL31IPB_SetPosEx(VL31_IMGPYRBLOCK* set, int32_t x, int32_t y, int32_t w, int32_t h, int32_t W, int32_t H);
void VL31PB_SetPos(VL31_PYRBLOCK* pyramid, int32_t x, int32_t y);
void VL31IPB_SetPos(VL31_IMGPYRBLOCK* set, int32_t x, int32_t y);
int32_t VL31IPB_UpdateBlock(VL31_IMGPYRBLOCK* set, const VL31_IMAGE* image, int32_t direction);
int32_t VL31IPB_Analysis(MHandle pool, VL31_IMGPYRBLOCK* set);
int32_t VL31PB_Analysis(MHandle pool, VL31_PYRBLOCK* pyramid, void* level_copies);
// One step of the analysis: level i + 1 reduced from level i, level i turned into detail.
int32_t VL31PB_AnalysisLevel(MHandle pool, VL31_PYRBLOCK* pyramid, int32_t i);
int32_t VL31PB_ReduceLevel(MHandle pool, VL31_PYRBLOCK* pyramid, int32_t i);
int32_t VL31PB_DetailLevel(MHandle pool, VL31_PYRBLOCK* pyramid, int32_t i);
int32_t VL31CB_Synthesis(MHandle pool, VL31_CHANNELBLOCK* gauss, VL31_CHANNELBLOCK* detail,
                         const VL31_CHANNELBLOCK* coarse);
int32_t VL31PB_Synthesis(MHandle pool, VL31_PYRBLOCK* pyramid);
void VL31PB_ReleaseFrame(MHandle pool, VL31_PYRBLOCK* pyramid);
void VL31IPB_ReleaseFrame(MHandle pool, VL31_IMGPYRBLOCK* set);
void VL31PB_Release(MHandle pool, VL31_PYRBLOCK* pyramid);
void VL31IPB_Release(MHandle pool, VL31_IMGPYRBLOCK* set);

// Loaders: blocks of every channel (or luma alone) from or to an image; loop states
// (optional) run the line-table exchange of a loop after loading.
int32_t VL31UpdateLuminBlock(VL31_CHANNELBLOCK* luma, VL31_CHANNELLOOP* loop_state, const VL31_IMAGE* image,
                             int32_t direction);
int32_t VL31UpdateChannelBlocks(VL31_CHANNELBLOCK* const* blocks, int32_t channels, VL31_CHANNELLOOP* const* loops,
                                const VL31_IMAGE* image, int32_t direction);
int32_t VL31CB_UpdatePlane(VL31_CHANNELBLOCK* block, VL31_CHANNELLOOP* loop_state, int32_t direction,
                           uint8_t* plane, int32_t plane_pitch, uint32_t format, int32_t step, int32_t offset);
void VL31CB_GetLoadView(VL31_CHANNELBLOCK* view, const VL31_CHANNELBLOCK* block, const VL31_CHANNELLOOP* loop_state);
void VL31CB_UpdateLoopLines(VL31_CHANNELBLOCK* block, VL31_CHANNELLOOP* loop_state);

// Loop form.
int32_t VL31PL_Create(MHandle pool, VL31_PYRLOOP* pyramid, uint32_t format, int32_t W, int32_t H,
                      const VL31_SIZE* size, const __tag_rect* area, const VL31_QUAD* border,
                      const VL31_QUAD* min_border, int32_t levels, int32_t shared);
int32_t VL31IPL_Create(MHandle pool, VL31_IMGPYRLOOP* set, uint32_t format, int32_t W, int32_t H,
                       const VL31_SIZE* size, const __tag_rect* area, const VL31_QUAD* border,
                       const VL31_QUAD* min_border, int32_t luma_levels, int32_t chroma_levels, int32_t shared);
int32_t VL31PL_LoopNext(VL31_PYRLOOP* pyramid);
int32_t VL31IPL_LoopNext(VL31_IMGPYRLOOP* set);
void VL31IPL_UpdateBlock(VL31_IMGPYRLOOP* set, const VL31_IMAGE* image, int32_t direction);
int32_t VL31PL_Analysis(MHandle pool, VL31_PYRLOOP* pyramid, void* level_copies);
void VL31PL_Release(MHandle pool, VL31_PYRLOOP* pyramid, int32_t shared);
void VL31IPL_Release(MHandle pool, VL31_IMGPYRLOOP* set, int32_t shared);

#ifdef __cplusplus
}
#endif

#endif
