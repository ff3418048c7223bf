// Block loops of the skin engine: one channel block walking an area, its borders carried
// from position to position by a line table.
#include <algorithm>
#include <cstring>

#include "mmem.h"
#include "vl31_block.h"

namespace {
// Bits 4 to 7 of the format code hold the bytes per sample, so 0x10 gives 1. A code with zero
// there counts as 1, which keeps the products built on it from becoming zero.
inline int32_t Bps(uint32_t format) { return std::max(int32_t((format >> 4) & 15), 1); }
}  // namespace

// Chooses the four borders of the block at one position. On the area's first column or row the
// border reaches as far as the image allows, between mn and mx; further on it is just mn, since
// the line table supplies the earlier samples. Right and bottom depend on what remains of the
// image: with width 100, block right 99, mn 0 and mx 2 the right border is 1. The outer max lets
// mn win, so a border may reach past the image.
extern "C" void VL31UpdateLoopExt(VL31_QUAD* out, int32_t image_width, int32_t image_height,
                                  const __tag_rect* block, const __tag_rect* area, const VL31_QUAD* mn,
                                  const VL31_QUAD* mx) {
    const VL31_QUAD z{0, 0, 0, 0};
    if (mn == nullptr) mn = &z;
    if (mx == nullptr) mx = &z;
    out->left = block->left == area->left ? std::max(mn->left, std::min(mx->left, block->left)) : mn->left;
    out->top = block->top == area->top ? std::max(mn->top, std::min(mx->top, block->top)) : mn->top;
    out->right = std::max(mn->right, std::min(mx->right, image_width - block->right));
    out->bottom = std::max(mn->bottom, std::min(mx->bottom, image_height - block->bottom));
}

// Sizes both buffers in samples, with pitches rounded up to 4, and multiplies by the bytes per
// sample in 64 bits before the limit test. When the second allocation fails, columns is still held
// by the table, so the caller has to release the table after an error as well.
extern "C" int32_t VL31LT_Create(MHandle pool, VL31_LINETABLE* table, uint32_t format, int32_t column_width,
                                 int32_t column_height, int32_t row_width, int32_t row_height) {
    if (table == nullptr) return VL31_ERR_NULL;
    // Zeroing comes first, so that an early error leaves null pointers and no stray values for
    // VL31LT_Release.
    std::memset(table, 0, sizeof(*table));
    const int32_t bps = Bps(format);
    table->column_pitch = (std::max(column_width, 0) + 3) & ~3;
    table->row_pitch = (std::max(row_width, 0) + 3) & ~3;
    const uint64_t cb = uint64_t(table->column_pitch) * std::max(column_height, 0) * bps;
    const uint64_t rb = uint64_t(table->row_pitch) * std::max(row_height, 0) * bps;
    if (cb > 0x7FFFFFF0u || rb > 0x7FFFFFF0u) return VL31_ERR_NOMEM;
    // At least 4 bytes are requested, so a loop without borders still gets a non-null pointer and
    // is not taken for an allocation failure.
    table->columns = static_cast<uint8_t*>(MMemAlloc(pool, uint32_t(std::max<uint64_t>(cb, 4))));
    if (table->columns == nullptr) return VL31_ERR_NOMEM;
    table->rows = static_cast<uint8_t*>(MMemAlloc(pool, uint32_t(std::max<uint64_t>(rb, 4))));
    return table->rows != nullptr ? VL31_OK : VL31_ERR_NOMEM;
}

extern "C" void VL31LT_Release(MHandle pool, VL31_LINETABLE* table) {
    if (table == nullptr) return;
    MMemFree(pool, table->columns);
    MMemFree(pool, table->rows);
    table->columns = nullptr;
    table->rows = nullptr;
}

// Places the loop at the area's top left corner. The first block is one step clipped to the area;
// a null step means the whole image. The line table is made last because its column buffer needs
// the final block height, borders included. An error can leave the block or part of the table
// allocated.
extern "C" int32_t VL31CL_Create(MHandle pool, VL31_CHANNELLOOP* loop, const VL31_SIZE* step,
                                 const __tag_rect* area, const VL31_QUAD* min_border, const VL31_QUAD* max_border,
                                 uint32_t format, int32_t image_width, int32_t image_height) {
    if (loop == nullptr || area == nullptr) return VL31_ERR_NULL;
    std::memset(loop, 0, sizeof(*loop));
    VL31_SIZE size = step != nullptr ? *step : VL31_SIZE{image_width, image_height};
    const __tag_rect first{area->left, area->top, std::min(area->left + size.width, area->right),
                           std::min(area->top + size.height, area->bottom)};
    loop->min_border = min_border != nullptr ? *min_border : VL31_QUAD{0, 0, 0, 0};
    loop->max_border = max_border != nullptr ? *max_border : VL31_QUAD{0, 0, 0, 0};
    loop->area = *area;
    VL31_QUAD b;
    VL31UpdateLoopExt(&b, image_width, image_height, &first, area, &loop->min_border, &loop->max_border);
    size.width = first.right - first.left;
    size.height = first.bottom - first.top;
    int32_t r = VL31CB_Init_Ex(pool, &loop->block, format, &b, &size, image_width, image_height);
    if (r != VL31_OK) return r;
    loop->block.anchor_x = area->left;
    loop->block.anchor_y = area->top;
    // The step kept is the clipped size of the first block, so an area smaller than the requested
    // step is covered in one position.
    loop->step = size;
    const VL31_QUAD& m = loop->max_border;
    // Both buffers are sized for the maximum borders, so they serve every position even though the
    // borders change along the way. A row spans the whole area because each block leaves its
    // bottom samples for the block one row of steps below.
    return VL31LT_Create(pool, &loop->table, format, m.left + m.right, loop->block.height,
                         area->right + m.left + m.right - area->left, m.top + m.bottom);
}

