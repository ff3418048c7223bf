// Skin softening driver: each connected region of the skin mask is cut into bands, and
// each band is decomposed into a block pyramid, filtered level by level under a weight
// map and written back, four bands at a time on the engine's workers.
#include <algorithm>
#include <cstring>

#include "mmem.h"
#include "vl31_layout.h"
#include "vl31_poolbuf.h"
#include "vl31_soften.h"

using vl31::PoolBuf;

namespace {

// Softens the skin of an image, one connected mask region at a time. PVL_SkinSoften makes sure a
// mask exists, VL31CleanByMask takes each region and sets its parameters, and
// VL31SkinClean_Parallel cuts it into bands whose estimated memory fits a worker's pool.
// FilterBand loads a band into a pyramid, works from the coarsest level to the finest and writes
// the result back. Bands of one batch use separate pools, and for in-place work the rows around
// each band are copied before the first band runs.
constexpr int32_t kWorkers = VL31_WORKER_COUNT;

// Brightness weight: dark pixels get little weight, from luma 144 up the full 64.
uint8_t BrightnessWeight(int32_t y) {
    // The pieces join without jumps: 63 gives 4, 64 gives 5, 79 gives 8, 80 gives 9, 95 gives 16,
    // 96 gives 17 and 143 gives 64. The weight is at least 1, so the later product with the mask
    // decides whether a dark pixel drops to zero.
    if (y < 64) return uint8_t(y / 16 + 1);
    if (y < 80) return uint8_t((y - 64) / 4 + 5);
    if (y < 96) return uint8_t((y - 80) / 2 + 9);
    if (y < 144) return uint8_t(y - 79);
    return 64;
}

// An option word holds one byte per level, lowest byte first, and levels from 3 up share the top
// byte. For 0x14141900, level 0 reads 0, level 1 reads 0x19 and level 5 reads 0x14.
inline int32_t OptionByte(int32_t word, int32_t level) { return (word >> (8 * std::min(level, 3))) & 0xFF; }
// Rounds up to a multiple of four, as the weight map's pitch needs: 9 becomes 12.
inline int32_t J(int32_t x) { return (x + 3) & ~3; }

}  // namespace

// Fills 36 consecutive integers from strength v: 0 to 17 for luma and 18 to 35 for chroma, each as
// six gains, six amounts, five detail factors and an option word. VL31CleanByMask passes the
// address of luma_gain, so the parameter struct must keep these fields adjacent and in this order.
extern "C" void VL31SetDefaultCleanParam(int32_t* w, int32_t L, int32_t v, int32_t model) {
    if (w == nullptr) return;
    // Up to 50 the strength acts through T, above it through A, which grows with the square. v =
    // 25 gives A = 256 and T = 128; v = 100 gives A = 1024 and T = 256. M rises slowly all the
    // way, to 286 at v = 100.
    const int32_t A = v <= 50 ? 256 : v * v * 256 / 2500;
    const int32_t T = v <= 50 ? v * 256 / 50 : 256;
    const int32_t M = (v / 8 + 100) * 256 / 100;
    for (int i = 0; i < 6; ++i) w[i] = A;
    const int32_t lt[6] = {T / 2, T * 70 / 100, T, T, T, T};
    for (int i = 0; i < 6; ++i) w[6 + i] = lt[i];
    for (int i = 0; i < 5; ++i) w[12 + i] = M;
    for (int i = 0; i < 6; ++i) w[18 + i] = A;
    const int32_t ct[6] = {T * 70 / 100, T * 80 / 100, T, T, T, T};
    for (int i = 0; i < 6; ++i) w[24 + i] = ct[i];
    for (int i = 0; i < 5; ++i) w[30 + i] = 256;
    uint32_t luma, chroma;
    switch (model & 15) {
        case 3: luma = chroma = 0x10101014u; break;
        case 2: luma = chroma = 0x10101414u; break;
        case 1: luma = chroma = 0x14141400u; break;
        default: luma = 0x14141900u; chroma = 0x14140000u; break;
    }
    auto set_byte = [](uint32_t& word, int32_t i, uint32_t value) {
        word = (word & ~(0xFFu << (8 * i))) | (value << (8 * i));
    };
    // With few levels the coarsest one would read a byte meant for a finer level, so it gets the
    // top byte instead. Chroma has level L - 2 set too, because it may run with one level fewer.
    // For model 0 and L = 2, luma becomes 0x14141400 and chroma 0x14141414.
    if (L <= 3 && L >= 1) {
        set_byte(luma, L - 1, (luma >> 24) & 0xFF);
        const uint32_t c3 = (chroma >> 24) & 0xFF;
        set_byte(chroma, L - 1, c3);
        if (L > 1) set_byte(chroma, L - 2, c3);
    }
    w[17] = int32_t(luma);
    w[35] = int32_t(chroma);
}

// Estimates the bytes a band of R by K mask cells needs: each pyramid level with its border, plus
// a weight map for each level that has an option set. With R = 10, K = 20, s = 4, one luma level
// and no chroma, the level takes (40 + 16) * (80 + 16) = 5376 and a map 28 * 18 = 504.
extern "C" uint64_t VL31BandEstimate(const VL31_CLEANPARAM* p, uint32_t format, int32_t R, int32_t K, int32_t s) {
    const int32_t L = p->levels, Lc = p->chroma_levels;
    const int64_t h = int64_t(R) * s, w = int64_t(K) * s;
    const int64_t B = int64_t(8) << std::max(std::max(L, Lc), 0);
    const uint32_t f = format & 0xE0000000u;
    // Chroma costs two full planes when the top format bits are zero, one plane's worth for
    // 0x20000000 and half a plane for the rest.
    auto chroma_share = [f](uint64_t v) { return f == 0 ? 2 * v : f == 0x20000000u ? v : v / 2; };
    uint64_t total = 0;
    for (int32_t i = 0; i < L; ++i) total += uint64_t(((h + B) >> i) * ((w + B) >> i));
    uint64_t c = 0;
    for (int32_t i = 0; i < Lc; ++i) c += uint64_t(((h + B) >> i) * ((w + B) >> i));
    total += chroma_share(c);
    const uint64_t map = uint64_t(J(K + 8)) * uint64_t(R + 8);
    for (int32_t i = 0; i < L; ++i)
        if (OptionByte(p->luma_options, i) != 0) total += map;
    for (int32_t i = 0; i < Lc; ++i)
        if (OptionByte(p->chroma_options, i) != 0) total += chroma_share(map);
    return total;
}

