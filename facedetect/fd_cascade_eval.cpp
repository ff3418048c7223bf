// Cascade evaluation: integral images, box-mean levels, variance normalisation and the
// sparse and lookup-table Haar classifiers, all in integer arithmetic.
#include <array>
#include <cstring>

#include "fd_cascade.h"

namespace {

// Counts up to the floor of the root. The largest input used here is 256 * 255 = 65280, giving
// 255, so the slow loop is cheap enough for constant evaluation.
constexpr int32_t isqrt32(uint32_t v) {
    uint32_t r = 0;
    while ((r + 1) * (r + 1) <= v) ++r;
    return static_cast<int32_t>(r);
}

struct SqrtTable {
    int32_t v[292];
};
constexpr SqrtTable makeSqrt() {
    SqrtTable t{};
    // Entry i is floor(16 * sqrt(i)), a root with four fraction bits: i = 2 gives isqrt32(512) =
    // 22, or 1.375. Entries from 256 on stay zero.
    for (int32_t i = 0; i < 256; ++i) t.v[i] = isqrt32(256u * static_cast<uint32_t>(i));
    return t;
}
struct SqrTable {
    int32_t v[256];
};
constexpr SqrTable makeSqr() {
    SqrTable t{};
    for (int32_t i = 0; i < 256; ++i) t.v[i] = i * i;
    return t;
}
constexpr SqrtTable kSqrt = makeSqrt();
constexpr SqrTable kSqr = makeSqr();

}  // namespace

// The two constant tables are spelled out through constant expressions so that they
// live in read-only data without any start-up code.
#define R4(b) kSqrt.v[b], kSqrt.v[b + 1], kSqrt.v[b + 2], kSqrt.v[b + 3]
#define R16(b) R4(b), R4(b + 4), R4(b + 8), R4(b + 12)
#define R64(b) R16(b), R16(b + 16), R16(b + 32), R16(b + 48)
// The header's earlier extern declaration gives this constant external linkage; without it,
// constexpr would make the table local to this translation unit. The 256 listed values leave the
// last 36 entries zero.
constexpr int32_t afSquareRootTable[292] = {R64(0), R64(64), R64(128), R64(192)};
#undef R4
// R16 and R64 look up R4 only when they are expanded, so redefining R4 here makes the same macros
// spell out the table of squares.
#define R4(b) kSqr.v[b], kSqr.v[b + 1], kSqr.v[b + 2], kSqr.v[b + 3]
constexpr int32_t fcdt_af8x32fSqrTab[256] = {R64(0), R64(64), R64(128), R64(192)};
#undef R4
#undef R16
#undef R64

// Floor of the square root for small and very large values, and a table approximation between
// them. Zero and negative input give 0. From 256 up to 2^31 only the leading bits of the value
// count, so the result can fall slightly short: 1000000 gives 996.
uint32_t fcdt_afRoot(int64_t var) {
    if (var <= 0) return 0;
    if (var >= (int64_t{1} << 31)) {
        // Exact floor(sqrt) digit by digit, two bits per step.
        uint64_t v = static_cast<uint64_t>(var), root = 0, rem = 0;
        for (int32_t i = 31; i >= 0; --i) {
            rem = (rem << 2) | ((v >> (2 * i)) & 3u);
            // Setting the next root bit costs (2r + 1)^2 - (2r)^2 = 4r + 1, so trial must be
            // formed before root is shifted.
            uint64_t trial = (root << 2) | 1u;
            root <<= 1;
            if (rem >= trial) {
                rem -= trial;
                root |= 1u;
            }
        }
        return static_cast<uint32_t>(root);
    }
    const uint32_t v = static_cast<uint32_t>(var);
    // Dropping the four fraction bits leaves the exact floor here.
    if (v < 256) return static_cast<uint32_t>(afSquareRootTable[v]) >> 4;
    // Finds the smallest e that brings v >> (2 + 2e) below 256. The test e < 11 comes first
    // because the next shift would be by 32 bits.
    int32_t e = 0;
    while (e < 11 && v >= (1u << (2 * (5 + e)))) ++e;
    const uint32_t t = static_cast<uint32_t>(afSquareRootTable[v >> (2 + 2 * e)]);
    // Undoes the index shift and the table's factor of 16. For v = 5000, e is 2, the index is 78,
    // the entry is 141, and 141 >> 1 gives 70.
    return e < 3 ? t >> (3 - e) : t << (e - 3);
}

