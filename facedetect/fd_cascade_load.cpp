// Loading the stored cascade tables into runtime records and binding them to the
// detector's images.
#include <cmath>
#include <cstring>

#include "fd_cascade.h"

namespace {

// Copies the bytes instead of casting the pointer, so a word may start at any address in the
// table. The four bytes are taken in the host's own byte order.
int32_t rd32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The four leading words of a table. The size word counts the whole table, these words included,
// and both loaders measure every later read against it.
struct Header {
    int32_t size;
    int32_t stages;
    int32_t width;
    int32_t height;
};

// Reads 16 bytes before anything is checked, so a non-null table must have at least that many. A
// true result means the size is positive, the stage count lies in 1 .. AF_MAX_STAGES and the
// window is the square AF_WINDOW.
bool readHeader(const uint8_t* table, Header* h) {
    if (table == nullptr) return false;
    h->size = rd32(table);
    h->stages = rd32(table + 4);
    h->width = rd32(table + 8);
    h->height = rd32(table + 12);
    return h->size >= AF_TABLE_HEADER_BYTES && h->stages >= 1 && h->stages <= AF_MAX_STAGES &&
           h->width == AF_WINDOW && h->height == AF_WINDOW;
}

// Bytes left in the table from `pos`, by its size word.
bool fits(const Header& h, uint64_t pos, uint64_t need) { return pos + need <= static_cast<uint64_t>(h.size); }

// Fills from the back: the last entry belongs to scale 1.0 and entry 0 to the largest window, the
// same order as fcdt_CascadeScale. For w = h = 20 and n = 2, areas[1] = 18 * 18 = 324 and areas[0]
// = 22 * 22 = 484, since 18 * 1.2 = 21.6 rounds to 22.
void fillAreas(int32_t* areas, int32_t n, int32_t w, int32_t h, bool square) {
    double s = 1.0;
    for (int32_t i = 0; i < n; ++i) {
        int32_t aw = static_cast<int32_t>((w - 2) * s + 0.5);
        int32_t ah = square ? aw : static_cast<int32_t>((h - 2) * s + 0.5);
        areas[n - 1 - i] = aw * ah;
        s *= 1.2;
    }
}

// The pool's free takes the address of a pointer. A local copy is passed, so the caller's own
// pointer keeps its old value and must not be used again.
void freeBlock(MHandle pool, void* p) {
    void* q = p;
    fcdt_afFree(pool, &q);
}

}  // namespace

// Climbs to the largest scale, 1.2^(count - 1), then steps down k times. With count = 5, k = 0
// gives 2.0736, k = 2 gives 1.44 and k = 4 gives 1.0 up to rounding.
double fcdt_CascadeScale(int32_t count, int32_t k) {
    double s = 1.0;
    for (int32_t i = 0; i < count - 1; ++i) s *= 1.2;
    for (int32_t i = 0; i < k; ++i) s *= 0.8333333333333334;
    return s;
}

// Three list words per rectangle: kind 4 has three rectangles, the others two. The loader sizes
// the lists with this, so it must agree with the rectangle count scaleFeature returns.
int32_t fcdt_HaarFeatureWords(int32_t kind) { return kind == 4 ? 9 : 6; }

// The view borrows the image's pixels and does not own them, so it must be made again if the
// image's buffer moves. A null image leaves an all-zero view.
void fcdt_afGetMat(const AfImage* img, AfMatView* view) {
    std::memset(view, 0, sizeof(*view));
    if (img == nullptr) return;
    uint32_t bytes = fcdt_afDepthBytes(img->depth);
    view->type = bytes == 2 ? 2 : (bytes == 8 ? 6 : (bytes == 4 ? 4 : 0));
    view->step = img->widthStep;
    view->data = img->data;
    view->rows = img->height;
    view->cols = img->width;
}

// ---------------------------------------------------------------- sparse cascades

