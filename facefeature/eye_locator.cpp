// Eye-centre locator: lookup-table Haar cascade, its stored format and loader, the scan
// with its grouping, the region copy and the dark-band fallback.
#include "eye_locator.h"

#include <cstring>

#include "feature_cascade.h"
#include "mmem.h"

namespace {

constexpr int32_t kWork = 68;           // work image side
// Number of offsets ClassifierOffsets writes for a kind: base, width and height, plus a second
// base where there is a second cell, plus that cell's own sides for kind 6. The loader reserves
// memory by these numbers and the scan advances by them, so they must change together with that
// function.
constexpr int32_t kWordsByKind[JESTINE_KINDS] = {3, 3, 3, 3, 3, 4, 6, 4, 4, 4, 4};
// Upper bound for the scale count the loader accepts. It also sizes the local scale array of the
// scan, so raising one without the other would overrun.
constexpr int32_t kMaxScales = 4;
constexpr int32_t kTwoMeansMaxIterations = 100;

inline int32_t RdI32(const uint8_t* p) {
    return (int32_t)((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24));
}

// Works for powers of two only, because the mask clears the low bits: Align(13, 8) is 20 & ~7 =
// 16.
inline size_t Align(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }

// Scales a window length by q / 1024, rounding to nearest. At scale 1.520875 q is 1557, so 7
// becomes (10899 + 512) >> 10 = 11.
inline int32_t Rq(int32_t v, int32_t q) { return (v * q + 512) >> 10; }
// Half of the scaled length, rounded up. The scaled 11 gives cells of 6, so two cells cover 12
// pixels, one more than the scaled rectangle.
inline int32_t Hq(int32_t v, int32_t q) { return (Rq(v, q) + 1) >> 1; }
// A third of the scaled length, with 1365 / 4096 standing for 1 / 3: a scaled 11 gives (15015 +
// 2048) >> 12 = 4.
inline int32_t Tq(int32_t v, int32_t q) { return (Rq(v, q) * 1365 + 2048) >> 12; }
// Scales and takes a quarter in one shift. The added 512 is an eighth of 4096, so a fraction
// rounds up from 0.875: at q = 1557 a length of 12 gives 4.
inline int32_t Qq(int32_t v, int32_t q) { return (v * q + 512) >> 12; }
// Rounds twice the scaled length and then halves it upwards, so a fraction of a quarter can
// already round up. At q = 1557 a length of 14 gives 22, where Rq gives 21.
inline int32_t Dq(int32_t v, int32_t q) { return (((2 * v * q + 512) >> 10) + 1) >> 1; }

struct R4 {
    int32_t x, y, w, h;
};
inline R4 RectAt(const uint8_t* r) { return R4{r[0], r[1], r[2], r[3]}; }

// Offsets of a classifier at scale q, and the furthest column and row it reaches.
void ClassifierOffsets(int32_t kind, const uint8_t* rects, int32_t q, int32_t step, int32_t* out,
                       int32_t* extX, int32_t* extY) {
    const R4 a = RectAt(rects), b = RectAt(rects + 4);
    int32_t ox = Rq(a.x, q), oy = Rq(a.y, q);
    int32_t cw = 0, ch = 0, ex = 0, ey = 0;
    // Keeps the largest exclusive right and bottom edge. In an integral image that edge is itself
    // the last column or row read, so the scan can compare it with the image size directly.
    auto reach = [&](int32_t x, int32_t y, int32_t w, int32_t h) {
        if (x + w > ex) ex = x + w;
        if (y + h > ey) ey = y + h;
    };
    // The reach is built from whole cells instead of the scaled rectangle, because rounding a cell
    // up can push the run past the rectangle's own edge.
    switch (kind) {
        case 0: cw = Hq(a.w, q); ch = Rq(a.h, q); reach(ox, oy, 2 * cw, ch); break;
        case 1: cw = Rq(b.w, q); ch = Hq(a.h, q); reach(ox, oy, cw, 2 * ch); break;
        case 2: cw = Tq(a.w, q); ch = Rq(a.h, q); reach(ox, oy, 3 * cw, ch); break;
        case 3: cw = Rq(b.w, q); ch = Tq(a.h, q); reach(ox, oy, cw, 3 * ch); break;
        case 4: cw = Hq(a.w, q); ch = Hq(a.h, q); reach(ox, oy, 2 * cw, 2 * ch); break;
        default: break;
    }
    if (kind <= 4) {
        // Offsets are flattened with the row step of the integral image, so they hold for one
        // image width and have to be worked out again for another. The cell height is also stored
        // in row steps, which spares the scan a multiplication.
        out[0] = oy * step + ox;
        out[1] = cw;
        out[2] = ch * step;
    } else if (kind == 5) {
        cw = Dq(a.w, q);
        ch = Dq(a.h, q);
        int32_t bx, by;
        // The order of these tests matters. Cells sharing a column or row, or half a cell apart
        // vertically, keep their own scaled positions; the remaining pairs are diagonal. There one
        // cell is placed from the other's edge so that they still touch. With a.x = 3, width 5 and
        // b.x = 8 at q = 1557, bx is 5 + 8 = 13, while scaling 8 directly gives 12 and an overlap
        // of one column.
        if (a.x == b.x) {
            bx = Rq(a.x, q); by = Rq(b.y, q);
        } else if (a.y == b.y) {
            bx = Rq(b.x, q); by = Rq(a.y, q);
        } else if (b.y - a.y == (a.h >> 1)) {
            bx = Rq(b.x, q); by = Rq(b.y, q);
        } else if (a.x < b.x) {
            bx = Rq(a.x, q) + cw; by = Rq(a.y, q) + ch;
        } else {
            bx = Rq(b.x, q); by = Rq(a.y, q) + ch;
            ox = Rq(b.x, q) + cw;
        }
        reach(ox, oy, cw, ch);
        reach(bx, by, cw, ch);
        out[0] = oy * step + ox;
        out[1] = cw;
        out[2] = ch * step;
        out[3] = by * step + bx;
    } else if (kind == 6) {
        const int32_t aw = Rq(a.w, q), ah = Rq(a.h, q);
        int32_t bx, by;
        if (a.x < b.x) {
            bx = Rq(a.x, q) + aw; by = Rq(a.y, q) + ah;
        } else {
            bx = Rq(b.x, q); by = Rq(a.y, q) + ah;
            // The second cell is the first one turned on its side: ah wide and aw high. The first
            // cell therefore starts ah to the right of bx, not aw.
            ox = Rq(b.x, q) + ah;
        }
        reach(ox, oy, aw, ah);
        reach(bx, by, ah, aw);
        out[0] = oy * step + ox;
        out[1] = aw;
        out[2] = ah * step;
        out[3] = by * step + bx;
        out[4] = ah;
        out[5] = aw * step;
    } else {
        // Kinds 7 to 10: a run of three or four cells and the one cell b of them.
        int32_t bx, by;
        if (kind == 7) { cw = Tq(a.w, q); ch = Rq(a.h, q); bx = Rq(b.x, q); by = oy; reach(ox, oy, 3 * cw, ch); }
        else if (kind == 8) { cw = Rq(b.w, q); ch = Tq(a.h, q); bx = ox; by = Rq(b.y, q); reach(ox, oy, cw, 3 * ch); }
        else if (kind == 9) { cw = Qq(a.w, q); ch = Rq(a.h, q); bx = Rq(b.x, q); by = oy; reach(ox, oy, 4 * cw, ch); }
        else { cw = Rq(b.w, q); ch = Qq(a.h, q); bx = ox; by = Rq(b.y, q); reach(ox, oy, cw, 4 * ch); }
        // Cell b is rounded from its own coordinates and may end beyond the run, so its reach is
        // counted separately.
        reach(bx, by, cw, ch);
        out[0] = oy * step + ox;
        out[1] = cw;
        out[2] = ch * step;
        out[3] = by * step + bx;
    }
    *extX = ex;
    *extY = ey;
}

// Cell sum at integral offset p with cell width dx and height dy (dy in row steps).
inline uint32_t CellSum(const int32_t* I, int32_t p, int32_t dx, int32_t dy) {
    // The subtraction is done unsigned because the integral wraps modulo 2^32. The wraps cancel
    // and the result is exact as long as the cell's own sum fits; signed arithmetic could
    // overflow, which is undefined.
    return (uint32_t)I[p] - (uint32_t)I[p + dx] - (uint32_t)I[p + dy] + (uint32_t)I[p + dx + dy];
}

inline int32_t FeatureValue(int32_t kind, const int32_t* I, int32_t p, const int32_t* o) {
    const int32_t b = p + o[0], dx = o[1], dy = o[2];
    // The weights balance the areas, so a uniform patch gives zero. For a run of three equal
    // cells, three times the middle minus the whole run is 3 * 100 - 300 = 0 when each cell sums
    // to 100.
    uint32_t v = 0;
    switch (kind) {
        case 0: v = CellSum(I, b, dx, dy) - CellSum(I, b + dx, dx, dy); break;
        case 1: v = CellSum(I, b, dx, dy) - CellSum(I, b + dy, dx, dy); break;
        case 2: v = 3u * CellSum(I, b + dx, dx, dy) - CellSum(I, b, 3 * dx, dy); break;
        case 3: v = 3u * CellSum(I, b + dy, dx, dy) - CellSum(I, b, dx, 3 * dy); break;
        case 4:
            v = CellSum(I, b, dx, dy) + CellSum(I, b + dx + dy, dx, dy) - CellSum(I, b + dx, dx, dy) -
                CellSum(I, b + dy, dx, dy);
            break;
        case 5: v = CellSum(I, p + o[3], dx, dy) - CellSum(I, b, dx, dy); break;
        case 6: v = CellSum(I, p + o[3], o[4], o[5]) - CellSum(I, b, dx, dy); break;
        case 7: v = 3u * CellSum(I, p + o[3], dx, dy) - CellSum(I, b, 3 * dx, dy); break;
        case 8: v = 3u * CellSum(I, p + o[3], dx, dy) - CellSum(I, b, dx, 3 * dy); break;
        case 9: v = 4u * CellSum(I, p + o[3], dx, dy) - CellSum(I, b, 4 * dx, dy); break;
        default: v = 4u * CellSum(I, p + o[3], dx, dy) - CellSum(I, b, dx, 4 * dy); break;
    }
    return (int32_t)v;
}

// Scales of the scan, largest first.
int32_t ScanScales(int32_t count, double* out) {
    double s = 1.520875;
    for (int32_t k = 1; k < count; ++k) s *= 1.15;
    int32_t n = 0;
    // The limit lies 0.0001 below the smallest scale, so rounding errors from multiplying up and
    // dividing down again do not lose the last step. A count of 3 gives about 2.0114, 1.7490 and
    // 1.5209.
    while (s > 1.520775 && n < count) {
        out[n++] = s;
        s *= 0.8695652173913044;
    }
    return n;
}

}  // namespace