// ---------------------------------------------------------------- integral images

void ipfIntegralImage_8u16u_32s_C1R_Sparse_32shift(const uint8_t* src, int32_t srcStep, uint16_t* sum,
                                                   int32_t sumStepBytes, uint32_t* sqsum, int32_t sqStepBytes,
                                                   int32_t width, int32_t height) {
    // The width limit keeps x inside the 512-entry column arrays. A null sqsum is allowed and
    // skips the squares.
    if (src == nullptr || sum == nullptr || width <= 0 || height <= 0 || width > 511) return;
    const int32_t sStep = sumStepBytes / 2, qStep = sqStepBytes / 4;
    uint32_t colS[512];
    uint64_t colQ[512];
    std::memset(colS, 0, sizeof(colS));
    std::memset(colQ, 0, sizeof(colQ));
    // Row 0 and column 0 are zero, so a box touching the top or left edge needs no special case.
    // The outputs therefore need width + 1 columns and height + 1 rows.
    std::memset(sum, 0, static_cast<size_t>(width + 1) * 2);
    if (sqsum != nullptr) std::memset(sqsum, 0, static_cast<size_t>(width + 1) * 4);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* s = src + static_cast<ptrdiff_t>(y) * srcStep;
        uint16_t* srow = sum + static_cast<ptrdiff_t>(y + 1) * sStep;
        srow[0] = 0;
        uint32_t run = 0;
        for (int32_t x = 0; x < width; ++x) {
            run += s[x];
            // After this step colS[x] is the sum of all pixels in rows 0..y and columns 0..x.
            colS[x] += run;
            // Stored modulo 65536. A four-corner difference, taken modulo 65536 as well, still
            // gives the true box sum as long as that sum is below 65536.
            srow[x + 1] = static_cast<uint16_t>(colS[x]);
        }
        if (sqsum != nullptr) {
            uint32_t* qrow = sqsum + static_cast<ptrdiff_t>(y + 1) * qStep;
            qrow[0] = 0;
            uint64_t run2 = 0;
            for (int32_t x = 0; x < width; ++x) {
                run2 += static_cast<uint32_t>(fcdt_af8x32fSqrTab[s[x]]);
                colQ[x] += run2;
                qrow[x + 1] = static_cast<uint32_t>(colQ[x]);
            }
        }
    }
}

// Writes at each pixel the rounded-down mean of the n by n block that starts there, so the level
// keeps full resolution. Rows in which no full block fits below are left as they were.
void fcdt_ComputeimgpyramidbasedonIntegral(AfImage* level, const uint16_t* S, int32_t width, int32_t height,
                                           int32_t L, int32_t x0, int32_t y0) {
    if (level == nullptr || S == nullptr || L < 0 || L > 3) return;
    const int32_t n = 1 << L;
    if (height < n || width <= 0) return;
    // Row length of the integral in elements, fixed here, so S must have been built with a step of
    // 1024 bytes.
    const int32_t R = 512;
    if (width < n) {  // no full block fits in a row: the written rows are all zero
        for (int32_t y = y0; y <= y0 + height - n; ++y)
            std::memset(level->data + static_cast<ptrdiff_t>(y) * level->widthStep + x0, 0, static_cast<size_t>(width));
        return;
    }
    for (int32_t y = y0; y <= y0 + height - n; ++y) {
        uint8_t* out = level->data + static_cast<ptrdiff_t>(y) * level->widthStep;
        const uint16_t* r0 = S + static_cast<ptrdiff_t>(y) * R;
        const uint16_t* r1 = S + static_cast<ptrdiff_t>(y + n) * R;
        for (int32_t x = x0; x <= x0 + width - n; ++x) {
            int32_t v = static_cast<int32_t>(r0[x]) + r1[x + n] - r0[x + n] - r1[x];
            // Wrapped corners can leave v off by multiples of 65536. After a shift of at most 6
            // bits these are multiples of 1024 and vanish in the low byte: for L = 1 and a true
            // sum of 10, v = 10 - 65536 still gives 2.
            out[x] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (2 * L));
        }
        // A block starting in the last n - 1 columns would leave the region: with width 20 and n =
        // 8, starts 0..12 are computed and 13..19 are cleared.
        for (int32_t x = x0 + width - n + 1; x < x0 + width; ++x) out[x] = 0;
    }
}