AfSparseClassifierCascade* fcdt_LoadLUTHidSparseCascade(MHandle pool, const AfSparseClassifierCascade* twin,
                                                        const uint8_t* table, int32_t scaleCount) {
    // Works in two passes: the first only checks and counts, the second fills records that point
    // into the table. The table must therefore outlive the cascade. With a twin, the table holds
    // granules only, and pairs and luts come from the twin's table, which must stay alive too.
    Header h;
    if (!readHeader(table, &h) || scaleCount < 1 || scaleCount > AF_MAX_SCALES) return nullptr;
    const bool mirrored = twin != nullptr;
    if (mirrored && twin->tableStages != h.stages) return nullptr;

    // Walk the stages once to size everything and check the table against its size word.
    uint64_t pos = AF_TABLE_HEADER_BYTES;
    // Counts the granule codes of all stages, which sizes the single offset block.
    uint64_t granules = 0;
    for (int32_t k = 0; k < h.stages; ++k) {
        if (!fits(h, pos, AF_SPARSE_STAGE_BYTES)) return nullptr;
        const uint8_t* sh = table + pos;
        int32_t n = rd32(sh), m[4];
        // Sums are kept in 64 bits because four large counts from the table could overflow 32 bits
        // before the checks below refuse them.
        int64_t sum = 0, g = 0;
        for (int32_t i = 0; i < 4; ++i) {
            m[i] = rd32(sh + 8 + 4 * i);
            if (m[i] < 0) return nullptr;
            sum += m[i];
            // A classifier of kind i uses 2 * (i + 1) codes. Counts of {1, 0, 2, 0} give 2 + 2 * 6
            // = 14 codes, or 28 bytes.
            g += static_cast<int64_t>(m[i]) * 2 * (i + 1);
        }
        // The kind counts must add up to the stage count. The cap of 100000 also keeps g at 800000
        // or less, so the second pass can hold it in 32 bits.
        if (n < 0 || sum != n || n > 100000) return nullptr;
        // A mirrored stage indexes the twin's pairs and luts, so a different count would run past
        // them.
        if (mirrored && twin->stages[k].count != n) return nullptr;
        pos += AF_SPARSE_STAGE_BYTES;
        if (!fits(h, pos, static_cast<uint64_t>(g) * 2)) return nullptr;
        for (int64_t i = 0; i < g; ++i) {
            uint32_t code = static_cast<uint32_t>(table[pos + 2 * i]) | (static_cast<uint32_t>(table[pos + 2 * i + 1]) << 8);
            // A code packs x in bits 0-4, y in bits 5-9 and the level L above them; the granule's
            // side is 1 << L. Code 2117 = 2 * 1024 + 2 * 32 + 5 is x = 5, y = 2, L = 2, a 4 x 4
            // square. Squares leaving the window are refused here because the binding step does
            // not test them again.
            uint32_t x = code & 31u, y = (code >> 5) & 31u, L = code >> 10;
            if (L > 3 || x + (1u << L) > AF_WINDOW || y + (1u << L) > AF_WINDOW) return nullptr;
        }
        pos += static_cast<uint64_t>(g) * 2;
        granules += static_cast<uint64_t>(g);
        if (!mirrored) {
            if (!fits(h, pos, static_cast<uint64_t>(n) * (8 + AF_LUT_BYTES))) return nullptr;
            pos += static_cast<uint64_t>(n) * (8 + AF_LUT_BYTES);
        }
    }
    // The walk must end exactly at the size word; trailing bytes are refused as well as missing
    // ones.
    if (pos != static_cast<uint64_t>(h.size)) return nullptr;

    auto* c = static_cast<AfSparseClassifierCascade*>(fcdt_afAlloc(pool, sizeof(AfSparseClassifierCascade)));
    if (c == nullptr) return nullptr;
    std::memset(c, 0, sizeof(*c));
    // Rounds the area array up to a multiple of 32 bytes, so the stage records start at such a
    // multiple from the block's start: 5 scales need 20 bytes and take 32.
    const uint32_t areaBytes = (static_cast<uint32_t>(scaleCount) * 4u + 31u) & ~31u;
    auto* block = static_cast<uint8_t*>(
        fcdt_afAlloc(pool, areaBytes + static_cast<uint32_t>(h.stages) * sizeof(AfSparseStage)));
    int32_t* offsets = static_cast<int32_t*>(fcdt_afAlloc(pool, static_cast<uint32_t>(granules * 4 * 4)));
    if (block == nullptr || offsets == nullptr) {
        freeBlock(pool, block);
        freeBlock(pool, offsets);
        freeBlock(pool, c);
        return nullptr;
    }
    c->count = h.stages;
    c->tableStages = h.stages;
    c->scaleCount = scaleCount;
    c->width = h.width;
    c->height = h.height;
    // The areas sit at the start of the block, so freeing c->areas later frees the stage records
    // too.
    c->areas = reinterpret_cast<int32_t*>(block);
    c->stages = reinterpret_cast<AfSparseStage*>(block + areaBytes);
    c->offsetBlock = offsets;
    c->mirrored = mirrored ? 1 : 0;
    c->tableBytes = static_cast<uint32_t>(pos);
    fillAreas(c->areas, scaleCount, h.width, h.height, false);

    // Second pass over the same layout. It repeats no check, so its steps through the table must
    // stay identical to those of the first pass.
    pos = AF_TABLE_HEADER_BYTES;
    int32_t* off = offsets;
    for (int32_t k = 0; k < h.stages; ++k) {
        AfSparseStage& st = c->stages[k];
        const uint8_t* sh = table + pos;
        st.count = rd32(sh);
        st.threshold = rd32(sh + 4);
        int32_t g = 0;
        for (int32_t i = 0; i < 4; ++i) {
            st.kinds[i] = rd32(sh + 8 + 4 * i);
            g += st.kinds[i] * 2 * (i + 1);
        }
        pos += AF_SPARSE_STAGE_BYTES;
        st.granules = reinterpret_cast<const af_u16*>(table + pos);
        pos += static_cast<uint64_t>(g) * 2;
        // Each stage takes four runs of g offsets, one per rotation. They have no usable content
        // until afInitialSparseCascade_32shift fills them.
        for (int32_t r = 0; r < 4; ++r) {
            st.offsets[r] = off;
            off += g;
        }
        if (mirrored) {
            // These pointers lead into the twin's table, not into its record, so the twin cascade
            // itself may be released first.
            st.pairs = twin->stages[k].pairs;
            st.luts = twin->stages[k].luts;
        } else {
            st.pairs = reinterpret_cast<const af_i32*>(table + pos);
            pos += static_cast<uint64_t>(st.count) * 8;
            st.luts = reinterpret_cast<const af_i16*>(table + pos);
            pos += static_cast<uint64_t>(st.count) * AF_LUT_BYTES;
        }
    }
    return c;
}