namespace {

// Leaves at least 49151 bytes of the pool free beyond the estimate, for what the estimate does not
// count.
bool Fits(const VL31_CLEANPARAM* p, uint32_t format, int32_t R, int32_t K, int32_t s, uint32_t P) {
    return VL31BandEstimate(p, format, R, K, s) + 49151u < P;
}

// Leftmost and rightmost set column of a mask row within [l, r); false for an empty row.
bool RowSpan(const VL31_MASK* m, int32_t y, int32_t l, int32_t r, int32_t& a, int32_t& b) {
    const uint8_t* row = m->data + ptrdiff_t(y) * m->pitch;
    // Both ends are inclusive, so callers use b + 1 as the right edge.
    a = -1;
    b = -1;
    for (int32_t x = l; x < r; ++x)
        if (row[x] != 0) {
            if (a < 0) a = x;
            b = x;
        }
    return a >= 0;
}

// Bands by memory: rows joined while the band fits the pool. -201 when one row alone
// does not fit.
int32_t MemoryBands(const VL31_MASK* m, int32_t s, const VL31_CLEANPARAM* p, uint32_t format, uint32_t P,
                    __tag_rect* out, int32_t cap) {
    // Returns the full number of bands even when out is null or cap is smaller, so it can be run
    // once to count and again to fill.
    const __tag_rect rc = m->rect;
    int32_t n = 0;
    bool open = false;
    __tag_rect band{};
    int32_t last = -1;
    for (int32_t y = rc.top; y < rc.bottom; ++y) {
        int32_t a, b;
        // Empty rows neither close nor extend a band by themselves. They become part of it when a
        // later skin row joins, and last keeps trailing ones out.
        if (!RowSpan(m, y, rc.left, rc.right, a, b)) continue;
        if (!Fits(p, format, 1, b + 1 - a, s, P)) return VL31_ERR_NOMEM;
        if (open) {
            const int32_t l = std::min(band.left, a), r = std::max(band.right, b + 1);
            // The test uses the widened rectangle, since one wide row can make the whole band too
            // large. If it fails, the band closes after its last skin row and a new one starts at
            // y.
            if (Fits(p, format, y + 1 - band.top, r - l, s, P)) {
                band.left = l;
                band.right = r;
                last = y;
                continue;
            }
            band.bottom = last + 1;
            if (out != nullptr && n < cap) out[n] = band;
            ++n;
        }
        open = true;
        band = {a, y, b + 1, y + 1};
        last = y;
    }
    if (open) {
        band.bottom = last + 1;
        if (out != nullptr && n < cap) out[n] = band;
        ++n;
    }
    return n;
}

// Bands of about equal skin-pixel count (regions that need fewer than four memory bands).
int32_t PixelBands(const VL31_MASK* m, int32_t s, __tag_rect* out, int32_t cap) {
    const __tag_rect rc = m->rect;
    const int64_t area = int64_t(rc.right - rc.left) * (rc.bottom - rc.top) * s * s;
    // Asks for one band per 65536 image pixels of the rectangle, rounded up: 65536 gives 1, 65537
    // gives 2, 131073 gives 3. The number is then limited to the workers available.
    const int32_t k = area <= 65536 ? 1 : int32_t(((area - 65537) >> 16) + 2);
    const int32_t n = std::min(k, kWorkers);
    int64_t N = 0;
    for (int32_t y = rc.top; y < rc.bottom; ++y) {
        const uint8_t* row = m->data + ptrdiff_t(y) * m->pitch;
        for (int32_t x = rc.left; x < rc.right; ++x) N += row[x] != 0;
    }
    // The share per band is rounded up, so n shares cover all N pixels: 101 pixels over 4 bands
    // give 26 each.
    const int64_t target = (N - 1 + n) / n;
    int32_t count = 0;
    int32_t y = rc.top;
    while (y < rc.bottom && count < n && count < cap) {
        int64_t got = 0;
        int32_t l = rc.right, r = rc.left;
        int32_t end = y;
        for (; end < rc.bottom && got < target; ++end) {
            int32_t a, b;
            if (RowSpan(m, end, rc.left, rc.right, a, b)) {
                const uint8_t* row = m->data + ptrdiff_t(end) * m->pitch;
                for (int32_t x = a; x <= b; ++x) got += row[x] != 0;
                l = std::min(l, a);
                r = std::max(r, b + 1);
            }
        }
        // The band takes all remaining rows when it is the last one allowed, when it has a single
        // row, or when at most one row would be left over. This covers the region to its end and
        // avoids a thin band at the bottom.
        if (end - y <= 1 || rc.bottom - end <= 1 || count == n - 1) {
            for (; end < rc.bottom; ++end) {
                int32_t a, b;
                if (RowSpan(m, end, rc.left, rc.right, a, b)) {
                    l = std::min(l, a);
                    r = std::max(r, b + 1);
                }
            }
        }
        if (l < r) out[count++] = {l, y, r, end};
        y = end;
    }
    return count;
}

}  // namespace

