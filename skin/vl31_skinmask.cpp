// Skin mask detection: face masks, outline lines, chin fade, optional colour-histogram
// mask and box smoothing; the engine entry that builds the mask once per registration.
#include <algorithm>
#include <cstring>
#include <vector>

#include "mmem.h"
#include "pvl_engine.h"
#include "vl31_layout.h"
#include "vl31_poolbuf.h"
#include "vl31_skinmask.h"

using vl31::PoolBuf;

namespace {

// Builds an 8-bit skin mask at a reduced scale of the photograph and keeps it in the engine.
// PVL_SkinMaskDetect hands back a mask that exists already; otherwise it copies the face outlines
// and runs BuildMask, which picks the scale, fills the face areas, fades and caps them along the
// outlines, may widen them by colour, and smooths last. These steps work in place on one mask, so
// their order matters: the outline lines are drawn again after the colour step, which can raise
// them. Image coordinates become mask coordinates by division by the scale.
inline uint8_t* Row(VL31_MASK* m, int32_t y) { return m->data + ptrdiff_t(y) * m->pitch; }

}  // namespace

// Builds a summed-area table with an extra row and column of zeros, so entry (x + 1, y + 1) holds
// the sum of the pixels from the top left corner through (x, y). The 2 by 2 source 1 2 / 3 4 ends
// in 10. tp counts table entries, not bytes, and must be at least w + 1; sums needs h + 1 such
// rows. Type 0x110 reads the bytes as signed, 0x10 as unsigned, and other types leave the tables
// untouched. sq may be null.
extern "C" void VL31Integral_UINT32(const uint8_t* src, int32_t sp, uint32_t type, uint32_t* sums, uint32_t* sq,
                                    int32_t tp, int32_t w, int32_t h) {
    if (src == nullptr || sums == nullptr || (type != 0x10 && type != 0x110)) return;
    std::memset(sums, 0, sizeof(uint32_t) * size_t(tp + 1));
    if (sq != nullptr) std::memset(sq, 0, sizeof(uint32_t) * size_t(tp + 1));
    for (int32_t y = 0; y < h; ++y) {
        uint32_t* row = sums + ptrdiff_t(y + 1) * tp;
        const uint32_t* up = row - tp;
        uint32_t* qrow = sq != nullptr ? sq + ptrdiff_t(y + 1) * tp : nullptr;
        row[0] = 0;
        if (qrow != nullptr) qrow[0] = 0;
        uint32_t acc = 0, qacc = 0;
        for (int32_t x = 0; x < w; ++x) {
            const int32_t v = type == 0x110 ? int32_t(int8_t(src[ptrdiff_t(y) * sp + x])) : src[ptrdiff_t(y) * sp + x];
            acc += uint32_t(v);
            // acc is the running sum of this row alone; the entry above brings in the earlier
            // rows. Negative sums of signed input wrap, but differences of entries still come out
            // right modulo 2^32.
            row[x + 1] = up[x + 1] + acc;
            if (qrow != nullptr) {
                qacc += uint32_t(v * v);
                qrow[x + 1] = qrow[x + 1 - tp] + qacc;
            }
        }
    }
}

extern "C" void VL31Integral(const uint8_t* src, int32_t sp, uint32_t type, uint16_t* sums, uint32_t* sq, int32_t tp,
                             int32_t w, int32_t h) {
    if (src == nullptr || sums == nullptr || (type != 0x10 && type != 0x110)) return;
    std::memset(sums, 0, sizeof(uint16_t) * size_t(tp + 1));
    if (sq != nullptr) std::memset(sq, 0, sizeof(uint32_t) * size_t(tp + 1));
    for (int32_t y = 0; y < h; ++y) {
        uint16_t* row = sums + ptrdiff_t(y + 1) * tp;
        uint32_t* qrow = sq != nullptr ? sq + ptrdiff_t(y + 1) * tp : nullptr;
        row[0] = 0;
        if (qrow != nullptr) qrow[0] = 0;
        uint32_t acc = 0, qacc = 0;
        for (int32_t x = 0; x < w; ++x) {
            const int32_t v = type == 0x110 ? int32_t(int8_t(src[ptrdiff_t(y) * sp + x])) : src[ptrdiff_t(y) * sp + x];
            acc += uint32_t(v);
            // Entries are kept modulo 65536. A box taken from four corners and cut to 16 bits
            // again is exact as long as its true sum fits: 16 by 16 pixels of 255 give 65280,
            // while 17 by 17 could reach 73695.
            row[x + 1] = uint16_t(row[x + 1 - tp] + acc);
            if (qrow != nullptr) {
                qacc += uint32_t(v * v);
                qrow[x + 1] = qrow[x + 1 - tp] + qacc;
            }
        }
    }
}

