// Block pyramid of the skin engine: pyramid records, placement over an image area,
// loading and storing the finest level for every layout, analysis and synthesis.
#include <algorithm>
#include <cstring>

#include "mmem.h"
#include "vl31_layout.h"
#include "vl31_pyramid.h"

using vl31::Layout;
using vl31::LayoutOf;

namespace {

// Image column of the block buffer's first column, border included. It goes negative at the image
// edge: anchor_x 0 with left 8 gives -8, so callers clip it to 0 before they touch image samples.
inline int32_t Bx(const VL31_CHANNELBLOCK& b) { return b.anchor_x - b.left; }
inline int32_t By(const VL31_CHANNELBLOCK& b) { return b.anchor_y - b.top; }
// Columns left once both borders are taken off. The result can be negative if the borders exceed
// the width, which is why the users of this value clamp it with max(0, ...).
inline int32_t InteriorW(const VL31_CHANNELBLOCK& b) { return b.width - b.left - b.right; }
inline int32_t InteriorH(const VL31_CHANNELBLOCK& b) { return b.height - b.top - b.bottom; }

// Shared detail storage: the detail record looks into the Gaussian buffer so that both
// interiors start at the same sample.
void PointDetail(VL31_CHANNELBLOCK& d, const VL31_CHANNELBLOCK& g) {
    // The pitch must be taken over as well, since both records now step through the same rows. The
    // offset stays inside g's buffer as long as d's borders are no larger than g's; the create
    // functions ensure that by raising every Gaussian border to at least the minimum border that
    // the detail uses.
    d.pitch = g.pitch;
    d.data = g.data + ptrdiff_t(g.top - d.top) * g.pitch + (g.left - d.left);
}

// Sharing is not stored as a flag; it is recognised by both interiors starting at the same
// address. Records with null data count as separate, so a freshly zeroed frame does not look
// shared.
bool IsShared(const VL31_CHANNELBLOCK& d, const VL31_CHANNELBLOCK& g) {
    return d.data != nullptr && g.data != nullptr &&
           d.data + ptrdiff_t(d.top) * d.pitch + d.left == g.data + ptrdiff_t(g.top) * g.pitch + g.left;
}

}  // namespace

// Allocates the records of one pyramid, without sample buffers. A frame that already exists is
// left as it is and reported as OK, whatever its level count, so callers that need n levels have
// to check p->levels themselves.
extern "C" int32_t VL31PB_CreateFrame(MHandle pool, VL31_PYRBLOCK* p, int32_t n) {
    if (p == nullptr) return VL31_ERR_NULL;
    if (p->gauss != nullptr || n <= 0) return VL31_OK;
    // n Gaussian records and n - 1 detail records, because the coarsest level has no detail. For n
    // = 3 that is 5 records: Gaussian at 0 to 2, detail at 3 and 4.
    const uint32_t bytes = uint32_t(sizeof(VL31_CHANNELBLOCK)) * uint32_t(2 * n - 1);
    auto* recs = static_cast<VL31_CHANNELBLOCK*>(MMemAlloc(pool, bytes));
    if (recs == nullptr) return VL31_ERR_NOMEM;
    std::memset(recs, 0, bytes);
    p->gauss = recs;
    // The detail pointer looks into the same allocation, so freeing p->gauss gives back both
    // arrays and p->detail must not be freed on its own.
    p->detail = n > 1 ? recs + n : nullptr;
    p->levels = n;
    return VL31_OK;
}

// Allocates one pyramid per channel and a frame for each. Channel 0 takes luma_levels and the
// others chroma_levels; a level count of 0 leaves that channel's pyramid without records but still
// returns OK.
extern "C" int32_t VL31IPB_CreateFrame(MHandle pool, VL31_IMGPYRBLOCK* set, int32_t channels, int32_t luma_levels,
                                       int32_t chroma_levels) {
    if (set == nullptr) return VL31_ERR_NULL;
    if (set->pyramids != nullptr) return VL31_OK;
    if (channels < 1) return VL31_ERR_NULL;
    const uint32_t bytes = uint32_t(sizeof(VL31_PYRBLOCK)) * uint32_t(channels);
    set->pyramids = static_cast<VL31_PYRBLOCK*>(MMemAlloc(pool, bytes));
    if (set->pyramids == nullptr) return VL31_ERR_NOMEM;
    std::memset(set->pyramids, 0, bytes);
    // Set before the per-channel loop so that a failure there leaves a count the release functions
    // can walk. The memset above makes the channels not reached yet look like pyramids without
    // records.
    set->channels = channels;
    for (int32_t c = 0; c < channels; ++c) {
        const int32_t r = VL31PB_CreateFrame(pool, &set->pyramids[c], c == 0 ? luma_levels : chroma_levels);
        if (r != VL31_OK) return r;
    }
    return VL31_OK;
}

// Sets up n levels with their sample buffers, creating the frame if needed. Image size, block size
// and borders are halved from level to level, and each detail level either looks into the Gaussian
// buffer (shared) or gets its own buffer.
extern "C" int32_t VL31PB_Init_Ex(MHandle pool, VL31_PYRBLOCK* p, uint32_t format, int32_t W, int32_t H,
                                  const VL31_SIZE* size, const VL31_QUAD* border, const VL31_QUAD* min_border,
                                  int32_t n, int32_t shared) {
    if (p == nullptr) return VL31_ERR_NULL;
    if (n < 1) return VL31_OK;
    int32_t r = VL31PB_CreateFrame(pool, p, n);
    if (r != VL31_OK) return r;
    // CreateFrame accepts an existing frame of any depth, so one with too few records is rejected
    // here before the loop would index past it. A deeper frame is accepted, and then just its
    // first n levels are set up.
    if (p->levels < n) return VL31_ERR_NULL;
    const VL31_QUAD z{0, 0, 0, 0};
    const VL31_QUAD m = min_border != nullptr ? *min_border : z;
    const VL31_QUAD b0 = border != nullptr ? *border : z;
    // Gaussian borders are never smaller than the minimum border. Without this a shared detail,
    // which has exactly the minimum border, would start before the Gaussian buffer.
    VL31_QUAD b{std::max(b0.left, m.left), std::max(b0.top, m.top), std::max(b0.right, m.right),
                std::max(b0.bottom, m.bottom)};
    int32_t Wi = W, Hi = H;
    VL31_SIZE s = size != nullptr ? *size : VL31_SIZE{W, H};
    for (int32_t i = 0; i < n; ++i) {
        r = VL31CB_Init_Ex(pool, &p->gauss[i], format & 0xfff0, &b, &s, Wi, Hi);
        if (r != VL31_OK) return r;
        if (i < n - 1) {
            VL31_CHANNELBLOCK& d = p->detail[i];
            // A shared detail gets no allocation; its fields are filled in by hand and PointDetail
            // aims it at the Gaussian samples. Writing the detail therefore replaces the Gaussian
            // level, so the coarser level has to be computed first.
            if (shared) {
                d.image_width = Wi;
                d.image_height = Hi;
                d.anchor_x = d.anchor_y = 0;
                d.left = m.left;
                d.top = m.top;
                d.right = m.right;
                d.bottom = m.bottom;
                d.format = (format & 0xfff0) | 0x100;
                d.width = m.left + s.width + m.right;
                d.height = m.top + s.height + m.bottom;
                PointDetail(d, p->gauss[i]);
            } else {
                r = VL31CB_Init_Ex(pool, &d, (format & 0xfff0) | 0x100, &m, &s, Wi, Hi);
                if (r != VL31_OK) return r;
            }
        }
        // Sizes round up so that an odd last column still has a coarse sample: a width of 101
        // gives 51, then 26.
        Wi = (Wi + 1) >> 1;
        Hi = (Hi + 1) >> 1;
        s.width = (s.width + 1) >> 1;
        s.height = (s.height + 1) >> 1;
        // Left and top borders halve downwards, right and bottom upwards, and none falls below the
        // minimum. With a left border of 16 and a minimum of 2 the levels get 16, 8, 4, 2, 2.
        b = {std::max(b.left >> 1, m.left), std::max(b.top >> 1, m.top), std::max((b.right + 1) >> 1, m.right),
             std::max((b.bottom + 1) >> 1, m.bottom)};
    }
    return VL31_OK;
}