// Chooses between the two ways of cutting. If memory demands fewer bands than there are workers,
// bands of equal skin count are tried to spread the load. The returned count may exceed capacity,
// and just the first capacity rectangles are written, so callers have to compare the two.
extern "C" int32_t VL31SkinClean_Bands(const VL31_MASK* region, int32_t s, const VL31_CLEANPARAM* p, uint32_t format,
                                       uint32_t P, __tag_rect* bands, int32_t capacity) {
    if (region == nullptr || p == nullptr) return VL31_ERR_NULL;
    const int32_t n = MemoryBands(region, s, p, format, P, nullptr, 0);
    if (n < 0) return n;
    if (n < kWorkers) {
        __tag_rect pix[kWorkers];
        const int32_t k = PixelBands(region, s, pix, kWorkers);
        bool fit = true;
        for (int32_t i = 0; i < k; ++i)
            fit = fit && Fits(p, format, pix[i].bottom - pix[i].top, pix[i].right - pix[i].left, s, P);
        // A band of equal skin count that would not fit its pool is not run: the bands by
        // memory are taken instead.
        if (fit) {
            for (int32_t i = 0; i < k && i < capacity; ++i) bands[i] = pix[i];
            return k;
        }
    }
    return MemoryBands(region, s, p, format, P, bands, capacity);
}

