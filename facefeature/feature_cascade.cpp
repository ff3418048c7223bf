// Stump cascades for the nose and the mouth.
#include "feature_cascade.h"

#include <cmath>
#include <cstring>

namespace {

// Rounds v up to a multiple of a, which must be a power of two for the mask to work: Align(13, 8)
// is 20 & ~7 = 16.
constexpr size_t Align(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }
// Adds a half and truncates toward zero, so halves round up for positive values (4.5 gives 5),
// while a small negative such as -1.2 becomes 0 rather than -1.
inline int32_t RoundI(double v) { return (int32_t)(v + 0.5); }

// Bounds-checked little-endian cursor. The ok flag is sticky: after one short read every later
// read returns 0 and leaves pos alone, so a caller may read a whole record and test ok once at the
// end.
struct Reader {
    const uint8_t* p;
    uint32_t size, pos;
    bool ok;
    bool Need(uint32_t n) {
        // The subtraction is unsigned and cannot wrap, because pos only moves after a successful
        // check and so never passes size.
        if (!ok || size - pos < n) ok = false;
        return ok;
    }
    uint8_t U8() { return Need(1) ? p[pos++] : 0; }
    uint32_t U32() {
        if (!Need(4)) return 0;
        uint32_t v = (uint32_t)p[pos] | ((uint32_t)p[pos + 1] << 8) | ((uint32_t)p[pos + 2] << 16) | ((uint32_t)p[pos + 3] << 24);
        pos += 4;
        return v;
    }
    int64_t I64() {
        // The two initialisers run left to right, which is what makes the low word the first one
        // in the table.
        const uint64_t lo = U32(), hi = U32();
        return (int64_t)(lo | (hi << 32));
    }
};

constexpr size_t kClassifierBytes = sizeof(pmjb_Classifier);
// Per classifier: record, two alphas, left, right, threshold, feature, scaled feature.
constexpr size_t PerStumpBytes() {
    // An upper bound on what the loader uses per stump, not an exact figure: left, right and
    // threshold are charged 12 + 8 = 20 bytes, while the loader moves on by Align(12, 8) = 16. Any
    // field added to the loader's layout must be added here too, or the size check there stops
    // protecting the block.
    return Align(kClassifierBytes, 8) + 16 + 4 + 4 + 4 + Align(4, 8) + Align(sizeof(pmjb_Feature), 8) +
           Align(sizeof(pmjb_ScaledFeature), 8);
}

// Walks the table; counts stages and stumps and validates every record.
bool ParseTable(const uint8_t* table, uint32_t size, int32_t* stages, int32_t* stumps) {
    // Seven bytes is the fixed header: a 32-bit size word, then stage count, window width and
    // window height.
    if (!table || size < 7) return false;
    Reader r{table, size, 0, true};
    r.U32();
    const int32_t S = r.U8(), W0 = r.U8(), H0 = r.U8();
    // The variance area is the window less a one-pixel border on each side, so a side below 3
    // would leave it empty.
    if (S < 1 || W0 < 3 || H0 < 3) return false;
    int32_t total = 0;
    for (int32_t s = 0; s < S && r.ok; ++s) {
        const uint32_t n = r.U32();
        r.I64();
        if (n > 100000) return false;
        for (uint32_t i = 0; i < n && r.ok; ++i) {
            r.I64();
            r.I64();
            r.U8();
            r.U8();
            r.U32();
            const uint8_t tilted = r.U8();
            // The count is a signed byte, so 0xFF reads as -1 and falls into the rejecting branch
            // along with 0 and 4.
            const int32_t R = (int8_t)r.U8();
            if (tilted != 0) return false;  // tilted features are not supported
            if (R == 1) {
                // A record with a count of 1 carries a single byte and no rectangle.
                r.U8();
            } else if (R == 2 || R == 3) {
                for (int32_t k = 0; k < R; ++k) {
                    r.U8();
                    const int32_t x = r.U8(), y = r.U8(), w = r.U8(), h = r.U8();
                    // Keeps each rectangle inside the unscaled window; the scaler later turns
                    // these numbers into pointers without any check of its own.
                    if (x + w > W0 || y + h > H0) return false;
                }
            } else {
                return false;
            }
            ++total;
        }
    }
    // The table must be consumed exactly; trailing bytes are refused as well as missing ones.
    if (!r.ok || r.pos != size) return false;
    *stages = S;
    *stumps = total;
    return true;
}

// Header, stage array and stumps, in the order the loader lays them out. Rounding per stump covers
// the loader's rounding per stage array, so the result is never below what the loader uses.
size_t ImageBytes(int32_t stages, int32_t stumps) {
    return Align(sizeof(pmjb_HidHaarClassifierCascade), 8) + Align(sizeof(pmjb_Stage) * stages, 8) +
           PerStumpBytes() * (size_t)stumps;
}

}  // namespace

// Gives the space the parsed structures need, or 0 for a table that does not validate. The
// loader's actual block size comes from the table's first word instead, and this figure is what
// that block is checked against.
uint32_t pmjb_HidCascadeImageBytes(const uint8_t* table, uint32_t size) {
    int32_t S, n;
    if (!ParseTable(table, size, &S, &n)) return 0;
    return (uint32_t)ImageBytes(S, n);
}

