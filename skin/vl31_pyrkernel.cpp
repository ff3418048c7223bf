// Pyramid block kernels: reduce ([1 2 1] in both directions with decimation by two),
// expansion by truncating bilinear means, and the in-place analysis and synthesis.
#include <algorithm>
#include <cstring>

#include "vl31_pyramid.h"

namespace {

// Puts a in the low byte, which Store32 makes the first sample in memory on a little-endian
// target. Each argument must already lie in 0 to 255, or it would spill into its neighbour.
inline uint32_t Pack4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a | b << 8 | c << 16 | d << 24; }
inline void Store32(uint8_t* p, uint32_t w) { std::memcpy(p, &w, 4); }
// Goes through memcpy because reading bytes through a uint32_t pointer would break the aliasing
// rules.
inline uint32_t Load32(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}
// Tells about the base pointer only; callers test the pitch as well, since every row starts
// aligned only if both are multiples of four.
inline bool Aligned4(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 3) == 0; }

// One coarse sample of the per-sample reduce.
inline uint8_t ReduceAt(const uint8_t* f, int32_t fp, int32_t X, int32_t Y, bool two_x_first, bool two_x_last,
                        bool two_y_first, bool two_y_last) {
    const int32_t c = 2 * X, r = 2 * Y;
    int32_t wx[3] = {1, 2, 1}, wy[3] = {1, 2, 1};
    int32_t cx0 = c - 1, cy0 = r - 1;
    int32_t nx = 3, ny = 3;
    // The first column uses taps c and c + 1, so nothing left of it is read; the last uses c - 1
    // and c, so nothing right of it is read. The first-column case wins when both flags are set.
    if (two_x_first) { cx0 = c; nx = 2; wx[0] = wx[1] = 1; }
    else if (two_x_last) { cx0 = c - 1; nx = 2; wx[0] = wx[1] = 1; }
    if (two_y_first) { cy0 = r; ny = 2; wy[0] = wy[1] = 1; }
    else if (two_y_last) { cy0 = r - 1; ny = 2; wy[0] = wy[1] = 1; }
    int32_t sum = 0;
    for (int j = 0; j < ny; ++j) {
        const uint8_t* row = f + ptrdiff_t(cy0 + j) * fp;
        int32_t s = 0;
        for (int i = 0; i < nx; ++i) s += wx[i] * row[cx0 + i];
        sum += wy[j] * s;
    }
    // Three taps weigh 4 and two taps weigh 2 per direction, so the shift is 4, 3 or 2, and the
    // added half rounds to nearest. A flat area of 100 gives (1600 + 8) >> 4 = 100 inside and (400
    // + 2) >> 2 = 100 in a corner.
    const int shift = (nx == 3 ? 2 : 1) + (ny == 3 ? 2 : 1);
    return uint8_t((sum + (1 << (shift - 1))) >> shift);
}

// Equals ReduceAt with no edge flag, with the weights written out. It needs all nine samples
// around fine (2X, 2Y). The largest result is (4080 + 8) >> 4 = 255, so it fits a byte of Pack4.
inline int32_t Full121(const uint8_t* f, int32_t fp, int32_t X, int32_t Y) {
    const uint8_t* r0 = f + ptrdiff_t(2 * Y - 1) * fp + 2 * X;
    const uint8_t* r1 = r0 + fp;
    const uint8_t* r2 = r1 + fp;
    const int32_t a = r0[-1] + 2 * r0[0] + r0[1];
    const int32_t b = r1[-1] + 2 * r1[0] + r1[1];
    const int32_t c = r2[-1] + 2 * r2[0] + r2[1];
    return (a + 2 * b + c + 8) >> 4;
}