uint32_t JESTINE_ecl_LUTHaarCascadeBytes(int32_t kind, int32_t scales) {
    // The block size follows from kind and scale count, not from the table; a table that needs
    // more is refused by the loader. Kind 1 with three scales gives 7436 * 3 + 122932 = 145240
    // bytes.
    uint32_t b;
    switch (kind) {
        case 0: b = 2088u * scales + 33888u; break;
        case 1: b = 7436u * scales + 122932u; break;
        case 2: b = 12888u * scales + 85256u; break;
        default: b = 43218u * scales + 95750u; break;
    }
    return (b + 3u) & ~3u;
}

JESTINE_ecl_LUTHaarCascade* JESTINE_ecl_LoadLUTHidCascade(MHandle mem, const uint8_t* table,
                                                         uint32_t size, int32_t scales,
                                                         int32_t kind) {
    // The length to read comes from the size argument; the size word inside the table is not
    // looked at.
    if (!table || size < 16 || scales < 1 || scales > kMaxScales) return nullptr;
    const int32_t stageCount = RdI32(table + 4), ww = RdI32(table + 8), wh = RdI32(table + 12);
    // Window sides of at least 3 keep the area positive later, where a border of one unit is taken
    // off both ends.
    if (stageCount < 1 || stageCount > 1000 || ww < 3 || wh < 3 || ww > 255 || wh > 255) return nullptr;

    // First pass: validate the table and measure the in-memory image.
    size_t need = Align(sizeof(JESTINE_ecl_LUTHaarCascade), 8);
    need += sizeof(int64_t) * scales;
    need = Align(need, 8) + sizeof(JESTINE_ecl_LUTHaarStage) * stageCount;
    size_t pos = 16;
    for (int32_t s = 0; s < stageCount; ++s) {
        // pos never passes size, so the unsigned difference cannot wrap. A stage header is 13
        // words: the total, eleven counts and the threshold.
        if (size - pos < 52) return nullptr;
        const uint8_t* h = table + pos;
        const int32_t n = RdI32(h);
        int32_t sum = 0, words = 0;
        for (int32_t k = 0; k < JESTINE_KINDS; ++k) {
            const int32_t c = RdI32(h + 4 + 4 * k);
            // The cap keeps the totals far inside 32 bits: eleven counts of 100000 at six words
            // make 6.6 million.
            if (c < 0 || c > 100000) return nullptr;
            sum += c;
            words += c * kWordsByKind[k];
        }
        if (n < 0 || sum != n) return nullptr;
        pos += 52;
        for (int32_t k = 0, idx = 0; k < JESTINE_KINDS; ++k)
            for (int32_t c = 0; c < RdI32(h + 4 + 4 * k); ++c, ++idx) {
                const size_t rec = k == 4 ? 212 : 208;
                if (size - pos < rec) return nullptr;
                const uint8_t* r = table + pos;
                const int32_t nr = k == 4 ? 3 : 2;
                for (int32_t i = 0; i < nr; ++i) {
                    const uint8_t* q = r + 4 * i;
                    // Rectangles must be non-empty and lie inside the window, since the offsets
                    // and the reach of the scan are derived from them unchecked.
                    if (q[2] == 0 || q[3] == 0 || q[0] + q[2] > ww || q[1] + q[3] > wh) return nullptr;
                }
                // Kind 5 takes the size of both cells from the first rectangle, so unequal widths
                // are refused. Kind 6 treats its second cell as the first one turned, and equal
                // widths are refused there.
                if (k == 5 && r[2] != r[6]) return nullptr;
                if (k == 6 && r[2] == r[6]) return nullptr;
                pos += rec;
            }
        need = Align(need, 8) + (size_t)n * 12;
        need = Align(need, 8) + (size_t)words * 4 * scales;
        need += (size_t)n * 8 + (size_t)n * 4 * JESTINE_LUT_BINS;
    }
    const uint32_t bytes = JESTINE_ecl_LUTHaarCascadeBytes(kind, scales);
    if (need > bytes) return nullptr;

    auto* block = static_cast<uint8_t*>(JESTINE_ecl_afAlloc(bytes, mem));
    if (!block) return nullptr;
    // Zeroing leaves the image views and corner pointers null until a scan sets them, and the
    // unused third rectangle of a record as zeros.
    std::memset(block, 0, bytes);
    auto* c = reinterpret_cast<JESTINE_ecl_LUTHaarCascade*>(block);
    c->stageCount = stageCount;
    c->scaleCount = scales;
    c->windowWidth = ww;
    c->windowHeight = wh;
    c->blockSize = bytes;
    size_t at = Align(sizeof(JESTINE_ecl_LUTHaarCascade), 8);
    c->areas = reinterpret_cast<int64_t*>(block + at);
    at += sizeof(int64_t) * scales;
    double sk = 1.520875;
    // Areas are stored from the largest scale down, the order of ScanScales, so one index serves
    // both. The sides leave out one window unit at each edge and are rounded as the scan rounds
    // them; the variance is wrong if the two differ.
    for (int32_t k = 0; k < scales; ++k, sk *= 1.15)
        c->areas[scales - 1 - k] = (int64_t)(int32_t)((wh - 2) * sk + 0.5) * (int32_t)((ww - 2) * sk + 0.5);
    at = Align(at, 8);
    c->stages = reinterpret_cast<JESTINE_ecl_LUTHaarStage*>(block + at);
    at += sizeof(JESTINE_ecl_LUTHaarStage) * stageCount;
    pos = 16;
    for (int32_t s = 0; s < stageCount; ++s) {
        JESTINE_ecl_LUTHaarStage& st = c->stages[s];
        const uint8_t* h = table + pos;
        st.count = RdI32(h);
        int32_t words = 0;
        for (int32_t k = 0; k < JESTINE_KINDS; ++k) {
            st.kindCount[k] = RdI32(h + 4 + 4 * k);
            words += st.kindCount[k] * kWordsByKind[k];
        }
        // With one taken off, the scan's test "sum <= value" rejects exactly the sums below the
        // stored threshold. The unsigned subtraction avoids overflow at the lowest integer.
        st.thresholdMinus1 = (int32_t)((uint32_t)RdI32(h + 48) - 1u);
        pos += 52;
        at = Align(at, 8);
        st.rects = block + at;
        at += (size_t)st.count * 12;
        at = Align(at, 8);
        for (int32_t k = 0; k < scales; ++k) {
            // One offset array per scale is only reserved here. The scan fills it, because the
            // values depend on the row step of the image.
            st.offsets[k] = reinterpret_cast<int32_t*>(block + at);
            at += (size_t)words * 4;
        }
        st.pairs = reinterpret_cast<int32_t*>(block + at);
        at += (size_t)st.count * 8;
        st.luts = reinterpret_cast<int32_t*>(block + at);
        at += (size_t)st.count * 4 * JESTINE_LUT_BINS;
        for (int32_t i = 0; i < st.count; ++i) {
            int32_t k = 0, acc = 0;
            while (i >= acc + st.kindCount[k]) acc += st.kindCount[k++];
            const uint8_t* r = table + pos;
            const int32_t nr = k == 4 ? 3 : 2;
            std::memcpy(st.rects + 12 * i, r, (size_t)4 * nr);
            const uint8_t* rest = r + 4 * nr;
            for (int32_t j = 0; j < JESTINE_LUT_BINS; ++j) st.luts[i * JESTINE_LUT_BINS + j] = RdI32(rest + 4 * j);
            const int32_t cOff = RdI32(rest + 4 * JESTINE_LUT_BINS);
            // 8192 is half of 2^14, the rounding term for the scan's shift by 14. Folding it into
            // the negated offset saves an addition per classifier in the inner loop.
            st.pairs[2 * i] = (int32_t)(8192u - (uint32_t)cOff);
            st.pairs[2 * i + 1] = RdI32(rest + 4 * JESTINE_LUT_BINS + 4);
            pos += 4 * nr + 4 * JESTINE_LUT_BINS + 8;
        }
    }
    return c;
}