extern "C" int32_t VL31PB_Create(MHandle pool, VL31_PYRBLOCK* p, uint32_t format, int32_t W, int32_t H,
                                 const VL31_SIZE* size, const VL31_QUAD* border, const VL31_QUAD* min_border,
                                 int32_t n, int32_t shared) {
    return VL31PB_Init_Ex(pool, p, format, W, H, size, border, min_border, n, shared);
}

namespace {

// Common body of the two set initialisers. They differ in what happens to an existing frame: with
// set_counts its channel and level counts are overwritten, otherwise they stay. A missing frame is
// created in both cases.
int32_t InitSet(MHandle pool, VL31_IMGPYRBLOCK* set, uint32_t format, int32_t W, int32_t H, const VL31_SIZE* size,
                const VL31_QUAD* border, const VL31_QUAD* min_border, int32_t L, int32_t Lc, int32_t shared,
                bool set_counts) {
    if (set == nullptr) return VL31_ERR_NULL;
    // The low four bits of the format are used as the channel count. Fewer than one chroma level
    // means luma alone, so the set then has a single pyramid.
    const int32_t channels = Lc < 1 ? 1 : int32_t(format & 15);
    if (set->pyramids == nullptr) {
        const int32_t r = VL31IPB_CreateFrame(pool, set, std::max(channels, 1), L, Lc);
        if (r != VL31_OK) return r;
    } else if (set_counts) {
        // The new counts are written without reallocating, so the existing arrays must already
        // hold at least this many pyramids and levels. This also lets a set be used with fewer
        // levels than it was allocated for.
        set->channels = channels;
        for (int32_t c = 0; c < channels; ++c) set->pyramids[c].levels = c == 0 ? L : Lc;
    }
    int32_t r = VL31PB_Init_Ex(pool, &set->pyramids[0], format & 0xfff0, W, H, size, border, min_border, L, shared);
    if (r != VL31_OK) return r;
    // Either of the two bits halves chroma horizontally, but just 0x40000000 halves it vertically.
    // With 0x20000000 alone a 640 x 480 image has 320 x 480 chroma; with 0x40000000 it has 320 x
    // 240.
    const int32_t hx = (format & 0x60000000u) ? 1 : 0, hy = (format & 0x40000000u) ? 1 : 0;
    const VL31_QUAD z{0, 0, 0, 0};
    const VL31_QUAD b0 = border != nullptr ? *border : z;
    const VL31_QUAD cb{b0.left >> hx, b0.top >> hy, b0.right >> hx, b0.bottom >> hy};
    // Chroma sizes round down, unlike the steps between pyramid levels: W = 101 gives 50 here, and
    // the next chroma level is 25. The minimum border is passed on unhalved.
    VL31_SIZE cs{W >> hx, H >> hy};
    if (size != nullptr) cs = {size->width >> hx, size->height >> hy};
    for (int32_t c = 1; c < set->channels; ++c) {
        r = VL31PB_Init_Ex(pool, &set->pyramids[c], format & 0xfff0, W >> hx, H >> hy, &cs, &cb, min_border, Lc,
                           shared);
        if (r != VL31_OK) return r;
    }
    return VL31_OK;
}

}  // namespace

extern "C" int32_t VL31IPB_Init_Ex(MHandle pool, VL31_IMGPYRBLOCK* set, uint32_t format, int32_t W, int32_t H,
                                   const VL31_SIZE* size, const VL31_QUAD* border, const VL31_QUAD* min_border,
                                   int32_t L, int32_t Lc, int32_t shared) {
    return InitSet(pool, set, format, W, H, size, border, min_border, L, Lc, shared, true);
}

extern "C" int32_t VL31IPB_Create(MHandle pool, VL31_IMGPYRBLOCK* set, uint32_t format, int32_t W, int32_t H,
                                  const VL31_SIZE* size, const VL31_QUAD* border, const VL31_QUAD* min_border,
                                  int32_t L, int32_t Lc, int32_t shared) {
    return InitSet(pool, set, format, W, H, size, border, min_border, L, Lc, shared, false);
}

// Places every level over the area at (x, y) of size w x h in a W x H image. Only the records
// change, not the buffers, so w and h must fit the block size the pyramid was created with.
extern "C" void VL31PB_SetPosEx(VL31_PYRBLOCK* p, int32_t x, int32_t y, int32_t w, int32_t h, int32_t W, int32_t H) {
    if (p == nullptr || p->gauss == nullptr) return;
    int32_t Wi = W, Hi = H, wi = w, hi = h;
    for (int32_t i = 0; i < p->levels; ++i) {
        const int32_t ax = x >> i, ay = y >> i;
        // The interior is cut at the image edge and becomes 0 when the anchor lies beyond it. For
        // x = 64, w = 64, W = 100 level 0 keeps 36 columns; level 1 has anchor 32 and image width
        // 50 and keeps 18.
        const int32_t iw = std::max(0, std::min(wi, Wi - ax)), ih = std::max(0, std::min(hi, Hi - ay));
        auto place = [&](VL31_CHANNELBLOCK& b) {
            b.anchor_x = ax;
            b.anchor_y = ay;
            b.image_width = Wi;
            b.image_height = Hi;
            // The borders keep their full size even where they reach outside the image; those
            // samples have no source there and are left to the mirror fill after loading or
            // reduction.
            b.width = b.left + iw + b.right;
            b.height = b.top + ih + b.bottom;
        };
        place(p->gauss[i]);
        if (i < p->levels - 1) {
            const bool shared = IsShared(p->detail[i], p->gauss[i]);
            place(p->detail[i]);
            if (shared) PointDetail(p->detail[i], p->gauss[i]);
        }
        Wi = (Wi + 1) >> 1;
        Hi = (Hi + 1) >> 1;
        // The wanted size rounds down while the image size rounds up, so a clipped area never asks
        // for more columns than the rounded-up buffers of the coarser levels offer.
        wi >>= 1;
        hi >>= 1;
    }
}

