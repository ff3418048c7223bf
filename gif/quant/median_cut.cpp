// Median-cut palette builder on a 5-bit-per-channel histogram: a regular first split of the
// colour cube, boxes chosen by size times population, colours at per-axis medians; the
// palette is then sorted and indexed by the 5-6-5 quick table.
#include <array>
#include <cstdlib>
#include <cstring>

#include "quant_alloc.h"
#include "quant_internal.h"

namespace {

constexpr int32_t kSlices = 32;

enum BoxState : uint8_t { kOpen = 0, kTooSmall = 1, kTaken = 2 };

// lo <= slice < hi on each axis.
struct Box {
    // Upper bounds are exclusive, so two halves of a split share the cut value without sharing a
    // slice.
    uint8_t rlo, rhi, glo, ghi, blo, bhi;
    uint8_t state;
    // Histogram sum inside the bounds, above zero for each listed box. It weighs the choice of box
    // and sets the median target, so a split must update it together with the bounds.
    uint32_t count;
};

// Blue sits in bits 10 to 14, green in 5 to 9, red in 0 to 4: r = 31, g = 0, b = 1 gives 1055. The
// remapping below forms its table index in the same order.
inline uint32_t HistIndex(int32_t r, int32_t g, int32_t b) {
    return (static_cast<uint32_t>(b) << 10) | (static_cast<uint32_t>(g) << 5) |
           static_cast<uint32_t>(r);
}

// Owns the 32,768 counters and releases them on every return path. They must start at zero because
// counting only increments them. A failed allocation leaves `h` null, which the user has to test;
// copying is barred so that one block is not freed twice.
struct Histogram {
    Histogram()
        : h(static_cast<uint32_t*>(vlquant::AllocZero(kSlices * kSlices * kSlices, 4))) {}
    ~Histogram() { vlquant::Free(h); }
    Histogram(const Histogram&) = delete;
    Histogram& operator=(const Histogram&) = delete;
    uint32_t* h;
};

// Pixels of one slice of the box along an axis (0 = R, 1 = G, 2 = B).
uint32_t SliceSum(const uint32_t* h, const Box& bx, int32_t axis, int32_t s) {
    // Begins with the whole box and narrows one axis to a single slice, so one loop nest serves
    // all three axes.
    int32_t rlo = bx.rlo, rhi = bx.rhi, glo = bx.glo, ghi = bx.ghi, blo = bx.blo, bhi = bx.bhi;
    if (axis == 0) {
        rlo = s;
        rhi = s + 1;
    } else if (axis == 1) {
        glo = s;
        ghi = s + 1;
    } else {
        blo = s;
        bhi = s + 1;
    }
    uint32_t sum = 0;
    for (int32_t b = blo; b < bhi; ++b)
        for (int32_t g = glo; g < ghi; ++g)
            for (int32_t r = rlo; r < rhi; ++r) sum += h[HistIndex(r, g, b)];
    return sum;
}

inline void Bounds(const Box& bx, int32_t axis, int32_t& lo, int32_t& hi) {
    lo = axis == 0 ? bx.rlo : axis == 1 ? bx.glo : bx.blo;
    hi = axis == 0 ? bx.rhi : axis == 1 ? bx.ghi : bx.bhi;
}

// Adds up slices from the lower bound until `half` is reached or only the last slice is
// left; returns one past the last slice added (the lower bound when the axis has one slice).
int32_t MedianPosition(const uint32_t* h, const Box& bx, int32_t axis, uint32_t half,
                       uint32_t* running) {
    // On an axis of two or more slices the result lies strictly between the bounds, so a cut there
    // leaves both sides at least one slice wide. With slice counts 1, 5, 2, 2 from slice 0 and
    // `half` 5, the sums run 1, 6 and the result is 2 with `running` 6.
    int32_t lo, hi;
    Bounds(bx, axis, lo, hi);
    uint32_t sum = 0;
    int32_t s = lo;
    while (s < hi - 1) {
        sum += SliceSum(h, bx, axis, s);
        ++s;
        if (sum >= half) break;
    }
    if (running) *running = sum;
    return s;
}

// Widens 5 bits to 8 by repeating the top bits below, so the ends of the range are kept: 0 gives
// 0, 16 gives 132, 31 gives 255.
inline uint8_t SliceValue(int32_t s) { return static_cast<uint8_t>(s * 8 + (s >> 2)); }

}  // namespace