// Replaces each pixel by the mean of an n by n window, read from a summed-area table in four
// lookups whatever n is. The table is finished before the first write, so src and dst may be the
// same buffer. For n = 8 the window runs from x - 4 to x + 3.
extern "C" int32_t VL31SmoothBlock(MHandle pool, const uint8_t* src, int32_t sp, uint32_t st, uint8_t* dst,
                                   int32_t dp, uint32_t dt, int32_t w, int32_t h, int32_t n) {
    (void)dt;
    // A window as large as the block, or n below 1, counts as success and leaves dst unwritten, so
    // a caller with separate buffers must have filled dst beforehand.
    if (n >= w || n >= h || n < 1) return VL31_OK;
    const int32_t tp = w + 1;
    PoolBuf<uint32_t> table(pool, size_t(w + 1) * size_t(h + 1));
    if (!table) return VL31_ERR_NOMEM;
    VL31Integral_UINT32(src, sp, st, table.p, nullptr, tp, w, h);
    const int32_t half = n / 2;
    int32_t shift = -1;
    // For a power of two the division by n * n becomes a shift: n = 8 gives 3, doubled to 6, and
    // sum >> 6 divides by 64. The value -1 marks the other sizes.
    if ((n & (n - 1)) == 0) {
        shift = 0;
        while ((1 << shift) < n) ++shift;
        shift *= 2;
    }
    auto at = [&](int32_t x, int32_t y) { return table[size_t(y) * tp + x]; };
    for (int32_t y = 0; y < h; ++y) {
        const int32_t y0 = std::max(0, y - half), y1 = std::min(h, y - half + n);
        // True for rows whose window lies inside the block, apart from the last such row. With h =
        // 20 and n = 8 it holds for rows 4 to 15; row 16 also has a full window but takes the
        // counted branch, which rounds where the shift truncates.
        const bool full_y = y >= half && y < half + h - n;
        for (int32_t x = 0; x < w; ++x) {
            const int32_t x0 = std::max(0, x - half), x1 = std::min(w, x - half + n);
            const uint32_t sum = at(x1, y1) - at(x0, y1) - at(x1, y0) + at(x0, y0);
            int32_t v;
            if (full_y && x >= half && x < half + w - n) {
                v = shift >= 0 ? int32_t(sum >> shift) : int32_t((sum + uint32_t(n * n / 2)) / uint32_t(n * n));
            } else {
                // At the borders the sum is divided by the pixels really covered, so edges do not
                // darken. For n = 8 the corner pixel averages 4 by 4 = 16 pixels.
                const uint32_t c = uint32_t((x1 - x0) * (y1 - y0));
                v = int32_t((sum + c / 2) / c);
            }
            dst[ptrdiff_t(y) * dp + x] = uint8_t(v);
        }
    }
    return VL31_OK;
}

// Smooths just the mask's rect, after widening it by n / 2 on each side, because averaging spreads
// skin values outward by about that much. The widened rect is stored in dst, so later steps see
// the spread pixels too. Pixels beyond it keep their values.
extern "C" int32_t VL31SmoothMask(MHandle pool, const VL31_MASK* source, VL31_MASK* dst, int32_t n) {
    if (source == nullptr || dst == nullptr) return VL31_ERR_NULL;
    if (source != dst) {
        const int32_t r = VL31MaskCpy(source, dst);
        if (r != VL31_OK) return r;
    }
    __tag_rect rc = dst->rect;
    rc.left -= n / 2;
    rc.top -= n / 2;
    rc.right += n / 2;
    rc.bottom += n / 2;
    VL31RectTrim(&rc, 0, 0, dst->width, dst->height);
    dst->rect = rc;
    if (rc.right <= rc.left || rc.bottom <= rc.top) return VL31_OK;
    uint8_t* p = dst->data + ptrdiff_t(rc.top) * dst->pitch + rc.left;
    return VL31SmoothBlock(pool, p, dst->pitch, 0x10, p, dst->pitch, 0x10, rc.right - rc.left, rc.bottom - rc.top, n);
}