void JESTINE_ecl_ReleaseLUTHidCascade(MHandle mem, JESTINE_ecl_LUTHaarCascade** cascade) {
    if (!cascade || !*cascade) return;
    // Stages, offsets and lookup tables lie inside this one block, so a single free releases
    // everything and pointers taken from the cascade die with it.
    JESTINE_ecl_afFree(*cascade, mem);
    *cascade = nullptr;
}

int32_t JESTINE_ecl_afIsSameGroup(const void* pa, const void* pb) {
    const auto* a = static_cast<const JESTINE_ecl_Hit*>(pa);
    const auto* b = static_cast<const JESTINE_ecl_Hit*>(pb);
    // Positions may differ by about a fifth of a's size, and the two widths by a factor of about
    // 1.2. For a width of 30 the shift allowed is 32 / 5 = 6 and the widest partner is (91 * 2) /
    // 5 = 36. Heights are not compared with each other.
    const int32_t tx = (a->width + 2) / 5, ty = (a->height + 2) / 5;
    if (b->x < a->x - tx || b->x > a->x + tx) return 0;
    if (b->y < a->y - ty || b->y > a->y + ty) return 0;
    if (b->width > ((3 * a->width + 1) * 2) / 5) return 0;
    if (a->width > ((3 * b->width + 1) * 2) / 5) return 0;
    return 1;
}

