// Wu's colour quantiser: greedy orthogonal bipartition of the RGB cube by minimum summed
// squared error on cumulative moment tables. 6-bit cells (65 positions an axis with the zero
// border at 0), a histogram of every second pixel of every second row, at most 255 boxes
// numbered from 1 so that palette index 0 stays free.
//
// The channel sums are 32-bit unsigned and every box statistic is formed modulo 2^32: the
// true values are non-negative and below 2^32 (the interface refuses larger images), so the
// wrapped arithmetic gives them exactly.
#include <array>
#include <cstring>

#include "quant_internal.h"

namespace {

// Builds a palette of at most 255 colours from a packed B,G,R image, plus a tag table that maps
// each colour cell to its palette index. A builder clears the moment table and adds the sampled
// pixels to it, WuMoments turns it into running totals in place, and CutAndFill splits boxes and
// writes tags and palette. That order matters: the table must be zero before the histogram, and
// WuMoments must run once between histogram and cutting. A box excludes its lower bounds and
// includes its upper ones, so two halves can share the cut plane. Functions without a table
// parameter work on the shared g_moments.
constexpr int32_t kAxis = PMQUANT_WU_AXIS;
constexpr int32_t kPlane = kAxis * kAxis;   // 4225
// Slot 0 is never used as a box, so 256 slots give boxes 1 to 255 and each number fits a
// byte-sized tag.
constexpr int32_t kMaxBoxes = 256;

// The quantiser's own moment buffer for the synchronous builders (zero-initialised storage,
// no constructor).
WuMomentCell g_moments[PMQUANT_WU_CELLS];

// B is the fastest axis, so a run of cells along B is contiguous. Idx(1, 2, 3) is 4225 + 130 + 3 =
// 4358.
constexpr int32_t Idx(int32_t r, int32_t g, int32_t b) { return r * kPlane + g * kAxis + b; }

// rgbtable: entry v = cell position term of R, 256 + v of G, 512 + v of B.
constexpr std::array<uint32_t, 768> MakeRgbTable() {
    std::array<uint32_t, 768> t{};
    for (uint32_t v = 0; v < 256; ++v) {
        // Dropping two bits gives 0 to 63, and the added 1 moves that to 1 to 64, which leaves
        // plane 0 as the zero border. For R = 200 this is (50 + 1) * 4225 = 215475.
        t[v] = ((v >> 2) + 1) * kPlane;
        t[256 + v] = ((v >> 2) + 1) * kAxis;
        t[512 + v] = (v >> 2) + 1;
    }
    return t;
}
constexpr std::array<uint32_t, 768> kRgbTable = MakeRgbTable();

// The pixel bytes are B, G, R, hence the reversed indices. The three terms add up to Idx of the
// cell: a white pixel gives 270400 + 4160 + 64 = 274624, the last cell of the table.
inline uint32_t CellOf(const uint8_t* px) {
    return kRgbTable[px[2]] + kRgbTable[256 + px[1]] + kRgbTable[512 + px[0]];
}

// Sum of one moment field over the box (eight-corner inclusion-exclusion).
template <typename F>
inline uint32_t Vol(const WuBox* c, const WuMomentCell* m, F f) {
    // Every corner at a lower bound flips the sign once. The partial results may wrap below zero;
    // the final sum is still right because all steps are modulo 2^32.
    return f(m[Idx(c->r1, c->g1, c->b1)]) - f(m[Idx(c->r1, c->g1, c->b0)]) -
           f(m[Idx(c->r1, c->g0, c->b1)]) + f(m[Idx(c->r1, c->g0, c->b0)]) -
           f(m[Idx(c->r0, c->g1, c->b1)]) + f(m[Idx(c->r0, c->g1, c->b0)]) +
           f(m[Idx(c->r0, c->g0, c->b1)]) - f(m[Idx(c->r0, c->g0, c->b0)]);
}

// The same corner sum in floating point, for the squares. One white pixel adds 195075, so about
// 22,000 of them already exceed 32 bits and the modular trick of Vol would fail.
template <typename F>
inline double VolD(const WuBox* c, const WuMomentCell* m, F f) {
    return f(m[Idx(c->r1, c->g1, c->b1)]) - f(m[Idx(c->r1, c->g1, c->b0)]) -
           f(m[Idx(c->r1, c->g0, c->b1)]) + f(m[Idx(c->r1, c->g0, c->b0)]) -
           f(m[Idx(c->r0, c->g1, c->b1)]) + f(m[Idx(c->r0, c->g1, c->b0)]) +
           f(m[Idx(c->r0, c->g0, c->b1)]) - f(m[Idx(c->r0, c->g0, c->b0)]);
}

// Part of the box sum that does not depend on the cut position along dir.
template <typename F>
inline uint32_t Bottom(const WuBox* c, int32_t dir, const WuMomentCell* m, F f) {
    // These are the four corners of Vol that lie on the lower face of the cut axis, with their
    // signs kept. Bottom plus Top at pos is the sum of the part from the lower bound up to and
    // including pos; with pos at the upper bound it equals Vol.
    switch (dir) {
        case 2:
            return 0u - f(m[Idx(c->r0, c->g1, c->b1)]) + f(m[Idx(c->r0, c->g1, c->b0)]) +
                   f(m[Idx(c->r0, c->g0, c->b1)]) - f(m[Idx(c->r0, c->g0, c->b0)]);
        case 1:
            return 0u - f(m[Idx(c->r1, c->g0, c->b1)]) + f(m[Idx(c->r1, c->g0, c->b0)]) +
                   f(m[Idx(c->r0, c->g0, c->b1)]) - f(m[Idx(c->r0, c->g0, c->b0)]);
        default:
            return 0u - f(m[Idx(c->r1, c->g1, c->b0)]) + f(m[Idx(c->r1, c->g0, c->b0)]) +
                   f(m[Idx(c->r0, c->g1, c->b0)]) - f(m[Idx(c->r0, c->g0, c->b0)]);
    }
}

// Remainder of the sum of the lower part when the box is cut at pos along dir.
template <typename F>
inline uint32_t Top(const WuBox* c, int32_t dir, int32_t pos, const WuMomentCell* m, F f) {
    // These are the four corners of Vol on the upper face, with pos put in place of the upper
    // bound. This half of the sum must be read again for each candidate cut, while Bottom is taken
    // once per axis.
    switch (dir) {
        case 2:
            return f(m[Idx(pos, c->g1, c->b1)]) - f(m[Idx(pos, c->g1, c->b0)]) -
                   f(m[Idx(pos, c->g0, c->b1)]) + f(m[Idx(pos, c->g0, c->b0)]);
        case 1:
            return f(m[Idx(c->r1, pos, c->b1)]) - f(m[Idx(c->r1, pos, c->b0)]) -
                   f(m[Idx(c->r0, pos, c->b1)]) + f(m[Idx(c->r0, pos, c->b0)]);
        default:
            return f(m[Idx(c->r1, c->g1, pos)]) - f(m[Idx(c->r1, c->g0, pos)]) -
                   f(m[Idx(c->r0, c->g1, pos)]) + f(m[Idx(c->r0, c->g0, pos)]);
    }
}

// Field selectors that let one corner formula serve every moment. kSq belongs with VolD, since Vol
// would force its result into 32 bits.
constexpr auto kR = [](const WuMomentCell& c) { return c.sumR; };
constexpr auto kG = [](const WuMomentCell& c) { return c.sumG; };
constexpr auto kB = [](const WuMomentCell& c) { return c.sumB; };
constexpr auto kT = [](const WuMomentCell& c) { return c.count; };
constexpr auto kSq = [](const WuMomentCell& c) { return c.sumSq; };

// Converted before multiplying, because the square of a 32-bit sum can need 64 bits.
inline double Sq(uint32_t v) {
    const double d = static_cast<double>(v);
    return d * d;
}

// Number of cells in the box. The bounds subtract without a +1 because the lower one is exclusive:
// the whole cube is 64 * 64 * 64 = 262144. A box of volume 1 is a single cell and cannot be cut.
inline int32_t Volume(const WuBox& b) {
    return (b.r1 - b.r0) * (b.g1 - b.g0) * (b.b1 - b.b0);
}

// Cuts the boxes of a cumulative moment table and fills tags and palette entries 1..n.
void CutAndFill(WuMomentCell* m, uint8_t* palette, uint8_t* tags) {
    std::array<WuBox, kMaxBoxes> cube{};
    std::array<double, kMaxBoxes> vv{};
    cube[1] = WuBox{0, kAxis - 1, 0, kAxis - 1, 0, kAxis - 1, 0};
    cube[1].volume = Volume(cube[1]);

    // Number of the next free slot; the boxes in use are 1 to count - 1.
    int32_t count = 2;
    int32_t next = 1;
    for (;;) {
        // The cut shrinks cube[next] in place and puts the other part into cube[count]. When it
        // fails nothing is written and count stays, so the slot is used by the next attempt.
        if (WuCut2(&cube[next], &cube[count], m)) {
            vv[next] = cube[next].volume > 1 ? WuVariance2(&cube[next], m) : 0.0;
            vv[count] = cube[count].volume > 1 ? WuVariance2(&cube[count], m) : 0.0;
            ++count;
        } else {
            // Zero takes an indivisible box out of the search; otherwise the same box would be
            // picked again without end.
            vv[next] = 0.0;
        }
        // Picks the box with the largest remaining error, the lowest number winning a tie. With
        // errors 40, 90 and 90 in boxes 1 to 3, box 2 is cut next.
        next = 1;
        double temp = vv[1];
        for (int32_t k = 2; k < count; ++k) {
            if (vv[k] > temp) {
                temp = vv[k];
                next = k;
            }
        }
        // An image of one colour, or one without samples, ends here after the first failed cut
        // with box 1 still covering the whole cube.
        if (temp <= 0.0 || count >= kMaxBoxes) break;
    }

    // The boxes partition cells 1 to 64 of each axis, so every such cell gets exactly one tag. The
    // border cells are left as they were.
    for (int32_t k = 1; k < count; ++k) {
        const WuBox& c = cube[k];
        const uint8_t tag = static_cast<uint8_t>(k);
        for (int32_t r = c.r0 + 1; r <= c.r1; ++r)
            for (int32_t g = c.g0 + 1; g <= c.g1; ++g)
                std::memset(tags + Idx(r, g, c.b0 + 1), tag, static_cast<size_t>(c.b1 - c.b0));
        const uint32_t n = WuCubeStatT(&c, m);
        uint8_t* e = palette + 4 * k;
        // A cut is accepted only with pixels on both sides, so an empty box can only be box 1 of
        // an image without samples.
        if (n != 0) {
            // Integer division truncates the mean: a sum of 41 over 2 pixels gives 20. A sum is at
            // most 255 * n, so the quotient fits a byte. The fourth byte of the entry is not
            // written here.
            e[0] = static_cast<uint8_t>(WuCubeStatB(&c, m) / n);
            e[1] = static_cast<uint8_t>(WuCubeStatG(&c, m) / n);
            e[2] = static_cast<uint8_t>(WuCubeStatR(&c, m) / n);
        } else {
            e[0] = e[1] = e[2] = 0;
        }
    }
}

}  // namespace