// Frees the offsets and the areas block, which also holds the stages, before the record that
// points to them. The stored tables are left alone, and clearing the caller's pointer turns a
// second call into a no-op.
void fcdt_ReleaseSparseCascade(MHandle pool, AfSparseClassifierCascade** cascade) {
    if (cascade == nullptr || *cascade == nullptr) return;
    AfSparseClassifierCascade* c = *cascade;
    freeBlock(pool, c->offsetBlock);
    freeBlock(pool, c->areas);
    freeBlock(pool, c);
    *cascade = nullptr;
}

void afInitialSparseCascade_32shift(AfSparseClassifierCascade* c, const AfImage* sum, const AfImage* sqsum,
                                    const AfImage* sum16, AfImage* const levels[4]) {
    (void)sum;  // the sparse cascade reads only the squared sums and the 16-bit sums
    // Only the array is tested: levels[0] is read below and must be a real image.
    if (c == nullptr || levels == nullptr) return;
    fcdt_afGetMat(sqsum, &c->sqsum);
    fcdt_afGetMat(sum16, &c->sum16);
    for (int32_t i = 0; i < 4; ++i) c->levels[i] = levels[i];
    const int32_t step = levels[0]->widthStep;
    // Takes the four level images to lie one after another at this distance, with the same row
    // step, so that one offset from the start of level 0 reaches a granule on whichever level it
    // uses. If the step or height of level 0 changes, the offsets must be computed again.
    const int32_t plane = levels[0]->height * step;
    const int32_t W = c->width;
    for (int32_t k = 0; k < c->tableStages; ++k) {
        AfSparseStage& st = c->stages[k];
        int32_t g = 0;
        for (int32_t i = 0; i < 4; ++i) g += st.kinds[i] * 2 * (i + 1);
        for (int32_t i = 0; i < g; ++i) {
            uint32_t code = st.granules[i];
            int32_t x = static_cast<int32_t>(code & 31u), y = static_cast<int32_t>((code >> 5) & 31u);
            int32_t L = static_cast<int32_t>(code >> 10), n = 1 << L;
            // Top-left corners of the granule under the four rotations, in the order rotateRect
            // uses. With W = 20, x = 5, y = 2 and n = 4 they are (5, 2), (2, 11), (14, 5) and (11,
            // 14).
            const int32_t xs[4] = {x, y, W - y - n, W - x - n};
            const int32_t ys[4] = {y, W - x - n, x, W - y - n};
            for (int32_t r = 0; r < 4; ++r) st.offsets[r][i] = L * plane + ys[r] * step + xs[r];
        }
    }
}