namespace {

// Rounds down: 8 and 10 both give 3, and values up to 1 give 0.
int32_t Log2(int32_t v) {
    int32_t r = 0;
    while (v > 1) {
        v >>= 1;
        ++r;
    }
    return r;
}

// Loads saved image rows over the level-0 blocks of a pyramid set.
void LoadSaved(VL31_IMGPYRBLOCK* set, const VL31_SAVEDROWS& sv) {
    // Unused entries are zeroed and so have no size, which makes bands at the top or bottom of the
    // image need no special case.
    if (sv.image.width <= 0 || sv.image.height <= 0) return;
    VL31_CHANNELBLOCK views[3];
    VL31_CHANNELBLOCK* ptr[3];
    const VL31_CHANNELBLOCK& l0 = set->pyramids[0].gauss[0];
    bool any = true;
    for (int32_t c = 0; c < set->channels; ++c) {
        const VL31_CHANNELBLOCK& g = set->pyramids[c].gauss[0];
        // Finds the channel's subsampling from the plane sizes: luma 4000 wide over chroma 2000
        // gives 2. The saved rectangle is divided by it before the two are intersected.
        const int32_t rx = g.image_width > 0 ? std::max(1, l0.image_width / g.image_width) : 1;
        const int32_t ry = g.image_height > 0 ? std::max(1, l0.image_height / g.image_height) : 1;
        const int32_t sx0 = sv.x / rx, sy0 = sv.y / ry, sw = sv.image.width / rx, sh = sv.image.height / ry;
        const int32_t bx = g.anchor_x - g.left, by = g.anchor_y - g.top;
        const int32_t ix0 = std::max(sx0, bx), ix1 = std::min(sx0 + sw, bx + g.width);
        const int32_t iy0 = std::max(sy0, by), iy1 = std::min(sy0 + sh, by + g.height);
        VL31_CHANNELBLOCK& v = views[c];
        v = g;
        if (ix1 <= ix0 || iy1 <= iy0) {
            any = false;
            break;
        }
        // The view covers just the overlap of the block with the saved rows and points into the
        // block's own data, so loading it fills the block directly.
        v.data = g.data + ptrdiff_t(iy0 - by) * g.pitch + (ix0 - bx);
        v.left = v.top = v.right = v.bottom = 0;
        v.width = ix1 - ix0;
        v.height = iy1 - iy0;
        // Anchors are counted from the saved copy's corner, because that copy starts at its own
        // row and column 0.
        v.anchor_x = ix0 - sx0;
        v.anchor_y = iy0 - sy0;
        v.image_width = sw;
        v.image_height = sh;
        ptr[c] = &v;
    }
    if (!any) return;
    VL31UpdateChannelBlocks(ptr, set->channels, nullptr, &sv.image, 1);
}

// Level-0 luma details that the detail range cuts (a catchlight in an eye): kept with
// their true value and put back after the level is rebuilt.
struct Clipped {
    int32_t x, y, d;
};
// Once the list is full the scan stops, and later samples keep the value rebuilt from the cut
// detail.
constexpr int32_t kMaxClipped = 1024;

// Returns the value the coarse level predicts for one fine pixel. Even coordinates take the coarse
// sample, odd ones the mean of two neighbours: between 10 and 20 it gives 15.
inline int32_t ExpandSample(const VL31_CHANNELBLOCK& c, int32_t x, int32_t y) {
    // x, y in image coordinates of the fine level; c the coarse Gaussian block.
    const int32_t bx = c.anchor_x - c.left, by = c.anchor_y - c.top;
    const int32_t xa = (x >> 1) - bx, ya = (y >> 1) - by;
    // At the right and bottom ends the last sample stands in for the missing neighbour, so no read
    // goes past the block.
    const int32_t xb = (x & 1) ? std::min(xa + 1, c.width - 1) : xa;
    const int32_t yb = (y & 1) ? std::min(ya + 1, c.height - 1) : ya;
    const uint8_t* ra = c.data + ptrdiff_t(ya) * c.pitch;
    const uint8_t* rb = c.data + ptrdiff_t(yb) * c.pitch;
    if (!(x & 1) && !(y & 1)) return ra[xa];
    if (!(y & 1)) return (ra[xa] + ra[xb]) >> 1;
    if (!(x & 1)) return (ra[xa] + rb[xa]) >> 1;
    return (((ra[xa] + rb[xa]) >> 1) + ((ra[xb] + rb[xb]) >> 1)) >> 1;
}

// Softens one band inside pool memory and writes it to out at the end. It loads the pixels with a
// border, splits them into levels, and rebuilds from the coarsest level down, filtering on the
// way. The image format of in also serves for out; just their sizes are compared here.
int32_t FilterBand(MHandle pool, const VL31_IMAGE* out, const VL31_IMAGE* in, const VL31_MASK* band, int32_t s,
                   const VL31_CLEANPARAM* prm, const VL31_SAVEDROWS* saved) {
    if (out == nullptr || in == nullptr || band == nullptr || prm == nullptr) return VL31_ERR_NULL;
    const int32_t L = prm->levels, Lc = prm->chroma_levels;
    // Without chroma levels just the luma channel is processed, and the chroma of out is not
    // filtered.
    const int32_t channels = Lc > 0 ? int32_t(in->format & 15) : 1;
    const int32_t n = std::max(L, Lc);
    if (n < 1 || L < 1) return VL31_OK;
    const __tag_rect br = band->rect;
    // Columns are rounded inward to multiples of four, or eight with chroma, so the block stays
    // within the band. With s = 2 and left = 5, 10 becomes 12, or 16 with chroma. A narrow band
    // may end up empty and returns without work. BandBlock must follow the same rule.
    int32_t x0 = (s * br.left + 3) & ~3, x1 = (s * br.right) & ~3;
    if (channels != 1 || in->format == VL31_FMT_Y8C44) {
        x0 = (x0 + 7) & ~7;
        x1 &= ~7;
    }
    x1 = std::min(x1, in->width);
    const int32_t y0 = s * br.top, y1 = std::min(s * br.bottom, in->height);
    if (x1 <= x0 || y1 <= y0) return VL31_OK;
    if (out->width != in->width || out->height != in->height) return VL31_ERR_NULL;
    auto* set = static_cast<VL31_IMGPYRBLOCK*>(MMemAlloc(pool, sizeof(VL31_IMGPYRBLOCK)));
    if (set == nullptr) return VL31_ERR_NOMEM;
    std::memset(set, 0, sizeof(*set));
    VL31_QUAD border, minb;
    // The border is large enough to keep 8 pixels after halving n - 1 times: 32 at level 0 for
    // three levels. VL31SkinClean_Parallel uses the same formula for the rows it saves.
    VL31SetRectExt(&border, 8 << (n - 1));
    VL31SetRectExt(&minb, 8);
    const VL31_SIZE size{x1 - x0, y1 - y0};
    int32_t r = VL31IPB_Init_Ex(pool, set, in->format & ~0xF000u, in->width, in->height, &size, &border, &minb, L,
                                Lc, 1);
    uint8_t* map_data = nullptr;
    Clipped* clipped = nullptr;
    int32_t nclipped = 0;
    if (r == VL31_OK) {
        set->channels = channels;
        VL31IPB_SetPosEx(set, x0, y0, x1 - x0, y1 - y0, in->width, in->height);
        if (saved == nullptr) {
            VL31IPB_UpdateBlock(set, in, 1);
        } else {
            // In place: the band's own rows come from the image (no other band writes
            // them), the rows above and below from the copies made before the region
            // began, so no band ever reads rows a neighbour is writing.
            VL31_SAVEDROWS own{};
            own.image = *in;
            if (VL31ImgOffset(&own.image, 0, y0) == VL31_OK) {
                own.image.width = in->width;
                own.image.height = y1 - y0;
                own.y = y0;
                LoadSaved(set, own);
            }
            LoadSaved(set, saved[0]);
            LoadSaved(set, saved[1]);
            for (int32_t c = 0; c < set->channels; ++c) VL31CB_AutoMirrorFill(&set->pyramids[c].gauss[0], 0, 0);
        }
        // Luma level 0 first: with level 1 reduced and level 0 still whole, the details
        // that the detail range will cut are found and kept with their true value.
        const VL31_CHANNELBLOCK& g0 = set->pyramids[0].gauss[0];
        const int32_t iw = g0.width - g0.left - g0.right, ih = g0.height - g0.top - g0.bottom;
        VL31_PYRBLOCK& lp = set->pyramids[0];
        r = L > 1 ? VL31PB_ReduceLevel(pool, &lp, 0) : VL31_OK;
        if (r == VL31_OK && L > 1) {
            // Failing to get this list is not an error; the band is then rebuilt without restoring
            // the cut details.
            clipped = static_cast<Clipped*>(MMemAlloc(pool, sizeof(Clipped) * kMaxClipped));
            if (clipped != nullptr) {
                const int32_t M0 = prm->luma_detail[0];
                for (int32_t y = 0; y < ih && nclipped < kMaxClipped; ++y) {
                    const uint8_t* row = g0.data + ptrdiff_t(y + g0.top) * g0.pitch + g0.left;
                    for (int32_t x = 0; x < iw && nclipped < kMaxClipped; ++x) {
                        const int32_t d = int32_t(row[x]) - ExpandSample(lp.gauss[1], g0.anchor_x + x, g0.anchor_y + y);
                        // The same scaling as is applied to the detail level, tested against the
                        // signed byte range. With M0 = 286, a detail of 120 becomes 134 and is
                        // recorded, while 100 becomes 112 and is not.
                        const int32_t v = (d * M0 + 128) >> 8;
                        if (v > 127 || v < -128) clipped[nclipped++] = {x, y, d};
                    }
                }
            }
            r = VL31PB_DetailLevel(pool, &lp, 0);
        }
        // Level 0 has been split above, so the loop starts at 1. Chroma channels have no list to
        // collect and are analysed in one call.
        for (int32_t i = 1; r == VL31_OK && i + 1 < L; ++i) r = VL31PB_AnalysisLevel(pool, &lp, i);
        for (int32_t c = 1; r == VL31_OK && c < set->channels; ++c)
            r = VL31PB_Analysis(pool, &set->pyramids[c], nullptr);
    }
    VL31_WEIGHTMAP map{};
    if (r == VL31_OK) {
        // The map has one cell per mask cell plus a margin of four on each side, so the filter can
        // look past the band's edge.
        map.width = br.right - br.left + 8;
        map.height = br.bottom - br.top + 8;
        map.pitch = J(map.width);
        map.left = map.top = map.right = map.bottom = 4;
        map_data = static_cast<uint8_t*>(MMemAlloc(pool, uint32_t(map.pitch) * uint32_t(map.height)));
        if (map_data == nullptr) r = VL31_ERR_NOMEM;
        else std::memset(map_data, 0, size_t(map.pitch) * map.height);
        map.data = map_data;
    }
    uint8_t table[256];
    for (int i = 0; i < 256; ++i) table[i] = BrightnessWeight(i);
    const VL31_CHANNELBLOCK& luma0 = set->pyramids != nullptr ? set->pyramids[0].gauss[0] : VL31_CHANNELBLOCK{};
    const int32_t luma_iw = luma0.width - luma0.left - luma0.right, luma_ih = luma0.height - luma0.top - luma0.bottom;
    for (int32_t c = 0; c < channels && r == VL31_OK; ++c) {
        VL31_PYRBLOCK& pyr = set->pyramids[c];
        const int32_t* gain = c == 0 ? prm->luma_gain : prm->chroma_gain;
        const int32_t* amount = c == 0 ? prm->luma_amount : prm->chroma_amount;
        const int32_t* detail = c == 0 ? prm->luma_detail : prm->chroma_detail;
        const int32_t options = c == 0 ? prm->luma_options : prm->chroma_options;
        const int32_t levels = pyr.levels;
        const VL31_CHANNELBLOCK& c0 = pyr.gauss[0];
        const int32_t ciw = c0.width - c0.left - c0.right, cih = c0.height - c0.top - c0.bottom;
        // Goes from coarse to fine because each level is rebuilt from the level above it, which
        // must be filtered by then.
        for (int32_t l = levels - 1; l >= 0 && r == VL31_OK; --l) {
            const bool coarsest = l == levels - 1;
            // Luma is filtered in the rebuilt image of each level, after synthesis. Finer chroma
            // levels are filtered in their detail, before synthesis.
            VL31_CHANNELBLOCK* target = (c == 0 || coarsest) ? &pyr.gauss[l] : &pyr.detail[l];
            VL31_FLTREQUEST q{};
            // An amount of 179 keeps 77 of 256 parts; amounts of 256 and more keep nothing.
            q.keep = amount[l] <= 255 ? 256 - amount[l] : 0;
            q.channel = c;
            q.level = l;
            q.flags = OptionByte(options, l);
            // The size of a mask cell in pixels of this channel and level, at least 1. With s =
            // 16, chroma at half width and level 2, it is 8 >> 2 = 2.
            map.x_scale = std::max(1, (luma_iw > 0 ? s * ciw / luma_iw : s) >> l);
            map.y_scale = std::max(1, (luma_ih > 0 ? s * cih / luma_ih : s) >> l);
            if (q.flags != 0) {
                // Weight map from the region mask and the coarsest luma level as it stands.
                const int32_t q_step = std::max(1, s >> (L - 1));
                const VL31_CHANNELBLOCK& G = set->pyramids[0].gauss[L - 1];
                const int32_t giw = G.width - G.left - G.right, gih = G.height - G.top - G.bottom;
                // The margin is filled from neighbouring mask cells, as far as the mask reaches
                // and the coarsest luma block has border pixels. Cells beyond that stay zero from
                // the memset, which means no weight.
                const int32_t el = std::min({4, br.left, G.left / q_step});
                const int32_t et = std::min({4, br.top, G.top / q_step});
                const int32_t er = std::min({4, band->width - br.right, G.right / q_step});
                const int32_t eb = std::min({4, band->height - br.bottom, G.bottom / q_step});
                const uint8_t* gi = G.data + ptrdiff_t(G.top) * G.pitch + G.left;
                std::memset(map_data, 0, size_t(map.pitch) * map.height);
                for (int32_t my = br.top - et; my < br.bottom + eb; ++my) {
                    const uint8_t* mrow = band->data + ptrdiff_t(my) * band->pitch;
                    const int32_t gy = std::clamp((my - br.top) * q_step, -G.top, gih + G.bottom - 1);
                    uint8_t* out_row = map_data + ptrdiff_t(my - br.top + 4) * map.pitch;
                    for (int32_t mx = br.left - el; mx < br.right + er; ++mx) {
                        const int32_t m = mrow[mx];
                        if (m == 0) continue;
                        const int32_t gx = std::clamp((mx - br.left) * q_step, -G.left, giw + G.right - 1);
                        const int32_t y = gi[ptrdiff_t(gy) * G.pitch + gx];
                        // Mask value, gain and brightness weight multiply. Full skin at gain 256
                        // in bright luma gives 255 * 256 * 64 >> 16 = 63, and gain 1024 gives 255.
                        // At a weight of 1 and gain 256 the result drops to 0, so very dark pixels
                        // carry no weight.
                        out_row[mx - br.left + 4] = uint8_t(std::min(255, (m * gain[l] * table[y]) >> 16));
                    }
                }
            }
            if (!coarsest) {
                VL31_CHANNELBLOCK& d = pyr.detail[l];
                r = VL31ImgMulti(d.data, d.pitch, d.format, d.data, d.pitch, d.format, d.width, d.height, detail[l]);
            }
            if (r == VL31_OK && target == &pyr.detail[l]) r = VL31Flt_Block(pool, target, &map, &q, target);
            if (r == VL31_OK && !coarsest) {
                r = VL31CB_Synthesis(pool, &pyr.gauss[l], &pyr.detail[l], &pyr.gauss[l + 1]);
                if (r == VL31_OK && c == 0 && l == 0 && nclipped > 0) {
                    // The detail range cut these samples (a catchlight, a specular edge):
                    // rebuilt from their true detail they keep their contrast.
                    VL31_CHANNELBLOCK& g0 = pyr.gauss[0];
                    const int32_t M0 = prm->luma_detail[0];
                    for (int32_t i = 0; i < nclipped; ++i) {
                        const Clipped& k = clipped[i];
                        const int32_t e = ExpandSample(pyr.gauss[1], g0.anchor_x + k.x, g0.anchor_y + k.y);
                        // The prediction now comes from the filtered coarse level, so the sample
                        // follows the softened surroundings but keeps its full contrast. With e =
                        // 100, d = 120 and M0 = 286 it becomes 234, where a detail cut at 127
                        // would reach 227.
                        const int32_t v = e + ((k.d * M0 + 128) >> 8);
                        g0.data[ptrdiff_t(k.y + g0.top) * g0.pitch + g0.left + k.x] = uint8_t(std::clamp(v, 0, 255));
                    }
                }
            }
            if (r == VL31_OK && target == &pyr.gauss[l]) {
                // The coarser level, already filtered, guides this one; the coarsest has nothing
                // above it and runs without a guide.
                q.guide = coarsest ? nullptr : &pyr.gauss[l + 1];
                r = VL31Flt_Block(pool, target, &map, &q, target);
            }
        }
    }
    MMemFree(pool, clipped);
    MMemFree(pool, map_data);
    // Pixels are written back after success alone, so a band that fails leaves its part of out as
    // it was.
    if (r == VL31_OK) VL31IPB_UpdateBlock(set, out, 0);
    VL31IPB_Release(pool, set);
    MMemFree(pool, set);
    return r;
}

}  // namespace