// Expansion E at fine (x, y) from coarse c (cw x ch); a missing right or lower neighbour
// repeats the last coarse column or row.
inline int32_t ExpandAt(const uint8_t* c, int32_t cp, int32_t cw, int32_t ch, int32_t x, int32_t y) {
    const int32_t xa = x >> 1, ya = y >> 1;
    // Only odd positions lie between two coarse samples; an even x never touches the neighbour, so
    // only odd ones need the clamp.
    const int32_t xb = (x & 1) ? std::min(xa + 1, cw - 1) : xa;
    const int32_t yb = (y & 1) ? std::min(ya + 1, ch - 1) : ya;
    const uint8_t* ra = c + ptrdiff_t(ya) * cp;
    const uint8_t* rb = c + ptrdiff_t(yb) * cp;
    if (!(x & 1) && !(y & 1)) return ra[xa];
    if (!(y & 1)) return (ra[xa] + ra[xb]) >> 1;
    if (!(x & 1)) return (ra[xa] + rb[xa]) >> 1;
    // Vertical means come first and each step truncates; FineWords uses the same order, so both
    // paths agree. With 10, 11 above 11, 12 the means are 10 and 11 and the result is 10, whereas
    // a single division of the sum 44 would give 11.
    return (((ra[xa] + rb[xa]) >> 1) + ((ra[xb] + rb[xb]) >> 1)) >> 1;
}