void fcdt_afIntegral_smallrect(const AfImage* patch, AfImage* sum, AfImage* sqsum) {
    if (patch == nullptr || sum == nullptr) return;
    if (sum->width != patch->width + 1 || sum->height != patch->height + 1) return;
    // Squares are written as 32-bit values, so a 64-bit target is refused before either output is
    // touched.
    if (sqsum != nullptr && fcdt_afDepthBytes(sqsum->depth) == 8) return;
    const int32_t w = patch->width, h = patch->height;
    const int32_t R = sum->widthStep / 4;
    auto* P = reinterpret_cast<int32_t*>(sum->data);
    uint32_t* Q = sqsum != nullptr ? reinterpret_cast<uint32_t*>(sqsum->data) : nullptr;
    const int32_t RQ = sqsum != nullptr ? sqsum->widthStep / 4 : 0;
    for (int32_t x = 0; x <= w; ++x) P[x] = 0;
    if (Q != nullptr)
        for (int32_t x = 0; x <= w; ++x) Q[x] = 0;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = patch->data + static_cast<ptrdiff_t>(y) * patch->widthStep;
        int32_t* prow = P + static_cast<ptrdiff_t>(y + 1) * R;
        const int32_t* pabove = prow - R;
        prow[0] = 0;
        int32_t run = 0;
        for (int32_t x = 0; x < w; ++x) {
            run += s[x];
            // Builds on the row above, which is why row 0 has to be cleared first.
            prow[x + 1] = pabove[x + 1] + run;
        }
        if (Q != nullptr) {
            uint32_t* qrow = Q + static_cast<ptrdiff_t>(y + 1) * RQ;
            const uint32_t* qabove = qrow - RQ;
            qrow[0] = 0;
            uint32_t run2 = 0;
            for (int32_t x = 0; x < w; ++x) {
                run2 += static_cast<uint32_t>(fcdt_af8x32fSqrTab[s[x]]);
                qrow[x + 1] = qabove[x + 1] + run2;
            }
        }
    }
}

// ---------------------------------------------------------------- variance windows

namespace {
struct Corners {
    int32_t r, x1, y1;
};
// Scales the window without its one-pixel border. The inset and the inner size are rounded
// separately and then added: W = 20 at s = 1.2 gives r = 1 and x1 = 1 + 22 = 23.
Corners corners(double s, int32_t W, int32_t H) {
    Corners c;
    c.r = static_cast<int32_t>(s + 0.5);
    c.x1 = c.r + static_cast<int32_t>((W - 2) * s + 0.5);
    c.y1 = c.r + static_cast<int32_t>((H - 2) * s + 0.5);
    return c;
}
template <typename T>
void setCorners(const T** out, const AfMatView& v, const Corners& c) {
    // Without data the previous pointers stay in place.
    if (v.data == nullptr) return;
    const int32_t esz = v.type == 2 ? 2 : (v.type == 6 ? 8 : 4);
    const int32_t R = v.step / esz;
    const uint8_t* base = v.data;
    // The corners are stored for a window at the image origin; evaluators add a window's element
    // index to all four pointers to move them there.
    out[0] = reinterpret_cast<const T*>(base + static_cast<ptrdiff_t>(c.r * R + c.r) * esz);
    out[1] = reinterpret_cast<const T*>(base + static_cast<ptrdiff_t>(c.r * R + c.x1) * esz);
    out[2] = reinterpret_cast<const T*>(base + static_cast<ptrdiff_t>(c.y1 * R + c.r) * esz);
    out[3] = reinterpret_cast<const T*>(base + static_cast<ptrdiff_t>(c.y1 * R + c.x1) * esz);
}
}  // namespace

