// Non-local detail filter: block-wise non-local means under a weight map, with a
// flat-area shortcut.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "mmem.h"
#include "vl31_nlfilter.h"

namespace {

// A row of the copy holds 2 * R4 + 8 bytes, where R4 is R rounded up to a multiple of 4, so R = 4
// fills all 16. The pitch is a multiple of 4 because the word path of the distance kernel needs
// that.
constexpr int32_t kPitch = 16;           // neighbourhood copy pitch (R up to 4)
constexpr int32_t kMaxCandidates = 64;

// Scratch for one block, laid over the caller's byte buffer. acc comes first, so it has the
// buffer's own alignment when it is used as 16-bit or 32-bit sums.
struct Work {
    uint8_t acc[256];
    uint8_t neighbourhood[kPitch * 16];
    // Holds patch distances during the search, then the weights of the candidates that are kept.
    uint32_t dist[kMaxCandidates];
    int32_t dx[kMaxCandidates];
    int32_t dy[kMaxCandidates];
};
static_assert(sizeof(Work) <= VL31_NL_WORK_BYTES, "work area");

// Zero stays zero, so a search going along an axis takes its next centre on that axis: (1, 0)
// leads to (2, 0).
inline int32_t Sign(int32_t v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }
// One step towards 0, 0 counting as positive.
inline int32_t TowardZero(int32_t v) { return v > 0 ? v - 1 : v < 0 ? v + 1 : -1; }

}  // namespace

extern "C" int32_t VL31CreateNLTable(MHandle pool, VL31_NLTABLE* table) {
    if (table == nullptr) return VL31_ERR_NULL;
    table->weights = static_cast<uint8_t*>(MMemAlloc(pool, 64));
    if (table->weights == nullptr) {
        table->count = 0;
        return VL31_ERR_NOMEM;
    }
    // Entry i is 16 * exp(-i / 16), rounded: 16 at 0, 6 at 16, 1 at 55 and 0 from 56 on. The peak
    // of 16 must not grow, because the 16-bit sums take 16 patches and 16 * 16 * 255 = 65280 only
    // just fits.
    for (int i = 0; i < 64; ++i) table->weights[i] = uint8_t(int(16.0 * std::exp(-double(i) / 16.0) + 0.5));
    table->count = 64;
    return VL31_OK;
}

extern "C" void VL31ReleaseNLTable(MHandle pool, VL31_NLTABLE* table) {
    if (table == nullptr) return;
    MMemFree(pool, table->weights);
    table->weights = nullptr;
    table->count = 0;
}

// Returns 0 when the 8 x 8 window centred on the block is not flat, which leaves the block to the
// non-local search, and 1 when the block is finished. With n = 4 the window reaches two samples
// past the block on each side.
extern "C" int32_t VL31PreFilter(uint8_t* dst, int32_t dp, const uint8_t* src, int32_t sp, int32_t n,
                                 const uint8_t* guide, int32_t gp, int32_t keep, uint32_t format, int32_t threshold) {
    const int32_t o = (8 - n) / 2;
    const uint8_t* w = src - ptrdiff_t(o) * sp - o;
    const bool is_signed = format == 0x110;
    int64_t S = 0, Q = 0;
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; ++k) {
            const int32_t v = is_signed ? int32_t(int8_t(w[r * sp + k])) : int32_t(w[r * sp + k]);
            S += v;
            Q += v * v;
        }
    // This is 4096 times the variance, kept in integers. Half the window at 100 and half at 104
    // gives S = 6528, Q = 666112 and V = 16384, a variance of 4, which still counts as flat at
    // threshold 4.
    const int64_t V = 64 * Q - S * S;
    if (V > int64_t(threshold) * 4096) return 0;
    if (guide == nullptr) {
        const int32_t mean = int32_t(S + 32) >> 6;
        for (int32_t r = 0; r < n; ++r)
            for (int32_t k = 0; k < n; ++k) {
                const int32_t v = is_signed ? int32_t(int8_t(src[r * sp + k])) : int32_t(src[r * sp + k]);
                // keep is the share of the original in 256ths. With v = 104, mean = 102 and keep =
                // 128 the result is 26496 >> 8 = 103.
                const int32_t out = ((v - mean) * keep + mean * 256 + 128) >> 8;
                dst[r * dp + k] = is_signed ? uint8_t(int8_t(std::clamp(out, -128, 127)))
                                            : uint8_t(std::clamp(out, 0, 255));
            }
        return 1;
    }
    // With a guide, a flat signed block is reported as done and dst is left as it is.
    if (is_signed) return 1;
    if (n == 8) {
        // The expand kernel blends the guide into what dst already holds, so the samples have to
        // be there first.
        if (dst != src)
            for (int r = 0; r < 8; ++r) std::memcpy(dst + r * dp, src + r * sp, 8);
        VL31Expand_88_U8_Arm(guide, gp, dst, dp, keep);
        return 1;
    }
    for (int32_t i = 0; i < n / 2; ++i)
        for (int32_t j = 0; j < n / 2; ++j) {
            const int32_t a = guide[i * gp + j], b = guide[i * gp + j + 1], c = guide[(i + 1) * gp + j],
                          e = guide[(i + 1) * gp + j + 1];
            // One guide sample covers 2 x 2 output samples, interpolated towards its right and
            // lower neighbours, so one guide column and row past the block are read. For a, b, c,
            // e = 100, 104, 108, 112 the four values are 100, 102, 104 and 106.
            const int32_t g[4] = {a, (a + b + 1) >> 1, (a + c + 1) >> 1, (a + b + c + e + 2) >> 2};
            const int32_t pos[4][2] = {{2 * i, 2 * j}, {2 * i, 2 * j + 1}, {2 * i + 1, 2 * j}, {2 * i + 1, 2 * j + 1}};
            for (int k = 0; k < 4; ++k) {
                const int32_t v = src[pos[k][0] * sp + pos[k][1]];
                dst[pos[k][0] * dp + pos[k][1]] = uint8_t((v * keep + g[k] * (256 - keep) + 128) >> 8);
            }
        }
    return 1;
}