extern "C" {

// Must agree with the loops of WuHistogram: rows round up, columns round down. A 5 x 3 image uses
// rows 0 and 2 and columns 1 and 3, which is 4 pixels.
uint32_t WuSampledPixels(int32_t width, int32_t height) {
    if (width < 2 || height < 1) return 0;
    return static_cast<uint32_t>((height + 1) / 2) * static_cast<uint32_t>(width / 2);
}

// Takes R, G, B in that order, unlike the pixel bytes. The masks keep the look-up inside the
// table, so 256 reads as 0.
int32_t WuCellIndex(int32_t r, int32_t g, int32_t b) {
    return static_cast<int32_t>(kRgbTable[r & 255] + kRgbTable[256 + (g & 255)] +
                                kRgbTable[512 + (b & 255)]);
}

// Adds to whatever the table already holds, so the caller must clear it first.
void WuHistogram(int32_t width, int32_t height, const uint8_t* image, WuMomentCell* moments,
                 int32_t pitch) {
    // Every second pixel (ending one before the last column) of every second row.
    const int32_t x0 = width & 1;
    for (int32_t y = 0; y < height; y += 2) {
        const uint8_t* row = image + static_cast<size_t>(y) * static_cast<size_t>(pitch);
        for (int32_t x = x0; x <= width - 2; x += 2) {
            const uint8_t* px = row + 3 * x;
            WuMomentCell& c = moments[CellOf(px)];
            const uint32_t b = px[0], g = px[1], r = px[2];
            c.count += 1;
            c.sumR += r;
            c.sumG += g;
            c.sumB += b;
            c.sumSq += static_cast<double>(r * r + g * g + b * b);
        }
    }
}

void WuHistogramMask(int32_t width, int32_t height, const uint8_t* image, int32_t pitch,
                     WuMomentCell* moments, const uint8_t* mask, int32_t maskPitch,
                     uint32_t* masked) {
    // The masked histogram counts the same pixels as the plain one; the mask only matters
    // to the remapping.
    (void)mask;
    (void)maskPitch;
    *masked = 0;
    // The flag is 0 while the histogram is being built and 1 once it is complete; it is written
    // without a null check.
    WuHistogram(width, height, image, moments, pitch);
    *masked = 1;
}

// Replaces each cell by the total of all cells with r, g and b no greater than its own. It works
// in place, so a second run would sum the sums. Index 0 on each axis must be zero, because plane r
// = 1 adds plane 0.
void WuMoments(WuMomentCell* m) {
    for (int32_t r = 1; r < kAxis; ++r) {
        std::array<uint32_t, kAxis> areaT{}, areaR{}, areaG{}, areaB{};
        std::array<double, kAxis> areaSq{};
        for (int32_t g = 1; g < kAxis; ++g) {
            uint32_t lineT = 0, lineR = 0, lineG = 0, lineB = 0;
            double lineSq = 0.0;
            for (int32_t b = 1; b < kAxis; ++b) {
                WuMomentCell& c = m[Idx(r, g, b)];
                const WuMomentCell& prev = m[Idx(r - 1, g, b)];
                lineT += c.count;
                lineR += c.sumR;
                lineG += c.sumG;
                lineB += c.sumB;
                lineSq += c.sumSq;
                areaT[b] += lineT;
                areaR[b] += lineR;
                areaG[b] += lineG;
                areaB[b] += lineB;
                areaSq[b] += lineSq;
                // The plane below is already cumulative because r ascends, so adding this plane's
                // area completes the total.
                c.count = prev.count + areaT[b];
                c.sumR = prev.sumR + areaR[b];
                c.sumG = prev.sumG + areaG[b];
                c.sumB = prev.sumB + areaB[b];
                c.sumSq = prev.sumSq + areaSq[b];
            }
        }
    }
}

uint32_t WuCubeStatR(const WuBox* box, const WuMomentCell* m) { return Vol(box, m, kR); }
uint32_t WuCubeStatG(const WuBox* box, const WuMomentCell* m) { return Vol(box, m, kG); }
uint32_t WuCubeStatB(const WuBox* box, const WuMomentCell* m) { return Vol(box, m, kB); }
uint32_t WuCubeStatT(const WuBox* box, const WuMomentCell* m) { return Vol(box, m, kT); }

uint32_t WuBottomStatR(const WuBox* box, int32_t dir, const WuMomentCell* m) {
    return Bottom(box, dir, m, kR);
}
uint32_t WuBottomStatG(const WuBox* box, int32_t dir, const WuMomentCell* m) {
    return Bottom(box, dir, m, kG);
}
uint32_t WuBottomStatB(const WuBox* box, int32_t dir, const WuMomentCell* m) {
    return Bottom(box, dir, m, kB);
}
uint32_t WuBottomStatT(const WuBox* box, int32_t dir, const WuMomentCell* m) {
    return Bottom(box, dir, m, kT);
}
uint32_t WuTopStatR(const WuBox* box, int32_t dir, int32_t pos, const WuMomentCell* m) {
    return Top(box, dir, pos, m, kR);
}
uint32_t WuTopStatG(const WuBox* box, int32_t dir, int32_t pos, const WuMomentCell* m) {
    return Top(box, dir, pos, m, kG);
}
uint32_t WuTopStatB(const WuBox* box, int32_t dir, int32_t pos, const WuMomentCell* m) {
    return Top(box, dir, pos, m, kB);
}
uint32_t WuTopStatT(const WuBox* box, int32_t dir, int32_t pos, const WuMomentCell* m) {
    return Top(box, dir, pos, m, kT);
}

// Total squared distance from the box mean, not divided by the pixel count, so well-filled boxes
// are cut earlier. For two pixels that differ only in B, 10 and 20, it is 500 - 30 * 30 / 2 = 50.
double WuVariance2(const WuBox* box, const WuMomentCell* m) {
    const uint32_t n = WuCubeStatT(box, m);
    if (n == 0) return 0.0;
    const double dr = Sq(WuCubeStatR(box, m));
    const double dg = Sq(WuCubeStatG(box, m));
    const double db = Sq(WuCubeStatB(box, m));
    const double xx = VolD(box, m, kSq);
    return xx - (dr + dg + db) / static_cast<double>(n);
}

double WuVariance(const WuBox* box) { return WuVariance2(box, g_moments); }

// Tries each cut position along dir (2 is R, 1 is G, otherwise B) and returns the best score, or 0
// with *cut = -1 if none is possible. The sum of squares of the box is the same for every cut, so
// maximising squared sums over counts minimises the error. B values 10, 10, 20 cut between 10 and
// 20 score 400 / 2 + 400 / 1 = 600.
double WuMaximize2(const WuBox* box, int32_t dir, int32_t first, int32_t last, int32_t* cut,
                   uint32_t wholeR, uint32_t wholeG, uint32_t wholeB, uint32_t wholeT,
                   const WuMomentCell* m) {
    const uint32_t baseR = WuBottomStatR(box, dir, m);
    const uint32_t baseG = WuBottomStatG(box, dir, m);
    const uint32_t baseB = WuBottomStatB(box, dir, m);
    const uint32_t baseT = WuBottomStatT(box, dir, m);
    double best = 0.0;
    *cut = -1;
    // last is excluded, since a cut there would leave no cells in the upper part.
    for (int32_t i = first; i < last; ++i) {
        const uint32_t halfT = baseT + WuTopStatT(box, dir, i, m);
        // Skipping empty parts also avoids dividing by zero below.
        if (halfT == 0) continue;
        const uint32_t upT = wholeT - halfT;
        if (upT == 0) continue;
        const uint32_t halfR = baseR + WuTopStatR(box, dir, i, m);
        const uint32_t halfG = baseG + WuTopStatG(box, dir, i, m);
        const uint32_t halfB = baseB + WuTopStatB(box, dir, i, m);
        const uint32_t upR = wholeR - halfR, upG = wholeG - halfG, upB = wholeB - halfB;
        const double score =
            (Sq(halfR) + Sq(halfG) + Sq(halfB)) / static_cast<double>(halfT) +
            (Sq(upR) + Sq(upG) + Sq(upB)) / static_cast<double>(upT);
        if (score > best) {
            best = score;
            *cut = i;
        }
    }
    return best;
}

double WuMaximize(const WuBox* box, int32_t dir, int32_t first, int32_t last, int32_t* cut,
                  uint32_t wholeR, uint32_t wholeG, uint32_t wholeB, uint32_t wholeT) {
    return WuMaximize2(box, dir, first, last, cut, wholeR, wholeG, wholeB, wholeT, g_moments);
}

// Returns 1 after splitting set1 into itself and set2, or 0 with both boxes unchanged.
int32_t WuCut2(WuBox* set1, WuBox* set2, const WuMomentCell* m) {
    const uint32_t wholeR = WuCubeStatR(set1, m);
    const uint32_t wholeG = WuCubeStatG(set1, m);
    const uint32_t wholeB = WuCubeStatB(set1, m);
    const uint32_t wholeT = WuCubeStatT(set1, m);
    int32_t cutr = -1, cutg = -1, cutb = -1;
    const double maxr =
        WuMaximize2(set1, 2, set1->r0 + 1, set1->r1, &cutr, wholeR, wholeG, wholeB, wholeT, m);
    const double maxg =
        WuMaximize2(set1, 1, set1->g0 + 1, set1->g1, &cutg, wholeR, wholeG, wholeB, wholeT, m);
    const double maxb =
        WuMaximize2(set1, 0, set1->b0 + 1, set1->b1, &cutb, wholeR, wholeG, wholeB, wholeT, m);

    int32_t dir;
    // Ties go to R, then G. If no axis can be cut all three scores are 0, so this branch is taken
    // and the missing cut reports failure.
    if (maxr >= maxg && maxr >= maxb) {
        dir = 2;
        if (cutr < 0) return 0;
    } else if (maxg >= maxr && maxg >= maxb) {
        dir = 1;
    } else {
        dir = 0;
    }
    // A G or B choice has a score above R's, which is at least 0, so its cut exists.
    *set2 = *set1;
    switch (dir) {
        case 2:
            // The cut plane ends set1 and starts set2 without overlap: (0, 64] cut at 20 gives (0,
            // 20] and (20, 64].
            set2->r0 = set1->r1 = cutr;
            break;
        case 1:
            set2->g0 = set1->g1 = cutg;
            break;
        default:
            set2->b0 = set1->b1 = cutb;
            break;
    }
    // set2 was copied with the old volume, so both have to be recomputed.
    set1->volume = Volume(*set1);
    set2->volume = Volume(*set2);
    return 1;
}

int32_t WuCut(WuBox* set1, WuBox* set2) { return WuCut2(set1, set2, g_moments); }

// Clears the palette so that entry 0 and entries beyond the last box stay zero. The moment table
// is not cleared here.
void wu_PaletteInit(const uint8_t* image, int32_t pitch, uint8_t* palette, int32_t width,
                    int32_t height, WuMomentCell* moments) {
    std::memset(palette, 0, PMQUANT_PALETTE_BYTES);
    WuHistogram(width, height, image, moments, pitch);
}

void wu_PaletteInitMask(const uint8_t* image, int32_t pitch, const uint8_t* mask,
                        int32_t maskPitch, uint8_t* palette, int32_t width, int32_t height,
                        WuMomentCell* moments, uint32_t* masked) {
    std::memset(palette, 0, PMQUANT_PALETTE_BYTES);
    WuHistogramMask(width, height, image, pitch, moments, mask, maskPitch, masked);
}

// Needs the raw histogram in moments and leaves it cumulative, so a second call needs a fresh
// histogram. It does not clear the palette either.
void wu_GetPalette2(const uint8_t* image, uint8_t* palette, uint8_t* tags, int32_t width,
                    int32_t height, int32_t colours, WuMomentCell* moments,
                    uint8_t* reserved) {
    // The cutter always aims at 255 boxes; the image and its size were used by the
    // histogram already.
    (void)image;
    (void)width;
    (void)height;
    (void)colours;
    WuMoments(moments);
    CutAndFill(moments, palette, tags);
    if (reserved) *reserved = 0;
}

void wu_GetPalette(const uint8_t* image, int32_t pitch, uint8_t* palette, uint8_t* tags,
                   int32_t width, int32_t height) {
    // The previous run left its cumulative totals here. The buffer is shared, so two builders must
    // not run at the same time.
    std::memset(g_moments, 0, sizeof g_moments);
    wu_PaletteInit(image, pitch, palette, width, height, g_moments);
    wu_GetPalette2(image, palette, tags, width, height, 256, g_moments, nullptr);
}

void wu_GetPaletteMask(const uint8_t* image, int32_t pitch, uint8_t* palette, uint8_t* tags,
                       const uint8_t* mask, int32_t maskPitch, int32_t width, int32_t height,
                       int32_t colours, uint8_t* reserved, uint32_t* masked) {
    std::memset(g_moments, 0, sizeof g_moments);
    wu_PaletteInitMask(image, pitch, mask, maskPitch, palette, width, height, g_moments,
                       masked);
    wu_GetPalette2(image, palette, tags, width, height, colours, g_moments, reserved);
}

}  // extern "C"