// Places all channels from one luma position. Each channel's subsampling is derived from the image
// sizes in the records, since no format is passed in. The return value is 1 even for a missing
// set.
extern "C" int32_t VL31IPB_SetPosEx(VL31_IMGPYRBLOCK* set, int32_t x, int32_t y, int32_t w, int32_t h, int32_t W,
                                    int32_t H) {
    if (set == nullptr || set->pyramids == nullptr) return 1;
    const VL31_CHANNELBLOCK& l0 = set->pyramids[0].gauss[0];
    for (int32_t c = 0; c < set->channels; ++c) {
        const VL31_CHANNELBLOCK& g0 = set->pyramids[c].gauss[0];
        // Ratio of luma to channel width, at least 1. Integer division absorbs the rounding of odd
        // sizes: 101 over 50 gives 2. A channel with no image width yet is treated as not
        // subsampled.
        const int32_t rx = g0.image_width > 0 ? std::max(1, l0.image_width / g0.image_width) : 1;
        const int32_t ry = g0.image_height > 0 ? std::max(1, l0.image_height / g0.image_height) : 1;
        VL31PB_SetPosEx(&set->pyramids[c], x / rx, y / ry, w / rx, h / ry, W / rx, H / ry);
    }
    return 1;
}

// Moves the levels but keeps their image size. Borders, pitch and data stay untouched, so a shared
// detail keeps pointing at the right samples and needs no PointDetail here.
extern "C" void VL31PB_SetPos(VL31_PYRBLOCK* p, int32_t x, int32_t y) {
    if (p == nullptr || p->gauss == nullptr) return;
    for (int32_t i = 0; i < p->levels; ++i) {
        auto move = [&](VL31_CHANNELBLOCK& b) {
            b.anchor_x = x >> i;
            b.anchor_y = y >> i;
            // The new interior is bounded by the current one, so it can shrink at an edge but does
            // not grow back when the block moves inwards again. VL31PB_SetPosEx restores the size,
            // as it is given w and h anew.
            const int32_t iw = std::max(0, std::min(InteriorW(b), b.image_width - b.anchor_x));
            const int32_t ih = std::max(0, std::min(InteriorH(b), b.image_height - b.anchor_y));
            b.width = b.left + iw + b.right;
            b.height = b.top + ih + b.bottom;
        };
        move(p->gauss[i]);
        if (i < p->levels - 1) move(p->detail[i]);
    }
}

extern "C" void VL31IPB_SetPos(VL31_IMGPYRBLOCK* set, int32_t x, int32_t y) {
    if (set == nullptr || set->pyramids == nullptr) return;
    const VL31_CHANNELBLOCK& l0 = set->pyramids[0].gauss[0];
    for (int32_t c = 0; c < set->channels; ++c) {
        const VL31_CHANNELBLOCK& g0 = set->pyramids[c].gauss[0];
        // Twice the channel width is compared with <= to allow for odd sizes: 50 * 2 <= 101 counts
        // as halved, while 100 * 2 <= 100 does not. Channel 0 is excluded and takes the position
        // as given.
        const bool hx = c > 0 && g0.image_width * 2 <= l0.image_width;
        const bool hy = c > 0 && g0.image_height * 2 <= l0.image_height;
        VL31PB_SetPos(&set->pyramids[c], hx ? x / 2 : x, hy ? y / 2 : y);
    }
}

// ---------------------------------------------------------------------------------------
// Loaders

extern "C" void VL31CB_GetLoadView(VL31_CHANNELBLOCK* view, const VL31_CHANNELBLOCK* block,
                                   const VL31_CHANNELLOOP* loop_state) {
    // With a loop state the loop decides which part of the block is still to be loaded; the
    // clipping below is for blocks used alone.
    if (loop_state != nullptr) {
        VL31CL_GetLoopValid(view, loop_state);
        return;
    }
    *view = *block;
    const int32_t bx = Bx(*block), by = By(*block);
    // The view starts at the block's first buffer column and row that lie inside the image, so
    // borders are read from real image samples wherever these exist.
    VL31CB_OffSetValidRect(view, std::max(0, bx), std::max(0, by));
    const int32_t ex = std::min(block->image_width, bx + block->width);
    const int32_t ey = std::min(block->image_height, by + block->height);
    // Solves the right border from the wanted interior: with anchor_x at 8 and ex at 64 the
    // interior becomes 56 columns. If nothing of the block lies inside the image, the max with 0
    // gives an interior of zero instead of a negative one.
    view->right = view->width - view->left - std::max(0, ex - view->anchor_x);
    view->bottom = view->height - view->top - std::max(0, ey - view->anchor_y);
}

extern "C" void VL31CB_UpdateLoopLines(VL31_CHANNELBLOCK* block, VL31_CHANNELLOOP* loop_state) {
    if (block == nullptr || loop_state == nullptr) return;
    // The loop works on its own copy of the record, so it is refreshed with the caller's geometry
    // first. For pyramid loops the block is that very record and the copy changes nothing.
    loop_state->block = *block;
    VL31CL_UpdateBlockLoop(loop_state);
}

extern "C" int32_t VL31CB_UpdatePlane(VL31_CHANNELBLOCK* block, VL31_CHANNELLOOP* loop_state, int32_t direction,
                                      uint8_t* plane, int32_t plane_pitch, uint32_t format, int32_t step,
                                      int32_t offset) {
    if (block == nullptr || plane == nullptr) return VL31_ERR_NULL;
    // Storing writes the interior alone, since the borders belong to neighbouring blocks or lie
    // outside the image. Loading goes through the view, which reaches into the borders.
    if (!direction) return VL31CB_UpdateValid(block, 0, plane, plane_pitch, format, step, offset);
    VL31_CHANNELBLOCK view;
    VL31CB_GetLoadView(&view, block, loop_state);
    const int32_t r = VL31CB_UpdateValid(&view, 1, plane, plane_pitch, format, step, offset);
    VL31CB_UpdateLoopLines(block, loop_state);
    return r;
}