// Passes no saved rows, so the border is read straight from the input image.
extern "C" int32_t VL31Flt_OneBlock(MHandle pool, const VL31_IMAGE* output, const VL31_IMAGE* input,
                                    const VL31_MASK* band, int32_t s, int32_t set_index, const VL31_CLEANPARAM* prm) {
    (void)set_index;
    return FilterBand(pool, output, input, band, s, prm, nullptr);
}

extern "C" int32_t VL31CleanBandJob(void* arg) {
    auto* b = static_cast<VL31_CLEANBAND*>(arg);
    // The result is kept in the band as well, since VL31SkinClean_Parallel checks each band after
    // the batch has ended.
    b->result = FilterBand(b->pool, b->output, b->input, &b->mask, b->scale, b->params, b->saved);
    return b->result;
}

namespace {

bool SameBuffers(const VL31_IMAGE& a, const VL31_IMAGE& b) {
    VL31_IMAGE x = a, y = b;
    if (vl31::IsPlaneForm(x.format)) VL31ImgChunky2Plannar(&x);
    if (vl31::IsPlaneForm(y.format)) VL31ImgChunky2Plannar(&y);
    const uint8_t* px = vl31::IsPlaneForm(x.format) ? x.plane[0] : vl31::PackedBuffer(x);
    const uint8_t* py = vl31::IsPlaneForm(y.format) ? y.plane[0] : vl31::PackedBuffer(y);
    return px == py;
}

// Image pixel block of a band (the rule of the band filter), for the saved rows.
void BandBlock(const VL31_IMAGE& in, const __tag_rect& br, int32_t s, int32_t channels, int32_t& x0, int32_t& x1,
               int32_t& y0, int32_t& y1) {
    // This must stay in step with the rounding in FilterBand, or the saved rows would not match
    // the block and border that the band loads.
    x0 = (s * br.left + 3) & ~3;
    x1 = (s * br.right) & ~3;
    if (channels != 1 || in.format == VL31_FMT_Y8C44) {
        x0 = (x0 + 7) & ~7;
        x1 &= ~7;
    }
    x1 = std::min(x1, in.width);
    y0 = s * br.top;
    y1 = std::min(s * br.bottom, in.height);
}

// Copies a strip of the image and remembers where it came from. An empty strip leaves a zeroed
// record, which LoadSaved ignores.
int32_t SaveRows(MHandle pool, const VL31_IMAGE& in, int32_t x, int32_t y, int32_t w, int32_t h, VL31_SAVEDROWS& out) {
    std::memset(&out, 0, sizeof(out));
    if (w <= 0 || h <= 0) return VL31_OK;
    int32_t r = VL31ImgCreate(pool, &out.image, in.format, w, h);
    if (r != VL31_OK) return r;
    VL31_IMAGE view = in;
    r = VL31ImgOffset(&view, x, y);
    view.width = w;
    view.height = h;
    if (r == VL31_OK) r = VL31ImgCpy(&view, &out.image);
    out.x = x;
    out.y = y;
    if (vl31::IsPlaneForm(out.image.format)) VL31ImgChunky2Plannar(&out.image);
    return r;
}

}  // namespace