extern "C" void VL31CL_Release(MHandle pool, VL31_CHANNELLOOP* loop) {
    if (loop == nullptr) return;
    VL31LT_Release(pool, &loop->table);
    VL31CB_Release(pool, &loop->block);
}

// Takes the given block with the geometry of state. The table is copied as pointers, so both loops
// work on the same buffers and just one of them may release them.
extern "C" void VL31CL_Init(VL31_CHANNELLOOP* loop, const VL31_CHANNELBLOCK* block, const VL31_CHANNELLOOP* state) {
    if (loop == nullptr || block == nullptr || state == nullptr) return;
    loop->block = *block;
    loop->step = state->step;
    loop->min_border = state->min_border;
    loop->max_border = state->max_border;
    loop->area = state->area;
    loop->table = state->table;
}

// Advances in raster order. With an area of 0 to 100 and a step of 40, x runs 0, 40, 80 and then
// returns to the left edge one step lower. At the end the position is left outside the area.
extern "C" int32_t VL31LoopNext(int32_t* position, const VL31_SIZE* step, const __tag_rect* area) {
    position[0] += step->width;
    if (position[0] < area->right) return 1;
    position[1] += step->height;
    if (position[1] >= area->bottom) return 0;
    position[0] = area->left;
    return 1;
}

extern "C" int32_t VL31CL_LoopNext(VL31_CHANNELLOOP* loop) {
    if (loop == nullptr) return 0;
    // The advance runs on a copy, so the block keeps its last position when the loop ends.
    int32_t pos[2] = {loop->block.anchor_x, loop->block.anchor_y};
    if (!VL31LoopNext(pos, &loop->step, &loop->area)) return 0;
    const __tag_rect rc{pos[0], pos[1], std::min(pos[0] + loop->step.width, loop->area.right),
                        std::min(pos[1] + loop->step.height, loop->area.bottom)};
    VL31_QUAD b;
    VL31UpdateLoopExt(&b, loop->block.image_width, loop->block.image_height, &rc, &loop->area, &loop->min_border,
                      &loop->max_border);
    loop->block.anchor_x = pos[0];
    loop->block.anchor_y = pos[1];
    VL31BE_Init(&loop->block, loop->block.format, &b, rc.right - rc.left, rc.bottom - rc.top);
    return 1;
}

// Finds the first sample that still has to come from the image. Past the first column the previous
// block already read max_border.right samples beyond this anchor, so with anchor 40 and border 2
// reading starts at 42.
extern "C" void VL31CL_GetLoopLT(__tag_point* out, const VL31_CHANNELLOOP* loop) {
    const VL31_CHANNELBLOCK& b = loop->block;
    out->x = b.anchor_x > loop->area.left ? b.anchor_x + loop->max_border.right : std::max(0, b.anchor_x - b.left);
    out->y = b.anchor_y > loop->area.top ? b.anchor_y + loop->max_border.bottom : std::max(0, b.anchor_y - b.top);
}

// Finds where the next block's outer edge will lie, which is where the samples worth keeping
// begin. At the area's last column or row it is the block's own end inside the image, so nothing
// is kept.
extern "C" void VL31CL_GetLoopRB(__tag_point* out, const VL31_CHANNELLOOP* loop) {
    const VL31_CHANNELBLOCK& b = loop->block;
    const int32_t xe = b.anchor_x + (b.width - b.left - b.right);
    const int32_t ye = b.anchor_y + (b.height - b.top - b.bottom);
    out->x = xe < loop->area.right ? xe - loop->min_border.left
                                   : std::min(b.image_width, b.anchor_x - b.left + b.width);
    out->y = ye < loop->area.bottom ? ye - loop->min_border.top
                                    : std::min(b.image_height, b.anchor_y - b.top + b.height);
}

extern "C" void VL31CL_GetLoopValid(VL31_CHANNELBLOCK* out, const VL31_CHANNELLOOP* loop) {
    __tag_point lt;
    VL31CL_GetLoopLT(&lt, loop);
    *out = loop->block;
    const int32_t bx = loop->block.anchor_x - loop->block.left, by = loop->block.anchor_y - loop->block.top;
    VL31CB_OffSetValidRect(out, lt.x, lt.y);
    // right and bottom become the number of samples past the image edge: an outer left of 90 with
    // width 14 in an image 100 wide gives 4.
    out->right = std::max(0, bx + out->width - out->image_width);
    out->bottom = std::max(0, by + out->height - out->image_height);
}