JESTINE_ecl_afSeq* JESTINE_ecl_GroupHits(const JESTINE_ecl_afSeq* raw,
                                         JESTINE_ecl_afMemStorage* storage, int32_t m) {
    // A null result means memory ran out, while an empty sequence means nothing survived. Callers
    // rely on the difference. A null raw list counts as empty.
    JESTINE_ecl_afSeq* out = JESTINE_ecl_afCreateSeq(storage, sizeof(JESTINE_ecl_Hit));
    if (!out || !raw) return out;
    if (m == 0) {
        for (int32_t i = 0; i < raw->total; ++i)
            if (!JESTINE_ecl_afSeqPush(out, JESTINE_ecl_afGetSeqElem(raw, i))) return nullptr;
        return out;
    }
    if (raw->total == 0) return out;
    int32_t* labels = nullptr;
    const int32_t nc = JESTINE_ecl_afPartitionSeq(raw, storage, &labels, JESTINE_ecl_afIsSameGroup);
    if (nc < 0) return nullptr;
    // Six 64-bit totals per class: member count, x, y, width, height and confidence.
    auto* acc = static_cast<int64_t*>(afStorageAlloc(storage, sizeof(int64_t) * 6 * (size_t)nc));
    if (!acc) return nullptr;
    std::memset(acc, 0, sizeof(int64_t) * 6 * (size_t)nc);
    for (int32_t i = 0; i < raw->total; ++i) {
        const auto* h = static_cast<const JESTINE_ecl_Hit*>(JESTINE_ecl_afGetSeqElem(raw, i));
        int64_t* a = acc + 6 * labels[i];
        a[0] += 1; a[1] += h->x; a[2] += h->y; a[3] += h->width; a[4] += h->height; a[5] += h->confidence;
    }
    int64_t best = 0;
    for (int32_t k = 0; k < nc; ++k)
        if (acc[6 * k] > best) best = acc[6 * k];
    // When even the largest class has fewer than m members, nothing is reported.
    if (best < m) return out;
    JESTINE_ecl_afSeq* avg = JESTINE_ecl_afCreateSeq(storage, sizeof(JESTINE_ecl_Hit));
    if (!avg) return nullptr;
    for (int32_t k = 0; k < nc; ++k) {
        const int64_t* a = acc + 6 * k;
        // Smaller classes are discarded even if they reach m; classes tied for the highest count
        // all stay.
        if (a[0] != best) continue;
        const int64_t n = a[0];
        JESTINE_ecl_Hit h;
        // Rounds the mean to nearest in integers: a sum of 11 over 4 hits gives (22 + 4) / 8 = 3.
        // The confidence below is truncated instead.
        h.x = (int32_t)((2 * a[1] + n) / (2 * n));
        h.y = (int32_t)((2 * a[2] + n) / (2 * n));
        h.width = (int32_t)((2 * a[3] + n) / (2 * n));
        h.height = (int32_t)((2 * a[4] + n) / (2 * n));
        h.neighbours = (int32_t)n;
        h.confidence = (int32_t)(a[5] / n);
        if (!JESTINE_ecl_afSeqPush(avg, &h)) return nullptr;
    }
    for (int32_t i = 0; i < avg->total; ++i) {
        const auto* hi = static_cast<const JESTINE_ecl_Hit*>(JESTINE_ecl_afGetSeqElem(avg, i));
        bool drop = false;
        for (int32_t j = 0; j < avg->total && !drop; ++j) {
            if (j == i) continue;
            const auto* hj = static_cast<const JESTINE_ecl_Hit*>(JESTINE_ecl_afGetSeqElem(avg, j));
            const int32_t dx = (int32_t)(hj->width * 0.2 + 0.5), dy = (int32_t)(hj->height * 0.2 + 0.5);
            const int32_t n = hi->neighbours;
            // Drops a box lying inside another one widened by a fifth of its size. The averages
            // all carry the same count here, so the last condition is decided by n < 3: boxes
            // backed by one or two hits can be dropped, better supported ones stay.
            if (hi->x >= hj->x - dx && hi->y >= hj->y - dy && hi->x + hi->width <= hj->x + hj->width + dx &&
                hi->y + hi->height <= hj->y + hj->height + dy &&
                (hj->neighbours > (n > 3 ? n : 3) || n < 3))
                drop = true;
        }
        if (!drop && !JESTINE_ecl_afSeqPush(out, hi)) return nullptr;
    }
    return out;
}