// The difference is clamped to a signed byte and kept in the unsigned buffer. 10 against 50 gives
// -40, stored as 216. 200 against 50 would be 150 but is kept as 127, so large differences lose
// precision.
inline uint8_t AnalysisOp(uint8_t f, int32_t e) {
    int32_t d = int32_t(f) - e;
    d = d < -128 ? -128 : d > 127 ? 127 : d;
    return uint8_t(int8_t(d));
}
// Reads the byte as signed again: 216 is -40, and with a prediction of 50 it gives back 10. The
// clamped 127 gives 177 instead of 200.
inline uint8_t SynthesisOp(uint8_t d, int32_t e) {
    int32_t v = int32_t(int8_t(d)) + e;
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Kind is a template constant, so the choice costs nothing per sample. For expansion f is ignored.
template <int Kind>  // 0 analysis, 1 synthesis, 2 expansion
inline uint8_t FineOp(uint8_t f, int32_t e) {
    if (Kind == 0) return AnalysisOp(f, e);
    if (Kind == 1) return SynthesisOp(f, e);
    return uint8_t(e);
}

// Has no edge rule of its own: it changes every sample of the region exactly as given, so callers
// cut off the samples that must stay.
template <int Kind>
void FineRaw(uint8_t* fine, int32_t fp, int32_t x0, int32_t x1, int32_t y0, int32_t y1, const uint8_t* c,
             int32_t cp, int32_t cw, int32_t ch) {
    for (int32_t y = y0; y < y1; ++y) {
        uint8_t* row = fine + ptrdiff_t(y) * fp;
        for (int32_t x = x0; x < x1; ++x) row[x] = FineOp<Kind>(row[x], ExpandAt(c, cp, cw, ch, x, y));
    }
}

template <int Kind>
void FineC(uint8_t* fine, int32_t fp, int32_t x0, int32_t x1, int32_t y0, int32_t y1, const uint8_t* c, int32_t cp,
           int32_t cw, int32_t ch) {
    // With cw 4 and x1 8, column 7 would need coarse column 4, which does not exist, so it keeps
    // its plain value. With x1 7 nothing is cut, because column 6 lies on coarse column 3.
    // Analysis and synthesis share this rule; if only one applied it, a plain sample would be read
    // as a difference.
    if (Kind != 2) {
        // A last odd column or row without its coarse neighbour stays as it is.
        if (x1 == 2 * cw) --x1;
        if (y1 == 2 * ch) --y1;
    }
    FineRaw<Kind>(fine, fp, x0, x1, y0, y1, c, cp, cw, ch);
}

// Word form: the region's edges by the per-sample form, the rest as pairs of rows with
// `group` samples of each row per step, written as 32-bit words.
template <int Kind>
void FineWords(uint8_t* fine, int32_t fp, int32_t x0, int32_t x1, int32_t y0, int32_t y1, const uint8_t* c,
               int32_t cp, int32_t cw, int32_t ch, int32_t group) {
    // The parts handled below must not overlap: in analysis and synthesis a sample visited twice
    // would have the prediction applied twice.
    if (x0 >= x1 || y0 >= y1) return;
    const int32_t x1o = x1, y1o = y1;
    if (Kind != 2) {
        if (x1 == 2 * cw) --x1;
        if (y1 == 2 * ch) --y1;
    }
    if (x0 >= x1 || y0 >= y1) return;
    const auto round_even_up = [](int32_t v) { return (v + 1) & ~1; };
    int32_t ya = y0;
    // Pairs start at an even row, which lies on a coarse row; an odd first row is done alone.
    if (ya & 1) {
        FineRaw<Kind>(fine, fp, x0, x1, ya, ya + 1, c, cp, cw, ch);
        ++ya;
    }
    // The pair loop reads the coarse row below without a clamp, so the pair on the last coarse row
    // is kept out. With ch 4 and y1 8, yb is 6 and what remains of rows 6 and 7 goes to the
    // per-sample form.
    int32_t yb = (round_even_up(y1o) == 2 * ch ? y1o - 1 : y1o) & ~1;
    int32_t xa = (x0 + group - 1) / group * group;
    // Each word reads coarse column k + 2, so xb must stay at or below 2 * cw - 2. With cw 8, x1
    // 16 and group 4, xb is 15 / 4 * 4 = 12; a word at 12 would read coarse column 8, one past the
    // end.
    int32_t xb = (round_even_up(x1o) == 2 * cw ? x1o - 1 : x1o) / group * group;
    if (yb < ya) yb = ya;
    if (xb < xa) xb = xa;
    // In a region narrower than a group both bounds collapse to x1, and the left edge pass covers
    // the full width.
    if (xa > x1) xa = x1;
    if (xb > x1) xb = x1;
    // Edges: left and right columns of the paired rows, then the rows below.
    if (yb > y1) yb = std::max(ya, y1 & ~1);
    if (ya < yb) {
        FineRaw<Kind>(fine, fp, x0, xa, ya, yb, c, cp, cw, ch);
        FineRaw<Kind>(fine, fp, xb, x1, ya, yb, c, cp, cw, ch);
    }
    // Takes the full width, since the rows below yb were left out of both column passes.
    FineRaw<Kind>(fine, fp, x0, x1, std::max(yb, ya), y1, c, cp, cw, ch);
    for (int32_t y = ya; y < yb; y += 2) {
        uint8_t* r0 = fine + ptrdiff_t(y) * fp;
        uint8_t* r1 = r0 + fp;
        const uint8_t* ca = c + ptrdiff_t(y >> 1) * cp;
        const uint8_t* cb = ca + cp;
        // Steps by four whatever the group is; xa and xb are multiples of group or equal, so no
        // partial word arises.
        for (int32_t x = xa; x < xb; x += 4) {
            // Four fine columns x .. x + 3 need coarse columns x/2 .. x/2 + 2.
            const int32_t k = x >> 1;
            const int32_t a0 = ca[k], a1 = ca[k + 1], a2 = ca[k + 2];
            const int32_t b0 = cb[k], b1 = cb[k + 1], b2 = cb[k + 2];
            const int32_t e0[4] = {a0, (a0 + a1) >> 1, a1, (a1 + a2) >> 1};
            // Vertical means are truncated before the horizontal ones, as in ExpandAt; averaging
            // in another order could differ by one from the edge samples.
            const int32_t v0 = (a0 + b0) >> 1, v1 = (a1 + b1) >> 1, v2 = (a2 + b2) >> 1;
            const int32_t e1[4] = {v0, (v0 + v1) >> 1, v1, (v1 + v2) >> 1};
            if (Kind == 2) {
                Store32(r0 + x, Pack4(e0[0], e0[1], e0[2], e0[3]));
                Store32(r1 + x, Pack4(e1[0], e1[1], e1[2], e1[3]));
            } else {
                // Both words are loaded before either is stored, and the low byte belongs to
                // column x, matching Pack4.
                const uint32_t w0 = Load32(r0 + x), w1 = Load32(r1 + x);
                Store32(r0 + x, Pack4(FineOp<Kind>(uint8_t(w0), e0[0]), FineOp<Kind>(uint8_t(w0 >> 8), e0[1]),
                                      FineOp<Kind>(uint8_t(w0 >> 16), e0[2]), FineOp<Kind>(uint8_t(w0 >> 24), e0[3])));
                Store32(r1 + x, Pack4(FineOp<Kind>(uint8_t(w1), e1[0]), FineOp<Kind>(uint8_t(w1 >> 8), e1[1]),
                                      FineOp<Kind>(uint8_t(w1 >> 16), e1[2]), FineOp<Kind>(uint8_t(w1 >> 24), e1[3])));
            }
        }
    }
}

}  // namespace