namespace {

// Region of a block to move: the load view (direction 1) or the interior (0), as image
// position, size and block pointer.
struct Region {
    // data points at the sample for image position (x, y), past the borders. A w or h of 0 means
    // there is nothing to move.
    int32_t x, y, w, h;
    uint8_t* data;
    int32_t pitch;
};

Region RegionOf(const VL31_CHANNELBLOCK& b, VL31_CHANNELLOOP* loop, int32_t direction) {
    VL31_CHANNELBLOCK v = b;
    if (direction) VL31CB_GetLoadView(&v, &b, loop);
    Region r;
    r.x = v.anchor_x;
    r.y = v.anchor_y;
    r.w = std::max(0, InteriorW(v));
    r.h = std::max(0, InteriorH(v));
    // An anchor beyond the right or bottom edge empties the whole region, so no image address is
    // formed from it later.
    if (r.x >= v.image_width || r.y >= v.image_height) r.w = r.h = 0;
    r.data = v.data + ptrdiff_t(v.top) * v.pitch + v.left;
    r.pitch = v.pitch;
    return r;
}

// Copies between one image channel and a region: into the block when direction is set, into the
// image otherwise. step is the byte distance between neighbouring samples, so column 10 with step
// 2 starts at byte 20. The row copy for step 1 takes no account of offset; its callers pass 0.
int32_t MovePlane(uint8_t* plane, int32_t pitch, int32_t step, int32_t offset, const Region& r, int32_t direction) {
    if (r.w <= 0 || r.h <= 0 || plane == nullptr) return VL31_OK;
    uint8_t* img = plane + ptrdiff_t(r.y) * pitch + ptrdiff_t(r.x) * step;
    if (step == 1) {
        for (int32_t j = 0; j < r.h; ++j) {
            if (direction) std::memcpy(r.data + ptrdiff_t(j) * r.pitch, img + ptrdiff_t(j) * pitch, size_t(r.w));
            else std::memcpy(img + ptrdiff_t(j) * pitch, r.data + ptrdiff_t(j) * r.pitch, size_t(r.w));
        }
        return VL31_OK;
    }
    return VL31AccessChannel(img, pitch, r.data, r.pitch, r.w, r.h, step, offset, 0x10, direction);
}

// Luma alone, through the luma accessor of the image's code.
int32_t MoveLuma(const VL31_IMAGE& im, const Region& r, int32_t direction) {
    if (r.w <= 0 || r.h <= 0) return VL31_OK;
    const Layout layout = LayoutOf(im.format);
    uint8_t* buf = vl31::PackedBuffer(im);
    const int32_t p = im.pitch[0];
    // Planar and semi-planar codes need just plane 0, and packed YUV codes a strided copy. RGB
    // codes and the remaining packed codes go to their own accessors, which take a pointer to the
    // region's first pixel. Layouts without a case move nothing and still return OK.
    switch (layout) {
        case Layout::Gray: return MovePlane(im.buffer != nullptr ? im.buffer : im.plane[0], p, 1, 0, r, direction);
        case Layout::P444:
        case Layout::P422:
        case Layout::P420:
        case Layout::SP420UV:
        case Layout::SP420VU:
        case Layout::SP422: return MovePlane(im.plane[0], p, 1, 0, r, direction);
        case Layout::YUYV: return MovePlane(buf, p, 2, 0, r, direction);
        case Layout::UYVY: {
            // Offset 1 of the generic access: Y at bytes 1 and 3.
            return MovePlane(buf + 1, p, 2, 0, Region{r.x, r.y, r.w, r.h, r.data, r.pitch}, direction);
        }
        case Layout::Packed3:
            // Luma is the first of three bytes per pixel here, so column 10 is read from byte 30.
            // The RGB and BGR codes hold no luma sample and so cannot use this copy.
            if (im.format == VL31_FMT_YUV444) return MovePlane(buf, p, 3, 0, r, direction);
            return (im.format == VL31_FMT_RGB ? VL31AccessLuminChannel_RGB888 : VL31AccessLuminChannel_BGR888)(
                buf + ptrdiff_t(r.y) * p + 3 * r.x, p, r.data, r.pitch, r.w, r.h, direction);
        case Layout::RGB565:
            return VL31AccessLuminChannel_RGB565(buf + (ptrdiff_t(r.y) * p + r.x) * 2, p, r.data, r.pitch, r.w, r.h,
                                                 direction);
        case Layout::Y2C11:
            return VL31AccessLuminChannel_Y2C11(buf + ptrdiff_t(r.y) * p + 2 * r.x, p, r.data, r.pitch, r.w, r.h,
                                                direction);
        case Layout::Y1VY0U:
            return VL31AccessLuminChannel_Y1VY0U(buf + ptrdiff_t(r.y) * p + 2 * r.x, p, r.data, r.pitch, r.w, r.h,
                                                 direction);
        case Layout::Y8C44:
            return VL31AccessLuminChannel_Y8C44(buf + ptrdiff_t(r.y) * p + 2 * r.x, p, r.data, r.pitch, r.w, r.h,
                                                direction);
        default: return VL31_OK;
    }
}

// Every channel: the three-channel accessor of packed codes, luma plane plus chroma pairs
// of semi-planar codes, one plane each for planar codes.
int32_t MoveAll(const VL31_IMAGE& im, const Region* r, int32_t direction) {
    // r must hold three regions. For packed codes the luma region alone sets position and size,
    // and the chroma regions contribute their pointers and pitches. Planar codes use each region
    // in full.
    const Layout layout = LayoutOf(im.format);
    uint8_t* buf = vl31::PackedBuffer(im);
    const int32_t p = im.pitch[0];
    const Region& y = r[0];
    if (y.w <= 0 || y.h <= 0) return VL31_OK;
    switch (layout) {
        case Layout::P444:
        case Layout::P422:
        case Layout::P420:
            for (int c = 0; c < 3; ++c) MovePlane(im.plane[c], im.pitch[c], 1, 0, r[c], direction);
            return VL31_OK;
        case Layout::SP420UV:
        case Layout::SP420VU:
        case Layout::SP422:
            MovePlane(im.plane[0], p, 1, 0, y, direction);
            // Both chroma channels are moved in one pass with the position and size of r[1], so
            // r[2] has to cover the same area. A pair takes two bytes, hence 2 * r[1].x.
            if (r[1].w > 0 && r[1].h > 0)
                VL31AccessChannel_C1C2(im.plane[1] + ptrdiff_t(r[1].y) * im.pitch[1] + 2 * r[1].x, im.pitch[1],
                                       r[1].data, r[1].pitch, r[2].data, r[2].pitch, r[1].w, r[1].h, direction);
            return VL31_OK;
        case Layout::YUYV:
        case Layout::UYVY:
        case Layout::Y1VY0U:
        case Layout::Y8C44: {
            // Two bytes per pixel. In the YUYV and UYVY orders two pixels share one chroma pair in
            // four bytes, so y.x has to be even for the pointer to land on the start of a pair.
            uint8_t* img = buf + ptrdiff_t(y.y) * p + 2 * y.x;
            auto fn = layout == Layout::YUYV   ? VL31AccessChannel_YC1YC2
                      : layout == Layout::UYVY ? VL31AccessChannel_C1YC2Y
                      : layout == Layout::Y1VY0U ? VL31AccessChannel_Y1VY0U
                                                 : VL31AccessChannel_Y8C44;
            return fn(img, p, y.data, y.pitch, r[1].data, r[1].pitch, r[2].data, r[2].pitch, y.w, y.h, direction);
        }
        case Layout::Packed3:
            return VL31AccessChannel_YC1C2(buf + ptrdiff_t(y.y) * p + 3 * y.x, p, im.format & 0xfff0, y.data, y.pitch,
                                           r[1].data, r[1].pitch, r[2].data, r[2].pitch, 0x10, y.w, y.h, direction);
        default: return VL31_OK;
    }
}

}  // namespace