JESTINE_ecl_afSeq* JESTINE_ecl_HaarDetectObjects(const JESTINE_ecl_afImage* img,
                                                 JESTINE_ecl_LUTHaarCascade* c,
                                                 JESTINE_ecl_afMemStorage* storage, MHandle mem,
                                                 int32_t minNeighbours) {
    // Returns before anything is allocated, and before the cleanup at the end dereferences the
    // cascade.
    if (!img || !c || !storage || img->depth != AF_DEPTH_8U || img->channels != 1) return nullptr;
    const int32_t W = img->width, H = img->height;
    JESTINE_ecl_afImage* sum = JESTINE_ecl_afCreateImage(mem, W + 1, H + 1, AF_DEPTH_32S, 1);
    JESTINE_ecl_afImage* sq = JESTINE_ecl_afCreateImage(mem, W + 1, H + 1, AF_DEPTH_32S, 1);
    JESTINE_ecl_afSeq* raw = JESTINE_ecl_afCreateSeq(storage, sizeof(JESTINE_ecl_Hit));
    JESTINE_ecl_afSeq* result = nullptr;
    // Null images stop the chain before the integral is computed. Control then falls through to
    // the shared cleanup, and the result stays null.
    bool ok = sum && sq && raw && JESTINE_ecl_afIntegral(img, sum, sq) == 0;
    if (ok) {
        // The cascade doubles as the scan's workspace for views, corners and offsets, so one
        // cascade must not serve two scans at the same time.
        c->sum = JESTINE_ecl_afGetMat(sum);
        c->sqsum = JESTINE_ecl_afGetMat(sq);
        const int32_t step = c->sum.step;
        const int32_t* I = c->sum.data;
        const int32_t* Q = c->sqsum.data;
        double scales[kMaxScales];
        const int32_t ns = ScanScales(c->scaleCount, scales);
        for (int32_t si = 0; si < ns && ok; ++si) {
            const double s = scales[si];
            const int32_t q = (int32_t)(s * 1024);
            // Offsets of every classifier at this scale.
            int32_t extX = 0, extY = 0;
            // Offsets are rebuilt on every call because they contain this image's row step. They
            // are written by stage and kind in the same order in which the evaluation below
            // consumes them.
            for (int32_t st = 0; st < c->stageCount; ++st) {
                JESTINE_ecl_LUTHaarStage& g = c->stages[st];
                int32_t* o = g.offsets[si];
                for (int32_t k = 0, i = 0; k < JESTINE_KINDS; ++k)
                    for (int32_t n = 0; n < g.kindCount[k]; ++n, ++i) {
                        int32_t ex, ey;
                        ClassifierOffsets(k, g.rects + 12 * i, q, step, o, &ex, &ey);
                        o += kWordsByKind[k];
                        if (ex > extX) extX = ex;
                        if (ey > extY) extY = ey;
                    }
            }
            // The scan step in 1 / 1024 pixels, at least two pixels: 2048 for scales up to 2, and
            // 2059 at about 2.0114.
            const int32_t qstep = (int32_t)((s > 2.0 ? s : 2.0) * 1024);
            const int32_t ww = (int32_t)(c->windowWidth * s + 0.5), wh = (int32_t)(c->windowHeight * s + 0.5);
            // Number of start positions, kept half a step short of the free space. A 20-unit
            // window at 1.520875 is 30 pixels wide, so in a 68-pixel image nx is (38 * 1024 -
            // 1024) / 2048 = 18 and x runs 0, 2, up to 34.
            const int32_t nx = ((W - ww) * 1024 - qstep / 2) / qstep;
            const int32_t ny = ((H - wh) * 1024 - qstep / 2) / qstep;
            // The window does not fit at this scale. Smaller scales follow, so the loop goes on.
            if (nx <= 0 || ny <= 0) continue;
            // r is the scaled width of the one-unit border. Brightness and contrast are measured
            // inside that border, from r to ex and from r to ey.
            const int32_t r = (int32_t)(s + 0.5);
            const int32_t ex = (int32_t)((c->windowWidth - 2) * s + 0.5) + r;
            const int32_t ey = (int32_t)((c->windowHeight - 2) * s + 0.5) + r;
            const int64_t area = c->areas[si];
            // The corner pointers already include their offsets, so a single index p reads all
            // four corners of a window.
            c->sqCorner[0] = Q + r * step + r; c->sqCorner[1] = Q + r * step + ex;
            c->sqCorner[2] = Q + ey * step + r; c->sqCorner[3] = Q + ey * step + ex;
            c->sumCorner[0] = I + r * step + r; c->sumCorner[1] = I + r * step + ex;
            c->sumCorner[2] = I + ey * step + r; c->sumCorner[3] = I + ey * step + ex;
            c->extentX[si] = extX;
            c->extentY[si] = extY;
            // A window must keep every cell it reads inside the integral image.
            const int32_t reachX = extX > ww ? (extX > ex ? extX : ex) : (ww > ex ? ww : ex);
            const int32_t reachY = extY > wh ? (extY > ey ? extY : ey) : (wh > ey ? wh : ey);
            for (int32_t j = 0; j < ny && ok; ++j) {
                const int32_t y = (512 + j * qstep) >> 10;
                if (y + reachY > H) break;
                int32_t i = 0;
                while (i < nx) {
                    const int32_t x = (512 + i * qstep) >> 10;
                    // x grows with i, so once a window sticks out the rest of the row does too.
                    // The break on y works the same way.
                    if (x + reachX > W) break;
                    const int32_t p = y * step + x;
                    const int64_t wsum = (int64_t)(uint32_t)((uint32_t)c->sumCorner[0][p] - (uint32_t)c->sumCorner[1][p] -
                                                             (uint32_t)c->sumCorner[2][p] + (uint32_t)c->sumCorner[3][p]);
                    // Wrapped differences are read as unsigned, which is exact while the true sum
                    // is below 2^32. Even the full 68 x 68 work image stays under that: 4624 *
                    // 65025 is about 301 million.
                    const int64_t wsq = (int64_t)(uint32_t)((uint32_t)c->sqCorner[0][p] - (uint32_t)c->sqCorner[1][p] -
                                                            (uint32_t)c->sqCorner[2][p] + (uint32_t)c->sqCorner[3][p]);
                    // This is the variance times the area squared. Four pixels 0, 0, 2, 2 give 4 *
                    // 8 - 4 * 4 = 16, whose root 4 is the deviation 1 times the area 4.
                    const int64_t var = area * wsq - wsum * wsum;
                    // A flat window has no contrast to normalise by and would lead to a division
                    // by zero below, so it is skipped together with the next position.
                    if (var <= 0) {
                        i += 2;
                        continue;
                    }
                    const uint64_t sd = pmjb_afSqrt64((uint64_t)var);
                    // The reciprocal of the contrast in fixed point. Doubling the contrast doubles
                    // the features and halves norm, so the lookup bins stay put. The root is at
                    // least 1 here, which keeps the quotient within 2^28.
                    const int32_t norm = (int32_t)((1ll << 28) / (int64_t)sd);
                    int32_t confidence = 0;
                    int32_t failedAt = -1;
                    for (int32_t st = 0; st < c->stageCount; ++st) {
                        const JESTINE_ecl_LUTHaarStage& g = c->stages[st];
                        const int32_t* o = g.offsets[si];
                        uint32_t stageSum = 0;
                        for (int32_t k = 0, ci = 0; k < JESTINE_KINDS; ++k)
                            for (int32_t n = 0; n < g.kindCount[k]; ++n, ++ci) {
                                const int32_t v = FeatureValue(k, I, p, o);
                                o += kWordsByKind[k];
                                // The cast is applied before the shift, so negative values shift
                                // with their sign. With sd = 16384, norm is also 16384, and a
                                // feature of 100 with zero offset gives (1638400 + 8192) >> 14 =
                                // 100.
                                const int32_t t = (int32_t)((uint32_t)v * (uint32_t)norm + (uint32_t)g.pairs[2 * ci]) >> 14;
                                // Multiplies by the bin scale and rounds to nearest in units of
                                // 2^21: t = 100 with a scale of 65536 gives 3.125, so bin 3.
                                // Values outside the table are then clamped to the end bins, which
                                // keeps the lookup in range.
                                int32_t bin = (int32_t)((uint32_t)t * (uint32_t)g.pairs[2 * ci + 1] + 1048576u) >> 21;
                                if (bin < 0) bin = 0;
                                if (bin > JESTINE_LUT_BINS - 1) bin = JESTINE_LUT_BINS - 1;
                                stageSum += (uint32_t)g.luts[ci * JESTINE_LUT_BINS + bin];
                            }
                        if ((int32_t)stageSum <= g.thresholdMinus1) {
                            failedAt = st;
                            break;
                        }
                        // Adds up by how much each passed stage exceeded its limit, in units of
                        // 1024.
                        confidence += (int32_t)(((int64_t)(int32_t)stageSum - g.thresholdMinus1) >> 10);
                    }
                    // A window refused by the very first stage makes its right neighbour
                    // unpromising, so that one is skipped. A window that got further has its
                    // neighbour tested, since an eye may be close.
                    if (failedAt == 0) {
                        i += 2;
                    } else if (failedAt > 0) {
                        i += 1;
                    } else {
                        const JESTINE_ecl_Hit h{x, y, ww, wh, 0, confidence};
                        if (!JESTINE_ecl_afSeqPush(raw, &h)) ok = false;
                        i += 2;
                    }
                }
            }
        }
        if (ok) result = JESTINE_ecl_GroupHits(raw, storage, minNeighbours);
    }
    // The views point into the two images released next, so they are cleared first and the cascade
    // keeps no dangling pointers.
    c->sum = JESTINE_ecl_afMat{0, 0, 0, nullptr};
    c->sqsum = c->sum;
    for (int32_t k = 0; k < 4; ++k) c->sqCorner[k] = c->sumCorner[k] = nullptr;
    JESTINE_ecl_afReleaseImage(mem, &sum);
    JESTINE_ecl_afReleaseImage(mem, &sq);
    return result;
}