// Draws five strokes per face between fixed pairs of outline points, five pixels thick, by capping
// the mask at 128. Pixels already below 128, zeros included, stay as they are. The indices assume
// the 95-point order, and the point count is not looked at here.
extern "C" int32_t VL31MaskOutlineLines(const VL31_FACEOUTLINE* outlines, int32_t count, VL31_MASK* mask, int32_t s) {
    if (outlines == nullptr || mask == nullptr || mask->data == nullptr || s < 1) return VL31_OK;
    if (mask->width < 5 || mask->height < 5) return VL31_OK;
    static const int kSeg[5][2] = {{19, 24}, {29, 34}, {39, 45}, {51, 57}, {75, 81}};
    for (int32_t f = 0; f < count; ++f) {
        for (const auto& seg : kSeg) {
            // Ends are held two pixels away from the mask border to leave room for the stroke's
            // thickness. Outlines whose points are still zero put both ends at (2, 2) and are
            // skipped below as zero length.
            int32_t ax = std::clamp(outlines[f].points[seg[0]].x / s, 2, mask->width - 3);
            int32_t ay = std::clamp(outlines[f].points[seg[0]].y / s, 2, mask->height - 3);
            int32_t bx = std::clamp(outlines[f].points[seg[1]].x / s, 2, mask->width - 3);
            int32_t by = std::clamp(outlines[f].points[seg[1]].y / s, 2, mask->height - 3);
            if (ax == bx && ay == by) continue;
            // The stroke is walked along its longer axis, one step per pixel, so it has no gaps.
            // The ends differ at this point, so the longer extent is at least 1 and the slope
            // division cannot be by zero.
            const bool major_x = std::abs(bx - ax) > std::abs(by - ay);
            int32_t a0 = major_x ? ax : ay, m0 = major_x ? ay : ax, a1 = major_x ? bx : by, m1 = major_x ? by : bx;
            if (a1 < a0) {
                std::swap(a0, a1);
                std::swap(m0, m1);
            }
            // The slope has 15 fraction bits: a run of 10 with a rise of 5 gives 16384, half a
            // pixel per step. The product is formed in 64 bits to keep long strokes from
            // overflowing.
            const int32_t slope = int32_t(int64_t(m1 - m0) * 32768 / (a1 - a0));
            int64_t acc = int64_t(m0) << 15;
            for (int32_t a = a0; a <= a1; ++a) {
                acc += slope;
                const int32_t m = int32_t(acc >> 15);
                for (int32_t k = m - 2; k <= m + 2; ++k) {
                    const int32_t x = major_x ? a : k, y = major_x ? k : a;
                    // Needed despite the clamped ends: acc is advanced before it is used, so the
                    // last position lies one slope step past the end. At 45 degrees with the end
                    // at width - 3, the centre is width - 2 and the stroke reaches width.
                    if (x < 0 || y < 0 || x >= mask->width || y >= mask->height) continue;
                    uint8_t& v = Row(mask, y)[x];
                    v = std::min<uint8_t>(v, 128);
                }
            }
        }
    }
    return VL31_OK;
}