// Loads or stores a single block's luma. A load is followed by saving the loop lines and mirroring
// the borders, so the block is ready for filtering; a store leaves the block's borders alone.
extern "C" int32_t VL31UpdateLuminBlock(VL31_CHANNELBLOCK* luma, VL31_CHANNELLOOP* loop, const VL31_IMAGE* image,
                                        int32_t direction) {
    if (luma == nullptr || image == nullptr) return VL31_ERR_NULL;
    // The descriptor is copied because the conversion to plane form may rewrite it and the
    // caller's image is const. If that conversion fails, nothing is moved and VL31_OK is still
    // returned.
    VL31_IMAGE im = *image;
    if (vl31::IsPlaneForm(im.format) && VL31ImgChunky2Plannar(&im) != VL31_OK) return VL31_OK;
    // The region is taken before the loop lines are updated, because a load with a loop state
    // depends on what the loop holds from the previous block.
    const Region r = RegionOf(*luma, loop, direction);
    MoveLuma(im, r, direction);
    if (direction) {
        VL31CB_UpdateLoopLines(luma, loop);
        VL31CB_AutoMirrorFill(luma, 0, 0);
    }
    return VL31_OK;
}

// Loads or stores all channels together, which packed codes need because one accessor call handles
// all three. loops may be null as a whole or per entry; those blocks are then clipped against the
// image alone.
extern "C" int32_t VL31UpdateChannelBlocks(VL31_CHANNELBLOCK* const* blocks, int32_t channels,
                                           VL31_CHANNELLOOP* const* loops, const VL31_IMAGE* image,
                                           int32_t direction) {
    if (blocks == nullptr || image == nullptr || channels < 1) return VL31_ERR_NULL;
    if (channels == 1) return VL31UpdateLuminBlock(blocks[0], loops != nullptr ? loops[0] : nullptr, image, direction);
    VL31_IMAGE im = *image;
    if (vl31::IsPlaneForm(im.format) && VL31ImgChunky2Plannar(&im) != VL31_OK) return VL31_OK;
    Region r[3];
    // MoveAll expects three regions, so a missing channel repeats the last block: with channels =
    // 2 both r[1] and r[2] describe blocks[1].
    for (int32_t c = 0; c < 3; ++c)
        r[c] = RegionOf(*blocks[std::min(c, channels - 1)], loops != nullptr ? loops[std::min(c, channels - 1)] : nullptr,
                        direction);
    MoveAll(im, r, direction);
    if (direction) {
        for (int32_t c = 0; c < channels; ++c) {
            VL31CB_UpdateLoopLines(blocks[c], loops != nullptr ? loops[c] : nullptr);
            VL31CB_AutoMirrorFill(blocks[c], 0, 0);
        }
    }
    return VL31_OK;
}

