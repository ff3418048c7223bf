// Channel blocks of the skin engine's softening passes: one-channel sample buffers with
// borders, their mirror fill, the channel access that moves samples between an image
// of any layout and blocks, and the block loops with their line tables.
#ifndef VL31_BLOCK_H
#define VL31_BLOCK_H

#include "vl31_image.h"

#ifdef __cplusplus
extern "C" {
#endif

// Sample formats of blocks: bits 4-7 bytes per sample, bit 8 signed.
typedef struct VL31_BLOCK {
    // A byte pointer, while pitch counts samples: the step to the next row in bytes is pitch times
    // the bytes per sample held in format. A two-byte format with a pitch of 64 steps 128 bytes.
    uint8_t* data;
    // The byte count sits in (format >> 4) & 15, so 0x120 describes signed samples of two bytes
    // and 0x010 unsigned samples of one.
    uint32_t format;
    int32_t width;
    int32_t height;
    int32_t pitch;   // in samples, a multiple of 4
} VL31_BLOCK;

// A block with borders (left, top, right, bottom) and, for channel blocks, the image
// position of the interior's first sample (anchor) and the extent of the image channel.
// Border blocks use the same record; their anchor and extent are not read.
typedef struct VL31_CHANNELBLOCK {
    uint8_t* data;
    uint32_t format;
    int32_t width;
    int32_t height;
    int32_t pitch;
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
    // Anchor, borders and extent together tell where a border leaves the image: an anchor_x of 0
    // with a left border of 4 puts that border on columns -4 to -1, which have no image samples to
    // load.
    int32_t anchor_x;
    int32_t anchor_y;
    int32_t image_width;
    int32_t image_height;
} VL31_CHANNELBLOCK;
// The alias is the same type to the compiler, so a border block passed where anchor or extent are
// read goes unnoticed; the caller has to keep the two uses apart.
typedef VL31_CHANNELBLOCK VL31_BORDERBLOCK;

typedef struct VL31_QUAD {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} VL31_QUAD;

typedef struct VL31_SIZE {
    int32_t width;
    int32_t height;
} VL31_SIZE;

// The record has no field for the pool, so the caller must remember which pool it passed here and
// hand the same one to VL31B_Release.
int32_t VL31B_Init_Ex(MHandle pool, VL31_BLOCK* block, uint32_t format, int32_t width, int32_t height);
int32_t VL31B_Create(MHandle pool, VL31_BLOCK* block, uint32_t format, int32_t width, int32_t height);
int32_t VL31BE_Init_Ex(MHandle pool, VL31_BORDERBLOCK* block, uint32_t format, const VL31_QUAD* borders,
                       int32_t width, int32_t height);
int32_t VL31BE_Init(VL31_BORDERBLOCK* block, uint32_t format, const VL31_QUAD* borders, int32_t width,
                    int32_t height);
int32_t VL31CB_Init_Ex(MHandle pool, VL31_CHANNELBLOCK* block, uint32_t format, const VL31_QUAD* borders,
                       const VL31_SIZE* size, int32_t image_width, int32_t image_height);
void VL31B_Release(MHandle pool, VL31_BLOCK* block);
void VL31BE_Release(MHandle pool, VL31_BORDERBLOCK* block);
void VL31CB_Release(MHandle pool, VL31_CHANNELBLOCK* block);
void VL31SetRectExt(VL31_QUAD* quad, int32_t value);
// VL31_BLOCK has no border fields, so code that needs the borders again must keep the border block
// next to the view.
void VL31BE_ValidBlock(VL31_BLOCK* view, const VL31_BORDERBLOCK* block);
void VL31CB_OffSetValidRect(VL31_CHANNELBLOCK* block, int32_t x, int32_t y);
int32_t VL31CB_UpdateValid(VL31_CHANNELBLOCK* block, int32_t direction, uint8_t* image, int32_t image_pitch,
                           uint32_t image_format, int32_t step, int32_t offset);
int32_t VL31B_UpdateBlock(VL31_BLOCK* block, uint8_t* image, int32_t image_pitch, uint32_t image_format,
                          int32_t step, int32_t offset, int32_t x, int32_t y, int32_t direction);
void VL31CB_AutoMirrorFill(VL31_CHANNELBLOCK* block, int32_t extra_width, int32_t extra_height);
void VL31MirrorFill(uint8_t* data, int32_t width, int32_t height, int32_t pitch, uint32_t format,
                    const __tag_rect* valid);

// Channel access: direction non-zero loads (image to blocks), 0 stores.
int32_t VL31AccessChannel(uint8_t* image, int32_t image_pitch, uint8_t* block, int32_t block_pitch,
                          int32_t width, int32_t height, int32_t step, int32_t offset, uint32_t format,
                          int32_t direction);
// Both image and block are writable pointers, since direction decides which of the two is the
// target.
void VL31AccessLuminChannel_YUYV_Arm(uint8_t* image, int32_t image_pitch, uint8_t* block, int32_t block_pitch,
                                     int32_t width, int32_t height, int32_t direction);
// Six declarations share this parameter list, so a change to it changes their signatures together,
// and the definitions and callers have to follow.
#define VL31_ACCESS3_ARGS                                                                              \
    uint8_t *image, int32_t image_pitch, uint8_t *y, int32_t y_pitch, uint8_t *c1, int32_t c1_pitch, \
        uint8_t *c2, int32_t c2_pitch, int32_t width, int32_t height, int32_t direction
int32_t VL31AccessChannel_YC1YC2(VL31_ACCESS3_ARGS);
int32_t VL31AccessChannel_C1YC2Y(VL31_ACCESS3_ARGS);
int32_t VL31AccessChannel_Y8C44(VL31_ACCESS3_ARGS);
int32_t VL31AccessChannel_Y1VY0U(VL31_ACCESS3_ARGS);
// These two _Arm forms return nothing, so a caller gets no status from them, unlike from their
// namesakes without the suffix.
void VL31AccessChannel_YC1YC2_Arm(VL31_ACCESS3_ARGS);
void VL31AccessChannel_C1YC2Y_Arm(VL31_ACCESS3_ARGS);
// The layout is an argument here, where the functions above carry it in their names. Image format
// and block format are both plain uint32_t, so swapping them compiles without a warning.
int32_t VL31AccessChannel_YC1C2(uint8_t* image, int32_t image_pitch, uint32_t image_format, uint8_t* y,
                                int32_t y_pitch, uint8_t* c1, int32_t c1_pitch, uint8_t* c2, int32_t c2_pitch,
                                uint32_t block_format, int32_t width, int32_t height, int32_t direction);
int32_t VL31AccessChannel_C1C2(uint8_t* image, int32_t image_pitch, uint8_t* c1, int32_t c1_pitch, uint8_t* c2,
                               int32_t c2_pitch, int32_t width, int32_t height, int32_t direction);
void VL31AccessChannel_C1C2_Arm(uint8_t* image, int32_t image_pitch, uint8_t* c1, int32_t c1_pitch, uint8_t* c2,
                                int32_t c2_pitch, int32_t width, int32_t height, int32_t direction);
#define VL31_ACCESS1_ARGS \
    uint8_t *image, int32_t image_pitch, uint8_t *block, int32_t block_pitch, int32_t width, int32_t height, \
        int32_t direction
int32_t VL31AccessLuminChannel_RGB888(VL31_ACCESS1_ARGS);
int32_t VL31AccessLuminChannel_BGR888(VL31_ACCESS1_ARGS);
int32_t VL31AccessLuminChannel_RGB565(VL31_ACCESS1_ARGS);
int32_t VL31AccessLuminChannel_Y2C11(VL31_ACCESS1_ARGS);
int32_t VL31AccessLuminChannel_Y1VY0U(VL31_ACCESS1_ARGS);
int32_t VL31AccessLuminChannel_Y8C44(VL31_ACCESS1_ARGS);

// Line table of a channel loop.
typedef struct VL31_LINETABLE {
    // Two separate sample buffers, each with its own pitch. The record keeps neither the sizes nor
    // the sample format given to VL31LT_Create, so callers that save or load must pass counts that
    // fit the created table.
    uint8_t* columns;
    int32_t column_pitch;
    uint8_t* rows;
    int32_t row_pitch;
} VL31_LINETABLE;

typedef struct VL31_CHANNELLOOP {
    // Held by value, but its data member is a pointer: assigning one loop to another makes both
    // use the same samples, so only one of them may release them.
    VL31_CHANNELBLOCK block;
    VL31_SIZE step;
    VL31_QUAD min_border;
    VL31_QUAD max_border;
    __tag_rect area;
    VL31_LINETABLE table;
} VL31_CHANNELLOOP;

int32_t VL31CL_Create(MHandle pool, VL31_CHANNELLOOP* loop, const VL31_SIZE* step, const __tag_rect* area,
                      const VL31_QUAD* min_border, const VL31_QUAD* max_border, uint32_t format,
                      int32_t image_width, int32_t image_height);
void VL31CL_Release(MHandle pool, VL31_CHANNELLOOP* loop);
void VL31CL_Init(VL31_CHANNELLOOP* loop, const VL31_CHANNELBLOCK* block, const VL31_CHANNELLOOP* state);
// Works on a bare position with a step and an area, so an area can be walked without a loop
// record.
int32_t VL31LoopNext(int32_t* position, const VL31_SIZE* step, const __tag_rect* area);
int32_t VL31CL_LoopNext(VL31_CHANNELLOOP* loop);
void VL31UpdateLoopExt(VL31_QUAD* out, int32_t image_width, int32_t image_height, const __tag_rect* block,
                       const __tag_rect* area, const VL31_QUAD* min_border, const VL31_QUAD* max_border);
void VL31CL_GetLoopLT(__tag_point* out, const VL31_CHANNELLOOP* loop);
void VL31CL_GetLoopRB(__tag_point* out, const VL31_CHANNELLOOP* loop);
void VL31CL_GetLoopValid(VL31_CHANNELBLOCK* out, const VL31_CHANNELLOOP* loop);
void VL31CL_UpdateBlockLoop(VL31_CHANNELLOOP* loop);
int32_t VL31CL_UpdateBlock(VL31_CHANNELLOOP* loop, int32_t direction, uint8_t* image, int32_t image_pitch,
                           uint32_t image_format, int32_t step, int32_t offset);
int32_t VL31LT_Create(MHandle pool, VL31_LINETABLE* table, uint32_t format, int32_t column_width,
                      int32_t column_height, int32_t row_width, int32_t row_height);
void VL31LT_Release(MHandle pool, VL31_LINETABLE* table);
// The block is writable here, while VL31LT_LoadFromBlockRB takes it as const, so of the two only
// this call can change block samples.
void VL31LT_SaveToBlock(VL31_LINETABLE* table, VL31_CHANNELBLOCK* block, int32_t columns, int32_t rows,
                        int32_t shift);
void VL31LT_LoadFromBlockRB(VL31_LINETABLE* table, const VL31_CHANNELBLOCK* block, int32_t columns,
                            int32_t rows, int32_t shift);

#ifdef __cplusplus
}
#endif

#endif