extern "C" {

// Each return of 0 comes before the palette or the table is touched; 1 means both were written.
int32_t mediacut_GetPalette(const uint8_t* image, int32_t pitch, uint8_t* palette,
                            uint8_t* table, int32_t width, int32_t height, int32_t colours) {
    if (!image || colours < 16) return 0;
    // The box list and the palette hold 256 entries.
    if (colours > 256) colours = 256;
    Histogram hist;
    if (!hist.h) return 0;
    uint32_t* h = hist.h;

    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = image + static_cast<size_t>(y) * static_cast<size_t>(pitch);
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* px = row + 3 * x;
            // Pixels are stored B, G, R, hence red from px[2]; the shift keeps the top five bits.
            ++h[HistIndex(px[2] >> 3, px[1] >> 3, px[0] >> 3)];
        }
    }

    std::array<Box, 256> boxes{};
    int32_t n = 0;
    // Regular first split: 4 x 4 x 4 boxes, or 2 x 2 x 2 when the list could not hold 64.
    const int32_t ranges = colours < 64 ? 2 : 4;
    const int32_t step = kSlices / ranges;
    for (int32_t r = 0; r < ranges; ++r)
        for (int32_t g = 0; g < ranges; ++g)
            for (int32_t b = 0; b < ranges; ++b) {
                Box bx{static_cast<uint8_t>(r * step), static_cast<uint8_t>((r + 1) * step),
                       static_cast<uint8_t>(g * step), static_cast<uint8_t>((g + 1) * step),
                       static_cast<uint8_t>(b * step), static_cast<uint8_t>((b + 1) * step),
                       kOpen, 0};
                uint32_t cnt = 0;
                for (int32_t bb = bx.blo; bb < bx.bhi; ++bb)
                    for (int32_t gg = bx.glo; gg < bx.ghi; ++gg)
                        for (int32_t rr = bx.rlo; rr < bx.rhi; ++rr)
                            cnt += h[HistIndex(rr, gg, bb)];
                // Empty regions never enter the list, which keeps the counts non-zero for the
                // scoring and for the palette stage.
                if (cnt != 0) {
                    bx.count = cnt;
                    boxes[n++] = bx;
                }
            }

    // A round either adds a box or tightens the bounds of one, so the loop ends. It stops short of
    // `colours` when the boxes are all down to single histogram cells.
    while (n < colours) {
        int32_t pick = -1;
        uint64_t bestScore = 0;
        for (int32_t i = 0; i < n; ++i) {
            const Box& bx = boxes[i];
            if (bx.state != kOpen) continue;
            const int32_t spans = (bx.rhi - bx.rlo) + (bx.ghi - bx.glo) + (bx.bhi - bx.blo);
            // Taking 3 off gives a single-cell box a score of 0, so it is not picked. A 16 x 8 x 8
            // box with 10 pixels scores 29 * 10 = 290.
            const uint64_t score = static_cast<uint64_t>(spans - 3) * bx.count;
            if (score > bestScore) {
                bestScore = score;
                pick = i;
            }
        }
        if (pick < 0) break;
        Box& bx = boxes[pick];
        const int32_t sr = bx.rhi - bx.rlo, sg = bx.ghi - bx.glo, sb = bx.bhi - bx.blo;
        if (sr + sg + sb < 4) {
            bx.state = kTooSmall;
            continue;
        }
        // Cuts the longest side; ties go to red, then green.
        const int32_t axis = (sr >= sg && sr >= sb) ? 0 : (sg >= sr && sg >= sb) ? 1 : 2;
        uint32_t running = 0;
        // Rounding up keeps the target at 1 or more, so empty leading slices cannot satisfy it.
        const int32_t cut = MedianPosition(h, bx, axis, (bx.count + 1) >> 1, &running);
        const uint8_t c8 = static_cast<uint8_t>(cut);
        if (running != 0) {
            // Copied before `bx` shrinks, so the upper part inherits the two uncut axes.
            Box upper = bx;
            const uint32_t rest = bx.count - running;
            bx.count = running;
            if (axis == 0) {
                bx.rhi = c8;
                upper.rlo = c8;
            } else if (axis == 1) {
                bx.ghi = c8;
                upper.glo = c8;
            } else {
                bx.bhi = c8;
                upper.blo = c8;
            }
            // With nothing above the cut, the box has only been trimmed and the list does not
            // grow.
            if (rest != 0) {
                upper.count = rest;
                boxes[n++] = upper;
            }
        } else {
            // The slices below the cut held no pixels, so the box is trimmed to its last slice and
            // keeps its count.
            if (axis == 0)
                bx.rlo = c8;
            else if (axis == 1)
                bx.glo = c8;
            else
                bx.blo = c8;
        }
    }

    // Palette entries are handed out from the most populated box down; equal counts keep list
    // order.
    for (int32_t e = 0; e < colours; ++e) {
        int32_t pick = -1;
        uint32_t bestCount = 0;
        for (int32_t i = 0; i < n; ++i) {
            if (boxes[i].state != kTaken && boxes[i].count > bestCount) {
                bestCount = boxes[i].count;
                pick = i;
            }
        }
        if (pick < 0) break;
        Box& bx = boxes[pick];
        bx.state = kTaken;
        // Rounds down to 0 for a one-pixel box. The lower bound is then used directly, since a
        // target of 0 would be met after the first slice, whatever it held.
        const uint32_t half = bx.count >> 1;
        int32_t v[3];
        for (int32_t axis = 0; axis < 3; ++axis) {
            int32_t lo, hi;
            Bounds(bx, axis, lo, hi);
            v[axis] = half == 0 ? lo : MedianPosition(h, bx, axis, half, nullptr);
        }
        uint8_t* p = palette + 4 * e;
        p[0] = SliceValue(v[2]);
        p[1] = SliceValue(v[1]);
        p[2] = SliceValue(v[0]);
    }

    GetQkTabFromPalette(palette, colours, table);
    return 1;
}