// Dims the mask gradually on one side of the line through outline points 75 and 81. It finds the
// mask region nearest to their midpoint, floods it, measures how far the mask reaches on that
// side, and then lowers the region's values in a ramp over that distance.
extern "C" int32_t VL31MaskChinFade(MHandle pool, VL31_MASK* mask, const VL31_FACEOUTLINE* o, const __tag_rect* face,
                                    int32_t s) {
    if (mask == nullptr || o == nullptr || s < 1) return VL31_OK;
    const int32_t W = mask->width, H = mask->height;
    const __tag_point P{o->points[75].x / s, o->points[75].y / s}, Q{o->points[81].x / s, o->points[81].y / s};
    const int32_t cx = (P.x + Q.x) / 2, cy = (P.y + Q.y) / 2;
    int32_t sx = -1, sy = -1;
    auto nz = [&](int32_t x, int32_t y) { return x >= 0 && y >= 0 && x < W && y < H && Row(mask, y)[x] != 0; };
    if (W < 2) {
        if (nz(cx, cy)) {
            sx = cx;
            sy = cy;
        }
    } else {
        // Searches outward from the midpoint. Round i tests the rows cy - i and cy + i over the
        // columns cx - i to cx + i, and the first non-zero pixel becomes the flood's seed. If none
        // turns up within W / 2 rounds, the mask is left alone.
        for (int32_t i = 0; i < W / 2 && sx < 0; ++i)
            for (int32_t x = std::max(cx - i, 0); x < std::min(cx + i + 1, W) && sx < 0; ++x) {
                if (cy - i >= 0 && nz(x, cy - i)) {
                    sx = x;
                    sy = cy - i;
                } else if (cy + i < H && nz(x, cy + i)) {
                    sx = x;
                    sy = cy + i;
                }
            }
    }
    if (sx < 0) return VL31_OK;
    PoolBuf<uint8_t> region(pool, size_t(W) * H);
    if (!region) return VL31_ERR_NOMEM;
    PoolBuf<__tag_point> stack(pool, size_t(W) * H);
    if (!stack) return VL31_OK;
    std::memset(region.p, 0, size_t(W) * H);
    int32_t x0 = sx, x1 = sx, y0 = sy, y1 = sy;
    size_t top = 0;
    region[size_t(sy) * W + sx] = 1;
    // A pixel is marked in region at the moment it is pushed, so it enters the stack at most once
    // and W * H entries are enough.
    stack[top++] = {sx, sy};
    while (top > 0) {
        const __tag_point p = stack[--top];
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
        const __tag_point nb[4] = {{p.x, p.y + 1}, {p.x - 1, p.y}, {p.x + 1, p.y}, {p.x, p.y - 1}};
        for (const auto& q : nb)
            if (nz(q.x, q.y) && !region[size_t(q.y) * W + q.x]) {
                region[size_t(q.y) * W + q.x] = 1;
                stack[top++] = q;
            }
    }
    // The fade stays inside the face's own rectangle, so in a cheek-to-cheek picture one
    // face's fade never dims the other face.
    int32_t fx0 = 0, fy0 = 0, fx1 = W, fy1 = H;
    if (face != nullptr) {
        // The rectangle is widened to whole mask cells: left and top round down, right and bottom
        // round up. With s = 4, a right edge of 101 gives (101 + 3) / 4 = 26.
        fx0 = std::max(0, face->left / s);
        fy0 = std::max(0, face->top / s);
        fx1 = std::min(W, (face->right + s - 1) / s);
        fy1 = std::min(H, (face->bottom + s - 1) / s);
    }
    // The fade runs by rows when the line from P to Q is mostly horizontal and by columns
    // otherwise. The direction is the P to Q vector turned a quarter clockwise on screen: Q to the
    // right of P walks down, Q below P walks left.
    const bool rows = std::abs(Q.x - P.x) >= std::abs(Q.y - P.y);
    const int32_t step = rows ? (Q.x > P.x ? 1 : -1) : (Q.y > P.y ? -1 : 1);
    const int32_t start = rows ? P.y : P.x;
    // Visits one row or column from P outward to both ends of the flooded box. P's own pixel can
    // be visited twice, which does no harm as testing and capping give the same result again. A
    // line beyond the mask visits nothing, and that also ends the search for E.
    auto for_span = [&](int32_t line, auto fn) {
        if (rows) {
            if (line < 0 || line >= H) return;
            for (int32_t x = std::max(P.x, 0); x <= std::min(x1, W - 1); ++x) fn(x, line);
            for (int32_t x = std::min(P.x, W - 1); x >= std::max(x0, 0); --x) fn(x, line);
        } else {
            if (line < 0 || line >= W) return;
            for (int32_t y = std::max(P.y, 0); y <= std::min(y1, H - 1); ++y) fn(line, y);
            for (int32_t y = std::min(P.y, H - 1); y >= std::max(y0, 0); --y) fn(line, y);
        }
    };
    int32_t E = start;
    for (int32_t line = start;; line += step) {
        bool any = false;
        for_span(line, [&](int32_t x, int32_t y) { any = any || Row(mask, y)[x] != 0; });
        if (!any) {
            E = line;
            break;
        }
        if (line + step == 0) {
            E = 0;
            break;
        }
    }
    const int32_t D = std::abs(E - start);
    if (D <= 0) return VL31_OK;
    for (int32_t d = 0, line = start;; ++d, line += step) {
        const int32_t v = 256 - (256 * d) / D;
        if (v < 0) break;
        for_span(line, [&](int32_t x, int32_t y) {
            if (!region[size_t(y) * W + x] || x < fx0 || x >= fx1 || y < fy0 || y >= fy1) return;
            uint8_t& m = Row(mask, y)[x];
            if (m > v) m = uint8_t(v);
        });
        if (line + step == 0) break;
    }
    return VL31_OK;
}

// Four bins for the highest colour byte times sixteen for each of the other two, the same layout
// that VL31SkinHistoAccumulate and BinOf index.
extern "C" int32_t VL31SkinMaskHistoLen(void) { return 1024; }