// Per-sample form, which sets the edge flags from the region. The first row and column count as
// edges only if the region starts at 0; a later start reads the fine samples before it.
extern "C" void VL31ReduceBlock_U8_C(const uint8_t* fine, int32_t fp, int32_t fw, int32_t fh, int32_t X0,
                                     int32_t X1, int32_t Y0, int32_t Y1, uint8_t* coarse, int32_t cp) {
    for (int32_t Y = Y0; Y < Y1; ++Y) {
        const bool yf = Y == 0 && Y0 == 0;
        // With fh 7 and Y1 4, coarse row 3 is centred on fine row 6, and fine row 7 does not
        // exist, so rows 5 and 6 are averaged. A lone row 0 is treated as the first, not the last.
        const bool yl = !yf && Y == Y1 - 1 && fh <= 2 * Y1;
        for (int32_t X = X0; X < X1; ++X) {
            const bool xf = X == 0 && X0 == 0;
            const bool xl = !xf && X == X1 - 1 && fw <= 2 * X1;
            coarse[ptrdiff_t(Y) * cp + X] = ReduceAt(fine, fp, X, Y, xf, xl, yf, yl);
        }
    }
}

// Splits the region into edge samples done by ReduceAt and inner groups of four done by Full121
// and written as one word.
extern "C" void VL31ReduceBlock_U8_Arm(const uint8_t* fine, int32_t fp, int32_t fw, int32_t fh, int32_t X0,
                                       int32_t X1, int32_t Y0, int32_t Y1, uint8_t* coarse, int32_t cp) {
    if (X0 >= X1 || Y0 >= Y1) return;
    // With both pointers and both pitches multiples of four, a coarse column that is a multiple of
    // four is aligned in every row.
    if (!Aligned4(fine) || !Aligned4(coarse) || (fp & 3) || (cp & 3)) {
        VL31ReduceBlock_U8_C(fine, fp, fw, fh, X0, X1, Y0, Y1, coarse, cp);
        return;
    }
    int32_t ya = Y0, yb = Y1;
    // Coarse row 0 has no fine row above it. Passing 0 and 1 as the row range makes the C form use
    // two taps there.
    if (Y0 == 0) {
        VL31ReduceBlock_U8_C(fine, fp, fw, fh, X0, X1, 0, 1, coarse, cp);
        ya = 1;
    }
    if (2 * Y1 > fh && yb > ya) {
        // The per-sample form treats this row as the last one (two taps).
        for (int32_t X = X0; X < X1; ++X) {
            const bool xf = X == 0 && X0 == 0;
            const bool xl = !xf && X == X1 - 1 && fw <= 2 * X1;
            coarse[ptrdiff_t(Y1 - 1) * cp + X] = ReduceAt(fine, fp, X, Y1 - 1, xf, xl, false, true);
        }
        --yb;
    }
    if (ya >= yb) return;
    // Column 0 needs two taps, so a region starting at 0 leaves its first four columns to the
    // per-sample loop. Otherwise the start is rounded up to a multiple of four, for example 5 to
    // 8.
    const int32_t xa = std::min(X1, X0 == 0 ? 4 : (X0 + 3) & ~3);
    // Holds back the last column if its right tap may be lacking, then rounds down to whole words.
    // With X1 10 and fw 19, xb is 9 & ~3 = 8; columns 8 and 9 go to the last loop, where column 9
    // gets two taps.
    const int32_t xb = std::max(xa, (2 * X1 > fw ? X1 - 1 : X1) & ~3);
    for (int32_t Y = ya; Y < yb; ++Y) {
        uint8_t* out = coarse + ptrdiff_t(Y) * cp;
        for (int32_t X = X0; X < xa; ++X) out[X] = ReduceAt(fine, fp, X, Y, X == 0, false, false, false);
        for (int32_t X = xa; X < xb; X += 4)
            Store32(out + X, Pack4(Full121(fine, fp, X, Y), Full121(fine, fp, X + 1, Y), Full121(fine, fp, X + 2, Y),
                                   Full121(fine, fp, X + 3, Y)));
        for (int32_t X = xb; X < X1; ++X)
            out[X] = ReduceAt(fine, fp, X, Y, X == 0 && X0 == 0, X == X1 - 1 && fw <= 2 * X1, false, false);
    }
}