// Builds the whole cascade inside one block: header, stage array, then for each stage its
// classifier array followed by the data of each stump. All inner pointers point into that block,
// so one free releases everything and the block must not be moved by a plain copy.
pmjb_HidHaarClassifierCascade* pmjb_LoadHidCascade(MHandle mem, const uint8_t* table, uint32_t size) {
    int32_t S, nStumps;
    if (!ParseTable(table, size, &S, &nStumps)) return nullptr;
    // A fresh reader starts again at the size word. Its ok flag is not tested below because
    // ParseTable has already accepted the same bytes.
    Reader r{table, size, 0, true};
    const uint32_t memSize = r.U32();
    if (memSize > 0x10000000u) return nullptr;
    const uint32_t bytes = (memSize + PMJB_CASCADE_SLACK + 3u) & ~3u;
    // A table whose in-memory image does not fit its block is refused.
    if (ImageBytes(S, nStumps) > bytes) return nullptr;
    auto* block = static_cast<uint8_t*>(JESTINE_ecl_afAlloc(bytes, mem));
    if (!block) return nullptr;
    // Zeroing matters beyond tidiness: rectangles a record does not supply keep width 0, and the
    // scaler uses a zero width in the third one to mark it absent.
    std::memset(block, 0, bytes);
    auto* c = reinterpret_cast<pmjb_HidHaarClassifierCascade*>(block);
    c->tag = PMJB_CASCADE_TAG;
    c->stageCount = r.U8();
    c->windowWidth = r.U8();
    c->windowHeight = r.U8();
    // The cascade starts at scale 1 with no images attached;
    // pmjb_afSetImagesForHaarClassifierCascade must run before any window is evaluated.
    c->scaledWidth = c->windowWidth;
    c->scaledHeight = c->windowHeight;
    c->scale = 1.0;
    c->blockSize = bytes;
    // "at" is the running byte offset into the block. It is rounded to 8 before each structure so
    // that the 64-bit fields and pointers are aligned.
    size_t at = Align(sizeof(pmjb_HidHaarClassifierCascade), 8);
    c->stages = reinterpret_cast<pmjb_Stage*>(block + at);
    at = Align(at + sizeof(pmjb_Stage) * c->stageCount, 8);
    for (int32_t s = 0; s < c->stageCount; ++s) {
        pmjb_Stage& st = c->stages[s];
        st.count = (int32_t)r.U32();
        st.threshold = r.I64();
        // Starts true and is cleared by the first stump whose count is not 2. While it holds,
        // evaluation skips the third rectangle for the entire stage.
        st.twoRects = 1;
        st.classifiers = reinterpret_cast<pmjb_Classifier*>(block + at);
        // Reserves the stage's whole classifier array first, so the per-stump data that follows
        // does not land between its elements.
        at = Align(at + kClassifierBytes * st.count, 8);
        for (int32_t i = 0; i < st.count; ++i) {
            pmjb_Classifier& k = st.classifiers[i];
            k.count = 1;
            k.alpha = reinterpret_cast<int64_t*>(block + at);
            at += 16;
            k.alpha[0] = r.I64();
            k.alpha[1] = r.I64();
            // Left, right and threshold share one 12-byte run at offsets 0, 4 and 8. The first two
            // are sign-extended from single bytes.
            k.left = reinterpret_cast<int32_t*>(block + at);
            *k.left = (int8_t)r.U8();
            k.right = reinterpret_cast<int32_t*>(block + at + 4);
            *k.right = (int8_t)r.U8();
            k.threshold = reinterpret_cast<int32_t*>(block + at + 8);
            *k.threshold = (int32_t)r.U32();
            at = Align(at + 12, 8);
            k.feature = reinterpret_cast<pmjb_Feature*>(block + at);
            at = Align(at + sizeof(pmjb_Feature), 8);
            k.scaled = reinterpret_cast<pmjb_ScaledFeature*>(block + at);
            at = Align(at + sizeof(pmjb_ScaledFeature), 8);
            k.feature->tilted = r.U8();
            const int32_t R = (int8_t)r.U8();
            if (R != 2) st.twoRects = 0;
            if (R == 1) {
                k.feature->r[0].x = r.U8();
            } else {
                for (int32_t j = 0; j < R; ++j) {
                    pmjb_Rect& q = k.feature->r[j];
                    q.weight = (int8_t)r.U8();
                    q.x = r.U8();
                    q.y = r.U8();
                    q.w = r.U8();
                    q.h = r.U8();
                }
            }
        }
    }
    c->loaded = 1;
    return c;
}

// Frees the block only when its tag matches. On a mismatch the pointer is left as it was; after a
// free it is cleared, so a second call does nothing.
void pmjb_afReleaseHidHaarClassifierCascade(pmjb_HidHaarClassifierCascade** c, MHandle mem) {
    if (!c || !*c) return;
    if ((*c)->tag != PMJB_CASCADE_TAG) return;
    JESTINE_ecl_afFree(*c, mem);
    *c = nullptr;
}

