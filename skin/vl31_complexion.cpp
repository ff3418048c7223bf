// Skin-tone correction: the skin is brightened and pulled towards a complexion colour in
// proportion to the skin mask, in four bands on the engine's workers with the rows where
// bands meet redone from saved pixels.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mmem.h"
#include "vl31_layout.h"
#include "vl31_soften.h"

using vl31::Layout;
using vl31::LayoutOf;

namespace {

// One band per worker. The band index also picks the memory pool, so bands that run at the same
// time allocate from different pools.
constexpr int32_t kBands = VL31_WORKER_COUNT;

inline uint8_t Clamp8(int32_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

struct Tone {
    int32_t strength, amount, Yc, Uc, Vc;
};

// Brightens first, then pulls the result towards Yc, so the pull sees the brightened value. Black
// stays black. With Y = 128, m = 255 and strength = 96, a is 95, then 47 after scaling by Y, and
// the brightened luma is (209 * 128 + 256 * 47) >> 8 = 151.
inline int32_t Luma(int32_t Y, int32_t m, const Tone& t) {
    if (Y == 0) return 0;
    int32_t a = (m * t.strength) >> 8;
    if (a > 0) {
        // Scaling the weight by Y makes dark pixels brighten less than light ones under the same
        // mask value.
        a = (a * Y) >> 8;
        Y = Clamp8(((256 - a) * Y + 256 * a) >> 8);
    }
    const int32_t u = (m * t.amount) >> 8;
    // The pull is the product of the distance and 120 minus the distance, so it is zero at the
    // target, greatest 60 away and zero again 120 away. The weight is scaled by Y here too.
    if (u > 0) Y = Clamp8(Y + (((t.Yc - Y) * ((u * Y) >> 8) * (120 - std::abs(Y - t.Yc))) >> 15));
    return Y;
}

// Same curve as the luma pull, but weighted by the mask and amount alone. With C = 110, Cc = 130,
// mbar = 255 and amount = 60, k is 153 and the step is (100 * 20 * 153) >> 15 = 9, giving 119.
inline int32_t Chroma(int32_t C, int32_t Cc, int32_t mbar, int32_t amount) {
    const int32_t k = (mbar * amount) / 100;
    if (k <= 0) return C;
    return Clamp8(C + (((120 - std::abs(C - Cc)) * (Cc - C) * k) >> 15));
}

// Working rectangle of a mask: its non-zero box grown by one and clipped to the record's
// valid rectangle.
bool WorkRect(const VL31_MASK& m, int32_t& x0, int32_t& x1, int32_t& y0, int32_t& y1) {
    __tag_rect nz;
    VL31MaskValidRect(&nz, &m, 0);
    // A mask without a non-zero sample gives false, which the callers treat as success with
    // nothing to do.
    if (nz.right <= nz.left || nz.bottom <= nz.top) return false;
    // Interpolation in cell c mixes mask samples c and c + 1, so a non-zero sample also reaches
    // pixels of the cell before it. Without the extra cell those soft edges would be cut off.
    x0 = std::max(m.rect.left, nz.left - 1);
    x1 = std::min(m.rect.right, nz.right + 1);
    y0 = std::max(m.rect.top, nz.top - 1);
    y1 = std::min(m.rect.bottom, nz.bottom + 1);
    return x0 < x1 && y0 < y1;
}

struct PairLayout {
    // Byte offsets in a packed 4-byte group, or -1 for plane layouts.
    int y0, u, y1, v;
};

}  // namespace

// Mask row 0 and column 0 must match image pixel (0, 0), one mask sample standing for s by s
// pixels. The dedicated layouts are corrected in place through the source planes; the callers here
// pass the same pixels as source and destination.
extern "C" int32_t VL31SkinBeautyByMaskEx(MHandle pool, const VL31_IMAGE* source, const VL31_IMAGE* destination,
                                          const VL31_MASK* mask, int32_t s, int32_t strength, int32_t zero,
                                          int32_t amount, uint32_t colour) {
    (void)zero;
    if (source == nullptr || destination == nullptr || mask == nullptr || mask->data == nullptr || s < 1)
        return VL31_ERR_NULL;
    if (source->width != destination->width || source->height != destination->height) return VL31_ERR_NULL;
    int32_t mx0, mx1, my0, my1;
    if (!WorkRect(*mask, mx0, mx1, my0, my1)) return VL31_OK;
    if (strength == 0 && amount == 0) return VL31_OK;
    // The left edge is cut to a multiple of 4 and then of s; the right edge is raised to a
    // multiple of 4, clipped to the width and cut to a multiple of s. With s = 3, mx0 = 3 and mx1
    // = 5 in a wide image, X0 goes 9, 8, 6 and X1 goes 15, 16, 15.
    int32_t X0 = (mx0 * s) & ~3, X1 = std::min((mx1 * s + 3) & ~3, source->width);
    X0 = X0 / s * s;
    X1 = X1 / s * s;
    const int32_t Y0 = my0 * s, Y1 = std::min(my1 * s, source->height);
    if (X0 >= X1 || Y0 >= Y1) return VL31_OK;
    uint32_t yuv;
    // The colour parameter has red in its low byte, while VL31RGB2YUV takes red in bits 16 to 23,
    // so the outer bytes are swapped first.
    VL31RGB2YUV((colour & 0xFF) << 16 | (colour & 0xFF00) | ((colour >> 16) & 0xFF), &yuv);
    const Tone t{strength, amount, int32_t((yuv >> 16) & 0xFF), int32_t((yuv >> 8) & 0xFF), int32_t(yuv & 0xFF)};
    // Last cell whose right and lower neighbours still lie in the valid rectangle: with right =
    // 40, cmax is 38 and c + 1 reads column 39.
    const int32_t cmax = mask->rect.right - 2, rmax = mask->rect.bottom - 2;
    auto M = [&](int32_t r, int32_t c) { return int32_t(mask->data[ptrdiff_t(r) * mask->pitch + c]); };
    VL31_IMAGE src = *source;
    if (vl31::IsPlaneForm(src.format) && VL31ImgChunky2Plannar(&src) != VL31_OK) return VL31_ERR_FORMAT;
    const Layout layout = LayoutOf(src.format);
    const bool dedicated = layout == Layout::SP420VU || layout == Layout::SP420UV || layout == Layout::P420 ||
                           layout == Layout::SP422 || layout == Layout::P422 || layout == Layout::YUYV ||
                           layout == Layout::UYVY || layout == Layout::Y1VY0U;
    if (!dedicated) {
        // Any other layout, pixel by pixel with 8-bit interpolation fractions.
        VL31_IMAGE dst = *destination;
        if (vl31::IsPlaneForm(dst.format)) VL31ImgChunky2Plannar(&dst);
        for (int32_t y = Y0; y < Y1; ++y)
            for (int32_t x = X0; x < X1; ++x) {
                // The fraction is taken from the unclamped cell, in 256ths: with s = 4, x = 10
                // lies in cell 2 with gx = 640 - 512 = 128, halfway to the next sample.
                const int32_t c0 = x / s, r0 = y / s;
                const int32_t c = std::max(0, std::min(c0, cmax)), r = std::max(0, std::min(r0, rmax));
                const int32_t gx = (x * 256 / s) - c0 * 256, gy = (y * 256 / s) - r0 * 256;
                const int32_t m00 = M(r, c), m01 = M(r, c + 1), m10 = M(r + 1, c), m11 = M(r + 1, c + 1);
                // The cross term holds a product of two 8-bit fractions, so it is shifted once by
                // itself before it joins the others for the common shift.
                const int32_t m = m00 + (((m01 - m00) * gx + (m10 - m00) * gy + ((gx * gy * (m11 - m01 + m00 - m10)) >> 8)) >> 8);
                if (m <= 0) continue;
                const uint32_t px = VL31ImgGetPixel(&src, x, y);
                const int32_t Y = Luma(int32_t((px >> 16) & 0xFF), m, t);
                const int32_t U = Chroma(int32_t((px >> 8) & 0xFF), t.Uc, m, amount);
                const int32_t V = Chroma(int32_t(px & 0xFF), t.Vc, m, amount);
                VL31ImgSetPixel(&dst, x, y, uint32_t(Y) << 16 | uint32_t(U) << 8 | uint32_t(V));
            }
        return VL31_OK;
    }
    // Four int32_t weights for each of the s * s pixel positions in a cell, hence 16 bytes per
    // position.
    auto* w = static_cast<int32_t*>(MMemAlloc(pool, uint32_t(s) * uint32_t(s) * 16u));
    if (w == nullptr) return VL31_ERR_NOMEM;
    for (int32_t fy = 0; fy < s; ++fy)
        for (int32_t fx = 0; fx < s; ++fx) {
            // The four weights add up to s * s. For s = 4, fx = 1, fy = 2 they are 6, 2, 6 and 2,
            // which makes 16.
            int32_t* e = w + 4 * (fy * s + fx);
            e[0] = (s - fy) * (s - fx);
            e[1] = (s - fy) * fx;
            e[2] = fy * (s - fx);
            e[3] = fy * fx;
        }
    // Replaces a division per pixel by a multiplication and a shift. It is rounded down: for s = 3
    // it is 455, the weights then total 4095 instead of 4096, and a full mask of 255 reads as 254.
    const int32_t norm = 4096 / (s * s);
    auto mval = [&](int32_t x, int32_t y) {
        const int32_t c = std::max(0, std::min(x / s, cmax)), r = std::max(0, std::min(y / s, rmax));
        const int32_t* e = w + 4 * ((y % s) * s + (x % s));
        return ((e[0] * M(r, c) + e[1] * M(r, c + 1) + e[2] * M(r + 1, c) + e[3] * M(r + 1, c + 1)) * norm) >> 12;
    };
    PairLayout pl{-1, -1, -1, -1};
    if (layout == Layout::YUYV) pl = {0, 1, 2, 3};
    else if (layout == Layout::UYVY) pl = {1, 0, 3, 2};
    else if (layout == Layout::Y1VY0U) pl = {2, 3, 0, 1};
    const bool vertical = layout == Layout::SP420VU || layout == Layout::SP420UV || layout == Layout::P420;
    uint8_t* const buf = vl31::PackedBuffer(src);
    for (int32_t y = Y0; y < Y1; ++y) {
        // In the 4:2:0 layouts two luma rows share a chroma row. It is changed on the odd row
        // alone, as a change on both would apply the pull twice.
        const bool chroma_row = !vertical || (y & 1);
        for (int32_t x = X0; x + 1 < X1 + 1 && x < X1; x += 2) {
            const int32_t m0 = mval(x, y), m1 = x + 1 < src.width ? mval(x + 1, y) : 0;
            if (m0 <= 0 && m1 <= 0) continue;
            uint8_t *py0, *py1, *pu, *pv;
            // A y0 of -1 marks the plane layouts, whose pointers come from the planes instead of
            // one 4-byte group.
            if (pl.y0 >= 0) {
                uint8_t* g = buf + ptrdiff_t(y) * src.pitch[0] + 2 * x;
                py0 = g + pl.y0;
                py1 = g + pl.y1;
                pu = g + pl.u;
                pv = g + pl.v;
            } else {
                py0 = src.plane[0] + ptrdiff_t(y) * src.pitch[0] + x;
                py1 = py0 + 1;
                switch (layout) {
                    case Layout::SP420VU:
                        pv = src.plane[1] + ptrdiff_t(y / 2) * src.pitch[1] + x;
                        pu = pv + 1;
                        break;
                    case Layout::SP420UV:
                        pu = src.plane[1] + ptrdiff_t(y / 2) * src.pitch[1] + x;
                        pv = pu + 1;
                        break;
                    case Layout::SP422:
                        pu = src.plane[1] + ptrdiff_t(y) * src.pitch[1] + x;
                        pv = pu + 1;
                        break;
                    case Layout::P420:
                        pu = src.plane[1] + ptrdiff_t(y / 2) * src.pitch[1] + x / 2;
                        pv = src.plane[2] + ptrdiff_t(y / 2) * src.pitch[2] + x / 2;
                        break;
                    default:  // planar 4:2:2
                        pu = src.plane[1] + ptrdiff_t(y) * src.pitch[1] + x / 2;
                        pv = src.plane[2] + ptrdiff_t(y) * src.pitch[2] + x / 2;
                        break;
                }
            }
            *py0 = uint8_t(Luma(*py0, m0, t));
            if (x + 1 < src.width) *py1 = uint8_t(Luma(*py1, m1, t));
            if (chroma_row) {
                // The pair shares one U and one V sample, so these follow the mean of the two mask
                // values.
                const int32_t mbar = (m0 + m1) >> 1;
                *pu = uint8_t(Chroma(*pu, t.Uc, mbar, amount));
                *pv = uint8_t(Chroma(*pv, t.Vc, mbar, amount));
            }
        }
    }
    MMemFree(pool, w);
    return VL31_OK;
}

// The status is also stored in the band, because the caller checks each band after the workers
// have finished.
extern "C" int32_t VL31SkinBeautyBandJob(void* arg) {
    auto* b = static_cast<VL31_BEAUTYBAND*>(arg);
    b->result = VL31SkinBeautyByMaskEx(b->pool, &b->source, &b->destination, &b->mask, b->scale, b->strength, b->zero,
                                       b->colour_amount, b->colour);
    return b->result;
}

// Pixels around the band borders are saved first, then the bands run, then the saved copies are
// corrected and their upper half is written back. With y0 = 0, h = 10 and s = 4, band 0 clamps its
// last cell to mask rows 8 and 9, so pixel rows 36 to 39 miss row 10. The first seam holds mask
// rows 9 and 10 and gives those pixel rows the right interpolation.
extern "C" int32_t VL31SkinBeauty_Parallel(VL31_THREADPOOL* workers, VL31_BANDMEMORY* memory, MHandle pool,
                                           const VL31_IMAGE* source, const VL31_IMAGE* destination, VL31_MASK mask,
                                           int32_t s, int32_t strength, int32_t amount, uint32_t colour) {
    if (source == nullptr || destination == nullptr || memory == nullptr) return VL31_ERR_NULL;
    if (source->width != destination->width || source->height != destination->height) return VL31_ERR_NULL;
    int32_t r = VL31BandMemory_Create(pool, memory, VL31BandPoolSize(int64_t(source->width) * source->height));
    if (r != VL31_OK) return r;
    int32_t x0, x1, y0, y1;
    if (!WorkRect(mask, x0, x1, y0, y1)) return VL31_OK;
    const int32_t W = x1 - x0, H = y1 - y0;
    const int32_t h = H / kBands;
    // Moves the data pointer so that the band's first sample is (0, 0) and the rectangle is
    // relative to it. The samples stay shared with the full mask.
    auto band_mask = [&](int32_t row, int32_t rows) {
        VL31_MASK m = mask;
        m.data = mask.data + ptrdiff_t(row) * mask.pitch + x0;
        m.width = W;
        m.height = rows;
        m.rect = {0, 0, W, rows};
        return m;
    };
    // The same shift as band_mask, times s, so that image and mask of a band keep lining up.
    auto view = [&](const VL31_IMAGE& im, int32_t row, int32_t rows) {
        VL31_IMAGE v = im;
        VL31ImgOffset(&v, x0 * s, row * s);
        v.width = W * s;
        v.height = rows * s;
        return v;
    };
    if (h == 0) {
        // Fewer than four mask rows: one band, no seams (the split's own result).
        VL31_BEAUTYBAND b{memory->pools[0], view(*source, y0, H), view(*destination, y0, H), band_mask(y0, H), s,
                          strength, 0, amount, colour, 0};
        void* arg = &b;
        r = VL31DoWork_Parallel(workers, VL31SkinBeautyBandJob, &arg, 1);
        return r != VL31_OK ? r : b.result;
    }
    // Zeroed so that the release loop at the end, which runs over every seam, finds no
    // uninitialised record when creation stopped early.
    VL31_IMAGE seams[kBands - 1] = {};
    VL31_BEAUTYBAND bands[kBands];
    void* args[kBands];
    for (int32_t i = 0; i + 1 < kBands && r == VL31_OK; ++i) {
        r = VL31ImgCreate(pool, &seams[i], source->format, W * s, 2 * s);
        // Plane form now, so that a view of fewer rows still finds its chroma plane.
        if (r == VL31_OK && vl31::IsPlaneForm(seams[i].format)) r = VL31ImgChunky2Plannar(&seams[i]);
        if (r == VL31_OK) {
            // This copy must be taken before the bands run, since they overwrite these rows and a
            // second correction on top would be too strong.
            const VL31_IMAGE from = view(*source, y0 + (i + 1) * h - 1, 2);
            r = VL31ImgCpy(&from, &seams[i]);
        }
    }
    if (r == VL31_OK) {
        for (int32_t i = 0; i < kBands; ++i) {
            // The last band takes the remainder: 43 mask rows in four bands give 10, 10, 10 and
            // 13.
            const int32_t rows = i + 1 < kBands ? h : H - (kBands - 1) * h;
            bands[i] = {memory->pools[i % kBands], view(*source, y0 + i * h, rows), view(*destination, y0 + i * h, rows),
                        band_mask(y0 + i * h, rows), s, strength, 0, amount, colour, 0};
            args[i] = &bands[i];
        }
        r = VL31DoWork_Parallel(workers, VL31SkinBeautyBandJob, args, kBands);
        for (int32_t i = 0; i < kBands && r == VL31_OK; ++i) r = bands[i].result;
    }
    if (r == VL31_OK) {
        for (int32_t i = 0; i + 1 < kBands; ++i) {
            // With two mask rows the cell index is clamped to 0, so the upper s pixel rows mix
            // both mask rows. The pools can be used again because the first round has ended.
            bands[i] = {memory->pools[i % kBands], seams[i], seams[i], band_mask(y0 + (i + 1) * h - 1, 2), s, strength,
                        0, amount, colour, 0};
            args[i] = &bands[i];
        }
        r = VL31DoWork_Parallel(workers, VL31SkinBeautyBandJob, args, kBands - 1);
        for (int32_t i = 0; i + 1 < kBands && r == VL31_OK; ++i) r = bands[i].result;
    }
    if (r == VL31_OK) {
        for (int32_t i = 0; i + 1 < kBands && r == VL31_OK; ++i) {
            VL31_IMAGE top = seams[i];
            // Shortens the header alone, so just the pixels of the upper mask row are copied; the
            // lower ones were already right in the next band.
            top.height = s;
            const VL31_IMAGE to = view(*destination, y0 + (i + 1) * h - 1, 1);
            r = VL31ImgCpy(&top, &to);
        }
    }
    for (auto& im : seams) VL31ImgRelease(pool, &im);
    return r;
}

extern "C" int32_t VL31SkinBeautyByMask(PVL_ENGINE* e, const VL31_IMAGE* source, const VL31_IMAGE* destination) {
    if (e == nullptr || source == nullptr || destination == nullptr) return VL31_ERR_NULL;
    if (source->width != destination->width || source->height != destination->height) return VL31_ERR_SIZE;
    if (source->format != destination->format) return VL31_ERR_FORMAT;
    const int32_t a = e->params[PVL_PARAM_COMPLEXION_A], b = e->params[PVL_PARAM_COMPLEXION_B];
    // A parameter of 50 gives 96 and 100 gives 192; from 134 on the cap of 256 applies.
    const int32_t strength = std::min(256, a * 96 / 50);
    int32_t amount = b * b / 250 + 20;
    // Small settings switch the pull off: b = 15 gives 0 + 20 and so 0, b = 16 gives 1 + 20 = 21,
    // and b = 100 gives 60.
    if (amount < 21) amount = 0;
    return VL31SkinBeauty_Parallel(e->workers, &e->band_memory, e->pool, source, destination, e->mask,
                                   std::max(e->scale, 1), strength, amount,
                                   uint32_t(e->params[PVL_PARAM_COMPLEXION_COLOR]));
}

extern "C" int32_t PVL_SkinComplexion(MHandle handle, const PVL_IMAGE* source, const PVL_IMAGE* destination) {
    auto* e = static_cast<PVL_ENGINE*>(handle);
    // Works in place, so both arguments have to be the same record; two records, even on the same
    // pixels, are refused.
    if (e == nullptr || source == nullptr || destination == nullptr || source != destination) return PVL_ERR_NULL;
    VL31_IMAGE im = PVL_TransToInteriorImgFmt(source);
    if (e->params[PVL_PARAM_COMPLEXION_A] < 1 && e->params[PVL_PARAM_COMPLEXION_B] < 1) return PVL_OK;
    // An odd last column or row is left uncorrected, so that the loops meet whole chroma pairs.
    im.width &= ~1;
    im.height &= ~1;
    int32_t r = vl31::IsPlaneForm(im.format) ? VL31ImgChunky2Plannar(&im) : VL31_OK;
    // The mask is built from the image being corrected.
    if (r == VL31_OK) r = PVL_SkinMaskDetect(e, 0, source, nullptr);
    if (r == VL31_OK && e->mask.data != nullptr) r = VL31SkinBeautyByMask(e, &im, &im);
    // A picture in which no skin seed was found is left as it is and counts as success.
    return r == PVL_ERR_NO_SEED ? PVL_OK : r;
}