int32_t JESTINE_ecl_CropRegionToImage(const __tag_PSVL_OFFSCREEN* image, JESTINE_ecl_afImage* work,
                                      int32_t x0, int32_t y0, int32_t w, int32_t h, int32_t mirror,
                                      int32_t orientation) {
    if (!image || !work || work->depth != AF_DEPTH_8U || work->channels != 1) return 2;
    const uint32_t f = image->u32PixelArrayFormat;
    if (f != 0x601 && f != 0x701 && f != 0x801) return 3;
    if (!image->ppu8Plane[0] || w < 1 || h < 1) return 2;
    const int32_t Wk = work->width, Hk = work->height;
    const int32_t IW = image->i32Width, IH = image->i32Height, pitch = image->pi32Pitch[0];
    const uint8_t* src = image->ppu8Plane[0];
    // For orientations 2 and 3 the work image's columns run along the source height, so the two
    // source sides change places in the step sizes.
    const bool turned = orientation == 2 || orientation == 3;
    // Source pixels per work pixel in 16.16 fixed point: 34 pixels spread over 68 columns give
    // 32768, half a pixel per column.
    const int64_t sx = ((int64_t)(turned ? h : w) << 16) / Wk;
    const int64_t sy = ((int64_t)(turned ? w : h) << 16) / Hk;
    auto pix = [&](int32_t x, int32_t y) -> int32_t {
        // Positions are kept inside the image whatever the region says.
        x = x < 0 ? 0 : (x >= IW ? IW - 1 : x);
        y = y < 0 ? 0 : (y >= IH ? IH - 1 : y);
        return src[(size_t)y * pitch + x];
    };
    for (int32_t r = 0; r < Hk; ++r) {
        uint8_t* drow = afRow(work, r);
        for (int32_t c = 0; c < Wk; ++c) {
            int64_t X, Y;
            switch (orientation) {
                // Orientation 2 moves right with the rows and up with the columns, orientation 3
                // moves left and down, and 4 walks both axes backwards. ScanRegion inverts exactly
                // these mappings, so the two switches must change together.
                case 2: X = ((int64_t)x0 << 16) + r * sy; Y = ((int64_t)(y0 + h) << 16) - c * sx; break;
                case 3: X = ((int64_t)(x0 + w) << 16) - r * sy; Y = ((int64_t)y0 << 16) + c * sx; break;
                case 4: X = ((int64_t)(x0 + w) << 16) - c * sx; Y = ((int64_t)(y0 + h) << 16) - r * sy; break;
                default: X = ((int64_t)x0 << 16) + c * sx; Y = ((int64_t)y0 << 16) + r * sy; break;
            }
            const int32_t x = (int32_t)(X >> 16), y = (int32_t)(Y >> 16);
            const int32_t fx = (int32_t)(X & 0xFFFF), fy = (int32_t)(Y & 0xFFFF);
            int32_t v;
            // On the region's last column or row there is no neighbour inside the region to blend
            // with, so the nearest pixel is taken unblended.
            if (x + 1 >= x0 + w || y + 1 >= y0 + h) {
                v = pix(x, y);
            } else {
                const int32_t p00 = pix(x, y), p10 = pix(x + 1, y), p01 = pix(x, y + 1), p11 = pix(x + 1, y + 1);
                // Blends horizontally first and then vertically: 100 and 200 at fx = 32768 give
                // 150. Fractions are cut off, not rounded.
                const int32_t a = ((p00 << 16) + (p10 - p00) * fx) >> 16 & 0xFF;
                const int32_t b = ((p01 << 16) + (p11 - p01) * fx) >> 16 & 0xFF;
                v = ((a << 16) + (b - a) * fy) >> 16;
            }
            // Mirroring changes just the column written to; the source position is sampled as
            // before.
            drow[mirror ? Wk - 1 - c : c] = (uint8_t)v;
        }
    }
    return 0;
}

void JESTINE_ecl_TwoMeans(const uint8_t* map, int32_t w, int32_t h, int32_t pitch, int32_t c[4]) {
    // Starting centres at a quarter and three quarters of a 100 x 45 map, on its middle row, so
    // the first cluster begins on the left and the second on the right.
    c[0] = 25; c[1] = 22; c[2] = 75; c[3] = 22;
    for (int32_t it = 0; it < kTwoMeansMaxIterations; ++it) {
        int64_t sw[2] = {0, 0}, sx[2] = {0, 0}, sy[2] = {0, 0};
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* row = map + (size_t)y * pitch;
            for (int32_t x = 0; x < w; ++x) {
                const int32_t v = row[x];
                if (!v) continue;
                // City-block distance to both centres; a pixel equally far from both goes to the
                // second.
                const int32_t d0 = (x > c[0] ? x - c[0] : c[0] - x) + (y > c[1] ? y - c[1] : c[1] - y);
                const int32_t d1 = (x > c[2] ? x - c[2] : c[2] - x) + (y > c[3] ? y - c[3] : c[3] - y);
                const int32_t k = d0 < d1 ? 0 : 1;
                sw[k] += v; sx[k] += (int64_t)v * x; sy[k] += (int64_t)v * y;
            }
        }
        int32_t n[4];
        for (int32_t k = 0; k < 2; ++k) {
            // The centre of mass weighted by map value, truncated to whole pixels. A cluster
            // without weight gets 0, 0 instead of a division by zero.
            n[2 * k] = sw[k] ? (int32_t)(sx[k] / sw[k]) : 0;
            n[2 * k + 1] = sw[k] ? (int32_t)(sy[k] / sw[k]) : 0;
        }
        // Centres are integers, so an unchanged set means a further pass would repeat itself. The
        // iteration limit covers the case where they do not settle.
        const bool same = n[0] == c[0] && n[1] == c[1] && n[2] == c[2] && n[3] == c[3];
        std::memcpy(c, n, sizeof(n));
        if (same) break;
    }
}