// Adds one weighted colour to the histogram, spread over up to eight bins in proportion to how
// near it lies to their centres. It returns the largest bin it touched, so a caller can keep a
// running maximum without scanning the table.
extern "C" uint32_t VL31SkinHistoAccumulate(uint32_t colour, uint32_t* histogram, int32_t weight) {
    if (histogram == nullptr) return 0;
    const int32_t comp[3] = {int32_t((colour >> 16) & 0xFF), int32_t((colour >> 8) & 0xFF), int32_t(colour & 0xFF)};
    const int32_t width[3] = {64, 16, 16}, lg[3] = {6, 4, 4};
    int32_t bin[3][2], wt[3][2], nb[3];
    for (int c = 0; c < 3; ++c) {
        const int32_t B = width[c], v = comp[c];
        // The boundary nearest to v decides which two bins share it. With B = 64 and v = 100, k is
        // 2 and the centres are 96 and 160, so bin 1 gets 60 and bin 2 gets 4. Near 0 or 255 one
        // neighbour does not exist and its share is dropped: v = 10 gives 42 of 64 to bin 0.
        const int32_t k = (v + B / 2) >> lg[c];
        const int32_t lo_c = k * B - B / 2, hi_c = k * B + B / 2;
        nb[c] = 0;
        if (lo_c > 0) {
            bin[c][nb[c]] = k - 1;
            wt[c][nb[c]++] = hi_c - v;
        }
        if (hi_c < 256) {
            bin[c][nb[c]] = k;
            wt[c][nb[c]++] = v - lo_c;
        }
    }
    uint32_t best = 0;
    for (int a = 0; a < nb[0]; ++a)
        for (int b = 0; b < nb[1]; ++b)
            for (int c = 0; c < nb[2]; ++c) {
                // The three widths multiply to 64 * 16 * 16 = 16384, so the shift by 14 scales the
                // shares back to parts of weight. Fractions are cut off.
                const int32_t add = (wt[0][a] * weight * wt[1][b] * wt[2][c]) >> 14;
                uint32_t& h = histogram[bin[0][a] * 256 + bin[1][b] * 16 + bin[2][c]];
                h += uint32_t(add);
                best = std::max(best, h);
            }
    return best;
}

namespace {
uint32_t ColourAt(const VL31_IMAGE& im, int32_t x, int32_t y) {
    if (im.format == VL31_FMT_NV21) {
        const uint8_t Y = im.plane[0][ptrdiff_t(y) * im.pitch[0] + x];
        // Chroma in NV21 is stored as V, U pairs, one per 2 by 2 pixels. Clearing the lowest bit
        // of x finds the start of the pair, and the result is packed as Y, U, V from high to low.
        const uint8_t* c = im.plane[1] + ptrdiff_t(y / 2) * im.pitch[1] + (x & ~1);
        return uint32_t(Y) << 16 | uint32_t(c[1]) << 8 | c[0];
    }
    return VL31ImgGetPixel(&im, x, y);
}
// Gives the one bin a colour falls in, without the spreading used for learning. Y 150, U 108, V
// 159 gives 2 * 256 + 6 * 16 + 9 = 617.
inline int32_t BinOf(uint32_t c) { return int32_t(((c >> 16) & 0xFF) >> 6) * 256 + int32_t(((c >> 8) & 0xFF) >> 4) * 16 + int32_t((c & 0xFF) >> 4); }
}  // namespace