void afSetImagesForSparseClassifierCascade(AfSparseClassifierCascade* c, double scale) {
    // Written as a negated comparison so that NaN is refused too.
    if (c == nullptr || !(scale > 0.0)) return;
    // The pointers hold for this scale and the currently bound images only. Call again after
    // either changes, and before computing variances with the matching scale index.
    Corners k = corners(scale, c->width, c->height);
    setCorners(c->pq, c->sqsum, k);
    setCorners(c->p16, c->sum16, k);
}

void afSetImagesForHaarClassifierCascade(AfLUTHaarClassifierCascade* c, double scale) {
    if (c == nullptr || !(scale > 0.0)) return;
    Corners k = corners(scale, c->width, c->height);
    setCorners(c->pq, c->sqsum, k);
    setCorners(c->ps, c->sum, k);
    setCorners(c->p16, c->sum16, k);
}

// Reciprocal of the deviation in fixed point, 2^28 / root: a variance term of 10000 has table root
// 99 and gives 2711469. A flat window gives 0, which leaves the bin to bias and scale alone.
static int32_t invDeviation(int64_t var) {
    if (var <= 0) return 0;
    uint32_t root = fcdt_afRoot(var);
    return root == 0 ? 0 : static_cast<int32_t>((int64_t{1} << 28) / root);
}

void fcdt_ComputeSparseInvVar_32shift(const AfSparseClassifierCascade* c, int32_t scaleIndex,
                                      AfSparseWindow* windows, int32_t count) {
    if (c == nullptr || windows == nullptr || scaleIndex < 0 || scaleIndex >= c->scaleCount) return;
    const int32_t area = c->areas[scaleIndex];
    // The 16-bit sums are split at this row because a whole window can exceed 65535. At scale 1 a
    // 20 by 20 window has an 18 by 18 interior, up to 82620, while its upper 10 rows reach at most
    // 45900.
    const int32_t half = (c->height / 2) * (c->sum16.step / 2);
    const uint16_t *TL = c->p16[0], *TR = c->p16[1], *BL = c->p16[2], *BR = c->p16[3];
    for (int32_t i = 0; i < count; ++i) {
        // The packed position serves directly as an element index, which requires integral rows of
        // exactly 512 elements.
        const int32_t p = windows[i].position;
        const uint32_t ml = TL[p + half], mr = TR[p + half];
        // The mask removes the wrap of each half; the halves are added only afterwards, in 64
        // bits.
        const uint32_t top = (TL[p] - static_cast<uint32_t>(TR[p]) + mr - ml) & 0xffffu;
        const uint32_t bottom = (BR[p] - static_cast<uint32_t>(BL[p]) + ml - mr) & 0xffffu;
        const int64_t sum = static_cast<int64_t>(top) + bottom;
        const uint32_t sq = c->pq[0][p] + c->pq[3][p] - c->pq[1][p] - c->pq[2][p];
        // With area as the pixel count this is area squared times the variance, free of division:
        // pixels 1, 1, 3, 3 give 4 * 20 - 8 * 8 = 16.
        const int64_t var = static_cast<int64_t>(area) * sq - sum * sum;
        windows[i].invDev = invDeviation(var);
    }
}

// ---------------------------------------------------------------- sparse classifier