extern "C" int32_t VL31ReduceBlock(MHandle, const uint8_t* fine, int32_t fp, int32_t fw, int32_t fh, int32_t X0,
                                   int32_t X1, int32_t Y0, int32_t Y1, uint8_t* coarse, int32_t cp, uint32_t format) {
    // Other formats, empty regions and null buffers leave coarse untouched, and the caller still
    // gets 0. The pool is not used.
    if (X0 < X1 && Y0 < Y1 && (format & 0xff0) == 0x10 && fine != nullptr && coarse != nullptr)
        VL31ReduceBlock_U8_Arm(fine, fp, fw, fh, X0, X1, Y0, Y1, coarse, cp);
    return 0;
}

extern "C" void VL31AnalysisBlock_U8_C(VL31_FINE_ARGS) {
    FineC<0>(fine, fine_pitch, x0, x1, y0, y1, coarse, coarse_pitch, coarse_width, coarse_height);
}
extern "C" void VL31SynthesisBlock_U8_C(VL31_FINE_ARGS) {
    FineC<1>(fine, fine_pitch, x0, x1, y0, y1, coarse, coarse_pitch, coarse_width, coarse_height);
}
extern "C" void VL31ExpandBlock_U8_C(VL31_FINE_ARGS) {
    FineC<2>(fine, fine_pitch, x0, x1, y0, y1, coarse, coarse_pitch, coarse_width, coarse_height);
}
extern "C" void VL31AnalysisBlock_U8_Arm(VL31_FINE_ARGS) {
    if (!Aligned4(fine) || (fine_pitch & 3)) return VL31AnalysisBlock_U8_C(fine, fine_pitch, x0, x1, y0, y1, coarse,
                                                                           coarse_pitch, coarse_width, coarse_height);
    FineWords<0>(fine, fine_pitch, x0, x1, y0, y1, coarse, coarse_pitch, coarse_width, coarse_height, 4);
}
extern "C" void VL31SynthesisBlock_U8_Arm(VL31_FINE_ARGS) {
    if (!Aligned4(fine) || (fine_pitch & 3)) return VL31SynthesisBlock_U8_C(fine, fine_pitch, x0, x1, y0, y1, coarse,
                                                                            coarse_pitch, coarse_width, coarse_height);
    FineWords<1>(fine, fine_pitch, x0, x1, y0, y1, coarse, coarse_pitch, coarse_width, coarse_height, 4);
}
// The group of 8 only moves the bounds of the word part; the samples left over take the same
// values from the per-sample form.
extern "C" void VL31ExpandBlock_U8_Arm(VL31_FINE_ARGS) {
    // Eight samples per step in two words; 32-bit stores need an aligned row.
    if (!Aligned4(fine) || (fine_pitch & 3)) return VL31ExpandBlock_U8_C(fine, fine_pitch, x0, x1, y0, y1, coarse,
                                                                         coarse_pitch, coarse_width, coarse_height);
    FineWords<2>(fine, fine_pitch, x0, x1, y0, y1, coarse, coarse_pitch, coarse_width, coarse_height, 8);
}

// Does nothing for other formats or null buffers and still returns 0, so the result cannot tell
// whether fine now holds differences.
extern "C" int32_t VL31AnalysisBlock(MHandle, VL31_FINE_ARGS, uint32_t format) {
    if ((format & 0xff0) == 0x10 && fine != nullptr && coarse != nullptr)
        VL31AnalysisBlock_U8_Arm(fine, fine_pitch, x0, x1, y0, y1, coarse, coarse_pitch, coarse_width, coarse_height);
    return 0;
}
extern "C" int32_t VL31SynthesisBlock(MHandle, VL31_FINE_ARGS, uint32_t format) {
    if ((format & 0xff0) == 0x10 && fine != nullptr && coarse != nullptr)
        VL31SynthesisBlock_U8_Arm(fine, fine_pitch, x0, x1, y0, y1, coarse, coarse_pitch, coarse_width,
                                  coarse_height);
    return 0;
}
extern "C" int32_t VL31ExpandBlock(VL31_FINE_ARGS, uint32_t format) {
    if ((format & 0xff0) == 0x10 && fine != nullptr && coarse != nullptr)
        VL31ExpandBlock_U8_Arm(fine, fine_pitch, x0, x1, y0, y1, coarse, coarse_pitch, coarse_width, coarse_height);
    return 0;
}

