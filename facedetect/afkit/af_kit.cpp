/*
 * Wraps the shared container routines so that detector code works with three kinds of memory.
 * Plain pool blocks are freed one at a time; images are carved from an arena and end with it;
 * sequences live in a storage and end with that. An arena or storage must therefore outlive
 * everything taken from it. Failure is reported by a null result, or by -1 from the partition, so
 * callers check each step before using the next.
 */
#include "af_kit.h"

#include "mmem.h"

// The face detector's names over the shared container kit. Its arena rounds every
// allocation up to 4 bytes and keeps its header apart from its memory; its storage sizes
// blocks by payload and keeps the newest block's room for small requests; its sequences
// start at 32 elements.

namespace {
constexpr int32_t kSeqFirst = 32;
constexpr int32_t kSeqMax = 1 << 24;
}  // namespace

void* fcdt_afAlloc(MHandle pool, uint32_t size) { return vl_af_Alloc(pool, size != 0 ? size : 4u); }

void fcdt_afFree(MHandle pool, void** p) {
    if (p == nullptr || *p == nullptr) return;
    vl_af_Free(pool, *p);
    *p = nullptr;
}

// Takes two pool blocks, the record and then its memory, and gives the record back if the second
// cannot be had, so a failed call keeps nothing.
AfMemManager* fcdt_afCreateMemManager(MHandle pool, uint32_t size) {
    auto* mgr = static_cast<AfMemManager*>(fcdt_afAlloc(pool, sizeof(AfMemManager)));
    if (mgr == nullptr) return nullptr;
    auto* base = static_cast<uint8_t*>(fcdt_afAlloc(pool, size));
    if (base == nullptr) {
        void* p = mgr;
        fcdt_afFree(pool, &p);
        return nullptr;
    }
    vl_af_ArenaInit(mgr, pool, base, size);
    return mgr;
}

void fcdt_afDestroyMemManager(MHandle pool, AfMemManager** mgr) {
    if (mgr == nullptr || *mgr == nullptr) return;
    // The record holds the only pointer to the arena memory used here, so that memory goes first.
    void* base = (*mgr)->base;
    fcdt_afFree(pool, &base);
    void* p = *mgr;
    fcdt_afFree(pool, &p);
    *mgr = nullptr;
}

void* fcdt_afAllocMem(AfMemManager* mgr, uint32_t size) { return vl_af_ArenaAlloc(mgr, (size + 3u) & ~3u); }

// The low byte holds the bit count, so the sign flag in bit 31 drops out: 0x80000010 gives 16 / 8
// = 2 bytes.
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
    // Five 8-bit pixels of 3 channels take 15 bytes and get a step of 16.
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
    // If the pixels do not fit, the header already taken stays in the arena until the arena is
    // destroyed.
    return img->data != nullptr ? img : nullptr;
}

AfMemStorage* fcdt_afCreateMemStorage(MHandle pool, uint32_t blockSize) {
    return vl_af_StorageCreate(pool, blockSize, VL_AF_STORAGE_PAYLOAD_SIZE | VL_AF_STORAGE_KEEP_ROOM);
}

void fcdt_afReleaseMemStorage(AfMemStorage** storage) { vl_af_StorageRelease(storage); }

void* fcdt_afMemStorageAlloc(AfMemStorage* s, uint32_t size) {
    if (size > 0x7fffff00u) return nullptr;
    return vl_af_StorageAlloc(s, size);
}

AfSeq* fcdt_afCreateSeq(AfMemStorage* storage, int32_t elemSize) {
    return vl_af_SeqCreate(storage, elemSize, kSeqFirst, kSeqMax);
}

void* fcdt_afSeqPush(AfSeq* seq, const void* elem) { return vl_af_SeqPush(seq, elem); }

void* fcdt_afGetSeqElem(const AfSeq* seq, int32_t index) { return vl_af_SeqElem(seq, index); }

void fcdt_afClearSeq(AfSeq* seq) { vl_af_SeqClear(seq); }

void fcdt_afSeqRemove(AfSeq* seq, int32_t index) { vl_af_SeqRemove(seq, index); }

int32_t fcdt_afPartitionSeq(MHandle pool, const AfSeq* seq, int32_t* labels, AfPartitionPredicate pred) {
    if (seq == nullptr || labels == nullptr || pred == nullptr) return -1;
    const int32_t n = seq->total;
    // An empty sequence is a valid input with no classes, answered before any work memory is
    // requested; labels is left untouched.
    if (n == 0) return 0;
    // Scratch space of one 32-bit entry per element, needed only during the call.
    auto* parent = static_cast<int32_t*>(MMemAlloc(pool, static_cast<uint32_t>(n) * 4u));
    if (parent == nullptr) return -1;
    const int32_t classes = vl_af_PartitionSeq(seq, labels, parent, pred);
    MMemFree(pool, parent);
    return classes;
}