// Collects candidate shifts with their patch distances, turns the distances into weights, sums the
// shifted n x n patches and blends their mean with the original. radius + descent must not exceed
// 4, or the neighbourhood copy overruns its buffer.
extern "C" void VL31NL_OneBlock(const uint8_t* source, int32_t sp, uint8_t* destination, int32_t dp, uint32_t format,
                                int32_t n, int32_t descent, int32_t radius, int32_t keep, int32_t map_value, int32_t h,
                                const VL31_NLTABLE* table, uint8_t* work_area) {
    Work& wk = *reinterpret_cast<Work*>(work_area);
    const bool is_signed = format == 0x110;
    const int32_t R = radius + descent;
    const int32_t R4 = (R + 3) & ~3;
    const int32_t o = (8 - n) / 2;
    // Neighbourhood copy: rows -R .. R + 7 and columns -R4 .. R4 + 7 around the window.
    const uint8_t* win = source - ptrdiff_t(o) * sp - o;
    for (int32_t r = -R; r <= R + 7; ++r)
        std::memcpy(wk.neighbourhood + (r + R) * kPitch, win + ptrdiff_t(r) * sp - R4, size_t(2 * R4 + 8));
    const uint8_t* w = wk.neighbourhood + R * kPitch + R4;
    auto distance = [&](int32_t dx, int32_t dy) {
        return uint32_t(VL31DiffAbsSum(w, kPitch, w + dy * kPitch + dx, kPitch, format));
    };
    int32_t count = 0;
    auto add = [&](int32_t dx, int32_t dy, uint32_t d) {
        if (count >= kMaxCandidates) return;
        wk.dx[count] = dx;
        wk.dy[count] = dy;
        wk.dist[count] = d;
        ++count;
    };
    // The block itself comes first with distance 0, which gets the table's first weight, 16. With
    // a filled table the total is therefore never 0 when the final kernels divide by it.
    add(0, 0, 0);
    int32_t bx = 0, by = 0;
    uint32_t best = 0xFFFFFFFFu;
    if (radius == 1) {
        int32_t a, b;
        uint32_t d8[8];
        if (is_signed) VL31DiffAbsSum_H8_I8_Arm(w, kPitch, &a, &b);
        else VL31DiffAbsSum_H8_U8_Arm(w, kPitch, &a, &b);
        d8[0] = uint32_t(a);
        d8[1] = uint32_t(b);
        if (is_signed) VL31DiffAbsSum_V8_I8_Arm(w, kPitch, &a, &b);
        else VL31DiffAbsSum_V8_U8_Arm(w, kPitch, &a, &b);
        d8[2] = uint32_t(a);
        d8[3] = uint32_t(b);
        if (is_signed) VL31DiffAbsSum_DL8_I8_Arm(w, kPitch, &a, &b);
        else VL31DiffAbsSum_DL8_U8_Arm(w, kPitch, &a, &b);
        // The diagonal kernels return plain SADs, so they are squared and scaled here to compare
        // with the horizontal and vertical results.
        d8[4] = uint32_t(a) * uint32_t(a) >> 6;
        d8[5] = uint32_t(b) * uint32_t(b) >> 6;
        if (is_signed) VL31DiffAbsSum_DR8_I8_Arm(w, kPitch, &a, &b);
        else VL31DiffAbsSum_DR8_U8_Arm(w, kPitch, &a, &b);
        d8[6] = uint32_t(a) * uint32_t(a) >> 6;
        d8[7] = uint32_t(b) * uint32_t(b) >> 6;
        // The order must match how the pair kernels fill d8: left, right, up, down, then the two
        // diagonal pairs.
        static const int32_t kOff[8][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, 1}, {1, -1}, {-1, 1}};
        for (int k = 0; k < 8; ++k) {
            add(kOff[k][0], kOff[k][1], d8[k]);
            if (d8[k] < best) {
                best = d8[k];
                bx = kOff[k][0];
                by = kOff[k][1];
            }
        }
    } else {
        for (int32_t dy = -radius; dy <= radius; ++dy)
            for (int32_t dx = -radius; dx <= radius; ++dx) {
                if (dx == 0 && dy == 0) continue;
                const uint32_t d = distance(dx, dy);
                add(dx, dy, d);
                // Only shifts on the outer ring can start the descent, since it moves outwards and
                // the inner shifts are already candidates. On a tie the first one found stays.
                if ((std::abs(dx) == radius || std::abs(dy) == radius) && d < best) {
                    best = d;
                    bx = dx;
                    by = dy;
                }
            }
    }
    for (int32_t step = 0; step < descent; ++step) {
        // Each step goes one sample further out and also tries the two shifts beside the new
        // centre. From (1, 0) these are (2, 0), (2, -1) and (2, 1); from (1, 1) they are (2, 2),
        // (1, 2) and (2, 1). From a ring start the largest coordinate grows by one per step, so it
        // ends at R, the edge of the copy.
        const int32_t ox = bx + Sign(bx), oy = by + Sign(by);
        int32_t sx1, sy1, sx2, sy2;
        if (std::abs(oy) < std::abs(ox)) {
            sx1 = sx2 = ox;
            sy1 = oy - 1;
            sy2 = oy + 1;
        } else if (std::abs(ox) < std::abs(oy)) {
            sy1 = sy2 = oy;
            sx1 = ox - 1;
            sx2 = ox + 1;
        } else {
            sx1 = TowardZero(ox);
            sy1 = oy;
            sx2 = ox;
            sy2 = TowardZero(oy);
        }
        const uint32_t d0 = distance(ox, oy), d1 = distance(sx1, sy1), d2 = distance(sx2, sy2);
        add(ox, oy, d0);
        add(sx1, sy1, d1);
        add(sx2, sy2, d2);
        bx = ox;
        by = oy;
        // The best of the three new shifts becomes the next centre even if it is worse than the
        // previous one.
        best = d0;
        if (d1 < best) {
            best = d1;
            bx = sx1;
            by = sy1;
        }
        if (d2 < best) {
            best = d2;
            bx = sx2;
            by = sy2;
        }
    }
    // Weights from the patch distances. The index is taken in 64 bits: in 32 bits a large
    // distance wraps to a small index and would give weight to a dissimilar patch.
    const uint32_t m = uint32_t(std::max(map_value, 1));
    // A higher map value gives a smaller scale and so stronger smoothing. With h = 40 and distance
    // 4096, m = 255 gives s = 40, index 10 and weight 9, while m = 64 gives s = 160, index 40 and
    // weight 1.
    const uint32_t s = (uint32_t(h) * 256u + m / 2) / m;
    int32_t kept = 0;
    int32_t total = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint64_t idx = (uint64_t(s) * wk.dist[i] + 8192u) >> 14;
        if (idx >= table->count) continue;
        const int32_t weight = table->weights[idx];
        if (weight == 0) continue;
        // Compacting in place works because kept never runs ahead of i.
        wk.dx[kept] = wk.dx[i];
        wk.dy[kept] = wk.dy[i];
        wk.dist[kept] = uint32_t(weight);
        total += weight;
        ++kept;
    }
    const uint8_t* sub = w + o * kPitch + o;
    auto patch = [&](int32_t i) { return sub + wk.dy[i] * kPitch + wk.dx[i]; };
    std::memset(wk.acc, 0, sizeof(wk.acc));
    uint8_t* dst = destination;
    // Sixteen patches of weight 16 are the most a 16-bit sum can take; for signed samples the
    // limit is 16 * 16 * -128 = -32768.
    const int32_t first = std::min(kept, 16);
    if (!is_signed) {
        auto* a16 = reinterpret_cast<uint16_t*>(wk.acc);
        int32_t i = 0;
        for (; i + 1 < first; i += 2)
            VL31TwoWeightSum_U8_U16(a16, patch(i), int32_t(wk.dist[i]), patch(i + 1), int32_t(wk.dist[i + 1]), kPitch,
                                    n);
        for (; i < first; ++i) VL31OneWeightSum_U8_U16(a16, patch(i), kPitch, int32_t(wk.dist[i]), n);
        if (kept <= 16) {
            VL31ImgFromSum_U8_U16(sub, kPitch, total, keep, n, dst, dp, a16);
            return;
        }
        // The sums so far stay valid in 32 bits, and i goes on from 16, so no patch is added
        // twice.
        VL31WidenSum_U16(wk.acc, n * n);
        auto* a32 = reinterpret_cast<uint32_t*>(wk.acc);
        for (; i < kept; ++i) VL31OneWeightSum_U8_U32(a32, patch(i), kPitch, int32_t(wk.dist[i]), n);
        VL31ImgFromSum_U8_U32(sub, kPitch, total, keep, n, dst, dp, a32);
    } else {
        auto* a16 = reinterpret_cast<int16_t*>(wk.acc);
        int32_t i = 0;
        for (; i < first; ++i) VL31OneWeightSum_I8_I16(a16, patch(i), kPitch, int32_t(wk.dist[i]), n);
        if (kept <= 16) {
            VL31ImgFromSum_I8_I16(sub, kPitch, total, keep, n, dst, dp, a16);
            return;
        }
        VL31WidenSum_I16(wk.acc, n * n);
        auto* a32 = reinterpret_cast<int32_t*>(wk.acc);
        for (; i < kept; ++i) VL31OneWeightSum_I8_I32(a32, patch(i), kPitch, int32_t(wk.dist[i]), n);
        VL31ImgFromSum_I8_I32(sub, kPitch, total, keep, n, dst, dp, a32);
    }
}