extern "C" int32_t VL31ReduceRect(MHandle pool, const uint8_t* fine, const __tag_rect* fr, int32_t fp,
                                  const __tag_rect* region, uint8_t* coarse, const __tag_rect* cr, int32_t cp,
                                  uint32_t format) {
    if (fine == nullptr || fr == nullptr || region == nullptr || coarse == nullptr || cr == nullptr) return 0;
    // Moves the fine pointer to the sample under the coarse origin, as the kernel expects fine (0,
    // 0) on coarse (0, 0). With fine left 10 and right 42 and coarse left 6, the shift is 2 and
    // the remaining width is 30.
    const int32_t fx = 2 * cr->left - fr->left, fy = 2 * cr->top - fr->top;
    return VL31ReduceBlock(pool, fine + ptrdiff_t(fy) * fp + fx, fp, fr->right - 2 * cr->left,
                           fr->bottom - 2 * cr->top, region->left - cr->left, region->right - cr->left,
                           region->top - cr->top, region->bottom - cr->top, coarse, cp, format);
}

extern "C" int32_t VL31ExpandRect(uint8_t* fine, const __tag_point* fo, int32_t fp, const __tag_rect* region,
                                  const uint8_t* coarse, const __tag_rect* cr, int32_t cp, uint32_t format) {
    if (fine == nullptr || fo == nullptr || region == nullptr || cr == nullptr) return 0;
    if (region->left >= region->right || region->top >= region->bottom) return 0;
    // The local origin is an even fine coordinate, so odd and even columns keep their meaning in
    // the kernel. With coarse left 6 and fine origin 10, the pointer moves by 2 and a region from
    // 14 to 20 becomes 2 to 8.
    const int32_t ox = 2 * cr->left, oy = 2 * cr->top;
    return VL31ExpandBlock(fine + ptrdiff_t(oy - fo->y) * fp + (ox - fo->x), fp, region->left - ox,
                           region->right - ox, region->top - oy, region->bottom - oy, coarse, cp,
                           cr->right - cr->left, cr->bottom - cr->top, format);
}

namespace {
// Coordinate of the buffer's first column: the anchor marks the inner part, and the left border
// lies before it. Anchor 16 with border 4 gives 12; near the image's left edge the result can be
// negative.
inline int32_t Bx(const VL31_CHANNELBLOCK& b) { return b.anchor_x - b.left; }
inline int32_t By(const VL31_CHANNELBLOCK& b) { return b.anchor_y - b.top; }
}  // namespace

// Without restrict_ the region is the whole fine buffer with borders and nothing is clipped, so
// the coarse block must cover it. With restrict_ only samples inside the image are read and
// written.
extern "C" int32_t VL31CB_Expand(const VL31_CHANNELBLOCK* c, VL31_CHANNELBLOCK* f, int32_t restrict_) {
    if (c == nullptr || f == nullptr) return 0;
    const __tag_point fo{Bx(*f), By(*f)};
    __tag_rect cr{Bx(*c), By(*c), Bx(*c) + c->width, By(*c) + c->height};
    __tag_rect region{fo.x, fo.y, fo.x + f->width, fo.y + f->height};
    if (restrict_) {
        // Clipping the coarse rectangle to the image also moves the point where the kernel repeats
        // the last column or row, so border samples outside the image do not enter the result.
        const int32_t sx = std::max(0, cr.left), sy = std::max(0, cr.top);
        const int32_t ex = std::min(cr.right, c->image_width), ey = std::min(cr.bottom, c->image_height);
        // Must be computed before cr is replaced, since it needs the old corner to find the first
        // sample that is kept.
        const uint8_t* data = c->data + ptrdiff_t(sy - cr.top) * c->pitch + (sx - cr.left);
        cr = {sx, sy, ex, ey};
        const int32_t iw = f->width - f->left - f->right, ih = f->height - f->top - f->bottom;
        region.left = std::max(2 * cr.left, f->anchor_x);
        region.top = std::max(2 * cr.top, f->anchor_y);
        // Goes one sample past the inner part if the coarse block, the fine buffer and the image
        // allow it: anchor 16 with inner width 8 gives a right bound of 25, so column 24 is
        // written too.
        region.right = std::min({f->anchor_x + iw + 1, 2 * cr.right, fo.x + f->width, f->image_width});
        region.bottom = std::min({f->anchor_y + ih + 1, 2 * cr.bottom, fo.y + f->height, f->image_height});
        return VL31ExpandRect(f->data, &fo, f->pitch, &region, data, &cr, c->pitch, f->format);
    }
    return VL31ExpandRect(f->data, &fo, f->pitch, &region, c->data, &cr, c->pitch, f->format);
}

