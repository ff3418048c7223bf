// Container kit of the face-feature library.
#include "af_kit.h"

#include <cstring>

#include "mmem.h"
#include "kernels/vl_kernels.h"

void* JESTINE_ecl_afAlloc(uint32_t size, MHandle mem) {
    if (size == 0) size = 1;
    return MMemAllocAligned(mem, size, 32);
}

void JESTINE_ecl_afFree(void* p, MHandle mem) {
    if (p) MMemFree(mem, p);
}

static inline size_t AlignUp(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }

JESTINE_afMemManager* JESTINE_afCreateMemManager(MHandle mem, size_t size) {
    const size_t head = AlignUp(sizeof(JESTINE_afMemManager), 32);
    if (size > 0x7fff0000u - head) return nullptr;
    auto* block = static_cast<uint8_t*>(JESTINE_ecl_afAlloc((uint32_t)(head + size), mem));
    if (!block) return nullptr;
    auto* a = reinterpret_cast<JESTINE_afMemManager*>(block);
    a->mem = mem;
    a->base = block + head;
    a->size = size;
    a->used = 0;
    return a;
}

void* JESTINE_afAllocMem(JESTINE_afMemManager* a, size_t size) {
    if (!a) return nullptr;
    const size_t start = AlignUp(a->used, 16);
    if (start > a->size || size > a->size - start) return nullptr;
    a->used = start + size;
    return a->base + start;
}

void JESTINE_afRewindMemManager(JESTINE_afMemManager* a) {
    if (a) a->used = 0;
}

void JESTINE_afDestroyMemManager(JESTINE_afMemManager** a) {
    if (!a || !*a) return;
    JESTINE_ecl_afFree(*a, (*a)->mem);
    *a = nullptr;
}

static int32_t ElemBytes(int32_t depth) { return depth == AF_DEPTH_8U ? 1 : 4; }

static bool ImageGeometry(int32_t w, int32_t h, int32_t depth, int32_t channels, int32_t* step,
                          size_t* bytes) {
    if (w < 1 || h < 1 || channels < 1 || channels > 4) return false;
    if (depth != AF_DEPTH_8U && depth != AF_DEPTH_32S && depth != AF_DEPTH_32F) return false;
    const uint64_t row = (uint64_t)w * channels * ElemBytes(depth);
    const uint64_t s = (row + 3) & ~3ull;
    const uint64_t total = s * (uint64_t)h;
    if (total > 0x40000000ull) return false;
    *step = (int32_t)s;
    *bytes = (size_t)total;
    return true;
}

size_t afImageBytes(int32_t w, int32_t h, int32_t depth, int32_t channels) {
    int32_t step;
    size_t bytes;
    if (!ImageGeometry(w, h, depth, channels, &step, &bytes)) return 0;
    return AlignUp(sizeof(JESTINE_ecl_afImage), 32) + bytes + 16;
}

static JESTINE_ecl_afImage* PlaceImage(uint8_t* block, int32_t w, int32_t h, int32_t depth,
                                       int32_t channels, int32_t step, bool owns) {
    auto* img = reinterpret_cast<JESTINE_ecl_afImage*>(block);
    img->width = w;
    img->height = h;
    img->depth = depth;
    img->channels = channels;
    img->widthStep = step;
    img->data = block + AlignUp(sizeof(JESTINE_ecl_afImage), 32);
    img->ownsBlock = owns;
    return img;
}

JESTINE_ecl_afImage* JESTINE_ecl_afCreateImage(MHandle mem, int32_t w, int32_t h, int32_t depth,
                                               int32_t channels) {
    int32_t step;
    size_t bytes;
    if (!ImageGeometry(w, h, depth, channels, &step, &bytes)) return nullptr;
    const size_t total = AlignUp(sizeof(JESTINE_ecl_afImage), 32) + bytes;
    auto* block = static_cast<uint8_t*>(JESTINE_ecl_afAlloc((uint32_t)total, mem));
    if (!block) return nullptr;
    return PlaceImage(block, w, h, depth, channels, step, true);
}

JESTINE_ecl_afImage* afArenaImage(JESTINE_afMemManager* arena, int32_t w, int32_t h,
                                  int32_t depth, int32_t channels) {
    int32_t step;
    size_t bytes;
    if (!ImageGeometry(w, h, depth, channels, &step, &bytes)) return nullptr;
    auto* block = static_cast<uint8_t*>(
        JESTINE_afAllocMem(arena, AlignUp(sizeof(JESTINE_ecl_afImage), 32) + bytes + 16));
    if (!block) return nullptr;
    // Arena blocks are 16-aligned; keep the pixel offset a multiple of 32 from the block.
    return PlaceImage(block, w, h, depth, channels, step, false);
}