// ---------------------------------------------------------------- lookup-table Haar cascades

AfLUTHaarClassifierCascade* fcdt_LoadLUTHidCascade(MHandle pool, const AfLUTHaarClassifierCascade* twin,
                                                   const uint8_t* table, int32_t scaleCount) {
    // Same two-pass scheme as the sparse loader, but rectangles and pairs are copied out of the
    // table. Only lutA and lutB still point into stored tables, which must outlive the cascade.
    Header h;
    if (!readHeader(table, &h) || scaleCount < 1 || scaleCount > AF_MAX_SCALES) return nullptr;
    const bool mirrored = twin != nullptr;
    if (mirrored && twin->tableStages != h.stages) return nullptr;

    uint64_t pos = AF_TABLE_HEADER_BYTES;
    uint64_t features = 0, listWords = 0;
    for (int32_t k = 0; k < h.stages; ++k) {
        if (!fits(h, pos, AF_HAAR_STAGE_BYTES)) return nullptr;
        const uint8_t* sh = table + pos;
        int32_t n = rd32(sh);
        int64_t sum = 0;
        uint64_t recBytes = 0, words = 0;
        int32_t m[AF_HAAR_KINDS];
        for (int32_t i = 0; i < AF_HAAR_KINDS; ++i) {
            m[i] = rd32(sh + 4 + 4 * i);
            if (m[i] < 0) return nullptr;
            sum += m[i];
            // A record is four bytes per rectangle plus two 32-bit words: 3 * 4 + 8 = 20 for kind
            // 4, otherwise 2 * 4 + 8 = 16.
            recBytes += static_cast<uint64_t>(m[i]) * (i == 4 ? 20 : 16);
            words += static_cast<uint64_t>(m[i]) * fcdt_HaarFeatureWords(i);
        }
        if (n < 0 || sum != n || n > 100000) return nullptr;
        if (mirrored) {
            const AfLUTHaarStage& ts = twin->stages[k];
            if (ts.count != n) return nullptr;
            for (int32_t i = 0; i < AF_HAAR_KINDS; ++i)
                if (ts.kinds[i] != m[i]) return nullptr;
        }
        pos += AF_HAAR_STAGE_BYTES;
        // Kinds 0 and 4 have their luts in every table, mirrored or not; the other kinds' luts are
        // left out of a mirrored one. With n = 10 and a = 4, a mirrored stage stores 4 luts and a
        // plain one 10.
        uint64_t a = static_cast<uint64_t>(m[0]) + m[4];
        uint64_t need = recBytes + a * AF_LUT_BYTES + (mirrored ? 0 : (n - a) * AF_LUT_BYTES);
        if (!fits(h, pos, need)) return nullptr;
        pos += need;
        features += static_cast<uint64_t>(n);
        listWords += words;
    }
    if (pos != static_cast<uint64_t>(h.size)) return nullptr;

    auto* c = static_cast<AfLUTHaarClassifierCascade*>(fcdt_afAlloc(pool, sizeof(AfLUTHaarClassifierCascade)));
    if (c == nullptr) return nullptr;
    std::memset(c, 0, sizeof(*c));
    const uint32_t areaBytes = (static_cast<uint32_t>(scaleCount) * 4u + 31u) & ~31u;
    auto* block = static_cast<uint8_t*>(
        fcdt_afAlloc(pool, areaBytes + static_cast<uint32_t>(h.stages) * sizeof(AfLUTHaarStage)));
    // The shared block holds the rectangles, then the pairs, then the lists. Each feature gets 12
    // bytes, room for three rectangles, so feature f is found at 12 * f whatever its kind.
    const uint64_t rectBytes = (features * 12 + 31) & ~31ull;
    const uint64_t pairBytes = features * 8;
    // Two bytes a word, for four rotations and each scale: 15 words at 5 scales take 15 * 2 * 4 *
    // 5 = 600 bytes.
    const uint64_t listBytes = listWords * 2 * 4 * static_cast<uint64_t>(scaleCount);
    uint8_t* shared = nullptr;
    // The bound keeps the sum within the 32-bit size of the allocator. A larger sum leaves shared
    // null and takes the same exit as a failed allocation.
    if (rectBytes + pairBytes + listBytes < 0x7fff0000ull)
        shared = static_cast<uint8_t*>(fcdt_afAlloc(pool, static_cast<uint32_t>(rectBytes + pairBytes + listBytes)));
    if (block == nullptr || shared == nullptr) {
        freeBlock(pool, block);
        freeBlock(pool, shared);
        freeBlock(pool, c);
        return nullptr;
    }
    c->count = h.stages;
    c->tableStages = h.stages;
    c->scaleCount = scaleCount;
    c->width = h.width;
    c->height = h.height;
    c->areas = reinterpret_cast<int32_t*>(block);
    c->stages = reinterpret_cast<AfLUTHaarStage*>(block + areaBytes);
    // Sets every lists pointer to null, because a failure below releases the cascade while later
    // stages have no lists yet, and the release visits all stages.
    std::memset(c->stages, 0, static_cast<size_t>(h.stages) * sizeof(AfLUTHaarStage));
    c->sharedBlock = shared;
    c->mirrored = mirrored ? 1 : 0;
    c->tableBytes = static_cast<uint32_t>(pos);
    fillAreas(c->areas, scaleCount, h.width, h.height, true);

    uint8_t* rects = shared;
    auto* pairs = reinterpret_cast<int32_t*>(shared + rectBytes);
    auto* lists = reinterpret_cast<int16_t*>(shared + rectBytes + pairBytes);
    pos = AF_TABLE_HEADER_BYTES;
    for (int32_t k = 0; k < h.stages; ++k) {
        AfLUTHaarStage& st = c->stages[k];
        const uint8_t* sh = table + pos;
        st.count = rd32(sh);
        int32_t words = 0;
        for (int32_t i = 0; i < AF_HAAR_KINDS; ++i) {
            st.kinds[i] = rd32(sh + 4 + 4 * i);
            words += st.kinds[i] * fcdt_HaarFeatureWords(i);
        }
        st.threshold = rd32(sh + 48);
        pos += AF_HAAR_STAGE_BYTES;
        st.rects = rects;
        st.pairs = pairs;
        int32_t f = 0;
        // Features are stored grouped by kind, and f runs on across the kinds.
        // fcdt_afInitialCascade walks them in the same order.
        for (int32_t kind = 0; kind < AF_HAAR_KINDS; ++kind) {
            const int32_t nr = kind == 4 ? 3 : 2;
            for (int32_t j = 0; j < st.kinds[kind]; ++j, ++f) {
                std::memset(rects + 12 * f, 0, 12);
                std::memcpy(rects + 12 * f, table + pos, static_cast<size_t>(4 * nr));
                pos += static_cast<uint64_t>(4 * nr);
                int32_t cw = rd32(table + pos), dw = rd32(table + pos + 4);
                pos += 8;
                // Stores 8192 less the table's first word, in unsigned arithmetic so that an
                // extreme value wraps instead of overflowing; -100 becomes 8292. The second word
                // is kept as it is.
                pairs[2 * f] = static_cast<int32_t>(8192u - static_cast<uint32_t>(cw));
                pairs[2 * f + 1] = dw;
            }
        }
        rects += 12 * st.count;
        pairs += 2 * st.count;
        st.lutA = reinterpret_cast<const af_i16*>(table + pos);
        pos += static_cast<uint64_t>(st.kinds[0] + st.kinds[4]) * AF_LUT_BYTES;
        if (mirrored) {
            st.lutB = twin->stages[k].lutB;
        } else {
            st.lutB = reinterpret_cast<const af_i16*>(table + pos);
            pos += static_cast<uint64_t>(st.count - st.kinds[0] - st.kinds[4]) * AF_LUT_BYTES;
        }
        // One pointer per rotation and scale, indexed r * scaleCount + j, each to its own run of
        // `words` entries in the shared block.
        st.lists = static_cast<int16_t**>(fcdt_afAlloc(pool, static_cast<uint32_t>(4 * scaleCount) * sizeof(int16_t*)));
        if (st.lists == nullptr) {
            // By now the record owns all its blocks, so the ordinary release cleans up; the
            // earlier exit had to free them one by one.
            fcdt_ReleaseLUTCascade(pool, &c);
            return nullptr;
        }
        for (int32_t i = 0; i < 4 * scaleCount; ++i) {
            st.lists[i] = lists;
            lists += words;
        }
    }
    return c;
}