int32_t fcdt_SparseStageSum(const AfSparseStage* st, const uint8_t* origin, int32_t rotation, int32_t invDev) {
    // Offsets, pairs and tables are read by three cursors that advance together, so features must
    // be visited in stored kind order. Rotation changes only the offsets.
    const int32_t* off = st->offsets[rotation - 1];
    const af_i32* pair = st->pairs;
    const af_i16* lut = st->luts;
    uint32_t stageSum = 0;
    for (int32_t kind = 0; kind < AF_SPARSE_KINDS; ++kind) {
        // Kind k compares k + 1 added granules with k + 1 subtracted ones; kind 2 thus consumes
        // six offsets.
        const int32_t g = kind + 1;
        for (int32_t i = 0; i < st->kinds[kind]; ++i) {
            int32_t v = 0;
            for (int32_t j = 0; j < g; ++j) v += origin[off[j]];
            for (int32_t j = g; j < 2 * g; ++j) v -= origin[off[j]];
            off += 2 * g;
            // With v = 40, invDev = 2711469, bias 0 and scale 8192, the normalised value is 6619
            // and the bin is 26.
            const int32_t bin = fcdt_afBin(v, invDev, pair[0], pair[1]);
            // Entries are sign-extended first and then added unsigned, so overflow wraps instead
            // of being undefined.
            stageSum += static_cast<uint32_t>(static_cast<int32_t>(lut[bin]));
            pair += 2;
            lut += AF_BINS;
        }
    }
    return static_cast<int32_t>(stageSum);
}

int32_t runSparseClassifier_32shift(const AfSparseClassifierCascade* c, const AfSparseWindow* w, int32_t rotation,
                                    int32_t* score, int32_t startStage) {
    if (startStage < 0) startStage = 0;
    // No stage left to run counts as a pass; returning here also keeps the divisor of the score
    // above zero.
    if (startStage >= c->count) {
        if (score != nullptr) *score = 0;
        return 1;
    }
    const AfImage* b0 = c->levels[0];
    const int32_t p = w->position;
    // Unpacks row and column: 5130 is row 10, column 10.
    const uint8_t* origin = b0->data + static_cast<ptrdiff_t>(p >> 9) * b0->widthStep + (p & 511);
    int32_t acc = 0, result = 1;
    for (int32_t k = startStage; k < c->count; ++k) {
        const AfSparseStage& st = c->stages[k];
        const int32_t sum = fcdt_SparseStageSum(&st, origin, rotation, w->invDev);
        const int32_t margin = static_cast<int32_t>(static_cast<uint32_t>(sum) - static_cast<uint32_t>(st.threshold));
        if (margin < 1) {
            // Rejection in stage 0 returns 0, so callers must test for a result above zero, not
            // for a nonzero one.
            result = -k;
            break;
        }
        // Dropping 10 bits keeps the running total small; a margin below 1024 passes the stage but
        // adds nothing.
        acc += margin >> 10;
    }
    // Divides by all stages requested, even after a rejection, so a rejected window gets the total
    // of its passed stages spread over the full run.
    if (score != nullptr) *score = acc / (c->count - startStage);
    return result;
}

// ---------------------------------------------------------------- lookup-table Haar classifier

namespace {
// An entry is {corner, width, height * row length} in elements. With 51-element rows, a 4 by 5 box
// at x = 3, y = 2 is {105, 4, 255}.
inline int32_t rectSum(const int32_t* o, const int16_t* e) {
    const int32_t* p = o + e[0];
    return p[0] - p[e[1]] - p[e[2]] + p[e[1] + e[2]];
}

int32_t haarStageSum(const AfLUTHaarStage* st, const int16_t* list, int32_t invDev, const int32_t* origin) {
    static const int32_t kWeight[AF_HAAR_KINDS] = {2, 2, 3, 3, 2, 1, 1, 3, 3, 3, 4};
    const int32_t* pair = st->pairs;
    const af_i16* lutA = st->lutA;
    const af_i16* lutB = st->lutB;
    uint32_t stageSum = 0;
    for (int32_t kind = 0; kind < AF_HAAR_KINDS; ++kind) {
        const int32_t wgt = kWeight[kind];
        for (int32_t i = 0; i < st->kinds[kind]; ++i) {
            // The first rectangle is subtracted and the second weighted: sums of 200 and 120 with
            // weight 2 give 40. If the first has twice the area of the second, even brightness
            // cancels out.
            int32_t v = wgt * rectSum(origin, list + 3) - rectSum(origin, list);
            // Only this kind has a third rectangle, so it takes nine list entries where the others
            // take six; a wrong step would misread every later feature.
            if (kind == 4) {
                v += wgt * rectSum(origin, list + 6);
                list += 9;
            } else {
                list += 6;
            }
            const int32_t bin = fcdt_afBin(v, invDev, pair[0], pair[1]);
            pair += 2;
            int32_t entry;
            // Each block needs its own cursor because kinds 1 to 3 lie between the two kinds of
            // block A, while pairs run through all features in one sequence.
            if (kind == 0 || kind == 4) {
                entry = lutA[bin];
                lutA += AF_BINS;
            } else {
                entry = lutB[bin];
                lutB += AF_BINS;
            }
            stageSum += static_cast<uint32_t>(entry);
        }
    }
    return static_cast<int32_t>(stageSum);
}
}  // namespace