JESTINE_ecl_afImage* afCreateImageHeader(JESTINE_afMemManager* arena, int32_t w, int32_t h,
                                         int32_t depth, int32_t channels, int32_t step,
                                         uint8_t* data) {
    auto* img = static_cast<JESTINE_ecl_afImage*>(JESTINE_afAllocMem(arena, sizeof(JESTINE_ecl_afImage)));
    if (!img) return nullptr;
    img->width = w;
    img->height = h;
    img->depth = depth;
    img->channels = channels;
    img->widthStep = step;
    img->data = data;
    img->ownsBlock = false;
    return img;
}

void JESTINE_ecl_afReleaseImage(MHandle mem, JESTINE_ecl_afImage** img) {
    if (!img || !*img) return;
    if ((*img)->ownsBlock) JESTINE_ecl_afFree(*img, mem);
    *img = nullptr;
}

JESTINE_ecl_afImage* JESTINE_afGetImageROI(JESTINE_afMemManager* arena,
                                           const JESTINE_ecl_afImage* src, int32_t l, int32_t t,
                                           int32_t r, int32_t b) {
    if (!src || src->depth != AF_DEPTH_8U) return nullptr;
    if (l < 0) l = 0;
    if (t < 0) t = 0;
    if (r > src->width - 1) r = src->width - 1;
    if (b > src->height - 1) b = src->height - 1;
    if (r < l || b < t) return nullptr;
    const int32_t w = r - l + 1, h = b - t + 1;
    JESTINE_ecl_afImage* dst = afArenaImage(arena, w, h, AF_DEPTH_8U, src->channels);
    if (!dst) return nullptr;
    for (int32_t y = 0; y < h; ++y)
        std::memcpy(afRow(dst, y), afRow(src, t + y) + (size_t)l * src->channels,
                    (size_t)w * src->channels);
    return dst;
}

int32_t afResize(const JESTINE_ecl_afImage* src, JESTINE_ecl_afImage* dst, int32_t mode) {
    if (!src || !dst || mode != 0 || src->depth != AF_DEPTH_8U || dst->depth != AF_DEPTH_8U ||
        src->channels != dst->channels)
        return 2;
    return vlk_ResizeNearest_u8(src->data, src->width, src->height, src->widthStep, dst->data,
                                dst->width, dst->height, dst->widthStep, src->channels);
}

int32_t afThreshold(const JESTINE_ecl_afImage* src, JESTINE_ecl_afImage* dst, int32_t thresh,
                    int32_t maxval) {
    if (!src || !dst || src->width != dst->width || src->height != dst->height ||
        src->channels != 1 || dst->channels != 1)
        return 2;
    return vlk_Threshold_u8(src->data, src->widthStep, dst->data, dst->widthStep, src->width,
                            src->height, thresh, (uint8_t)maxval);
}

JESTINE_afStructuringElement JESTINE_afCreateStructuringElementEx(int32_t cols, int32_t rows,
                                                                  int32_t ax, int32_t ay,
                                                                  int32_t shape) {
    return JESTINE_afStructuringElement{cols, rows, ax, ay, shape};
}

int32_t JESTINE_afErode(const JESTINE_ecl_afImage* src, JESTINE_ecl_afImage* dst,
                        const JESTINE_afStructuringElement* el) {
    if (!src || !dst || !el || src == dst || src->width != dst->width ||
        src->height != dst->height || src->channels != 1 || dst->channels != 1)
        return 2;
    return vlk_ErodeRect_u8(src->data, src->widthStep, dst->data, dst->widthStep, src->width,
                            src->height, el->cols, el->rows, el->anchorX, el->anchorY);
}

int32_t JESTINE_afSmooth(JESTINE_ecl_afImage* img, int32_t type, int32_t k) {
    if (!img) return 2;
    if (type == AF_SMOOTH_BOX && img->depth == AF_DEPTH_8U)
        return vlk_BoxBlur_u8(img->data, img->widthStep, img->width, img->height, img->channels, k);
    if (type == AF_SMOOTH_GAUSSIAN && img->depth == AF_DEPTH_32F && img->channels == 1 && k == 3)
        return vlk_Gaussian3x3_f32(reinterpret_cast<float*>(img->data), img->widthStep, img->width,
                                   img->height);
    return 2;
}