// Prepares the cascade for one scale: it turns rectangles into direct pointers into the integral
// image and computes fixed-point weights. The matrices are copied by header only, so their data
// must outlive every evaluation that follows. It has to be called again whenever the scale or the
// images change.
void pmjb_afSetImagesForHaarClassifierCascade(pmjb_HidHaarClassifierCascade* c,
                                              const JESTINE_ecl_afMat* sum,
                                              const JESTINE_ecl_afMat* sqsum, int32_t firstStage,
                                              double f) {
    // Written as !(f > 0) so that a NaN scale is refused too.
    if (!c || !sum || !sqsum || !(f > 0)) return;
    c->sum = *sum;
    c->sum2 = *sum;
    c->sqsum = *sqsum;
    c->scale = f;
    c->scaledWidth = RoundI(c->windowWidth * f);
    c->scaledHeight = RoundI(c->windowHeight * f);
    // The normalisation area is inset by one scaled pixel on each side. For a 20 x 20 window at f
    // = 2 the offset is 2 and each side is 36, giving an area of 1296.
    const int32_t o = RoundI(f);
    const int32_t ew = RoundI((c->windowWidth - 2) * f), eh = RoundI((c->windowHeight - 2) * f);
    const int32_t step = sum->step;
    c->normX = o;
    c->normY = o;
    c->normArea = (int64_t)ew * eh;
    // Corner order is top-left, top-right, bottom-left, bottom-right, the order Corners() relies
    // on for its signs.
    c->sumCorner[0] = sum->data + o * step + o;
    c->sumCorner[1] = sum->data + o * step + o + ew;
    c->sumCorner[2] = sum->data + (o + eh) * step + o;
    c->sumCorner[3] = sum->data + (o + eh) * step + o + ew;
    c->sqCorner[0] = sqsum->data + o * sqsum->step + o;
    c->sqCorner[1] = sqsum->data + o * sqsum->step + o + ew;
    c->sqCorner[2] = sqsum->data + (o + eh) * sqsum->step + o;
    c->sqCorner[3] = sqsum->data + (o + eh) * sqsum->step + o + ew;
    const uint64_t A = c->normArea > 0 ? (uint64_t)c->normArea : 1;
    // Weights are 2/A and 3/A with 20 fractional bits, rounded. With A = 1296, w2 is 2097152 /
    // 1296 = 1618 and w3 is 2427. Dividing by the area here saves a division per feature during
    // the scan.
    const uint64_t I = (1ull << 62) / A;
    const int32_t w2 = (int32_t)((2 * I + (1ull << 41)) >> 42);
    const int32_t w3 = (int32_t)((3 * I + (1ull << 41)) >> 42);
    // The scale with 10 fractional bits. At f = 1.5, q is 1536 and a coordinate of 3 becomes (4608
    // + 512) >> 10 = 5.
    const int32_t q = (int32_t)(f * 1024);
    // Stages below firstStage keep the pointers and weights of the previous call.
    for (int32_t s = firstStage < 0 ? 0 : firstStage; s < c->stageCount; ++s) {
        pmjb_Stage& st = c->stages[s];
        for (int32_t i = 0; i < st.count; ++i) {
            const pmjb_Feature& ft = *st.classifiers[i].feature;
            pmjb_ScaledFeature& sf = *st.classifiers[i].scaled;
            int64_t others = 0;
            int32_t area0 = 0;
            for (int32_t k = 0; k < 3; ++k) {
                const pmjb_Rect& rr = ft.r[k];
                pmjb_ScaledRect& sr = sf.r[k];
                if (k == 2 && rr.w == 0) {
                    // A null first pointer is how evaluation recognises that there is no third
                    // rectangle.
                    sr = pmjb_ScaledRect{{nullptr, nullptr, nullptr, nullptr}, 0};
                    continue;
                }
                const int32_t x = (rr.x * q + 512) >> 10, y = (rr.y * q + 512) >> 10;
                const int32_t w = (rr.w * q + 512) >> 10, h = (rr.h * q + 512) >> 10;
                sr.p[0] = sum->data + y * step + x;
                sr.p[1] = sum->data + y * step + x + w;
                sr.p[2] = sum->data + (y + h) * step + x;
                sr.p[3] = sum->data + (y + h) * step + x + w;
                if (k == 0) {
                    area0 = w * h;
                } else {
                    // Only weights 2 and 3 are distinguished: everything that is not 2 is treated
                    // as 3.
                    sr.weight = rr.weight == 2 ? w2 : w3;
                    others += (int64_t)w * h * sr.weight;
                }
            }
            // The first weight makes a flat window's value about zero.
            sf.r[0].weight = area0 > 0 ? (int32_t)(((int64_t)(area0 >> 1) - others) / area0) : 0;
        }
    }
}

// Two windows match when their positions differ by at most 20% of a's width and neither width
// exceeds the other by more than 20%. For a width of 20 that means 4 pixels and a partner up to 24
// wide. The position allowance comes from the first argument alone.
int32_t pmjb_afIsSameGroup(const void* pa, const void* pb) {
    const auto* a = static_cast<const pmjb_afHaarCandidate*>(pa);
    const auto* b = static_cast<const pmjb_afHaarCandidate*>(pb);
    const int32_t d = (int32_t)(0.2 * a->width + 0.5);
    return std::abs(b->x - a->x) <= d && std::abs(b->y - a->y) <= d &&
           b->width <= (int32_t)(1.2 * a->width + 0.5) && a->width <= (int32_t)(1.2 * b->width + 0.5);
}

// Integer square root, rounded down, one result bit per round. For 10, bit starts at 4: v becomes
// 6 and res 4; then bit 1 gives v = 1 and res = 3. Zero shifts bit down to 0 and returns 0.
uint32_t pmjb_afSqrt64(uint64_t v) {
    uint64_t res = 0, bit = 1ull << 62;
    while (bit > v) bit >>= 2;
    while (bit) {
        if (v >= res + bit) {
            v -= res + bit;
            res = (res >> 1) + bit;
        } else {
            res >>= 1;
        }
        bit >>= 2;
    }
    return (uint32_t)res;
}

// Unsigned arithmetic is deliberate: integral entries that wrapped past 32 bits still give the
// right box sum, as long as that sum itself fits in 32 bits.
static inline uint32_t Corners(const int32_t* const* p, int32_t off) {
    return (uint32_t)p[0][off] - (uint32_t)p[1][off] - (uint32_t)p[2][off] + (uint32_t)p[3][off];
}