void fcdt_ReleaseLUTCascade(MHandle pool, AfLUTHaarClassifierCascade** cascade) {
    if (cascade == nullptr || *cascade == nullptr) return;
    AfLUTHaarClassifierCascade* c = *cascade;
    // The lists go first, since their pointers are in stage records that lie inside the areas
    // block freed below.
    for (int32_t k = 0; k < c->tableStages; ++k) freeBlock(pool, c->stages[k].lists);
    freeBlock(pool, c->sharedBlock);
    freeBlock(pool, c->areas);
    freeBlock(pool, c);
    *cascade = nullptr;
}

namespace {

struct Rect {
    int32_t x, y, w, h;
};

// S is the scale in 1/1024 units. At S = 1474 (1.44), 7 becomes (10318 + 512) >> 10 = 10.
int32_t rq(int32_t v, int32_t S) { return (v * S + 512) >> 10; }
// Rounds the scaled length first, then halves it upwards: 10 gives 5 and 11 gives 6.
int32_t halfq(int32_t v, int32_t S) { return (rq(v, S) + 1) >> 1; }
// 1365 / 4096 stands for one third: a scaled length of 10 gives 3, and 11 gives 4.
int32_t thirdq(int32_t v, int32_t S) { return (rq(v, S) * 1365 + 2048) >> 12; }
int32_t quarterq(int32_t v, int32_t S) { return (v * S + 512) >> 12; }

// Scaled rectangles of one feature: out[0] enters with weight -1, out[1] (and out[2])
// with the kind's positive weight.
int32_t scaleFeature(int32_t kind, const uint8_t* st, int32_t S, Rect* out) {
    const int32_t ax = st[0], ay = st[1], aw = st[2], ah = st[3];
    const int32_t bx = st[4], by = st[5], bw = st[6], bh = st[7];
    const int32_t cx = st[8], cy = st[9];
    // Equal heights mean the parts differ along x; otherwise the split runs along y.
    const bool firstOfPair = ah == bh;
    switch (kind) {
        case 0:
        case 1:
            if (firstOfPair) {
                // The part is scaled and the whole built as twice the part, so their 2 : 1 ratio
                // survives rounding. The seam at ax + bw is the fixed point. At S = 1474 with ax =
                // 2, aw = 8, bw = 4, hw is 6 and the seam is 9, so the part spans 3 .. 9 and the
                // whole 3 .. 15.
                int32_t hw = halfq(aw, S), h = rq(ah, S);
                Rect left{rq(ax + bw, S) - hw, rq(ay, S), hw, h};
                out[0] = {left.x, left.y, 2 * hw, h};
                out[1] = left;
            } else {
                int32_t w = rq(bw, S), hh = halfq(ah, S);
                Rect top{rq(ax, S), rq(ay + bh, S) - hh, w, hh};
                out[0] = {top.x, top.y, w, 2 * hh};
                out[1] = top;
            }
            return 2;
        case 2:
        case 3:
            if (firstOfPair) {
                // The third is placed at its own scaled corner and the whole reaches one t to
                // either side, which keeps the whole at exactly three parts.
                int32_t t = thirdq(aw, S), h = rq(ah, S);
                out[0] = {rq(bx, S) - t, rq(by, S), 3 * t, h};
                out[1] = {rq(bx, S), rq(by, S), t, h};
            } else {
                int32_t w = rq(bw, S), t = thirdq(ah, S);
                out[0] = {rq(bx, S), rq(by, S) - t, w, 3 * t};
                out[1] = {rq(bx, S), rq(by, S), w, t};
            }
            return 2;
        case 4: {
            // Both diagonal cells are hung on the scaled centre (cx, cy), so they touch there
            // without a gap or overlap.
            int32_t hw = halfq(aw, S), hh = halfq(ah, S);
            int32_t mx = rq(cx, S), my = rq(cy, S);
            out[0] = {mx - hw, my - hh, 2 * hw, 2 * hh};
            out[1] = {mx - hw, my - hh, hw, hh};
            out[2] = {mx, my, hw, hh};
            return 3;
        }
        case 5: {
            int32_t w = (rq(2 * aw, S) + 1) >> 1, h = (rq(2 * ah, S) + 1) >> 1;
            // Rectangles sharing an edge coordinate, or set off by half a height, are placed
            // separately. Other pairs are taken to touch at a corner, and that one corner is
            // scaled for both, so rounding cannot pull them apart.
            if (ax == bx || ay == by || by - ay == (ah >> 1)) {
                out[0] = {rq(ax, S), rq(ay, S), w, h};
                out[1] = {rq(bx, S), rq(by, S), w, h};
            } else if (ax < bx) {
                out[1] = {rq(bx, S), rq(by, S), w, h};
                out[0] = {rq(bx, S) - w, rq(by, S) - h, w, h};
            } else {
                int32_t px = rq(bx + aw, S), py = rq(by, S);
                out[0] = {px, py - h, w, h};
                out[1] = {px - w, py, w, h};
            }
            return 2;
        }
        case 6: {
            int32_t w = rq(aw, S), h = rq(ah, S);
            if (ax < bx) {
                int32_t px = rq(bx, S), py = rq(by, S);
                out[0] = {px - w, py - h, w, h};
                // The second rectangle reuses the first one's scaled sides, swapped, so both have
                // equal areas.
                out[1] = {px, py, h, w};
            } else {
                int32_t px = rq(bx + bw, S), py = rq(by, S);
                out[0] = {px, py - h, w, h};
                out[1] = {px - h, py, h, w};
            }
            return 2;
        }
        case 7:
        case 8:
            if (firstOfPair) {
                int32_t t = thirdq(aw, S), h = rq(ah, S);
                out[0] = {rq(ax, S), rq(ay, S), 3 * t, h};
                out[1] = {rq(bx, S), rq(ay, S), t, h};
            } else {
                int32_t w = rq(bw, S), t = thirdq(ah, S);
                out[0] = {rq(ax, S), rq(ay, S), w, 3 * t};
                out[1] = {rq(ax, S), rq(by, S), w, t};
            }
            return 2;
        default:  // 9, 10
            if (firstOfPair) {
                int32_t q = quarterq(aw, S), h = rq(ah, S);
                out[1] = {rq(bx, S), rq(ay, S), q, h};
                out[0] = {ax == bx ? rq(ax, S) + q : rq(ax, S), rq(ay, S), 3 * q, h};
            } else {
                int32_t w = rq(bw, S), q = quarterq(ah, S);
                out[0] = {rq(ax, S), rq(ay, S), w, 4 * q};
                out[1] = {rq(ax, S), rq(by, S), w, q};
            }
            return 2;
    }
}

// Keeps a scaled rectangle inside the Wp x Wp window, so that no read leaves the
// window's integral (one pixel beyond at the largest scales otherwise).
Rect clampRect(Rect r, int32_t Wp) {
    // Moves the edges, not the size: with Wp = 29, x = 25 and w = 5 become w = 4, and x = -1 and w
    // = 5 become x = 0 and w = 4. A rectangle wholly outside gets zero size.
    int32_t x0 = r.x < 0 ? 0 : r.x, y0 = r.y < 0 ? 0 : r.y;
    int32_t x1 = r.x + r.w > Wp ? Wp : r.x + r.w, y1 = r.y + r.h > Wp ? Wp : r.y + r.h;
    return {x0, y0, x1 > x0 ? x1 - x0 : 0, y1 > y0 ? y1 - y0 : 0};
}

// Rotation 1 is the identity. With Wp = 29, {3, 5, 12, 6} becomes {5, 14, 6, 12}, {18, 3, 6, 12}
// and {14, 18, 12, 6} for rotations 2, 3 and 4.
Rect rotateRect(Rect r, int32_t rotation, int32_t Wp) {
    switch (rotation) {
        case 2: return {r.y, Wp - r.x - r.w, r.h, r.w};
        case 3: return {Wp - r.y - r.h, r.x, r.h, r.w};
        case 4: return {Wp - r.x - r.w, Wp - r.y - r.h, r.w, r.h};
        default: return r;
    }
}

}  // namespace