// Widens a mask to other pixels of similar colour. With a face mask it learns a histogram from the
// masked pixels, mixed with the one passed in; without it the passed histogram is used as it is.
// Each mask pixel is then raised by the score of its colour. face and out may be the same mask,
// since learning has finished reading before the raising starts.
extern "C" int32_t VL31SkinMaskFromFaceMask(MHandle pool, const VL31_IMAGE* image, const VL31_MASK* face,
                                            uint32_t* histogram, VL31_MASK* out, int32_t sx, int32_t sy) {
    if (image == nullptr || out == nullptr || out->data == nullptr) return VL31_ERR_NULL;
    VL31_IMAGE im = *image;
    if (vl31::IsPlaneForm(im.format) && VL31ImgChunky2Plannar(&im) != VL31_OK) return VL31_ERR_FORMAT;
    PoolBuf<uint32_t> H(pool, 1024);
    if (!H) return VL31_ERR_NOMEM;
    std::memset(H.p, 0, 4096);
    uint32_t max = 0;
    if (face != nullptr) {
        if (face != out) {
            const int32_t r = VL31MaskCpy(face, out);
            if (r != VL31_OK) return r;
        }
        if (face->height < 1) return VL31_OK;
        int64_t sm = 0, su = 0, sv = 0;
        for (int32_t y = 0; y < face->height; ++y)
            for (int32_t x = 0; x < face->width; ++x) {
                const int32_t m = face->data[ptrdiff_t(y) * face->pitch + x];
                if (m == 0) continue;
                const uint32_t c = ColourAt(im, x * sx, y * sy);
                sm += m;
                su += int64_t(m) * ((c >> 8) & 0xFF);
                sv += int64_t(m) * (c & 0xFF);
            }
        if (sm == 0) return VL31_OK;
        // Moves the face's mean chroma to U 108, V 159 for the range test below, so a colour cast
        // does not push the whole face out of range. With a mean U of 100, dU is 8. The histogram
        // itself receives the unshifted colour.
        const int32_t dU = 108 - int32_t(su / sm), dV = 159 - int32_t(sv / sm);
        // Earlier pictures fade by an eighth on each call, so the histogram follows the latest
        // faces without losing the past at once.
        if (histogram != nullptr)
            for (int i = 0; i < 1024; ++i) H[size_t(i)] = histogram[i] * 7 / 8;
        for (int32_t y = 0; y < face->height; ++y)
            for (int32_t x = 0; x < face->width; ++x) {
                const int32_t m = face->data[ptrdiff_t(y) * face->pitch + x];
                if (m == 0) continue;
                const uint32_t c = ColourAt(im, x * sx, y * sy);
                const int32_t Y = (c >> 16) & 0xFF, U = int32_t((c >> 8) & 0xFF) + dU, V = int32_t(c & 0xFF) + dV;
                if (U >= 75 && U <= 140 && V >= 128 && V <= 189 && Y >= 32 && U <= V)
                    max = std::max(max, VL31SkinHistoAccumulate(c, H.p, m));
            }
    } else {
        if (histogram == nullptr) return VL31_OK;
        std::memcpy(H.p, histogram, 4096);
        for (int i = 0; i < 1024; ++i) max = std::max(max, H[size_t(i)]);
    }
    if (max > 0) {
        for (int32_t y = 0; y < out->height; ++y)
            for (int32_t x = 0; x < out->width; ++x) {
                // The product is taken in 64 bits because a count times 255 can pass 32 bits. With
                // max = 1000, a count of 300 scores 76 and can raise the mask, while 250 scores 63
                // and is ignored.
                const uint32_t p = uint32_t(uint64_t(H[size_t(BinOf(ColourAt(im, x * sx, y * sy)))]) * 255 / max);
                uint8_t& v = Row(out, y)[x];
                // The mask is raised here, not lowered. The limit of 255 matters because max
                // covers the bins touched in this call, and a bin carried over from the old
                // histogram may be larger.
                if (p > 64 && p > v) v = uint8_t(std::min<uint32_t>(p, 255));
            }
        out->rect = {0, 0, out->width, out->height};
        if (histogram != nullptr) std::memcpy(histogram, H.p, 4096);
    }
    return VL31_OK;
}

// Clears specks inside the mask's rect by flooding areas joined through their four direct
// neighbours and adding up their values. The limit is on the sum, not the pixel count: seven
// pixels of 255 make 1785 and go, eight make 2040 and stay.
extern "C" int32_t VL31RemoveSmallAreaMask(MHandle pool, VL31_MASK* mask) {
    if (mask == nullptr || mask->data == nullptr) return VL31_ERR_NULL;
    const __tag_rect r = mask->rect;
    const int32_t w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return VL31_OK;
    const int32_t mp = (w + 3) & ~3;
    PoolBuf<uint8_t> marker(pool, size_t(mp) * h);
    PoolBuf<__tag_point> stack(pool, size_t(w) * h);
    if (!marker || !stack) return VL31_ERR_NOMEM;
    std::memset(marker.p, 0, size_t(mp) * h);
    const size_t cap = size_t(w) * h;
    auto val = [&](int32_t x, int32_t y) -> uint8_t& { return Row(mask, y + r.top)[x + r.left]; };
    auto mk = [&](int32_t x, int32_t y) -> uint8_t& { return marker[size_t(y) * mp + x]; };
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            if (val(x, y) == 0 || mk(x, y) != 0) continue;
            uint32_t sum = 0;
            int32_t bx0 = x, bx1 = x, by0 = y, by1 = y;
            size_t top = 0;
            // In the marker, 0 is a pixel not reached yet and 255 one of the area being flooded.
            // Marking on push keeps a pixel from entering the stack twice.
            mk(x, y) = 255;
            stack[top++] = {x, y};
            while (top > 0) {
                const __tag_point p = stack[--top];
                sum += val(p.x, p.y);
                bx0 = std::min(bx0, p.x);
                bx1 = std::max(bx1, p.x);
                by0 = std::min(by0, p.y);
                by1 = std::max(by1, p.y);
                const __tag_point nb[4] = {{p.x, p.y + 1}, {p.x - 1, p.y}, {p.x + 1, p.y}, {p.x, p.y - 1}};
                for (const auto& q : nb) {
                    if (q.x < 0 || q.y < 0 || q.x >= w || q.y >= h || top + 4 > cap) continue;
                    if (val(q.x, q.y) == 0 || mk(q.x, q.y) != 0) continue;
                    mk(q.x, q.y) = 255;
                    stack[top++] = q;
                }
            }
            for (int32_t yy = by0; yy <= by1; ++yy)
                for (int32_t xx = bx0; xx <= bx1; ++xx) {
                    // The sweep covers the area's whole bounding box, and the 255 marker limits
                    // the clearing to pixels of this area.
                    if (mk(xx, yy) == 255 && sum <= 2039) val(xx, yy) = 0;
                    mk(xx, yy) = 128;
                }
        }
    return VL31_OK;
}