// Runs stages begin to end - 1 on the window at (x, y) and returns -1 if all pass, otherwise the
// index of the stage that rejected it. The position is not checked, so the caller must keep the
// scaled window inside the image.
int32_t pmjb_EvalWindow(const pmjb_HidHaarClassifierCascade* c, int32_t x, int32_t y,
                        int32_t begin, int32_t end, int64_t* margin) {
    // One offset serves both integral images, so they must have the same step.
    const int32_t off = y * c->sum.step + x;
    const int64_t m = (int64_t)Corners(c->sumCorner, off);
    const int64_t q2 = (int64_t)Corners(c->sqCorner, off);
    const int64_t A = c->normArea;
    // This is the variance times A squared, with 16 extra fractional bits. It is a multiple of
    // 65536, so the test below catches just windows of uniform grey, which have no contrast to
    // normalise by; they are reported as rejected at stage 1 whatever begin is.
    const int64_t v = (q2 * A - m * m) * 65536;
    if (v < 10000) return 1;
    // The root is 256 * A * deviation, so n is the standard deviation with 20 fractional bits; a
    // deviation of 10 gives about 10485760.
    const int64_t n = ((int64_t)pmjb_afSqrt64((uint64_t)v) * 4096) / A;
    for (int32_t s = begin; s < end; ++s) {
        const pmjb_Stage& st = c->stages[s];
        int64_t sum = 0;
        for (int32_t i = 0; i < st.count; ++i) {
            const pmjb_Classifier& k = st.classifiers[i];
            const pmjb_ScaledFeature& f = *k.scaled;
            uint32_t value = Corners(f.r[0].p, off) * (uint32_t)f.r[0].weight +
                             Corners(f.r[1].p, off) * (uint32_t)f.r[1].weight;
            if (!st.twoRects && f.r[2].p[0]) value += Corners(f.r[2].p, off) * (uint32_t)f.r[2].weight;
            // Scales the stump threshold by the window's contrast, instead of normalising each
            // feature. A stored 134217728 (2^27) with n = 10485760 gives t = 655360.
            const int32_t t = (int32_t)(uint32_t)(uint64_t)(((int64_t)*k.threshold * n) >> 31);
            sum += (int32_t)value < t ? k.alpha[0] : k.alpha[1];
        }
        // The two modes differ in strictness. With a margin, a stage may fall short of its
        // threshold by the constant, and the smallest surplus over all stages is kept; the caller
        // must start *margin at a large value. Without one, the sum must exceed the threshold by
        // the same constant.
        if (margin) {
            const int64_t d = sum - st.threshold;
            if (d < -109951163) return s;
            if (d < *margin) *margin = d;
        } else if (sum < st.threshold + 109951163) {
            return s;
        }
    }
    return -1;
}

namespace {

// Factors of one sweep of a kind.
struct Sweep {
    // The first scale factor and the multiplier applied after each scale; the multiplier is below
    // 1 when the sweep goes down.
    double first, update;
    bool down;  // kind 0 sweeps downward to 2.0
};

}  // namespace

// Merges overlapping hits into averaged rectangles. Kind 0 sends each class straight to result;
// other kinds collect the classes first and merge them again by distance. Temporary data lives in
// child. An empty list succeeds with nothing added, and a false return may leave result partly
// filled.
bool pmjb_GroupCandidates(const JESTINE_ecl_afSeq* cand, JESTINE_ecl_afMemStorage* child, int32_t kind,
                          JESTINE_ecl_afSeq* result) {
    bool ok = true;
    JESTINE_ecl_afSeq* grouped = JESTINE_ecl_afCreateSeq(child, sizeof(pmjb_afHaarCandidate));
    if (!grouped) return false;
    // Grouping into classes.
    if (cand->total > 0) {
        int32_t* labels = nullptr;
        const int32_t nc = JESTINE_ecl_afPartitionSeq(cand, child, &labels, pmjb_afIsSameGroup);
        // Six running sums per class: count, x, y, width, height and margin.
        auto* acc = nc > 0 ? static_cast<int64_t*>(afStorageAlloc(child, sizeof(int64_t) * 6 * (size_t)nc)) : nullptr;
        if (nc < 0 || !acc) {
            ok = false;
        } else {
            std::memset(acc, 0, sizeof(int64_t) * 6 * (size_t)nc);
            for (int32_t i = 0; i < cand->total; ++i) {
                const auto* h = static_cast<const pmjb_afHaarCandidate*>(JESTINE_ecl_afGetSeqElem(cand, i));
                int64_t* a = acc + 6 * labels[i];
                a[0] += 1; a[1] += h->x; a[2] += h->y; a[3] += h->width; a[4] += h->height; a[5] += h->margin;
            }
            bool anyPair = false;
            for (int32_t k = 0; k < nc; ++k) anyPair = anyPair || acc[6 * k] >= 2;
            // Lone hits are dropped only when there are three or more classes and at least one has
            // company. Sizes 3, 1, 1 keep just the first; 1, 1, 1 and 3, 1 keep everything.
            const int64_t least = nc >= 3 && anyPair ? 2 : 1;
            for (int32_t k = 0; k < nc && ok; ++k) {
                const int64_t* a = acc + 6 * k;
                const int64_t n = a[0];
                if (n < least) continue;
                pmjb_afHaarCandidate g;
                // Mean rounded to nearest in integers: two hits with x summing to 5 give (2 + 10)
                // / 4 = 3.
                g.x = (int32_t)((n + 2 * a[1]) / (2 * n));
                g.y = (int32_t)((n + 2 * a[2]) / (2 * n));
                g.width = (int32_t)((n + 2 * a[3]) / (2 * n));
                g.height = (int32_t)((n + 2 * a[4]) / (2 * n));
                // The margin is a sum, not a mean, so the number of hits also counts when the best
                // rectangle is chosen.
                g.margin = a[5];
                g.neighbours = (int32_t)n;
                if (!JESTINE_ecl_afSeqPush(kind == 0 ? result : grouped, &g)) ok = false;
            }
        }
    }
    // Kinds 1..3: merge the grouped rectangles into clusters of near neighbours.
    if (ok && kind != 0 && grouped->total > 0) {
        const int32_t n = grouped->total;
        auto* used = static_cast<uint8_t*>(afStorageAlloc(child, (size_t)n));
        auto* members = static_cast<int32_t*>(afStorageAlloc(child, sizeof(int32_t) * (size_t)n));
        if (!used || !members) {
            ok = false;
        } else {
            std::memset(used, 0, (size_t)n);
            auto at = [&](int32_t i) { return static_cast<const pmjb_afHaarCandidate*>(JESTINE_ecl_afGetSeqElem(grouped, i)); };
            for (int32_t seed = 0; seed < n && ok; ++seed) {
                if (used[seed]) continue;
                int32_t count = 0;
                members[count++] = seed;
                used[seed] = 1;
                // Each later rectangle is tried once per seed, against all members gathered so
                // far. One that was passed over is not retried when a closer member joins later;
                // it stays free to start a cluster of its own.
                for (int32_t j = seed + 1; j < n; ++j) {
                    if (used[j]) continue;
                    const pmjb_afHaarCandidate* b = at(j);
                    for (int32_t m = 0; m < count; ++m) {
                        const pmjb_afHaarCandidate* a = at(members[m]);
                        const int64_t dx = b->x - a->x, dy = b->y - a->y;
                        const int32_t dist = (int32_t)std::sqrt((double)(dx * dx + dy * dy));
                        // The limit is about two fifths of the mean width, in integer steps:
                        // widths 24 and 20 give (22 * 2) / 5 = 8, so the truncated distance must
                        // be 7 or less.
                        if (dist < (((b->width + a->width) / 2) * 2) / 5) {
                            members[count++] = j;
                            used[j] = 1;
                            break;
                        }
                    }
                }
                // Positions and sizes are averaged with the neighbour count as weight: x = 10 from
                // 3 hits and x = 14 from 1 give 44 / 4 = 11. The cluster takes the smallest margin
                // of its members.
                int64_t sx = 0, sy = 0, sw = 0, sh = 0, sn = 0, mg = INT64_MAX;
                for (int32_t m = 0; m < count; ++m) {
                    const pmjb_afHaarCandidate* a = at(members[m]);
                    sx += (int64_t)a->x * a->neighbours;
                    sy += (int64_t)a->y * a->neighbours;
                    sw += (int64_t)a->width * a->neighbours;
                    sh += (int64_t)a->height * a->neighbours;
                    sn += a->neighbours;
                    if (a->margin < mg) mg = a->margin;
                }
                if (sn < 1) sn = 1;
                const pmjb_afHaarCandidate g{mg, (int32_t)(sx / sn), (int32_t)(sy / sn), (int32_t)(sw / sn),
                                             (int32_t)(sh / sn), (int32_t)sn};
                if (!JESTINE_ecl_afSeqPush(result, &g)) ok = false;
            }
        }
    }
    return ok;
}

