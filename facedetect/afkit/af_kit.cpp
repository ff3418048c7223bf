#include "af_kit.h"

#include <cstring>

#include "mmem.h"

void* fcdt_afAlloc(MHandle pool, uint32_t size) {
    if (size == 0) size = 4;
    return MMemAllocAligned(pool, size, 32);
}

void fcdt_afFree(MHandle pool, void** p) {
    if (p == nullptr || *p == nullptr) return;
    MMemFree(pool, *p);
    *p = nullptr;
}

AfMemManager* fcdt_afCreateMemManager(MHandle pool, uint32_t size) {
    auto* mgr = static_cast<AfMemManager*>(fcdt_afAlloc(pool, sizeof(AfMemManager)));
    if (mgr == nullptr) return nullptr;
    mgr->base = static_cast<uint8_t*>(fcdt_afAlloc(pool, size));
    if (mgr->base == nullptr) {
        void* p = mgr;
        fcdt_afFree(pool, &p);
        return nullptr;
    }
    mgr->size = size;
    mgr->used = 0;
    return mgr;
}

void fcdt_afDestroyMemManager(MHandle pool, AfMemManager** mgr) {
    if (mgr == nullptr || *mgr == nullptr) return;
    void* base = (*mgr)->base;
    fcdt_afFree(pool, &base);
    void* p = *mgr;
    fcdt_afFree(pool, &p);
    *mgr = nullptr;
}

void* fcdt_afAllocMem(AfMemManager* mgr, uint32_t size) {
    if (mgr == nullptr) return nullptr;
    uint32_t start = (mgr->used + 15u) & ~15u;
    uint32_t rounded = (size + 3u) & ~3u;
    if (start > mgr->size || rounded > mgr->size - start) return nullptr;
    mgr->used = start + rounded;
    return mgr->base + start;
}

uint32_t fcdt_afDepthBytes(uint32_t depth) { return (depth & 0xffu) / 8u; }

AfImage* fcdt_afCreateImageHeader(AfMemManager* mgr, int32_t width, int32_t height, uint32_t depth,
                                  int32_t channels) {
    if (width < 0 || height < 0 || channels < 1) return nullptr;
    auto* img = static_cast<AfImage*>(fcdt_afAllocMem(mgr, sizeof(AfImage)));
    if (img == nullptr) return nullptr;
    img->width = width;
    img->height = height;
    img->depth = depth;
    img->channels = channels;
    uint32_t row = static_cast<uint32_t>(width) * fcdt_afDepthBytes(depth) * static_cast<uint32_t>(channels);
    img->widthStep = static_cast<int32_t>((row + 3u) & ~3u);
    img->data = nullptr;
    return img;
}

AfImage* fcdt_afCreateImage(AfMemManager* mgr, int32_t width, int32_t height, uint32_t depth,
                            int32_t channels) {
    AfImage* img = fcdt_afCreateImageHeader(mgr, width, height, depth, channels);
    if (img == nullptr) return nullptr;
    img->data = static_cast<uint8_t*>(
        fcdt_afAllocMem(mgr, static_cast<uint32_t>(img->widthStep) * static_cast<uint32_t>(height)));
    return img->data != nullptr ? img : nullptr;
}

struct AfStorageBlock {
    AfStorageBlock* next;
    uint32_t size;
    uint32_t pad[5];
    // payload follows (32-byte aligned)
};

AfMemStorage* fcdt_afCreateMemStorage(MHandle pool, uint32_t blockSize) {
    auto* s = static_cast<AfMemStorage*>(fcdt_afAlloc(pool, sizeof(AfMemStorage)));
    if (s == nullptr) return nullptr;
    s->pool = pool;
    s->blocks = nullptr;
    s->blockSize = blockSize > 0 ? blockSize : static_cast<uint32_t>(AF_STORAGE_BLOCK_SIZE);
    s->used = 0;
    return s;
}

void fcdt_afReleaseMemStorage(AfMemStorage** storage) {
    if (storage == nullptr || *storage == nullptr) return;
    AfMemStorage* s = *storage;
    AfStorageBlock* b = s->blocks;
    while (b != nullptr) {
        AfStorageBlock* next = b->next;
        void* p = b;
        fcdt_afFree(s->pool, &p);
        b = next;
    }
    void* p = s;
    fcdt_afFree(s->pool, &p);
    *storage = nullptr;
}