// Copies from the table into the block. Table rows are indexed from the area's left edge, so a
// positive shift skips samples in the table and a negative one skips samples in the block. Columns
// go last and cover the full height, so they decide the corner.
extern "C" void VL31LT_SaveToBlock(VL31_LINETABLE* t, VL31_CHANNELBLOCK* block, int32_t columns, int32_t rows,
                                   int32_t shift) {
    const int32_t bps = Bps(block->format);
    if (rows > 0) {
        const int32_t bc = std::max(0, -shift), sc = std::max(0, shift);
        const int32_t n = block->width - bc;
        for (int32_t r = 0; r < rows && n > 0; ++r)
            std::memcpy(block->data + (ptrdiff_t(r) * block->pitch + bc) * bps,
                        t->rows + (ptrdiff_t(r) * t->row_pitch + sc) * bps, size_t(std::min(n, t->row_pitch - sc)) * bps);
    }
    if (columns > 0) {
        for (int32_t r = 0; r < block->height; ++r)
            std::memcpy(block->data + ptrdiff_t(r) * block->pitch * bps, t->columns + ptrdiff_t(r) * t->column_pitch * bps,
                        size_t(std::min(columns, t->column_pitch)) * bps);
    }
}

extern "C" void VL31LT_LoadFromBlockRB(VL31_LINETABLE* t, const VL31_CHANNELBLOCK* block, int32_t columns,
                                       int32_t rows, int32_t shift) {
    const int32_t bps = Bps(block->format);
    if (rows > 0) {
        const int32_t bc = std::max(0, -shift), sc = std::max(0, shift);
        // The last columns are left out on purpose: the next block starts there and still needs
        // the older rows stored at those places.
        const int32_t n = std::min(block->width - std::max(columns, 0) - bc, t->row_pitch - sc);
        for (int32_t r = 0; r < rows && n > 0; ++r)
            std::memcpy(t->rows + (ptrdiff_t(r) * t->row_pitch + sc) * bps,
                        block->data + (ptrdiff_t(block->height - rows + r) * block->pitch + bc) * bps, size_t(n) * bps);
    }
    if (columns > 0) {
        const int32_t n = std::min(columns, t->column_pitch);
        for (int32_t r = 0; r < block->height; ++r)
            std::memcpy(t->columns + ptrdiff_t(r) * t->column_pitch * bps,
                        block->data + (ptrdiff_t(r) * block->pitch + block->width - columns) * bps, size_t(n) * bps);
    }
}

extern "C" void VL31CL_UpdateBlockLoop(VL31_CHANNELLOOP* loop) {
    if (loop == nullptr || loop->table.rows == nullptr) return;
    VL31_CHANNELBLOCK& b = loop->block;
    const int32_t bx = b.anchor_x - b.left, by = b.anchor_y - b.top;
    const int32_t shift = bx - loop->area.left;
    __tag_point lt, rb;
    VL31CL_GetLoopLT(&lt, loop);
    VL31CL_GetLoopRB(&rb, loop);
    // Restoring must precede saving, because both use the same table slots. With min left 1, max
    // right 2 and an inner block of 40 to 80, samples 79 to 81 are kept; the next block starts at
    // 79 and restores those three.
    VL31LT_SaveToBlock(&loop->table, &b, lt.x - std::max(0, bx), lt.y - std::max(0, by), shift);
    // What is kept are image samples: the block seen up to the image's right and bottom
    // edge, so that mirrored samples past the edge never enter the table.
    VL31_CHANNELBLOCK seen = b;
    seen.width = std::max(0, std::min(b.image_width, bx + b.width) - bx);
    seen.height = std::max(0, std::min(b.image_height, by + b.height) - by);
    VL31LT_LoadFromBlockRB(&loop->table, &seen, std::min(b.image_width, bx + b.width) - rb.x,
                           std::min(b.image_height, by + b.height) - rb.y, shift);
}

// A nonzero direction fills the block, and a zero direction passes the whole block on without
// touching the line table. The result of the image transfer is returned after the later steps have
// run, whatever it was.
extern "C" int32_t VL31CL_UpdateBlock(VL31_CHANNELLOOP* loop, int32_t direction, uint8_t* image,
                                      int32_t image_pitch, uint32_t image_format, int32_t step, int32_t offset) {
    if (loop == nullptr) return VL31_ERR_NULL;
    if (!direction) return VL31CB_UpdateValid(&loop->block, 0, image, image_pitch, image_format, step, offset);
    VL31_CHANNELBLOCK view;
    VL31CL_GetLoopValid(&view, loop);
    int32_t r = VL31CB_UpdateValid(&view, 1, image, image_pitch, image_format, step, offset);
    // The fresh image samples must be in the block before this call, which stores its bottom and
    // right parts for later positions. Mirroring comes after it, when the block holds both the
    // image samples and the restored ones.
    VL31CL_UpdateBlockLoop(loop);
    VL31CB_AutoMirrorFill(&loop->block, 0, 0);
    return r;
}