// Kind-0 tables come first in block A, then the kind-4 tables: walking the kinds in order
// reaches them in exactly that order.
int32_t afComputeStageSum(const AfLUTHaarStage* st, const int16_t* list, int32_t f, const int32_t* o) {
    return haarStageSum(st, list, f, o);
}
// The rotation is already contained in the offsets of the list, so all four entry points share one
// body and the caller's choice of list decides the result.
int32_t afComputeStageSum2(const AfLUTHaarStage* st, const int16_t* list, int32_t f, const int32_t* o) {
    return haarStageSum(st, list, f, o);
}
int32_t afComputeStageSum3(const AfLUTHaarStage* st, const int16_t* list, int32_t f, const int32_t* o) {
    return haarStageSum(st, list, f, o);
}
int32_t afComputeStageSum4(const AfLUTHaarStage* st, const int16_t* list, int32_t f, const int32_t* o) {
    return haarStageSum(st, list, f, o);
}

int32_t afRunLUTHaarClassifierCascade(const AfLUTHaarClassifierCascade* c, int32_t x, int32_t y, int32_t rotation,
                                      int32_t scaleIndex, int32_t* score) {
    // Bad arguments return 0, the same as a rejection in stage 0, and leave score unwritten.
    if (c == nullptr || rotation < 1 || rotation > 4 || scaleIndex < 0 || scaleIndex >= c->scaleCount) return 0;
    const int32_t R = c->sum.step / 4;
    const int32_t RQ = c->sqsum.step / 4;
    // The two integrals may have different row steps, so each gets its own index.
    const int32_t ip = y * R + x, iq = y * RQ + x;
    const int64_t sum = static_cast<int64_t>(c->ps[0][ip]) - c->ps[1][ip] - c->ps[2][ip] + c->ps[3][ip];
    const uint32_t sq = c->pq[0][iq] - c->pq[1][iq] - c->pq[2][iq] + c->pq[3][iq];
    const int64_t var = static_cast<int64_t>(c->areas[scaleIndex]) * sq - sum * sum;
    // A flat window is rejected outright here, whereas the sparse path gives it a zero invDev and
    // still runs the stages.
    if (var <= 0) {
        if (score != nullptr) *score = 0;
        return 0;
    }
    const int32_t f = invDeviation(var);
    // Features are measured from the window's own corner, without the border inset built into the
    // variance pointers.
    const int32_t* origin = reinterpret_cast<const int32_t*>(c->sum.data) + ip;
    typedef int32_t (*StageFn)(const AfLUTHaarStage*, const int16_t*, int32_t, const int32_t*);
    static const StageFn kFns[4] = {afComputeStageSum, afComputeStageSum2, afComputeStageSum3, afComputeStageSum4};
    const StageFn fn = kFns[rotation - 1];
    int32_t acc = 0;
    for (int32_t k = 0; k < c->count; ++k) {
        const AfLUTHaarStage& st = c->stages[k];
        // Lists are grouped by rotation, then scale: rotation 3 with 8 scales and scale index 2
        // selects list 18.
        const int32_t s = fn(&st, st.lists[(rotation - 1) * c->scaleCount + scaleIndex], f, origin);
        const int32_t margin = static_cast<int32_t>(static_cast<uint32_t>(s) - static_cast<uint32_t>(st.threshold));
        // Leaves score unwritten, unlike the sparse evaluator, so score may be read only after a
        // result of 1 or when the caller has preset it.
        if (margin < 1) return -k;
        acc += margin >> 10;
    }
    if (score != nullptr) *score = acc / c->count;
    return 1;
}