extern "C" int32_t VL31CB_Reduce(MHandle pool, const VL31_CHANNELBLOCK* f, VL31_CHANNELBLOCK* c, int32_t restrict_) {
    if (c == nullptr || f == nullptr) return 0;
    const __tag_rect fr{Bx(*f), By(*f), Bx(*f) + f->width, By(*f) + f->height};
    const __tag_rect cr{Bx(*c), By(*c), Bx(*c) + c->width, By(*c) + c->height};
    // Starts from the whole coarse buffer; restrict_ narrows this to coarse samples lying over the
    // fine inner part and within the coarse one.
    __tag_rect region = cr;
    if (restrict_) {
        const int32_t iw = f->width - f->left - f->right, ih = f->height - f->top - f->bottom;
        const int32_t cw = c->width - c->left - c->right, ch = c->height - c->top - c->bottom;
        region.left = std::max(f->anchor_x / 2, c->anchor_x);
        region.top = std::max(f->anchor_y / 2, c->anchor_y);
        // Rounds up so that a last even fine column still gets its coarse sample: anchor 16 with
        // inner width 9 ends at fine column 24, and (16 + 9 + 1) >> 1 = 13 keeps coarse column 12.
        region.right = std::min((f->anchor_x + iw + 1) >> 1, c->anchor_x + cw);
        region.bottom = std::min((f->anchor_y + ih + 1) >> 1, c->anchor_y + ch);
    }
    // Rounds up so that fine column 2 * region.left is not before the buffer: a fine left of 5
    // gives 3, hence fine column 6.
    region.left = std::max(region.left, (fr.left + 1) / 2);
    region.top = std::max(region.top, (fr.top + 1) / 2);
    if (region.left >= region.right || region.top >= region.bottom) return 0;
    // The region is also passed as the coarse rectangle, so the kernel sees it starting at (0, 0)
    // and gives its first row and column two taps, even inside the image. The shifted pointers may
    // lose their alignment, in which case the C form runs.
    return VL31ReduceRect(pool, f->data, &fr, f->pitch, &region,
                          c->data + ptrdiff_t(region.top - cr.top) * c->pitch + (region.left - cr.left), &region,
                          c->pitch, f->format);
}

extern "C" int32_t VL31CL_ReduceLoop(MHandle pool, VL31_CHANNELLOOP* coarse, const VL31_CHANNELBLOCK* fine, int32_t) {
    if (coarse == nullptr || fine == nullptr) return 0;
    VL31_CHANNELBLOCK view;
    // The view is a local record that lets the loop serve as a plain block for VL31CB_Reduce.
    VL31CL_GetLoopValid(&view, coarse);
    const int32_t r = VL31CB_Reduce(pool, fine, &view, 1);
    // Runs after the reduction, once the new samples are in place, and also when the region turned
    // out empty.
    VL31CL_UpdateBlockLoop(coarse);
    return r;
}

// Counterpart of VL31CL_ReduceLoop: the restricted expansion writes through the view first, and
// the loop update follows whatever the result was.
extern "C" int32_t VL31CL_ExpandLoop(VL31_CHANNELLOOP* fine, const VL31_CHANNELBLOCK* coarse, int32_t) {
    if (coarse == nullptr || fine == nullptr) return 0;
    VL31_CHANNELBLOCK view;
    VL31CL_GetLoopValid(&view, fine);
    const int32_t r = VL31CB_Expand(coarse, &view, 1);
    VL31CL_UpdateBlockLoop(fine);
    return r;
}