namespace {

void ConvertOutline(VL31_FACEOUTLINE& o) {
    __tag_point raw[16];
    const int32_t n = o.count;
    if (n == 95) return;
    // The points are copied out first because they are moved to new places in the same array,
    // which is cleared next.
    std::memcpy(raw, o.points, sizeof(__tag_point) * size_t(std::min(n, 16)));
    std::memset(o.points, 0, sizeof(o.points));
    if (n == 16) {
        static const int kPos[15] = {39, 19, 24, 45, 51, 29, 34, 57, 75, 78, 81, 84, 3, 15, 9};
        for (int i = 0; i < 15; ++i) o.points[kPos[i]] = raw[i];
        // Points 67 and 70 go on either side of point 15, an eighth of the vector from point 0 to
        // point 7 away. With x values of 100, 180 and 140 for points 0, 7 and 15, they land at 130
        // and 150.
        const int32_t ex = (raw[7].x - raw[0].x) / 8, ey = (raw[7].y - raw[0].y) / 8;
        o.points[67] = {raw[15].x - ex, raw[15].y - ey};
        o.points[70] = {raw[15].x + ex, raw[15].y + ey};
    } else if (n == 4) {
        const __tag_point E1 = raw[0], E2 = raw[1];
        o.points[39] = E1;
        o.points[57] = E2;
        o.points[75] = raw[2];
        o.points[81] = raw[3];
        // The inner points lie two sevenths of the way in from each end: for E1.x = 0 and E2.x =
        // 70 they are 20 and 50. Points 19, 24, 29 and 34 stay zero, so VL31MaskOutlineLines skips
        // those two strokes.
        o.points[45] = {E1.x + 2 * (E2.x - E1.x) / 7, E1.y + 2 * (E2.y - E1.y) / 7};
        o.points[51] = {E2.x - 2 * (E2.x - E1.x) / 7, E2.y - 2 * (E2.y - E1.y) / 7};
    }
    o.count = 95;
}

// The output borrows the engine's mask buffer instead of copying it, so it is valid just as long
// as the engine keeps that mask. When there is no mask, the buffer is null.
void WriteOutput(const PVL_ENGINE* e, PVL_IMAGE* output) {
    if (output == nullptr) return;
    std::memset(output, 0, sizeof(*output));
    output->width = e->mask.width;
    output->height = e->mask.height;
    output->format = PVL_FMT_GRAY;
    output->pitch[0] = e->mask.pitch;
    output->buffer = e->mask.data;
}

int32_t BuildMask(PVL_ENGINE* e, const VL31_IMAGE& im, VL31_FACEOUTLINE* outlines) {
    const int32_t n = e->face_count;
    // The scale doubles until the mask has at most 32768 pixels. A 4000 by 3000 image passes 2, 4,
    // 8 and 16 (250 * 187 = 46750) and stops at 32 with 125 by 93.
    uint32_t s = 2;
    while ((uint32_t(im.width) / s) * (uint32_t(im.height) / s) > 32768u) s *= 2;
    e->scale = int32_t(s);
    int32_t r = VL31MaskCreate(e->pool, &e->mask, int32_t(uint32_t(im.width) / s), int32_t(uint32_t(im.height) / s));
    if (r != VL31_OK) return r;
    MMemFree(e->pool, e->face_histograms);
    e->face_histograms = nullptr;
    if (n > 0) {
        e->face_histograms = static_cast<uint32_t*>(MMemAlloc(e->pool, uint32_t(n) * 768u * 4u));
        if (e->face_histograms == nullptr) return VL31_ERR_NOMEM;
        std::memset(e->face_histograms, 0, size_t(n) * 768 * 4);
        r = VL31FaceMaskFromFaceRectEx(e->pool, e->extractor, &im, e->rects, n, e->angles, outlines, e->scale,
                                       e->scale, &e->mask, e->face_histograms,
                                       (e->flags & PVL_FLAG_EXTRACTOR_MASK) ? 1 : 0);
        if (r != VL31_OK) return r;
    } else if (e->colour_histogram == nullptr) {
        // With neither faces nor a learnt histogram, the whole picture counts as half-strength
        // skin. If a histogram exists, the mask starts at zero instead and the colour step fills
        // it.
        VL31MaskSet(&e->mask, 128);
        e->mask.rect = {0, 0, e->mask.width, e->mask.height};
    } else {
        VL31MaskSet(&e->mask, 0);
    }
    if (outlines != nullptr) {
        for (int32_t f = 0; f < n && outlines[f].count != 95; ++f) ConvertOutline(outlines[f]);
        for (int32_t f = 0; f < n; ++f) {
            if (outlines[f].count != 95) continue;
            r = VL31MaskChinFade(e->pool, &e->mask, &outlines[f], &e->rects[f], e->scale);
            if (r != VL31_OK) return r;
        }
        VL31MaskOutlineLines(outlines, n, &e->mask, e->scale);
    }
    if (e->flags & PVL_FLAG_HISTOGRAM_MASK) {
        if (e->colour_histogram == nullptr) {
            e->colour_histogram = static_cast<uint32_t*>(MMemAlloc(e->pool, 4096));
            if (e->colour_histogram == nullptr) return VL31_ERR_NOMEM;
            std::memset(e->colour_histogram, 0, 4096);
        }
        // The mask is both input and output when there are faces. Without PVL_FLAG_EXTRACTOR no
        // histogram is passed, so nothing is carried between pictures, and a picture without faces
        // leaves this call with its mask unchanged.
        r = VL31SkinMaskFromFaceMask(e->pool, &im, n > 0 ? &e->mask : nullptr,
                                     (e->flags & PVL_FLAG_EXTRACTOR) ? e->colour_histogram : nullptr, &e->mask,
                                     e->scale, e->scale);
        if (r != VL31_OK) return r;
        if ((e->flags & PVL_FLAG_EXTRACTOR) == 0) {
            r = VL31RemoveSmallAreaMask(e->pool, &e->mask);
            if (r != VL31_OK) return r;
        }
        // The colour step may have lifted pixels on the strokes above 128, so they are capped a
        // second time.
        if (outlines != nullptr) VL31MaskOutlineLines(outlines, n, &e->mask, e->scale);
    }
    return VL31SmoothMask(e->pool, &e->mask, &e->mask, 8);
}

}  // namespace