// Walks the image in n x n blocks, reads a strength for each from the map, and runs the flat
// shortcut or the search. Both blocks need 8 samples of border, as the widest search reads that
// far out.
extern "C" int32_t VL31FLT_NL(MHandle pool, VL31_BORDERBLOCK* in, const VL31_WEIGHTMAP* map,
                              const VL31_NLPARAM* prm, VL31_BORDERBLOCK* out) {
    if (in == nullptr || map == nullptr || prm == nullptr || out == nullptr) return VL31_ERR_NULL;
    const uint32_t format = in->format & 0xff0;
    if (format != 0x10 && format != 0x110) return VL31_ERR_SAMPLE;
    VL31_NLTABLE table{nullptr, 0};
    int32_t r = VL31CreateNLTable(pool, &table);
    if (r != VL31_OK) return r;
    const int32_t W = in->width - in->left - in->right, H = in->height - in->top - in->bottom;
    uint8_t* const src0 = in->data + ptrdiff_t(in->top) * in->pitch + in->left;
    uint8_t* const dst0 = out->data + ptrdiff_t(out->top) * out->pitch + out->left;
    // Blocks skipped below then already hold the input in the output.
    if (out != in && out->data != in->data) {
        for (int32_t y = -8; y < H + 8; ++y)
            std::memcpy(dst0 + ptrdiff_t(y) * out->pitch - 8, src0 + ptrdiff_t(y) * in->pitch - 8, size_t(W + 16));
    }
    auto* work = static_cast<uint8_t*>(MMemAlloc(pool, VL31_NL_WORK_BYTES));
    if (work == nullptr) {
        VL31ReleaseNLTable(pool, &table);
        return VL31_ERR_NOMEM;
    }
    const int32_t n = prm->n;
    // Starting half a block early when the remainder is small keeps the overhang at the far edge
    // to n / 2 at most. With n = 4, a width of 9 starts at -2 and ends at 10; a width of 10 starts
    // at 0 and ends at 12.
    const int32_t hx = (W % n) < n / 2 ? n / 2 : 0, hy = (H % n) < n / 2 ? n / 2 : 0;
    // Floor of log2: 4 gives 2, 6 also gives 2, and 1 or less gives 0.
    auto shift_of = [](int32_t scale) {
        int32_t s = 0;
        while (scale > 1) {
            scale >>= 1;
            ++s;
        }
        return s;
    };
    const int32_t sx = shift_of(map->x_scale), sy = shift_of(map->y_scale);
    const VL31_BORDERBLOCK* guide = prm->guide;
    const uint8_t* g0 = guide != nullptr ? guide->data + ptrdiff_t(guide->top) * guide->pitch + guide->left : nullptr;
    for (int32_t y = -hy; y < H; y += n) {
        for (int32_t x = -hx; x < W; x += n) {
            // y can be negative here; adding top first moves such rows into the map's border.
            const int32_t my = map->top + ((y + ((1 << sy) >> 1)) >> sy);
            const int32_t mx = map->left + ((x + ((1 << sx) >> 1)) >> sx);
            if (mx < 0 || my < 0 || mx >= map->width || my >= map->height) continue;
            const int32_t m = map->data[ptrdiff_t(my) * map->pitch + mx];
            if (m == 0) continue;
            // With one block for input and output every sub-block sees what the previous
            // ones left; with two the input stays as it was.
            const uint8_t* src = (out == in ? dst0 : src0) + ptrdiff_t(y) * (out == in ? out->pitch : in->pitch) + x;
            const int32_t spitch = out == in ? out->pitch : in->pitch;
            uint8_t* dst = dst0 + ptrdiff_t(y) * out->pitch + x;
            if (prm->flat_factor > 0) {
                // The guide has half the resolution in both directions. x and y are even, so the
                // halving is exact for negative positions too.
                const uint8_t* g = g0 != nullptr ? g0 + ptrdiff_t(y / 2) * guide->pitch + x / 2 : nullptr;
                if (VL31PreFilter(dst, out->pitch, src, spitch, n, g, g != nullptr ? guide->pitch : 0, prm->keep,
                                  format, prm->flat_factor * m))
                    continue;
            }
            if (prm->radius + prm->descent > 0)
                VL31NL_OneBlock(src, spitch, dst, out->pitch, format, n, prm->descent, prm->radius, prm->keep, m,
                                prm->h, &table, work);
        }
    }
    MMemFree(pool, work);
    VL31ReleaseNLTable(pool, &table);
    return VL31_OK;
}