void fcdt_afInitialCascade(AfLUTHaarClassifierCascade* c, const AfImage* sum, const AfImage* sqsum,
                           const AfImage* sum16) {
    if (c == nullptr || sum == nullptr) return;
    fcdt_afGetMat(sum, &c->sum);
    fcdt_afGetMat(sqsum, &c->sqsum);
    fcdt_afGetMat(sum16, &c->sum16);
    // Row length in 32-bit elements. The lists depend on it, so a sum image with another row step
    // needs this call again.
    const int32_t R = sum->widthStep / 4;
    // Offsets are kept in 16 bits: the window (at most 20 x 2.0736^... pixels) times the
    // row length must stay in range.
    const double largest = fcdt_CascadeScale(c->scaleCount, 0);
    // For width 20 and largest scale 2.0736 the factor is 41 + 2 = 43, so R may be at most 762.
    // Beyond that the views are already bound, but the lists stay unwritten.
    if (static_cast<int64_t>(R) * (static_cast<int32_t>(c->width * largest + 0.5) + 2) > 32767) return;
    for (int32_t j = 0; j < c->scaleCount; ++j) {
        const double s = fcdt_CascadeScale(c->scaleCount, j);
        const int32_t S = static_cast<int32_t>(1024.0 * s);
        const int32_t Wp = static_cast<int32_t>(c->width * s + 0.5);
        for (int32_t k = 0; k < c->tableStages; ++k) {
            AfLUTHaarStage& st = c->stages[k];
            int16_t* lists[4];
            for (int32_t r = 0; r < 4; ++r) lists[r] = st.lists[r * c->scaleCount + j];
            int32_t f = 0;
            for (int32_t kind = 0; kind < AF_HAAR_KINDS; ++kind) {
                for (int32_t i = 0; i < st.kinds[kind]; ++i, ++f) {
                    Rect rs[3];
                    const int32_t nr = scaleFeature(kind, st.rects + 12 * f, S, rs);
                    // Clamping before the rotation is enough, because turning a rectangle inside
                    // the square window keeps it inside.
                    for (int32_t q = 0; q < nr; ++q) rs[q] = clampRect(rs[q], Wp);
                    for (int32_t r = 0; r < 4; ++r) {
                        for (int32_t q = 0; q < nr; ++q) {
                            // Writes the top-left offset, the width and the height in rows times
                            // R, so the four integral corners follow by addition. With R = 52, {3,
                            // 5, 12, 6} gives 263, 12 and 312.
                            Rect t = rotateRect(rs[q], r + 1, Wp);
                            *lists[r]++ = static_cast<int16_t>(t.y * R + t.x);
                            *lists[r]++ = static_cast<int16_t>(t.w);
                            *lists[r]++ = static_cast<int16_t>(t.h * R);
                        }
                    }
                }
            }
        }
    }
}