void* fcdt_afMemStorageAlloc(AfMemStorage* s, uint32_t size) {
    if (s == nullptr || size > 0x7fffff00u) return nullptr;
    size = (size + 15u) & ~15u;
    if (s->blocks == nullptr || size > s->blocks->size - s->used) {
        uint32_t payload = size > s->blockSize ? size : s->blockSize;
        auto* b = static_cast<AfStorageBlock*>(fcdt_afAlloc(s->pool, payload + sizeof(AfStorageBlock)));
        if (b == nullptr) return nullptr;
        b->size = payload;
        if (s->blocks != nullptr && size > s->blockSize) {
            // An oversized block goes behind the newest so the newest keeps its room.
            b->next = s->blocks->next;
            s->blocks->next = b;
            return reinterpret_cast<uint8_t*>(b) + sizeof(AfStorageBlock);
        }
        b->next = s->blocks;
        s->blocks = b;
        s->used = 0;
    }
    uint8_t* p = reinterpret_cast<uint8_t*>(s->blocks) + sizeof(AfStorageBlock) + s->used;
    s->used += size;
    return p;
}

AfSeq* fcdt_afCreateSeq(AfMemStorage* storage, int32_t elemSize) {
    if (elemSize <= 0) return nullptr;
    auto* seq = static_cast<AfSeq*>(fcdt_afMemStorageAlloc(storage, sizeof(AfSeq)));
    if (seq == nullptr) return nullptr;
    seq->storage = storage;
    seq->elemSize = elemSize;
    seq->total = 0;
    seq->capacity = 0;
    seq->data = nullptr;
    return seq;
}

void* fcdt_afSeqPush(AfSeq* seq, const void* elem) {
    if (seq == nullptr) return nullptr;
    if (seq->total == seq->capacity) {
        int32_t cap = seq->capacity > 0 ? seq->capacity * 2 : 32;
        if (cap > (1 << 24)) return nullptr;
        auto* d = static_cast<uint8_t*>(
            fcdt_afMemStorageAlloc(seq->storage, static_cast<uint32_t>(cap * seq->elemSize)));
        if (d == nullptr) return nullptr;
        if (seq->total > 0) std::memcpy(d, seq->data, static_cast<size_t>(seq->total) * seq->elemSize);
        seq->data = d;
        seq->capacity = cap;
    }
    uint8_t* dst = seq->data + static_cast<size_t>(seq->total) * seq->elemSize;
    if (elem != nullptr)
        std::memcpy(dst, elem, static_cast<size_t>(seq->elemSize));
    else
        std::memset(dst, 0, static_cast<size_t>(seq->elemSize));
    seq->total++;
    return dst;
}

void* fcdt_afGetSeqElem(const AfSeq* seq, int32_t index) {
    if (seq == nullptr || index < 0 || index >= seq->total) return nullptr;
    return seq->data + static_cast<size_t>(index) * seq->elemSize;
}

void fcdt_afClearSeq(AfSeq* seq) {
    if (seq != nullptr) seq->total = 0;
}

void fcdt_afSeqRemove(AfSeq* seq, int32_t index) {
    if (seq == nullptr || index < 0 || index >= seq->total) return;
    uint8_t* p = seq->data + static_cast<size_t>(index) * seq->elemSize;
    std::memmove(p, p + seq->elemSize, static_cast<size_t>(seq->total - index - 1) * seq->elemSize);
    seq->total--;
}

namespace {
int32_t findRoot(int32_t* parent, int32_t i) {
    int32_t r = i;
    while (parent[r] != r) r = parent[r];
    while (parent[i] != r) {
        int32_t n = parent[i];
        parent[i] = r;
        i = n;
    }
    return r;
}
}  // namespace

int32_t fcdt_afPartitionSeq(MHandle pool, const AfSeq* seq, int32_t* labels, AfPartitionPredicate pred) {
    if (seq == nullptr || labels == nullptr || pred == nullptr) return -1;
    const int32_t n = seq->total;
    if (n == 0) return 0;
    auto* parent = static_cast<int32_t*>(MMemAlloc(pool, static_cast<uint32_t>(n) * 4u));
    if (parent == nullptr) return -1;
    for (int32_t i = 0; i < n; ++i) parent[i] = i;
    for (int32_t i = 0; i < n; ++i) {
        const void* a = fcdt_afGetSeqElem(seq, i);
        for (int32_t j = i + 1; j < n; ++j) {
            if (pred(a, fcdt_afGetSeqElem(seq, j)) == 0) continue;
            int32_t ri = findRoot(parent, i), rj = findRoot(parent, j);
            if (ri == rj) continue;
            if (ri < rj) parent[rj] = ri; else parent[ri] = rj;
        }
    }
    int32_t classes = 0;
    for (int32_t i = 0; i < n; ++i) labels[i] = -1;
    for (int32_t i = 0; i < n; ++i) {
        int32_t r = findRoot(parent, i);
        if (labels[r] < 0) labels[r] = classes++;
        labels[i] = labels[r];
    }
    MMemFree(pool, parent);
    return classes;
}