extern "C" int32_t VL31SkinClean_Parallel(VL31_BANDMEMORY* memory, MHandle pool, const VL31_IMAGE* input,
                                          const VL31_MASK* region, int32_t s, const VL31_CLEANPARAM* prm,
                                          const VL31_IMAGE* output) {
    if (memory == nullptr || input == nullptr || region == nullptr || prm == nullptr || output == nullptr)
        return VL31_ERR_NULL;
    const uint32_t P = VL31BandPoolSize(int64_t(input->width) * input->height);
    // Pools made by an earlier, smaller photograph are made again at this one's size.
    if (memory->pools != nullptr) {
        // Pools are kept between calls. The first one stands for all of them, as they are made
        // with one size: if its used bytes and largest free block plus 65536 stay below P, all are
        // released and made again below.
        uint32_t used = 0, largest = 0;
        MMemGetStats(memory->pools[0], &used, &largest);
        if (uint64_t(used) + largest + 65536u < P) VL31BandMemory_Release(pool, memory);
    }
    constexpr int32_t kCap = 512;
    PoolBuf<__tag_rect> rects(pool, kCap);
    if (!rects) return VL31_ERR_NOMEM;
    const int32_t n = VL31SkinClean_Bands(region, s, prm, output->format, P, rects.p, kCap);
    if (n <= 0) return n;
    // The band count may exceed the rectangles that were stored, and going on would read past the
    // array.
    if (n > kCap) return VL31_ERR_NOMEM;
    PoolBuf<VL31_CLEANBAND> bands(pool, size_t(n));
    PoolBuf<void*> table(pool, size_t(n));
    if (!bands || !table) return VL31_ERR_NOMEM;
    int32_t r = VL31BandMemory_Create(pool, memory, P);
    if (r != VL31_OK) return r;
    // In place, a band reads border rows that its neighbours write: every band gets the
    // rows above and below its own as they were before the region began.
    const bool in_place = SameBuffers(*input, *output);
    PoolBuf<VL31_SAVEDROWS> saved(pool, in_place ? size_t(2 * n) : 0);
    if (in_place && !saved) return VL31_ERR_NOMEM;
    if (in_place) std::memset(saved.p, 0, sizeof(VL31_SAVEDROWS) * size_t(2 * n));
    const int32_t channels = prm->chroma_levels > 0 ? int32_t(input->format & 15) : 1;
    const int32_t nl = std::max(prm->levels, prm->chroma_levels);
    const int32_t border = nl >= 1 ? 8 << (nl - 1) : 0;
    for (int32_t i = 0; i < n && r == VL31_OK; ++i) {
        VL31_CLEANBAND& b = bands[size_t(i)];
        // Bands that run together have consecutive indices in one batch of kWorkers, so the
        // remainder gives each its own pool. Changing the batch size below without this line would
        // let two workers use one pool.
        b.pool = memory->pools[i % kWorkers];
        b.input = input;
        b.output = output;
        // Copies the mask record to give each band its own rect; the pixel data is shared and just
        // read.
        b.mask = *region;
        b.mask.rect = rects[size_t(i)];
        b.scale = s;
        b.params = prm;
        b.result = 0;
        b.saved = nullptr;
        table[size_t(i)] = &b;
        if (in_place) {
            int32_t x0, x1, y0, y1;
            BandBlock(*input, rects[size_t(i)], s, channels, x0, x1, y0, y1);
            if (x1 <= x0 || y1 <= y0) continue;
            // Strips start on even rows and columns so that subsampled chroma lines up. With y0 =
            // 64 and a border of 32, rows 32 to 63 are saved as the upper strip.
            const int32_t cx0 = std::max(0, x0 - border) & ~1, cx1 = std::min(input->width, x1 + border);
            const int32_t ta = std::max(0, y0 - border) & ~1, bb = std::min(input->height, y1 + border);
            // The strips of all bands are saved in this loop, before the first batch starts.
            // Saving them batch by batch would pick up rows that earlier bands had already
            // softened.
            r = SaveRows(pool, *input, cx0, ta, cx1 - cx0, y0 - ta, saved[size_t(2 * i)]);
            if (r == VL31_OK) r = SaveRows(pool, *input, cx0, y1, cx1 - cx0, (bb - y1) & ~1, saved[size_t(2 * i + 1)]);
            b.saved = &saved[size_t(2 * i)];
        }
    }
    for (int32_t i = 0; i < n && r == VL31_OK; i += kWorkers) {
        const int32_t count = std::min(kWorkers, n - i);
        r = VL31DoWork_Parallel(prm->workers, VL31CleanBandJob, table.p + i, count);
        // The first failing band ends the work: later batches do not start, and what earlier bands
        // have written stays in the output.
        for (int32_t k = 0; k < count && r == VL31_OK; ++k) r = bands[size_t(i + k)].result;
    }
    if (in_place)
        for (int32_t i = 0; i < 2 * n; ++i) VL31ImgRelease(pool, &saved[size_t(i)].image);
    return r;
}