// Moves the finest level of each pyramid; coarser levels are produced by the analysis. The return
// value is 0 in every case, so it tells nothing about success.
extern "C" int32_t VL31IPB_UpdateBlock(VL31_IMGPYRBLOCK* set, const VL31_IMAGE* image, int32_t direction) {
    if (set == nullptr || set->pyramids == nullptr || image == nullptr) return 0;
    const int32_t image_channels = int32_t(image->format & 15);
    // Channels are moved together when image and set agree and there are at least three. Otherwise
    // luma alone is used, for example when a 3-channel image is loaded into a set with one
    // pyramid.
    if (set->channels != image_channels || set->channels < 3) {
        VL31UpdateLuminBlock(&set->pyramids[0].gauss[0], nullptr, image, direction);
        return 0;
    }
    VL31_CHANNELBLOCK* blocks[3] = {&set->pyramids[0].gauss[0], &set->pyramids[1].gauss[0],
                                    &set->pyramids[2].gauss[0]};
    VL31UpdateChannelBlocks(blocks, 3, nullptr, image, direction);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Analysis and synthesis

namespace {

// The detail region of level G/D against the coarse block Gc, in columns counted from
// image column 2 bx(Gc): [x0, x1) x [y0, y1).
void DetailRegion(const VL31_CHANNELBLOCK& d, const VL31_CHANNELBLOCK& gc, int32_t& x0, int32_t& x1, int32_t& y0,
                  int32_t& y1) {
    // Column 0 of the expanded coarse block falls on this fine image column. With the coarse
    // anchor at 32 and a left border of 4, Bx is 28 and the origin is 56.
    const int32_t ox = 2 * Bx(gc), oy = 2 * By(gc);
    // Continuing with that origin, a detail with anchor 64, left 2, width 68 and a coarse width of
    // 40 gives x0 = 62 - 56 = 6 and x1 = min(80, 130 - 56) = 74, exactly the detail's 68 columns.
    // The result is empty when x0 >= x1.
    x0 = std::max(0, std::max(0, Bx(d)) - ox);
    x1 = std::min(2 * gc.width, std::min(d.image_width, Bx(d) + d.width) - ox);
    y0 = std::max(0, std::max(0, By(d)) - oy);
    y1 = std::min(2 * gc.height, std::min(d.image_height, By(d) + d.height) - oy);
}

// Pointer into the Gaussian buffer g at image position (x, y).
uint8_t* At(const VL31_CHANNELBLOCK& g, int32_t x, int32_t y) {
    // The position is not checked against the buffer. Callers may form an origin outside it and
    // reach valid samples by adding x0 and y0.
    return g.data + ptrdiff_t(y - By(g)) * g.pitch + (x - Bx(g));
}

}  // namespace

// Computes Gaussian level i + 1 from level i, including those border samples of the coarse block
// that lie inside the image, and mirrors the rest. The coarsest level has no successor, so its
// index is rejected.
extern "C" int32_t VL31PB_ReduceLevel(MHandle pool, VL31_PYRBLOCK* p, int32_t i) {
    if (p == nullptr || p->gauss == nullptr || i < 0 || i + 1 >= p->levels) return VL31_ERR_NULL;
        VL31_CHANNELBLOCK& g = p->gauss[i];
        VL31_CHANNELBLOCK& gc = p->gauss[i + 1];
        // Coarse image position that belongs to the first sample of g's buffer; the ranges below
        // count from it. The halving is exact for an even Bx(g): anchor 64 with left 8 gives 56,
        // so ox is 28.
        const int32_t ox = Bx(g) / 2, oy = By(g) / 2;
        const int32_t X0 = std::max(0, std::max(0, Bx(gc)) - ox);
        int32_t X1 = std::min(gc.image_width, Bx(gc) + gc.width) - ox;
        // The coarse range must not need more fine columns than the buffer has. With g.width = 80
        // up to 40 coarse columns are possible; an odd width of 81 allows 41.
        if (2 * X1 > g.width) X1 = (g.width + 1) / 2;
        const int32_t Y0 = std::max(0, std::max(0, By(gc)) - oy);
        int32_t Y1 = std::min(gc.image_height, By(gc) + gc.height) - oy;
        if (2 * Y1 > g.height) Y1 = (g.height + 1) / 2;
        int32_t r = VL31ReduceBlock(pool, g.data, g.pitch, g.width, g.height, X0, X1, Y0, Y1, At(gc, ox, oy), gc.pitch,
                                    g.format);
        if (r != VL31_OK) return r;
        VL31CB_AutoMirrorFill(&gc, 0, 0);
    return VL31_OK;
}

// Computes the difference between level i and the expanded level i + 1. Level i + 1 must already
// be reduced and have its borders filled, since its whole buffer, borders included, is handed to
// the expansion.
extern "C" int32_t VL31PB_DetailLevel(MHandle pool, VL31_PYRBLOCK* p, int32_t i) {
    if (p == nullptr || p->gauss == nullptr || i < 0 || i + 1 >= p->levels) return VL31_ERR_NULL;
    VL31_CHANNELBLOCK& g = p->gauss[i];
    VL31_CHANNELBLOCK& gc = p->gauss[i + 1];
    VL31_CHANNELBLOCK& d = p->detail[i];
    int32_t r = VL31_OK;
        int32_t x0, x1, y0, y1;
        DetailRegion(d, gc, x0, x1, y0, y1);
        // This origin can lie before g's buffer. With anchors 64 and 32 and both left borders at 2
        // it is column 60 while the buffer starts at 62; x0 is then 2, which leads back to the
        // first buffer column.
        uint8_t* fine = At(g, 2 * Bx(gc), 2 * By(gc));
        // With shared storage the difference replaces the Gaussian samples in place, so the
        // original level i is gone afterwards. With separate storage the expansion is written into
        // d first and then subtracted from g there, leaving g intact.
        if (IsShared(d, g)) {
            r = VL31AnalysisBlock(pool, fine, g.pitch, x0, x1, y0, y1, gc.data, gc.pitch, gc.width, gc.height,
                                  g.format);
        } else {
            uint8_t* dst = d.data + ptrdiff_t(2 * By(gc) - By(d)) * d.pitch + (2 * Bx(gc) - Bx(d));
            r = VL31ExpandBlock(dst, d.pitch, x0, x1, y0, y1, gc.data, gc.pitch, gc.width, gc.height, g.format);
            if (r == VL31_OK && x0 < x1 && y0 < y1)
                r = VL31ImgSubtract(fine + ptrdiff_t(y0) * g.pitch + x0, g.pitch, g.format,
                                    dst + ptrdiff_t(y0) * d.pitch + x0, d.pitch, g.format,
                                    dst + ptrdiff_t(y0) * d.pitch + x0, d.pitch, d.format, x1 - x0, y1 - y0);
        }
        if (r != VL31_OK) return r;
        VL31CB_AutoMirrorFill(&d, 0, 0);
    return VL31_OK;
}

extern "C" int32_t VL31PB_AnalysisLevel(MHandle pool, VL31_PYRBLOCK* p, int32_t i) {
    // Reduction must come first: it reads level i, which a shared detail is about to overwrite,
    // and it supplies the coarse level the detail is taken against.
    const int32_t r = VL31PB_ReduceLevel(pool, p, i);
    return r != VL31_OK ? r : VL31PB_DetailLevel(pool, p, i);
}

extern "C" int32_t VL31PB_Analysis(MHandle pool, VL31_PYRBLOCK* p, void*) {
    if (p == nullptr || p->gauss == nullptr) return VL31_ERR_NULL;
    // Runs from fine to coarse because each step produces the Gaussian level that the next one
    // reduces. At the end the detail levels and the coarsest Gaussian level hold what the
    // synthesis needs.
    for (int32_t i = 0; i + 1 < p->levels; ++i) {
        const int32_t r = VL31PB_AnalysisLevel(pool, p, i);
        if (r != VL31_OK) return r;
    }
    return VL31_OK;
}

extern "C" int32_t VL31IPB_Analysis(MHandle pool, VL31_IMGPYRBLOCK* set) {
    if (set == nullptr || set->pyramids == nullptr) return VL31_ERR_NULL;
    for (int32_t c = 0; c < set->channels; ++c) {
        const int32_t r = VL31PB_Analysis(pool, &set->pyramids[c], nullptr);
        if (r != VL31_OK) return r;
    }
    return VL31_OK;
}

// Inverse of the detail step: expands gc and adds the detail d, leaving the Gaussian level in g.
// In the shared case d's samples are replaced by the result, so the detail cannot be used again
// until a new analysis.
extern "C" int32_t VL31CB_Synthesis(MHandle pool, VL31_CHANNELBLOCK* g, VL31_CHANNELBLOCK* d,
                                    const VL31_CHANNELBLOCK* gc) {
    if (g == nullptr || d == nullptr || gc == nullptr) return VL31_ERR_NULL;
    int32_t x0, x1, y0, y1;
    DetailRegion(*d, *gc, x0, x1, y0, y1);
    uint8_t* fine = At(*g, 2 * Bx(*gc), 2 * By(*gc));
    int32_t r;
    if (IsShared(*d, *g)) {
        r = VL31SynthesisBlock(pool, fine, g->pitch, x0, x1, y0, y1, gc->data, gc->pitch, gc->width, gc->height,
                               g->format);
    } else {
        // The expansion goes straight into g and the detail is added on top, so no scratch buffer
        // is needed and d stays unchanged. An empty region skips the addition.
        r = VL31ExpandBlock(fine, g->pitch, x0, x1, y0, y1, gc->data, gc->pitch, gc->width, gc->height, g->format);
        const uint8_t* det = d->data + ptrdiff_t(2 * By(*gc) - By(*d)) * d->pitch + (2 * Bx(*gc) - Bx(*d));
        if (r == VL31_OK && x0 < x1 && y0 < y1)
            r = VL31ImgAdd(fine + ptrdiff_t(y0) * g->pitch + x0, g->pitch, g->format, det + ptrdiff_t(y0) * d->pitch + x0,
                           d->pitch, d->format, fine + ptrdiff_t(y0) * g->pitch + x0, g->pitch, g->format, x1 - x0,
                           y1 - y0);
    }
    if (r != VL31_OK) return r;
    // The Gaussian level seen with the detail's borders.
    VL31_CHANNELBLOCK view = *d;
    view.format = g->format;
    view.pitch = g->pitch;
    view.data = g->data + ptrdiff_t(g->top - d->top) * g->pitch + (g->left - d->left);
    VL31CB_AutoMirrorFill(&view, 0, 0);
    return VL31_OK;
}

extern "C" int32_t VL31PB_Synthesis(MHandle pool, VL31_PYRBLOCK* p) {
    if (p == nullptr || p->gauss == nullptr) return VL31_ERR_NULL;
    // Runs from coarse to fine, starting at the last level that has a detail, since each step
    // expands the Gaussian level rebuilt just before. A pyramid of one level has nothing to do.
    for (int32_t i = p->levels - 2; i >= 0; --i) {
        const int32_t r = VL31CB_Synthesis(pool, &p->gauss[i], &p->detail[i], &p->gauss[i + 1]);
        if (r != VL31_OK) return r;
    }
    return VL31_OK;
}

// Gives back the record array alone. Sample buffers owned by the records are not freed, so use
// VL31PB_Release when the pyramid has allocated its own.
extern "C" void VL31PB_ReleaseFrame(MHandle pool, VL31_PYRBLOCK* p) {
    if (p == nullptr) return;
    MMemFree(pool, p->gauss);
    p->gauss = p->detail = nullptr;
    p->levels = 0;
}

extern "C" void VL31IPB_ReleaseFrame(MHandle pool, VL31_IMGPYRBLOCK* set) {
    if (set == nullptr) return;
    // The frames go first, because the array freed afterwards holds the pointers to them.
    if (set->pyramids != nullptr)
        for (int32_t c = 0; c < set->channels; ++c) VL31PB_ReleaseFrame(pool, &set->pyramids[c]);
    MMemFree(pool, set->pyramids);
    set->pyramids = nullptr;
    set->channels = 0;
}

extern "C" void VL31PB_Release(MHandle pool, VL31_PYRBLOCK* p) {
    if (p == nullptr || p->gauss == nullptr) return;
    // The frame may hold more records than the current level count.
    for (int32_t i = 0; i < p->levels; ++i) {
        // A shared detail has no buffer of its own, and releasing it would hand the pool an
        // address inside the Gaussian buffer. The test has to run before the Gaussian block is
        // released, as it compares the data pointers of both.
        if (i + 1 < p->levels && !IsShared(p->detail[i], p->gauss[i])) VL31CB_Release(pool, &p->detail[i]);
        VL31CB_Release(pool, &p->gauss[i]);
    }
    VL31PB_ReleaseFrame(pool, p);
}

extern "C" void VL31IPB_Release(MHandle pool, VL31_IMGPYRBLOCK* set) {
    if (set == nullptr || set->pyramids == nullptr) return;
    for (int32_t c = 0; c < set->channels; ++c) VL31PB_Release(pool, &set->pyramids[c]);
    MMemFree(pool, set->pyramids);
    set->pyramids = nullptr;
    set->channels = 0;
}

// ---------------------------------------------------------------------------------------
// Loop form: a pyramid of channel loops that walks an image area block by block.

extern "C" int32_t VL31PL_Create(MHandle pool, VL31_PYRLOOP* p, uint32_t format, int32_t W, int32_t H,
                                 const VL31_SIZE* size, const __tag_rect* area, const VL31_QUAD* border,
                                 const VL31_QUAD* min_border, int32_t n, int32_t shared) {
    if (p == nullptr || area == nullptr) return VL31_ERR_NULL;
    if (n < 1) return VL31_OK;
    if (p->gauss == nullptr) {
        const uint32_t bytes = uint32_t(sizeof(VL31_CHANNELLOOP)) * uint32_t(2 * n - 1);
        auto* loops = static_cast<VL31_CHANNELLOOP*>(MMemAlloc(pool, bytes));
        if (loops == nullptr) return VL31_ERR_NOMEM;
        std::memset(loops, 0, bytes);
        p->gauss = loops;
        p->detail = n > 1 ? loops + n : nullptr;
        p->levels = n;
    }
    const VL31_QUAD z{0, 0, 0, 0};
    const VL31_QUAD m = min_border != nullptr ? *min_border : z;
    const VL31_QUAD b0 = border != nullptr ? *border : z;
    VL31_QUAD b{std::max(b0.left, m.left), std::max(b0.top, m.top), std::max(b0.right, m.right),
                std::max(b0.bottom, m.bottom)};
    VL31_SIZE s = size != nullptr ? *size : VL31_SIZE{W, H};
    __tag_rect a = *area;
    int32_t Wi = W, Hi = H;
    const uint32_t f = format & 0xfff0;
    for (int32_t i = 0; i < n; ++i) {
        int32_t r = VL31CL_Create(pool, &p->gauss[i], &s, &a, &m, &b, f, Wi, Hi);
        if (r != VL31_OK) return r;
        if (i + 1 < n) {
            VL31_CHANNELLOOP& d = p->detail[i];
            if (shared) {
                const VL31_CHANNELBLOCK& g = p->gauss[i].block;
                // Starts from the Gaussian record to take over anchor, image size and pitch, then
                // narrows it to the minimum borders. With a Gaussian width of 80, borders of 8 and
                // minimum borders of 2, the detail width is 80 - 16 + 4 = 68.
                d.block = g;
                d.block.format = f | 0x100;
                d.block.left = m.left;
                d.block.top = m.top;
                d.block.right = m.right;
                d.block.bottom = m.bottom;
                d.block.width = g.width - g.left - g.right + m.left + m.right;
                d.block.height = g.height - g.top - g.bottom + m.top + m.bottom;
                PointDetail(d.block, g);
                d.step = p->gauss[i].step;
                d.min_border = m;
                d.max_border = m;
                d.area = a;
                // The samples are shared but the line table is not, since the detail has its own
                // borders. It is sized for the minimum borders and the full width of the area, and
                // has to be released separately.
                r = VL31LT_Create(pool, &d.table, f, m.left + m.right, d.block.height,
                                  a.right + m.left + m.right - a.left, m.top + m.bottom);
            } else {
                r = VL31CL_Create(pool, &d, &s, &a, &m, &m, f | 0x100, Wi, Hi);
            }
            if (r != VL31_OK) return r;
        }
        Wi = (Wi + 1) >> 1;
        Hi = (Hi + 1) >> 1;
        s = {(s.width + 1) >> 1, (s.height + 1) >> 1};
        // The area grows outwards when halved, so the coarse area covers every fine sample:
        // columns 10 to 101 become 5 to 51.
        a = {a.left >> 1, a.top >> 1, (a.right + 1) >> 1, (a.bottom + 1) >> 1};
        b = {std::max(b.left >> 1, m.left), std::max(b.top >> 1, m.top), std::max((b.right + 1) >> 1, m.right),
             std::max((b.bottom + 1) >> 1, m.bottom)};
    }
    return VL31_OK;
}

// Creates one pyramid loop per channel, deriving the chroma geometry from the format bits as
// InitSet does. An existing set keeps its own channel count, and the first failure ends the
// channel loop and is returned.
extern "C" int32_t VL31IPL_Create(MHandle pool, VL31_IMGPYRLOOP* set, uint32_t format, int32_t W, int32_t H,
                                  const VL31_SIZE* size, const __tag_rect* area, const VL31_QUAD* border,
                                  const VL31_QUAD* min_border, int32_t L, int32_t Lc, int32_t shared) {
    if (set == nullptr || area == nullptr) return VL31_ERR_NULL;
    const int32_t channels = Lc < 1 ? 1 : std::max(int32_t(format & 15), 1);
    if (set->pyramids == nullptr) {
        const uint32_t bytes = uint32_t(sizeof(VL31_PYRLOOP)) * uint32_t(channels);
        set->pyramids = static_cast<VL31_PYRLOOP*>(MMemAlloc(pool, bytes));
        if (set->pyramids == nullptr) return VL31_ERR_NOMEM;
        std::memset(set->pyramids, 0, bytes);
        set->channels = channels;
    }
    int32_t r = VL31PL_Create(pool, &set->pyramids[0], format, W, H, size, area, border, min_border, L, shared);
    const int32_t hx = (format & 0x60000000u) ? 1 : 0, hy = (format & 0x40000000u) ? 1 : 0;
    const VL31_QUAD z{0, 0, 0, 0};
    const VL31_QUAD b0 = border != nullptr ? *border : z;
    const VL31_QUAD cb{b0.left >> hx, b0.top >> hy, b0.right >> hx, b0.bottom >> hy};
    VL31_SIZE cs{W >> hx, H >> hy};
    if (size != nullptr) cs = {size->width >> hx, size->height >> hy};
    const __tag_rect ca{area->left >> hx, area->top >> hy, area->right >> hx, area->bottom >> hy};
    for (int32_t c = 1; c < set->channels && r == VL31_OK; ++c)
        r = VL31PL_Create(pool, &set->pyramids[c], format, W >> hx, H >> hy, &cs, &ca, &cb, min_border, Lc, shared);
    return r;
}

// Moves all levels on to the next block of the area. The result is that of the coarsest level, as
// r is overwritten on each pass; the results of the detail loops are ignored.
extern "C" int32_t VL31PL_LoopNext(VL31_PYRLOOP* p) {
    if (p == nullptr || p->gauss == nullptr) return 0;
    int32_t r = 0;
    for (int32_t i = 0; i < p->levels; ++i) {
        r = VL31CL_LoopNext(&p->gauss[i]);
        if (i + 1 < p->levels) {
            VL31_CHANNELLOOP& d = p->detail[i];
            // Tested before the detail loop moves, because that step may change the record the
            // test relies on.
            const bool shared = IsShared(d.block, p->gauss[i].block);
            VL31CL_LoopNext(&d);
            if (shared) {
                const VL31_CHANNELBLOCK& g = p->gauss[i].block;
                // The detail loop was advanced for its own state, but its block must match the
                // Gaussian one sample for sample. Position and size are therefore taken from g
                // again, with the detail's own borders, and the pointer is derived anew.
                d.block.anchor_x = g.anchor_x;
                d.block.anchor_y = g.anchor_y;
                d.block.width = g.width - g.left - g.right + d.block.left + d.block.right;
                d.block.height = g.height - g.top - g.bottom + d.block.top + d.block.bottom;
                PointDetail(d.block, g);
            }
        }
    }
    return r;
}

extern "C" int32_t VL31IPL_LoopNext(VL31_IMGPYRLOOP* set) {
    if (set == nullptr || set->pyramids == nullptr) return 0;
    int32_t r = 0;
    // Counts down so that channel 0 moves last and its result is the one returned.
    for (int32_t c = set->channels - 1; c >= 0; --c) r = VL31PL_LoopNext(&set->pyramids[c]);
    return r;
}

extern "C" void VL31IPL_UpdateBlock(VL31_IMGPYRLOOP* set, const VL31_IMAGE* image, int32_t direction) {
    if (set == nullptr || set->pyramids == nullptr || image == nullptr) return;
    VL31_CHANNELBLOCK* blocks[3];
    VL31_CHANNELLOOP* loops[3];
    const int32_t n = std::min(set->channels, 3);
    for (int32_t c = 0; c < n; ++c) {
        // blocks[c] is the record inside the loop itself, so the geometry set by VL31IPL_LoopNext
        // is used directly and later changes to the block are seen by the loop.
        loops[c] = &set->pyramids[c].gauss[0];
        blocks[c] = &loops[c]->block;
    }
    // The image must have as many channels as the set, counted up to three; otherwise only luma is
    // moved.
    if (n != int32_t(image->format & 15)) {
        VL31UpdateLuminBlock(blocks[0], loops[0], image, direction);
        return;
    }
    VL31UpdateChannelBlocks(blocks, n, loops, image, direction);
}

// Loop counterpart of VL31PB_Analysis. The reduction goes through the loop so that it can use
// lines kept from earlier blocks, and the detail step is the same one as for plain pyramids.
extern "C" int32_t VL31PL_Analysis(MHandle pool, VL31_PYRLOOP* p, void*) {
    if (p == nullptr || p->gauss == nullptr) return VL31_ERR_NULL;
    for (int32_t i = 0; i + 1 < p->levels; ++i) {
        int32_t r = VL31CL_ReduceLoop(pool, &p->gauss[i + 1], &p->gauss[i].block, 0);
        if (r != VL31_OK) return r;
        VL31CB_AutoMirrorFill(&p->gauss[i + 1].block, 0, 0);
        // Wraps levels i and i + 1 in a temporary two-level pyramid. The records are copies, but
        // their data pointers are the same, so the detail lands in the loop's own buffers and
        // IsShared still recognises shared storage.
        VL31_CHANNELBLOCK g[2] = {p->gauss[i].block, p->gauss[i + 1].block};
        VL31_CHANNELBLOCK d[1] = {p->detail[i].block};
        VL31_PYRBLOCK view{2, g, d};
        r = VL31PB_DetailLevel(pool, &view, 0);
        if (r != VL31_OK) return r;
    }
    return VL31_OK;
}

// shared must be the value given to VL31PL_Create, since it is not derived from the pointers here.
// Passing 0 for a shared loop would release a detail block whose samples belong to the Gaussian
// buffer.
extern "C" void VL31PL_Release(MHandle pool, VL31_PYRLOOP* p, int32_t shared) {
    if (p == nullptr || p->gauss == nullptr) return;
    for (int32_t i = 0; i < p->levels; ++i) {
        if (i + 1 < p->levels) {
            // In the shared case the line table is all the detail owns; its samples go with the
            // Gaussian loop released below.
            if (shared) VL31LT_Release(pool, &p->detail[i].table);
            else VL31CL_Release(pool, &p->detail[i]);
        }
        VL31CL_Release(pool, &p->gauss[i]);
    }
    MMemFree(pool, p->gauss);
    p->gauss = p->detail = nullptr;
    p->levels = 0;
}

extern "C" void VL31IPL_Release(MHandle pool, VL31_IMGPYRLOOP* set, int32_t shared) {
    if (set == nullptr || set->pyramids == nullptr) return;
    // One flag serves all channels, matching VL31IPL_Create, which creates every pyramid with the
    // same setting. The channel count has to stay intact until this loop is done.
    for (int32_t c = 0; c < set->channels; ++c) VL31PL_Release(pool, &set->pyramids[c], shared);
    MMemFree(pool, set->pyramids);
    set->pyramids = nullptr;
    set->channels = 0;
}