// Later flags override what earlier ones set, so the order of the tests matters. params is only
// filled when the result is VL31_OK.
extern "C" int32_t VL31Flt_Params(const VL31_FLTREQUEST* q, VL31_NLPARAM* p) {
    if (q == nullptr || p == nullptr) return VL31_ERR_NULL;
    if (q->keep == 256 || q->flags == 0) return 1;
    if ((q->flags & 0x10) == 0) return VL31_ERR_FILTER_OPTION;
    const int32_t l = q->level;
    p->keep = q->keep;
    p->flat_factor = 0;
    p->radius = 3;
    p->descent = 0;
    p->guide = q->guide;
    if (q->channel == 0) {
        // The two branches meet at level 3 with 40; level 4 gives 80 and level 5 gives 120.
        p->h = l <= 3 ? 40 : 40 * l - 80;
        p->n = l <= 1 ? 8 : 4;
    } else {
        p->h = l == 0 ? 20 : 40;
        p->n = l <= 1 ? 8 : 4;
    }
    if (q->flags & 0x04) {
        p->radius = 1;
        p->descent = 2;
        if (l <= 1) {
            p->h = 20;
        } else {
            p->h = 40;
            p->n = 4;
        }
    }
    if (q->flags & 0x02) {
        p->radius = 1;
        p->descent = 0;
        p->h = 2;
        if (l > 1) p->n = 4;
    }
    if (q->flags & 0x01) {
        static const int32_t kLuma[3] = {16, 8, 1}, kChroma[3] = {4, 2, 1};
        // level indexes the tables, so it must not be negative.
        p->flat_factor = l <= 2 ? (q->channel == 0 ? kLuma[l] : kChroma[l]) : 0;
    }
    // Comes last so that it cancels the radius chosen by any other flag; a descent set by 0x04
    // remains.
    if (q->flags & 0x08) p->radius = 0;
    return VL31_OK;
}

extern "C" int32_t VL31Flt_Block(MHandle pool, VL31_BORDERBLOCK* block, const VL31_WEIGHTMAP* map,
                                 const VL31_FLTREQUEST* request, VL31_BORDERBLOCK* output) {
    if (request == nullptr) return VL31_ERR_NULL;
    VL31_NLPARAM p;
    const int32_t r = VL31Flt_Params(request, &p);
    // Nothing to do counts as success, and neither block nor output is touched.
    if (r == 1) return VL31_OK;
    if (r != VL31_OK) return r;
    return VL31FLT_NL(pool, block, map, &p, output != nullptr ? output : block);
}