// Does the same job one band after the other in the caller's pool, without workers. The bands are
// counted first to size the list and then computed again to fill it.
extern "C" int32_t VL31SkinClean_LineByLine(MHandle pool, const VL31_IMAGE* input, const VL31_MASK* region, int32_t s,
                                            const VL31_CLEANPARAM* prm, const VL31_IMAGE* output) {
    if (input == nullptr || region == nullptr || prm == nullptr || output == nullptr) return VL31_ERR_NULL;
    const uint32_t P = VL31BandPoolSize(int64_t(input->width) * input->height);
    const int32_t n = MemoryBands(region, s, prm, output->format, P, nullptr, 0);
    if (n <= 0) return n;
    PoolBuf<__tag_rect> rects(pool, size_t(n));
    if (!rects) return VL31_ERR_NOMEM;
    MemoryBands(region, s, prm, output->format, P, rects.p, n);
    for (int32_t i = 0; i < n; ++i) {
        VL31_MASK band = *region;
        band.rect = rects[size_t(i)];
        const int32_t r = VL31Flt_OneBlock(pool, output, input, &band, s, 0, prm);
        if (r != VL31_OK) return r;
    }
    return VL31_OK;
}

// Finds the smallest power of two d, from 2 up, that brings area / (d * d) down to 65536, and
// returns its exponent plus one, at most 6. An area of 4000000 needs d = 8 (62500), so it gets 4
// levels; the minimum is 2.
extern "C" int32_t VL31SoftenLevelCount(int64_t area) {
    int64_t d = 2;
    while (area / (d * d) > 65536) d *= 2;
    return std::min(Log2(int32_t(std::min<int64_t>(d, 1 << 20))) + 1, 6);
}