int32_t JESTINE_afCornerMinEigenVal(const JESTINE_ecl_afImage* src, JESTINE_ecl_afImage* dst,
                                    int32_t block, int32_t aperture) {
    if (!src || !dst || block != 3 || aperture != 3 || src->depth != AF_DEPTH_8U ||
        dst->depth != AF_DEPTH_32F || src->width != dst->width || src->height != dst->height)
        return 2;
    return vlk_CornerMinEigen3x3_u8f32(src->data, src->widthStep, reinterpret_cast<float*>(dst->data),
                                       dst->widthStep, src->width, src->height);
}

void afIntegralRaw(const uint8_t* src, int32_t pitch, int32_t w, int32_t h, int32_t* sum,
                   int32_t* sqsum) {
    const int32_t step = w + 1;
    for (int32_t x = 0; x <= w; ++x) {
        sum[x] = 0;
        if (sqsum) sqsum[x] = 0;
    }
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = src + (size_t)y * pitch;
        int32_t* srow = sum + (size_t)(y + 1) * step;
        const int32_t* sprev = srow - step;
        srow[0] = 0;
        uint32_t run = 0, runSq = 0;
        for (int32_t x = 0; x < w; ++x) {
            run += s[x];
            srow[x + 1] = (int32_t)((uint32_t)sprev[x + 1] + run);
        }
        if (sqsum) {
            int32_t* qrow = sqsum + (size_t)(y + 1) * step;
            const int32_t* qprev = qrow - step;
            qrow[0] = 0;
            for (int32_t x = 0; x < w; ++x) {
                runSq += (uint32_t)s[x] * s[x];
                qrow[x + 1] = (int32_t)((uint32_t)qprev[x + 1] + runSq);
            }
        }
    }
}

int32_t JESTINE_ecl_afIntegral(const JESTINE_ecl_afImage* src, JESTINE_ecl_afImage* sum,
                               JESTINE_ecl_afImage* sqsum) {
    if (!src || !sum || src->depth != AF_DEPTH_8U || src->channels != 1 ||
        sum->width != src->width + 1 || sum->height != src->height + 1 ||
        sum->widthStep != (int32_t)(sizeof(int32_t) * sum->width))
        return 2;
    if (sqsum && (sqsum->width != sum->width || sqsum->height != sum->height ||
                  sqsum->widthStep != sum->widthStep))
        return 2;
    afIntegralRaw(src->data, src->widthStep, src->width, src->height,
                  reinterpret_cast<int32_t*>(sum->data),
                  sqsum ? reinterpret_cast<int32_t*>(sqsum->data) : nullptr);
    return 0;
}

JESTINE_ecl_afMat JESTINE_ecl_afGetMat(const JESTINE_ecl_afImage* img) {
    JESTINE_ecl_afMat m{0, 0, 0, nullptr};
    if (!img) return m;
    m.rows = img->height;
    m.cols = img->width;
    m.step = img->widthStep / 4;
    m.data = reinterpret_cast<int32_t*>(img->data);
    return m;
}

struct afStorageBlock {
    afStorageBlock* next;
    size_t size;
};

JESTINE_ecl_afMemStorage* JESTINE_ecl_afCreateMemStorage(MHandle mem, uint32_t blockSize) {
    auto* st = static_cast<JESTINE_ecl_afMemStorage*>(JESTINE_ecl_afAlloc(sizeof(JESTINE_ecl_afMemStorage), mem));
    if (!st) return nullptr;
    st->mem = mem;
    st->blockSize = blockSize ? blockSize : (uint32_t)AF_STORAGE_DEFAULT_BLOCK;
    st->blocks = nullptr;
    st->cur = nullptr;
    st->left = 0;
    return st;
}

JESTINE_ecl_afMemStorage* JESTINE_ecl_afCreateChildMemStorage(JESTINE_ecl_afMemStorage* parent) {
    if (!parent) return nullptr;
    return JESTINE_ecl_afCreateMemStorage(parent->mem, parent->blockSize);
}

void JESTINE_ecl_afClearMemStorage(JESTINE_ecl_afMemStorage* st) {
    if (!st) return;
    afStorageBlock* b = st->blocks;
    while (b) {
        afStorageBlock* n = b->next;
        JESTINE_ecl_afFree(b, st->mem);
        b = n;
    }
    st->blocks = nullptr;
    st->cur = nullptr;
    st->left = 0;
}

void JESTINE_ecl_afReleaseMemStorage(JESTINE_ecl_afMemStorage** st) {
    if (!st || !*st) return;
    JESTINE_ecl_afClearMemStorage(*st);
    JESTINE_ecl_afFree(*st, (*st)->mem);
    *st = nullptr;
}