int32_t JESTINE_ecl_EyeFallback(MHandle mem, const __tag_PSVL_OFFSCREEN* image, const __tag_rect& f,
                                int32_t orientation, PL_JESTINE_FACEEYES* out) {
    constexpr int32_t FW = 100, FH = 45;
    const int32_t Wf = f.right - f.left, Hf = f.bottom - f.top;
    // The band searched is the middle 80 percent of the width, starting 16 percent down and 36
    // percent high. A 200 x 200 face gives 160 x 72 at (20, 32) from its corner, the same
    // proportions as the 100 x 45 map.
    const int32_t x0 = f.left + Wf / 10, y0 = f.top + Hf * 4 / 25, w = Wf * 4 / 5, h = Hf * 9 / 25;
    JESTINE_ecl_afImage* img = JESTINE_ecl_afCreateImage(mem, FW, FH, AF_DEPTH_8U, 1);
    JESTINE_ecl_afImage* map = JESTINE_ecl_afCreateImage(mem, FW, FH, AF_DEPTH_8U, 1);
    auto* I = static_cast<int32_t*>(JESTINE_ecl_afAlloc(sizeof(int32_t) * (FW + 1) * (FH + 1), mem));
    auto* resp = static_cast<int32_t*>(JESTINE_ecl_afAlloc(sizeof(int32_t) * FW * FH, mem));
    int32_t rc = 4;
    if (img && map && I && resp) {
        std::memset(img->data, 0, (size_t)img->widthStep * FH);
        const int32_t o = orientation >= 1 && orientation <= 4 ? orientation : 1;
        JESTINE_ecl_CropRegionToImage(image, img, x0, y0, w > 0 ? w : 1, h > 0 ? h : 1, 0, o);
        afIntegralRaw(img->data, img->widthStep, FW, FH, I, nullptr);
        std::memset(resp, 0, sizeof(int32_t) * FW * FH);
        const int32_t st = FW + 1;
        // Sum of an inclusive block of rows and columns. The 100 x 45 image totals at most
        // 1147500, so plain signed arithmetic is enough.
        auto box = [&](int32_t r0, int32_t r1, int32_t c0, int32_t c1) {
            return I[(r1 + 1) * st + c1 + 1] - I[r0 * st + c1 + 1] - I[(r1 + 1) * st + c0] + I[r0 * st + c0];
        };
        int32_t M = 0;
        // The limits keep the box, which reaches from y - 4 to y + 1 and from x - 2 to x + 1,
        // inside the image.
        for (int32_t y = 4; y <= 41; ++y)
            for (int32_t x = 2; x <= 97; ++x) {
                const int32_t s6 = box(y - 4, y + 1, x - 2, x + 1);
                const int32_t s2 = box(y - 2, y - 1, x - 2, x + 1);
                // Compares six rows with the two in their middle. A flat patch gives 0, and a dark
                // band on lighter skin is positive: 200 outside and 50 inside give 3600 - 3 * 400
                // = 2400. Bright bands come out negative and are left at zero.
                const int32_t r = s6 - 3 * s2;
                if (r > 0) {
                    resp[(y - 1) * FW + x] = r;
                    if (r > M) M = r;
                }
            }
        for (int32_t y = 0; y < FH; ++y) {
            uint8_t* row = afRow(map, y);
            for (int32_t x = 0; x < FW; ++x) {
                // Scales responses to bytes. Dividing by M + 1 avoids a zero divisor when no band
                // was found; a maximum of 2400 maps to 254.
                int64_t v = (int64_t)resp[y * FW + x] * 255 / (M + 1);
                row[x] = (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
        }
        int32_t c[4];
        JESTINE_ecl_TwoMeans(map->data, FW, FH, map->widthStep, c);
        out->eye[0] = PL_JESTINE_EYERECT{x0 + c[0] * w / 100, y0 + c[1] * w / 100, 1, 1};
        out->eye[1] = PL_JESTINE_EYERECT{x0 + c[2] * w / 100, y0 + c[3] * w / 100, 1, 1};
        // Both slots are written, so a single eye the cascade may have found before is replaced
        // and the pair comes from one method.
        out->count = 2;
        rc = 0;
    }
    JESTINE_ecl_afReleaseImage(mem, &img);
    JESTINE_ecl_afReleaseImage(mem, &map);
    JESTINE_ecl_afFree(I, mem);
    JESTINE_ecl_afFree(resp, mem);
    return rc;
}

int32_t PL_JESTINE_InitialEngine(MHandle mem, PL_JESTINE_ENGINE** out) {
    if (!out) return 2;
    *out = nullptr;
    // Tries one large allocation and gives it straight back, so a handle that cannot supply it
    // fails here before any loading work.
    void* probe = JESTINE_ecl_afAlloc(306176, mem);
    if (!probe) return 4;
    JESTINE_ecl_afFree(probe, mem);
    JESTINE_ecl_LUTHaarCascade* c =
        JESTINE_ecl_LoadLUTHidCascade(mem, cascade_open_eye_jestine, cascade_open_eye_jestine_size, 3, 1);
    if (!c) return 2;
    auto* faces = static_cast<PL_JESTINE_FACEEYES*>(JESTINE_ecl_afAlloc(sizeof(PL_JESTINE_FACEEYES) * JESTINE_MAX_FACES, mem));
    auto* flags = static_cast<int32_t*>(JESTINE_ecl_afAlloc(sizeof(int32_t) * JESTINE_MAX_FACES, mem));
    auto* e = static_cast<PL_JESTINE_ENGINE*>(JESTINE_ecl_afAlloc(sizeof(PL_JESTINE_ENGINE), mem));
    if (!faces || !flags || !e) {
        JESTINE_ecl_afFree(faces, mem);
        JESTINE_ecl_afFree(flags, mem);
        JESTINE_ecl_afFree(e, mem);
        JESTINE_ecl_ReleaseLUTHidCascade(mem, &c);
        return 4;
    }
    std::memset(faces, 0, sizeof(PL_JESTINE_FACEEYES) * JESTINE_MAX_FACES);
    std::memset(flags, 0, sizeof(int32_t) * JESTINE_MAX_FACES);
    // The engine keeps the handle because its parts have to be freed through the one they came
    // from.
    e->mem = mem;
    e->cascade = c;
    e->faces = faces;
    e->flags = flags;
    *out = e;
    return 0;
}

int32_t PL_JESTINE_UnInitialEngine(PL_JESTINE_ENGINE* e) {
    if (!e) return 2;
    MHandle mem = e->mem;
    JESTINE_ecl_ReleaseLUTHidCascade(mem, &e->cascade);
    JESTINE_ecl_afFree(e->faces, mem);
    JESTINE_ecl_afFree(e->flags, mem);
    // The engine goes last, since the pointers to its parts are read from it.
    JESTINE_ecl_afFree(e, mem);
    return 0;
}

namespace {

// Scans one region; on a hit fills `eye` with the mapped rectangle and returns 1.
int32_t ScanRegion(PL_JESTINE_ENGINE* e, const __tag_PSVL_OFFSCREEN* image, JESTINE_ecl_afImage* work,
                   JESTINE_ecl_afMemStorage* st, int32_t x0, int32_t y0, int32_t w, int32_t h,
                   int32_t mirror, int32_t orientation, PL_JESTINE_EYERECT* eye, bool* failed) {
    // The crop's return code is not checked. For a format it refuses, the work image stays zero, a
    // flat picture in which the cascade finds nothing.
    std::memset(work->data, 0, (size_t)work->widthStep * work->height);
    JESTINE_ecl_CropRegionToImage(image, work, x0, y0, w, h, mirror, orientation);
    // Hits of the previous scan are lost here, which is fine because the mapped rectangle was
    // copied out by value.
    JESTINE_ecl_afClearMemStorage(st);
    JESTINE_ecl_afSeq* hits = JESTINE_ecl_HaarDetectObjects(work, e->cascade, st, e->mem, 2);
    if (!hits) {
        *failed = true;
        return 0;
    }
    const JESTINE_ecl_Hit* best = nullptr;
    for (int32_t i = 0; i < hits->total; ++i) {
        const auto* hh = static_cast<const JESTINE_ecl_Hit*>(JESTINE_ecl_afGetSeqElem(hits, i));
        // The largest hit wins; on equal areas the strict comparison keeps the earlier one.
        if (!best || (int64_t)hh->width * hh->height > (int64_t)best->width * best->height) best = hh;
    }
    if (!best) return 0;
    const int32_t kx = kWork / 30, ky = kWork / 40;
    // Source pixels per work pixel in 16.16 fixed point: a region 136 wide gives 131072, a factor
    // of 2.
    const int64_t sw = ((int64_t)w << 16) / kWork, sh = ((int64_t)h << 16) / kWork;
    // Undoes the mirroring by measuring from the right edge. A hit at x = 10 with width 30 is
    // first shifted by 68 / 30 = 2 and then lands at 68 - 12 - 30 = 26.
    const int32_t rx = mirror ? kWork - (best->x + kx) - best->width : best->x + kx;
    const int32_t ry = best->y + ky, rw = best->width, rh = best->height;
    PL_JESTINE_EYERECT r;
    switch (orientation) {
        case 2:
            // In a turned region the hit's height runs along the source width, so the sides swap.
            // Axes that run backwards subtract the mapped size as well, because the result needs
            // the top left corner.
            r.width = (int32_t)((sw * rh) >> 16);
            r.height = (int32_t)((sh * rw) >> 16);
            r.x = x0 + (int32_t)((sw * ry) >> 16);
            r.y = y0 + h - r.height - (int32_t)((sh * rx) >> 16);
            break;
        case 3:
            r.width = (int32_t)((sw * rh) >> 16);
            r.height = (int32_t)((sh * rw) >> 16);
            r.x = x0 + w - r.width - (int32_t)((sw * ry) >> 16);
            r.y = y0 + (int32_t)((sh * rx) >> 16);
            break;
        case 4:
            r.width = (int32_t)((sw * rw) >> 16);
            r.height = (int32_t)((sh * rh) >> 16);
            r.x = x0 + w - r.width - (int32_t)((sw * rx) >> 16);
            r.y = y0 + h - r.height - (int32_t)((sh * ry) >> 16);
            break;
        default:
            r.x = x0 + (int32_t)((sw * rx) >> 16);
            r.y = y0 + (int32_t)((sh * ry) >> 16);
            r.width = (int32_t)((sw * rw) >> 16);
            r.height = (int32_t)((sh * rh) >> 16);
            break;
    }
    *eye = r;
    return 1;
}

}  // namespace

int32_t PL_JESTINE_EyeCenterLocation(PL_JESTINE_ENGINE* e, const __tag_PSVL_OFFSCREEN* image,
                                     const PL_JESTINE_FACEINPUT* faces, PL_JESTINE_EYERESULT* result) {
    if (!e || !image || !faces || !result) return 2;
    if (image->i32Height < 1 || image->i32Width < 1 || !image->ppu8Plane[0] || image->pi32Pitch[0] < 1) return 2;
    switch (image->u32PixelArrayFormat) {
        case 0x101: case 0x105: case 0x201: case 0x204: case 0x302: case 0x501: case 0x503:
        case 0x504: case 0x601: case 0x701: case 0x801: break;
        default: return 2;
    }
    if (faces->count < 1 || faces->count > JESTINE_MAX_FACES || !faces->rects || !faces->orientations) return 2;
    // The complete list is checked before any result is touched, so one bad face refuses the call
    // and leaves earlier results in place.
    for (int32_t i = 0; i < faces->count; ++i) {
        const __tag_rect& r = faces->rects[i];
        const int32_t o = faces->orientations[i];
        if (o < 1 || o > 12) return 2;
        if (r.left < 0 || r.left >= image->i32Width || r.right < 0 || r.right >= image->i32Width) return 2;
        if (r.top < 0 || r.top >= image->i32Height || r.bottom < 0 || r.bottom >= image->i32Height) return 2;
        if (r.left >= r.right || r.top >= r.bottom) return 2;
    }
    std::memset(e->faces, 0, sizeof(PL_JESTINE_FACEEYES) * JESTINE_MAX_FACES);
    std::memset(e->flags, 0, sizeof(int32_t) * JESTINE_MAX_FACES);
    // The result borrows the engine's arrays. The next successful validation overwrites them, and
    // releasing the engine frees them.
    result->faces = e->faces;
    result->flags = e->flags;
    result->faceCount = faces->count;
    result->twoEyeFaces = 0;
    for (int32_t i = 0; i < faces->count; ++i) {
        const __tag_rect& f = faces->rects[i];
        const int32_t o = faces->orientations[i];
        PL_JESTINE_FACEEYES* rec = &e->faces[i];
        JESTINE_ecl_afMemStorage* st = JESTINE_ecl_afCreateMemStorage(e->mem, 0);
        JESTINE_ecl_afImage* work = JESTINE_ecl_afCreateImage(e->mem, kWork, kWork, AF_DEPTH_8U, 1);
        if (!st || !work) {
            JESTINE_ecl_afReleaseMemStorage(&st);
            JESTINE_ecl_afReleaseImage(e->mem, &work);
            return 4;
        }
        const int32_t Wf = f.right - f.left, Hf = f.bottom - f.top;
        // Each search region covers three quarters of both face sides, and the two regions
        // overlap. On a face 240 wide in orientation 1 both are 180 wide, starting at 0 and at 60.
        const int32_t rw = Wf * 18 / 24, rh = Hf * 18 / 24;
        int32_t ax = 0, ay = 0, bx = 0, by = 0;
        bool hasRegions = true;
        switch (o) {
            case 1: ax = f.left; ay = f.top; bx = f.left + Wf / 4; by = f.top; break;
            // In a turned face the eyes lie above one another in the source, so the regions are
            // offset vertically. The first is the lower one, because the crop for orientation 2
            // reads upwards from the bottom.
            case 2: ax = f.left; ay = f.top + Hf / 4; bx = f.left; by = f.top; break;
            case 3: ax = f.left + Wf / 4; ay = f.top; bx = f.left + Wf / 4; by = f.top + Hf / 4; break;
            case 4: ax = f.left + Wf / 4; ay = f.top + Hf / 4; bx = f.left; by = f.top + Hf / 4; break;
            // Orientations 5 to 12 pass validation but have no search regions; they go straight to
            // the fallback, which treats them as orientation 1.
            default: hasRegions = false; break;
        }
        bool failed = false;
        if (hasRegions && rw > 0 && rh > 0) {
            PL_JESTINE_EYERECT r;
            if (ScanRegion(e, image, work, st, ax, ay, rw, rh, 0, o, &r, &failed)) rec->eye[rec->count++] = r;
            // The second region is mirrored, so the same cascade sees this eye in the same pose as
            // the first. A failure in the first scan skips it.
            if (!failed && ScanRegion(e, image, work, st, bx, by, rw, rh, 1, o, &r, &failed))
                rec->eye[rec->count++] = r;
        }
        // A missed eye is not an error. Memory failure gives 4 and bypasses the fallback, but the
        // image and storage are still released before returning.
        int32_t rc = failed ? 4 : 0;
        if (rc == 0 && rec->count < 2) rc = JESTINE_ecl_EyeFallback(e->mem, image, f, o, rec);
        JESTINE_ecl_afReleaseImage(e->mem, &work);
        JESTINE_ecl_afReleaseMemStorage(&st);
        if (rc) return rc;
        if (rec->count > 1) {
            // The fallback also reports two eyes, so this flag does not tell a cascade find from
            // an estimate.
            e->flags[i] = 1;
            ++result->twoEyeFaces;
        }
    }
    return 0;
}