extern "C" int32_t VL31CleanByMask(PVL_ENGINE* e, const VL31_IMAGE* input, const VL31_IMAGE* output) {
    if (e == nullptr || input == nullptr || output == nullptr) return VL31_ERR_NULL;
    if (input->width != output->width || input->height != output->height) return VL31_ERR_SIZE;
    if (input->format != output->format) return VL31_ERR_FORMAT;
    if (e->mask.data == nullptr) return VL31_OK;
    VL31_MASK work{};
    // The spare row and column leave room to extend a region that touches the right or bottom
    // edge. The size is set back to the mask's own until then.
    int32_t r = VL31MaskCreate(e->pool, &work, e->mask.width + 1, e->mask.height + 1);
    if (r != VL31_OK) {
        VL31MaskRelease(e->pool, &work);
        return r;
    }
    work.width = e->mask.width;
    work.height = e->mask.height;
    VL31ClearMaskFlag(&e->mask);
    auto* prm = static_cast<VL31_CLEANPARAM*>(MMemAlloc(e->pool, sizeof(VL31_CLEANPARAM)));
    if (prm == nullptr) {
        VL31MaskRelease(e->pool, &work);
        return VL31_ERR_NOMEM;
    }
    std::memset(prm, 0, sizeof(*prm));
    const int32_t level = e->params[PVL_PARAM_SOFTEN_LEVEL], model = e->params[PVL_PARAM_SOFTEN_MODEL];
    const int32_t s = std::max(e->scale, 1);
    int32_t row = 0;
    const __tag_rect valid = e->mask.rect;
    for (;;) {
        work.width = e->mask.width;
        work.height = e->mask.height;
        const int32_t got = VL31CatchEachConnectedMask(e->pool, &e->mask, &work, &row, nullptr);
        if (got < 0) {
            r = got;
            break;
        }
        if (got == 0) {
            VL31ClearMaskFlag(&e->mask);
            r = VL31_OK;
            break;
        }
        VL31_MASK reg = work;
        __tag_rect& rc = reg.rect;
        // The region grows by one cell on each side, but not beyond the rect the mask had at the
        // start.
        rc.left = rc.left > valid.left ? rc.left - 1 : valid.left;
        rc.top = rc.top > valid.top ? rc.top - 1 : valid.top;
        rc.right = rc.right < valid.right ? rc.right + 1 : valid.right;
        rc.bottom = rc.bottom < valid.bottom ? rc.bottom + 1 : valid.bottom;
        std::memset(prm->luma_gain, 0, sizeof(int32_t) * 36);
        prm->shared_set = nullptr;
        // The mask size was rounded down, so its last column can end before the image does. At
        // scale 32, a width of 4010 has 125 columns covering 4000 pixels; repeating the last one
        // reaches 4032, which FilterBand trims to 4010. The bottom row is handled alike.
        if (rc.right == reg.width) {
            for (int32_t y = 0; y < reg.height; ++y) {
                uint8_t* p = reg.data + ptrdiff_t(y) * reg.pitch;
                p[reg.width] = p[reg.width - 1];
            }
            ++rc.right;
            ++reg.width;
        }
        if (rc.bottom == reg.height) {
            std::memcpy(reg.data + ptrdiff_t(reg.height) * reg.pitch, reg.data + ptrdiff_t(reg.height - 1) * reg.pitch,
                        size_t(reg.pitch));
            ++rc.bottom;
            ++reg.height;
        }
        // At level 0 the loop still runs through the regions but filters none of them.
        if (level == 0 || rc.right <= rc.left || rc.bottom <= rc.top) continue;
        const int64_t area = std::min(int64_t(reg.width) * reg.height, int64_t(rc.right - rc.left) * (rc.bottom - rc.top)) *
                             int64_t(s) * s;
        const int32_t L = VL31SoftenLevelCount(area);
        prm->levels = L;
        VL31SetDefaultCleanParam(prm->luma_gain, L, level, model);
        if ((model & 0xf00) == 0) {
            prm->chroma_options = 0;
            prm->chroma_levels = 0;
        } else {
            prm->chroma_levels = L;
        }
        // These formats get one chroma level fewer than luma. If chroma is switched off the count
        // becomes -1, which FilterBand treats like 0 when it chooses its channels.
        if (input->format & 0xE0000000u) prm->chroma_levels -= 1;
        prm->workers = e->workers;
        r = VL31SkinClean_Parallel(&e->band_memory, e->pool, input, &reg, s, prm, output);
        if (r != VL31_OK) break;
    }
    MMemFree(e->pool, prm);
    VL31MaskRelease(e->pool, &work);
    return r;
}

extern "C" int32_t PVL_SkinSoften(MHandle handle, const PVL_IMAGE* input, const PVL_IMAGE* output) {
    auto* e = static_cast<PVL_ENGINE*>(handle);
    if (e == nullptr || input == nullptr || output == nullptr) return PVL_ERR_NULL;
    VL31_IMAGE in = PVL_TransToInteriorImgFmt(input);
    VL31_IMAGE out = PVL_TransToInteriorImgFmt(output);
    if (in.width != out.width || in.height != out.height) return PVL_ERR_SIZE;
    if (in.format != out.format) return PVL_ERR_FORMAT;
    // Odd last rows and columns are left out, so that each chroma sample has its full set of luma
    // pixels.
    in.width &= ~1;
    in.height &= ~1;
    out.width &= ~1;
    out.height &= ~1;
    // The mask is built from the image being softened (not the image the chain
    // registered, which may be a blank placeholder).
    int32_t r = PVL_SkinMaskDetect(e, 0, input, nullptr);
    if (r == PVL_OK) r = VL31CleanByMask(e, &in, &out);
    // Finding no seed for skin means there is nothing to soften and counts as success. Other
    // errors, such as no face, go back to the caller.
    return r == PVL_ERR_NO_SEED ? PVL_OK : r;
}