// Scans the image over a range of scales and returns grouped hits held in storage, so they live as
// long as storage does. Null means bad input or a failed allocation; a callback that stops the
// scan yields an empty sequence instead. *found becomes 1 only for windows that passed the
// cascade, not for the near misses that kinds 1 and 2 may fall back on.
JESTINE_ecl_afSeq* pmjb_afHaarDetectObjects(MHandle mem, const JESTINE_ecl_afImage* img,
                                            const JESTINE_ecl_afImage* mask,
                                            pmjb_HidHaarClassifierCascade* c,
                                            JESTINE_ecl_afMemStorage* storage, double s,
                                            int32_t kind, int32_t* found, AbortCallback cb,
                                            int32_t user, int32_t total) {
    if (found) *found = 0;
    // Kinds outside 0..3 have no scan order, and a step that does not grow never ends.
    if (!img || !c || !storage || c->tag != PMJB_CASCADE_TAG || kind < 0 || kind > 3 || !(s > 1.0) ||
        img->depth != AF_DEPTH_8U || img->channels != 1)
        return nullptr;
    if (mask && kind != 0) return nullptr;
    const int32_t W = img->width, H = img->height;
    const int32_t W0 = c->windowWidth, H0 = c->windowHeight, S = c->stageCount;
    // The largest useful scale: a 101-pixel short side and a 20-pixel window give 5.0.
    const double L = (double)((W < H ? W : H) - 1) / W0;

    Sweep sweep{1.0, s, false};
    int32_t planned = 0;
    if (kind == 0) {
        if (L <= 2.0) {
            // Puts the first factor below 2.0, so the first sweep ends before scanning anything
            // and the second one starts at 2.0.
            sweep.first = 2.0 / s;
        } else {
            int32_t n = 0;
            double v = 2.0;
            // Counts steps to find the largest 2 * s^k below L. With s = 1.2 and L = 3, the values
            // 2, 2.4 and 2.88 give n = 3 and a start of 2.88.
            while (v < L && n < 1000) { v *= s; ++n; }
            sweep.first = 2.0 * std::pow(s, n - 1);
            planned = n;
        }
        sweep.update = 1.0 / s;
        sweep.down = true;
    } else if (kind == 1) {
        sweep.first = 1.5;
    }
    {
        const double f = sweep.first;
        const int32_t rows0 = RoundI(((H - RoundI(H0 * f)) - 2.0) * 0.5);
        const int32_t cols0 = RoundI(((W - RoundI(W0 * f)) - 2.0) * 0.5);
        // Refuses images that leave no room to move the starting window. Nothing has been
        // allocated yet, so a plain return is enough.
        if (rows0 <= 0 || cols0 <= 0) return nullptr;
    }
    const bool keepDepth = kind == 1 || kind == 2;
    // Windows advance by at least two pixels, so (H/2 + 1) x (W/2 + 1) marks cover any factor.
    const size_t marksBytes = (size_t)(H / 2 + 1) * (W / 2 + 1);
    const size_t pix = (size_t)W * H;
    const size_t integ = (size_t)(W + 1) * (H + 1) * sizeof(int32_t);
    // Kind 0's edge grid: cells 4 columns wide and 6 rows high, and its integral.
    const int32_t edgeRows = kind == 0 && H > 12 ? (H - 12 + 5) / 6 : 0;
    const int32_t edgeCols = kind == 0 && W >= 8 ? (W - 8) / 4 + 1 : 0;
    const size_t edgeBytes = (size_t)(edgeRows + 1) * (edgeCols + 1) * sizeof(int32_t) * 2 + 64;
    const size_t arenaBytes = marksBytes + 64 + 2 * (integ + 64) + (keepDepth ? 3 * pix * sizeof(int32_t) + 64 : 0) +
                              (kind == 0 ? edgeBytes : 0);
    JESTINE_afMemManager* arena = JESTINE_afCreateMemManager(mem, arenaBytes);
    JESTINE_ecl_afMemStorage* child = JESTINE_ecl_afCreateChildMemStorage(storage);
    JESTINE_ecl_afSeq* result = JESTINE_ecl_afCreateSeq(storage, sizeof(pmjb_afHaarCandidate));
    // Raw candidates go into the child storage and vanish with it; only result belongs to the
    // caller's storage.
    JESTINE_ecl_afSeq* cand = child ? JESTINE_ecl_afCreateSeq(child, sizeof(pmjb_afHaarCandidate)) : nullptr;
    auto* marks = static_cast<uint8_t*>(JESTINE_afAllocMem(arena, marksBytes));
    auto* sumData = static_cast<int32_t*>(JESTINE_afAllocMem(arena, integ));
    auto* sqData = static_cast<int32_t*>(JESTINE_afAllocMem(arena, integ));
    int32_t* depth = keepDepth ? static_cast<int32_t*>(JESTINE_afAllocMem(arena, pix * sizeof(int32_t))) : nullptr;
    int32_t* wsize = keepDepth ? static_cast<int32_t*>(JESTINE_afAllocMem(arena, 2 * pix * sizeof(int32_t))) : nullptr;
    // All allocations are checked together, so one exit path can release both the child storage
    // and the arena.
    bool ok = arena && child && result && cand && marks && sumData && sqData && (!keepDepth || (depth && wsize));
    if (!ok) {
        JESTINE_ecl_afReleaseMemStorage(&child);
        JESTINE_afDestroyMemManager(&arena);
        return nullptr;
    }
    if (keepDepth) {
        std::memset(depth, 0, pix * sizeof(int32_t));
        std::memset(wsize, 0, 2 * pix * sizeof(int32_t));
    }
    afIntegralRaw(img->data, img->widthStep, W, H, sumData, sqData);
    // Kind 0: the edge-density grid (a dark horizontal band between brighter ones) and
    // the image's mean grey level.
    int32_t* edgeI = nullptr;
    int64_t meanGrey = 0;
    if (kind == 0) {
        edgeI = static_cast<int32_t*>(JESTINE_afAllocMem(arena, (size_t)(edgeRows + 1) * (edgeCols + 1) * sizeof(int32_t)));
        auto* edge = static_cast<int32_t*>(JESTINE_afAllocMem(arena, (size_t)(edgeRows + 1) * (edgeCols + 1) * sizeof(int32_t)));
        if (!edgeI || !edge) {
            JESTINE_ecl_afReleaseMemStorage(&child);
            JESTINE_afDestroyMemManager(&arena);
            return nullptr;
        }
        const int32_t st = W + 1;
        auto box = [&](int32_t y0, int32_t y1, int32_t x0, int32_t x1) {  // rows [y0, y1), cols [x0, x1)
            return (int64_t)sumData[y1 * st + x1] - sumData[y0 * st + x1] - sumData[y1 * st + x0] + sumData[y0 * st + x0];
        };
        for (int32_t i = 0; i < edgeRows; ++i)
            for (int32_t j = 0; j < edgeCols; ++j) {
                const int32_t y = 6 + 6 * i, x0 = 4 * j;
                const int64_t U = box(y - 6, y - 2, x0, x0 + 8), M = box(y - 2, y + 2, x0, x0 + 8),
                              Lo = box(y + 2, y + 6, x0, x0 + 8);
                // Each band holds 8 x 4 = 32 pixels, so dividing by 64 yields the mean of the
                // outer bands minus that of the middle one. Outer bands at 120 and a middle at 100
                // give 20. Negative results are stored as 0.
                const int64_t e = (U + Lo - 2 * M) >> 6;
                edge[i * edgeCols + j] = e > 0 ? (int32_t)(e < 255 ? e : 255) : 0;
            }
        const int32_t es = edgeCols + 1;
        for (int32_t j = 0; j <= edgeCols; ++j) edgeI[j] = 0;
        for (int32_t i = 0; i < edgeRows; ++i) {
            edgeI[(i + 1) * es] = 0;
            int32_t run = 0;
            for (int32_t j = 0; j < edgeCols; ++j) {
                run += edge[i * edgeCols + j];
                edgeI[(i + 1) * es + j + 1] = edgeI[i * es + j + 1] + run;
            }
        }
        // The last integral entry is the sum of all pixels; it is read as unsigned because a large
        // bright image can pass the signed range.
        meanGrey = (int64_t)(uint32_t)sumData[H * st + W] / ((int64_t)W * H);
    }
    // Kind 0's tests before the cascade; the mask ones only with a mask.
    auto preTests = [&](int32_t r, int32_t col, int32_t Q, int32_t x, int32_t y, int32_t ww, int32_t wh) {
        const int32_t st = W + 1;
        if (mask) {
            // The mask is addressed at half the image's resolution, at the window's centre: y = 40
            // and a height of 40 give 20 + 10 = 30.
            const int32_t my = ((512 + r * Q) >> 11) + (wh >> 2), mx = ((512 + col * Q) >> 11) + (ww >> 2);
            if (my < 0 || my >= mask->height || mx < 0 || mx >= mask->width || afRow(mask, my)[mx] == 0) return false;
            // Three columns by two rows of cells, all measured from the window's height. A height
            // of 40 puts the row lines at 6, 16, 26 and the column lines at 6, 15, 23, 32.
            const int32_t h = wh, a = 3 * h / 20, b = 8 * h / 20, cc = 2 * b - a;
            const int32_t d = 15 * h / 40, e = 23 * h / 40, g = e + d - a;
            auto cell = [&](int32_t r0, int32_t r1, int32_t c0, int32_t c1) {
                return (int64_t)sumData[(y + r1) * st + x + c1] - sumData[(y + r0) * st + x + c1] -
                       sumData[(y + r1) * st + x + c0] + sumData[(y + r0) * st + x + c0];
            };
            const int64_t ul = cell(a, b, a, d), um = cell(a, b, d, e), ur = cell(a, b, e, g);
            const int64_t ll = cell(b, cc, a, d), lm = cell(b, cc, d, e), lr = cell(b, cc, e, g);
            if (!(ul + ur < ll + lr)) return false;
            // The factors make up for the cell widths: at height 40 the sides span 18 columns and
            // the middle 8, and 4 * 18 = 9 * 8, so the middle column has to be brighter than the
            // sides on average.
            if (!(4 * (ul + ur + ll + lr) < 9 * (um + lm))) return false;
        }
        const int32_t a = (3 * wh) / 20, b = (7 * wh) / 10;
        int32_t i0 = (y + a - 3) / 6, i1 = (y + b - 3) / 6, j0 = (x + a - 2) / 4, j1 = (x + b - 2) / 4;
        // Clamping keeps the lookups inside the grid and the ranges non-negative. An empty range
        // makes both T and the edge sum 0, which fails the strict comparison, so such a window is
        // rejected.
        i0 = i0 < 0 ? 0 : (i0 > edgeRows ? edgeRows : i0);
        i1 = i1 < i0 ? i0 : (i1 > edgeRows ? edgeRows : i1);
        j0 = j0 < 0 ? 0 : (j0 > edgeCols ? edgeCols : j0);
        j1 = j1 < j0 ? j0 : (j1 > edgeCols ? edgeCols : j1);
        const int32_t es = edgeCols + 1;
        const int64_t edgeSum = (int64_t)edgeI[i1 * es + j1] - edgeI[i0 * es + j1] - edgeI[i1 * es + j0] + edgeI[i0 * es + j0];
        // T is one percent of the mean grey per cell. With 20 cells and a mean of 120 it is 24,
        // and the edge sum must lie strictly between 3 and 288.
        const int64_t T = ((int64_t)(i1 - i0) * (j1 - j0) * meanGrey) / 100;
        return T / 8 < edgeSum && edgeSum < 12 * T;
    };
    const JESTINE_ecl_afMat sumMat{H + 1, W + 1, W + 1, sumData};
    const JESTINE_ecl_afMat sqMat{H + 1, W + 1, W + 1, sqData};
    const int32_t firstPass = S < 2 ? S : 2;
    const bool withMargin = mask != nullptr;

    // Remembers, per top-left pixel, the window that got furthest before rejection, as a negated
    // stage number. Rejections at stage 0 are ignored, and on a tie the earlier window stays.
    auto noteDepth = [&](int32_t k, int32_t x, int32_t y, int32_t ww, int32_t wh) {
        if (!keepDepth || k < 1) return;
        const size_t i = (size_t)y * W + x;
        if (-k < depth[i]) {
            depth[i] = -k;
            wsize[2 * i] = ww;
            wsize[2 * i + 1] = wh;
        }
    };

    bool stop = false;
    for (int32_t pass = 0; pass < 2 && ok && !stop; ++pass) {
        if (pass == 1) {
            // A second sweep only for kinds 0 and 1, and only when nothing was found.
            if (cand->total > 0 || (kind != 0 && kind != 1)) break;
            if (kind == 0) {
                int32_t n = 0;
                double v = 2.0;
                while (v < L && n < 1000) { v *= 1.1; ++n; }
                sweep.first = n > 0 ? 2.0 * std::pow(1.1, n - 1) : 2.0;
                sweep.update = 0.909;
            } else {
                sweep.first = 1.5;
                sweep.update = 1.1;
            }
        }
        int32_t begun = 0;
        bool reported = false;
        for (double f = sweep.first; ok && !stop; f *= sweep.update) {
            if (sweep.down ? f < 2.0 : f > L) break;
            ++begun;
            // The callback is asked once, when two thirds of the planned scales have begun (the
            // 6th of 9). A nonzero answer abandons the scan.
            if (kind == 0 && pass == 0 && !reported && 3 * begun >= 2 * planned) {
                reported = true;
                if (cb && cb(total / 4, 0, user)) {
                    stop = true;
                    break;
                }
            }
            // Windows move by the scale factor but never by less than two pixels, which is what
            // the size of the marks array depends on.
            const double stepF = f > 2.0 ? f : 2.0;
            const int32_t Q = (int32_t)(stepF * 1024);
            const int32_t ww = RoundI(W0 * f), wh = RoundI(H0 * f);
            // Leaves room for the rounding of positions. With H = 100, a window of 40 and a step
            // of 2 there are 29 rows; the last starts at 56 and ends at 96.
            const int32_t rows = (int32_t)((((int64_t)H - wh) * 1024 - (Q >> 1)) / Q);
            const int32_t cols = (int32_t)((((int64_t)W - ww) * 1024 - (Q >> 1)) / Q);
            if (rows <= 0 || cols <= 0) continue;
            pmjb_afSetImagesForHaarClassifierCascade(c, &sumMat, &sqMat, 0, f);
            // Squared sums are 32-bit: larger windows cannot be normalised exactly.
            if (c->normArea <= 0 || c->normArea * 65025 >= (int64_t)1 << 32) break;
            // Marks belong to one scale; stale ones would send wrong positions to the later
            // stages.
            std::memset(marks, 0, marksBytes);
            const int32_t xstep = kind == 0 ? 3 : 1;
            for (int32_t r = 0; r < rows; ++r) {
                const int32_t y = (512 + r * Q) >> 10;
                for (int32_t col = 0; col < cols;) {
                    const int32_t x = (512 + col * Q) >> 10;
                    int32_t d;
                    if (kind == 0 && !preTests(r, col, Q, x, y, ww, wh))
                        d = 0;   // rejected before the cascade
                    else if (withMargin)
                        d = -1;  // the pre-tests take the place of the first two stages
                    else
                        d = pmjb_EvalWindow(c, x, y, 0, firstPass, nullptr);
                    // A hit skips ahead by xstep, so kind 0 thins out neighbouring hits, while a
                    // rejection moves on by a single column.
                    if (d < 0) {
                        marks[(size_t)r * (W / 2 + 1) + col] = 1;
                        col += xstep;
                    } else {
                        noteDepth(d, x, y, ww, wh);
                        col += 1;
                    }
                }
            }
            if (S > 2) {
                for (int32_t r = 0; r < rows && ok; ++r)
                    for (int32_t col = 0; col < cols && ok; ++col) {
                        if (!marks[(size_t)r * (W / 2 + 1) + col]) continue;
                        // Must repeat the position formula of the first loop, since a mark stores
                        // only the row and column.
                        const int32_t y = (512 + r * Q) >> 10, x = (512 + col * Q) >> 10;
                        int64_t mg = INT64_MAX;
                        const int32_t d = pmjb_EvalWindow(c, x, y, 2, S, withMargin ? &mg : nullptr);
                        if (d < 0) {
                            const pmjb_afHaarCandidate h{withMargin ? mg : 0, x, y, ww, wh, 0};
                            if (!JESTINE_ecl_afSeqPush(cand, &h)) ok = false;
                        } else {
                            noteDepth(d, x, y, ww, wh);
                        }
                    }
            }
        }
    }
    if (ok && !stop) {
        if (cand->total > 0) {
            if (found) *found = 1;
        } else if (keepDepth) {
            // With no real hit, kinds 1 and 2 offer the windows that reached the deepest stage
            // anywhere in the image. *found stays 0, so the caller can tell them from detections.
            int32_t dmin = 0;
            for (size_t i = 0; i < pix; ++i)
                if (depth[i] < dmin) dmin = depth[i];
            if (dmin < 0)
                for (int32_t y = 0; y < H && ok; ++y)
                    for (int32_t x = 0; x < W && ok; ++x) {
                        const size_t i = (size_t)y * W + x;
                        if (depth[i] > dmin) continue;
                        const pmjb_afHaarCandidate h{0, x, y, wsize[2 * i], wsize[2 * i + 1], 0};
                        if (!JESTINE_ecl_afSeqPush(cand, &h)) ok = false;
                    }
        }
    }
    if (ok && !stop && cand->total > 0) ok = pmjb_GroupCandidates(cand, child, kind, result);
    JESTINE_ecl_afReleaseMemStorage(&child);
    JESTINE_afDestroyMemManager(&arena);
    if (!ok) return nullptr;
    return result;
}