// Writes B, G, R pixels taken from the palette rather than indices. `table555` maps a 15-bit
// colour to a palette index.
void mediacut_RemapFloyd(uint8_t* image, int32_t pitch, uint8_t* output, int32_t outputPitch,
                         int32_t width, int32_t height, const uint8_t* table555,
                         const uint8_t* palette) {
    // Like RemapFloyd, the error is diffused into the caller's source image.
    auto clamp = [](int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); };
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = image + static_cast<size_t>(y) * static_cast<size_t>(pitch);
        // The last row has no row below, so its error goes back into itself; there the share for x
        // + 1 still affects the next pixel to be read.
        uint8_t* below = (y + 1 < height) ? row + pitch : row;
        uint8_t* out = output + static_cast<size_t>(y) * static_cast<size_t>(outputPitch);
        int32_t eb = 0, eg = 0, er = 0;
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* px = row + 3 * x;
            const int32_t cb = px[0], cg = px[1], cr = px[2];
            const int32_t ab = clamp(cb - eb), ag = clamp(cg - eg), ar = clamp(cr - er);
            const uint8_t idx = table555[((ab >> 3) << 10) | ((ag >> 3) << 5) | (ar >> 3)];
            const uint8_t* p = palette + 4 * idx;
            // Measured from the stored pixel, not the corrected one, because the carried error is
            // added next. With a stored value of 100, a carry of 8 and a chosen 96, db is -4 and
            // the new carry is 4, which is 96 minus the wanted 92.
            const int32_t db = p[0] - cb, dg = p[1] - cg, dr = p[2] - cr;
            eb += db;
            eg += dg;
            er += dr;
            const int32_t dsum = db * db + dg * dg + dr * dr;
            // Halves the carry until no channel exceeds 14 in size and the sum of squares is at
            // most 400 and at most twice this pixel's own error. Division truncates toward zero,
            // so the loop ends even for an exact match, where the carry must reach 0. A lone carry
            // of 40 goes to 20, then 10.
            for (;;) {
                const int32_t sb = eb * eb, sg = eg * eg, sr = er * er;
                const int32_t s = sb + sg + sr;
                if (sb > 200 || sg > 200 || sr > 200 || s > 400 || s > 2 * dsum) {
                    eb /= 2;
                    eg /= 2;
                    er /= 2;
                } else {
                    break;
                }
            }
            auto reduce = [&](uint8_t* q, int32_t vb, int32_t vg, int32_t vr) {
                q[0] = static_cast<uint8_t>(clamp(q[0] - vb));
                q[1] = static_cast<uint8_t>(clamp(q[1] - vg));
                q[2] = static_cast<uint8_t>(clamp(q[2] - vr));
            };
            // The next pixel in the row gets the whole carry through eb, eg and er; only the
            // shares for the row below are scaled. A carry of 14 sends 2 left, 4 straight down and
            // 0 right.
            if (x > 0) reduce(below + 3 * (x - 1), 3 * eb / 16, 3 * eg / 16, 3 * er / 16);
            if (x + 1 < width) reduce(below + 3 * (x + 1), eb / 16, eg / 16, er / 16);
            reduce(below + 3 * x, 5 * eb / 16, 5 * eg / 16, 5 * er / 16);
            uint8_t* o = out + 3 * x;
            o[0] = p[0];
            o[1] = p[1];
            o[2] = p[2];
        }
    }
}

}  // extern "C"