extern "C" int32_t PVL_SkinMaskDetect(MHandle handle, int32_t reserved, const PVL_IMAGE* image, PVL_IMAGE* output) {
    (void)reserved;
    auto* e = static_cast<PVL_ENGINE*>(handle);
    if (e == nullptr) return PVL_ERR_NULL;
    // Without a face the mask can come from colour alone, so the histogram flag is required in
    // that case.
    if (e->face_count < 1 && (e->flags & PVL_FLAG_HISTOGRAM_MASK) == 0) return PVL_ERR_NO_FACE;
    VL31_IMAGE im = image != nullptr ? PVL_TransToInteriorImgFmt(image) : e->image;
    // An existing mask is returned as it stands, whatever image is passed. A new one is built
    // after the engine's mask has been released and its data pointer is null again.
    if (e->mask.data != nullptr) {
        WriteOutput(e, output);
        return PVL_OK;
    }
    // The scale starts at 2, so a side below 2 would give a mask without rows or columns.
    if (im.width < 2 || im.height < 2) {
        WriteOutput(e, output);
        return PVL_ERR_SIZE;
    }
    // The outlines are copied because BuildMask rearranges shorter ones in place; the engine's own
    // points stay as registered.
    VL31_FACEOUTLINE* outlines = nullptr;
    if (e->points != nullptr && e->face_count > 0) {
        outlines = static_cast<VL31_FACEOUTLINE*>(MMemAlloc(e->pool, uint32_t(sizeof(VL31_FACEOUTLINE)) * uint32_t(e->face_count)));
        if (outlines == nullptr) {
            WriteOutput(e, output);
            return PVL_ERR_NOMEM;
        }
        std::memset(outlines, 0, sizeof(VL31_FACEOUTLINE) * size_t(e->face_count));
        for (int32_t f = 0; f < e->face_count; ++f) {
            const int32_t c = std::min(e->points[f].count, 95);
            if (c > 0) std::memcpy(outlines[f].points, e->points[f].points, sizeof(__tag_point) * size_t(c));
            outlines[f].count = e->points[f].count;
        }
    }
    const int32_t r = BuildMask(e, im, outlines);
    MMemFree(e->pool, outlines);
    if (r != PVL_OK) {
        // A mask left half built would be handed to every later call as if it were
        // complete: drop it so that the next call builds it again.
        VL31MaskRelease(e->pool, &e->mask);
        std::memset(&e->mask, 0, sizeof(e->mask));
    }
    WriteOutput(e, output);
    return r;
}