void* afStorageAlloc(JESTINE_ecl_afMemStorage* st, size_t size) {
    if (!st) return nullptr;
    size = AlignUp(size ? size : 1, 16);
    if (size > st->left) {
        const size_t head = AlignUp(sizeof(afStorageBlock), 32);
        size_t bytes = st->blockSize > size + head ? st->blockSize : size + head;
        if (bytes > 0x7fff0000u) return nullptr;
        auto* b = static_cast<afStorageBlock*>(JESTINE_ecl_afAlloc((uint32_t)bytes, st->mem));
        if (!b) return nullptr;
        b->next = st->blocks;
        b->size = bytes;
        st->blocks = b;
        st->cur = reinterpret_cast<uint8_t*>(b) + head;
        st->left = bytes - head;
    }
    void* p = st->cur;
    st->cur += size;
    st->left -= size;
    return p;
}

JESTINE_ecl_afSeq* JESTINE_ecl_afCreateSeq(JESTINE_ecl_afMemStorage* st, int32_t elemSize) {
    if (!st || elemSize < 1) return nullptr;
    auto* s = static_cast<JESTINE_ecl_afSeq*>(afStorageAlloc(st, sizeof(JESTINE_ecl_afSeq)));
    if (!s) return nullptr;
    s->storage = st;
    s->elemSize = elemSize;
    s->total = 0;
    s->capacity = 0;
    s->data = nullptr;
    return s;
}

void* JESTINE_ecl_afSeqPush(JESTINE_ecl_afSeq* seq, const void* elem) {
    if (!seq) return nullptr;
    if (seq->total == seq->capacity) {
        if (seq->capacity > (1 << 24)) return nullptr;
        const int32_t cap = seq->capacity ? seq->capacity * 2 : 16;
        auto* d = static_cast<uint8_t*>(afStorageAlloc(seq->storage, (size_t)cap * seq->elemSize));
        if (!d) return nullptr;
        if (seq->total) std::memcpy(d, seq->data, (size_t)seq->total * seq->elemSize);
        seq->data = d;  // the old run stays in the storage until it is cleared
        seq->capacity = cap;
    }
    uint8_t* p = seq->data + (size_t)seq->total * seq->elemSize;
    if (elem)
        std::memcpy(p, elem, (size_t)seq->elemSize);
    else
        std::memset(p, 0, (size_t)seq->elemSize);
    ++seq->total;
    return p;
}

void* JESTINE_ecl_afGetSeqElem(const JESTINE_ecl_afSeq* seq, int32_t index) {
    if (!seq || index < 0 || index >= seq->total) return nullptr;
    return seq->data + (size_t)index * seq->elemSize;
}

void JESTINE_ecl_afClearSeq(JESTINE_ecl_afSeq* seq) {
    if (seq) seq->total = 0;
}

int32_t JESTINE_ecl_afPartitionSeq(const JESTINE_ecl_afSeq* seq, JESTINE_ecl_afMemStorage* st,
                                   int32_t** labels, afSeqPredicate pred) {
    if (!seq || !st || !labels || !pred) return -1;
    const int32_t n = seq->total;
    auto* parent = static_cast<int32_t*>(afStorageAlloc(st, sizeof(int32_t) * (size_t)(n + 1)));
    auto* lab = static_cast<int32_t*>(afStorageAlloc(st, sizeof(int32_t) * (size_t)(n + 1)));
    if (!parent || !lab) return -1;
    auto find = [&](int32_t i) {
        while (parent[i] != i) {
            parent[i] = parent[parent[i]];
            i = parent[i];
        }
        return i;
    };
    for (int32_t i = 0; i < n; ++i) parent[i] = i;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = i + 1; j < n; ++j) {
            const int32_t ri = find(i), rj = find(j);
            if (ri == rj) continue;
            if (pred(JESTINE_ecl_afGetSeqElem(seq, i), JESTINE_ecl_afGetSeqElem(seq, j)))
                parent[rj > ri ? rj : ri] = rj > ri ? ri : rj;  // the smaller index is the root
        }
    int32_t classes = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t r = find(i);
        if (r == i)
            lab[i] = classes++;
        else
            lab[i] = lab[r];  // r < i, already labelled
    }
    *labels = lab;
    return classes;
}

uint32_t JESTINE_ecl_afSqrt_32(uint32_t v) {
    uint32_t res = 0, bit = 1u << 30;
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
    return res;
}