// Writes up to two rectangles to out and returns their number: positive for real detections,
// negative when they are only near misses, 0 for none or on failure.
int32_t pmjb_RunFeatureCascade(MHandle mem, const JESTINE_ecl_afImage* img,
                               const JESTINE_ecl_afImage* mask,
                               pmjb_HidHaarClassifierCascade* cascade, __tag_rect out[2],
                               int32_t kind, AbortCallback cb, int32_t user, int32_t total) {
    if (!out || !cascade) return 0;
    JESTINE_ecl_afMemStorage* st = JESTINE_ecl_afCreateMemStorage(mem, 0);
    if (!st) return 0;
    JESTINE_ecl_afClearMemStorage(st);
    static const double kSteps[4] = {1.5, 1.3, 1.3, 1.3};  // kinds 1..4
    const double s = kind >= 1 && kind <= 4 ? kSteps[kind - 1] : 1.2;
    int32_t found = 0;
    JESTINE_ecl_afSeq* res = pmjb_afHaarDetectObjects(mem, img, mask, cascade, st, s, kind, &found, cb, user, total);
    int32_t written = 0;
    if (res) {
        auto at = [&](int32_t i) { return static_cast<const pmjb_afHaarCandidate*>(JESTINE_ecl_afGetSeqElem(res, i)); };
        const pmjb_afHaarCandidate* kept[2] = {nullptr, nullptr};
        // Keeps the two rectangles with the most neighbours, the best first. Counts of 2, 5, 3
        // give 2, then 5 and 2, then 5 and 3; a tie with the leader leaves it in front.
        if (kind != 0) {
            for (int32_t i = 0; i < res->total; ++i) {
                const pmjb_afHaarCandidate* h = at(i);
                if (kept[0] && h->neighbours > kept[0]->neighbours) {
                    kept[1] = kept[0];
                    kept[0] = h;
                } else if (!kept[0]) {
                    kept[0] = h;
                } else if (!kept[1] || h->neighbours > kept[1]->neighbours) {
                    kept[1] = h;
                }
            }
        } else {
            // Kind 0 yields at most one rectangle, the one with the largest summed margin.
            for (int32_t i = 0; i < res->total; ++i)
                if (!kept[0] || at(i)->margin > kept[0]->margin) kept[0] = at(i);
        }
        for (int32_t k = 0; k < 2; ++k)
            if (kept[k]) {
                // Copied out before the storage is released, because kept points into it. Right
                // and bottom are one past the last pixel.
                out[written] = __tag_rect{kept[k]->x, kept[k]->y, kept[k]->x + kept[k]->width, kept[k]->y + kept[k]->height};
                ++written;
            }
    }
    JESTINE_ecl_afReleaseMemStorage(&st);
    return found ? written : -written;
}
