/*
 * Layers arenas, storages and sequences over 32-byte-aligned pool blocks, and groups the elements
 * of a sequence into classes. A sequence takes both its header and its element runs from a
 * storage, which in turn takes blocks from the pool, so clearing or releasing the storage ends
 * every sequence made in it. Running out of memory shows as a null result at each level. The code
 * takes no lock of its own around arena, storage or sequence state.
 */
#include "afkit/vl_afkit.h"

#include <cstring>

#include "mmem.h"

namespace {

constexpr size_t kLargest = 0x7fff0000u;  // no block of the kit passes this
constexpr size_t kBlockHead = 32;         // storage block header, keeps payloads 32-aligned

// a must be a power of two for the mask to work: 20 with a = 16 gives 32.
inline size_t AlignUp(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }

int32_t FindRoot(int32_t* parent, int32_t i) {
    while (parent[i] != i) {
        // Path halving: each visited node is hung on its grandparent, which shortens later
        // searches without a second pass.
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

}  // namespace

struct vl_af_StorageBlock {
    vl_af_StorageBlock* next;
    size_t size;  // bytes of the block, header included
};
static_assert(sizeof(vl_af_StorageBlock) <= kBlockHead, "storage block header");

void* vl_af_Alloc(MHandle pool, uint32_t size) {
    return MMemAllocAligned(pool, size != 0 ? size : 1u, 32);
}

void vl_af_Free(MHandle pool, void* p) {
    if (p != nullptr) MMemFree(pool, p);
}

vl_af_Arena* vl_af_ArenaCreate(MHandle pool, size_t size) {
    // Rounding the header up to 32 keeps the arena's memory 32-byte aligned as well.
    const size_t head = AlignUp(sizeof(vl_af_Arena), 32);
    // Compared by subtraction, since head + size could wrap for a huge size.
    if (size > kLargest - head) return nullptr;
    auto* block = static_cast<uint8_t*>(vl_af_Alloc(pool, static_cast<uint32_t>(head + size)));
    if (block == nullptr) return nullptr;
    auto* a = reinterpret_cast<vl_af_Arena*>(block);
    vl_af_ArenaInit(a, pool, block + head, size);
    return a;
}

void vl_af_ArenaInit(vl_af_Arena* a, MHandle pool, uint8_t* base, size_t size) {
    a->pool = pool;
    a->base = base;
    a->size = size;
    a->used = 0;
}

void* vl_af_ArenaAlloc(vl_af_Arena* a, size_t size) {
    if (a == nullptr) return nullptr;
    // Aligns the offset, not the address, so results are 16-byte aligned only if base is. With
    // used = 20, a request for 8 bytes starts at 32 and leaves used = 40.
    const size_t start = AlignUp(a->used, 16);
    // The first test must come first: it keeps the subtraction in the second from wrapping.
    if (start > a->size || size > a->size - start) return nullptr;
    a->used = start + size;
    return a->base + start;
}

void vl_af_ArenaRewind(vl_af_Arena* a) {
    if (a != nullptr) a->used = 0;
}

void vl_af_ArenaDestroy(vl_af_Arena** a) {
    if (a == nullptr || *a == nullptr) return;
    vl_af_Free((*a)->pool, *a);
    *a = nullptr;
}

vl_af_Storage* vl_af_StorageCreate(MHandle pool, uint32_t blockSize, uint32_t flags) {
    // The record is a pool block of its own, outside the block list, so vl_af_StorageClear can
    // free the list and leave it usable.
    auto* st = static_cast<vl_af_Storage*>(vl_af_Alloc(pool, sizeof(vl_af_Storage)));
    if (st == nullptr) return nullptr;
    st->pool = pool;
    st->blockSize = blockSize != 0 ? blockSize : static_cast<uint32_t>(VL_AF_STORAGE_DEFAULT_BLOCK);
    st->flags = flags;
    st->blocks = nullptr;
    st->cur = nullptr;
    st->left = 0;
    return st;
}

vl_af_Storage* vl_af_StorageCreateChild(const vl_af_Storage* parent) {
    if (parent == nullptr) return nullptr;
    return vl_af_StorageCreate(parent->pool, parent->blockSize, parent->flags);
}

void vl_af_StorageClear(vl_af_Storage* st) {
    if (st == nullptr) return;
    vl_af_StorageBlock* b = st->blocks;
    while (b != nullptr) {
        // Read before the block is freed, as the link lives in its header.
        vl_af_StorageBlock* next = b->next;
        vl_af_Free(st->pool, b);
        b = next;
    }
    st->blocks = nullptr;
    st->cur = nullptr;
    st->left = 0;
}

void vl_af_StorageRelease(vl_af_Storage** st) {
    if (st == nullptr || *st == nullptr) return;
    vl_af_StorageClear(*st);
    vl_af_Free((*st)->pool, *st);
    *st = nullptr;
}

void* vl_af_StorageAlloc(vl_af_Storage* st, size_t size) {
    if (st == nullptr || size > kLargest) return nullptr;
    size = AlignUp(size, 16);
    // The null test is needed for size 0: in an empty storage left is 0 too, and the size test
    // alone would return a null cur.
    if (st->blocks == nullptr || size > st->left) {
        // With blockSize 8064, a request of 112 bytes opens a block of 8096 bytes under
        // VL_AF_STORAGE_PAYLOAD_SIZE and of 8064 otherwise. A request of 9008 takes 9040 either
        // way.
        const size_t blockSize = st->blockSize;
        size_t bytes;
        if (st->flags & VL_AF_STORAGE_PAYLOAD_SIZE)
            bytes = kBlockHead + (size > blockSize ? size : blockSize);
        else
            bytes = blockSize > size + kBlockHead ? blockSize : size + kBlockHead;
        if (bytes > kLargest) return nullptr;
        auto* b = static_cast<vl_af_StorageBlock*>(vl_af_Alloc(st->pool, static_cast<uint32_t>(bytes)));
        if (b == nullptr) return nullptr;
        b->size = bytes;
        uint8_t* payload = reinterpret_cast<uint8_t*>(b) + kBlockHead;
        // cur and left stay untouched here, so small requests go on filling the newest block. The
        // first block never takes this path, as there is nothing to link it behind.
        if ((st->flags & VL_AF_STORAGE_KEEP_ROOM) && st->blocks != nullptr && size > blockSize) {
            b->next = st->blocks->next;
            st->blocks->next = b;
            return payload;
        }
        // Whatever room the former newest block had left is not used again.
        b->next = st->blocks;
        st->blocks = b;
        st->cur = payload;
        st->left = bytes - kBlockHead;
    }
    uint8_t* p = st->cur;
    st->cur += size;
    st->left -= size;
    return p;
}

vl_af_Seq* vl_af_SeqCreate(vl_af_Storage* st, int32_t elemSize, int32_t firstCapacity,
                           int32_t maxCapacity) {
    if (st == nullptr || elemSize < 1 || firstCapacity < 1) return nullptr;
    auto* s = static_cast<vl_af_Seq*>(vl_af_StorageAlloc(st, sizeof(vl_af_Seq)));
    if (s == nullptr) return nullptr;
    s->storage = st;
    s->elemSize = elemSize;
    s->total = 0;
    s->capacity = 0;
    // No run is allocated yet; the first push does that.
    s->data = nullptr;
    s->firstCapacity = firstCapacity;
    s->maxCapacity = maxCapacity;
    return s;
}

void* vl_af_SeqPush(vl_af_Seq* seq, const void* elem) {
    if (seq == nullptr) return nullptr;
    const size_t es = static_cast<size_t>(seq->elemSize);
    if (seq->total == seq->capacity) {
        // Capacity doubles and is not clamped to maxCapacity: with a first capacity of 4 and a
        // maximum of 10 it goes 4, 8, and the ninth push fails because 16 is past 10. A failed
        // push leaves the sequence as it was.
        const int64_t cap = seq->capacity > 0 ? int64_t{seq->capacity} * 2 : seq->firstCapacity;
        if (cap > seq->maxCapacity) return nullptr;
        const uint64_t bytes = static_cast<uint64_t>(cap) * es;
        if (bytes > kLargest) return nullptr;
        auto* d = static_cast<uint8_t*>(vl_af_StorageAlloc(seq->storage, static_cast<size_t>(bytes)));
        if (d == nullptr) return nullptr;
        // The old run is not freed, so elem may point into this same sequence. Element pointers
        // taken earlier still refer to the old run and miss later changes.
        if (seq->total > 0) std::memcpy(d, seq->data, static_cast<size_t>(seq->total) * es);
        seq->data = d;
        seq->capacity = static_cast<int32_t>(cap);
    }
    uint8_t* dst = seq->data + static_cast<size_t>(seq->total) * es;
    if (elem != nullptr)
        std::memcpy(dst, elem, es);
    else
        std::memset(dst, 0, es);
    seq->total++;
    return dst;
}

void* vl_af_SeqElem(const vl_af_Seq* seq, int32_t index) {
    if (seq == nullptr || index < 0 || index >= seq->total) return nullptr;
    return seq->data + static_cast<size_t>(index) * static_cast<size_t>(seq->elemSize);
}

void vl_af_SeqClear(vl_af_Seq* seq) {
    // Keeps the run and its capacity, so later pushes overwrite the old elements.
    if (seq != nullptr) seq->total = 0;
}

void vl_af_SeqRemove(vl_af_Seq* seq, int32_t index) {
    if (seq == nullptr || index < 0 || index >= seq->total) return;
    const size_t es = static_cast<size_t>(seq->elemSize);
    uint8_t* p = seq->data + static_cast<size_t>(index) * es;
    // The ranges overlap, hence memmove. Removing index 1 of 4 moves two elements down.
    std::memmove(p, p + es, static_cast<size_t>(seq->total - index - 1) * es);
    seq->total--;
}

int32_t vl_af_PartitionSeq(const vl_af_Seq* seq, int32_t* labels, int32_t* work,
                           vl_af_Predicate pred) {
    if (seq == nullptr || labels == nullptr || work == nullptr || pred == nullptr) return -1;
    const int32_t n = seq->total;
    int32_t* parent = work;
    for (int32_t i = 0; i < n; ++i) parent[i] = i;
    for (int32_t i = 0; i < n; ++i) {
        const void* a = vl_af_SeqElem(seq, i);
        for (int32_t j = i + 1; j < n; ++j) {
            // Looked up anew for each j, because a union in this loop can change the root of i.
            const int32_t ri = FindRoot(parent, i), rj = FindRoot(parent, j);
            if (ri == rj || pred(a, vl_af_SeqElem(seq, j)) == 0) continue;
            // The smaller index stays the root, so a class's root is its first element.
            if (ri < rj)
                parent[rj] = ri;
            else
                parent[ri] = rj;
        }
    }
    // If only pairs (0,3) and (1,3) of four elements match, 3 joins 0, then 1 joins 0 through 3;
    // the labels are 0, 0, 1, 0 and the count is 2.
    int32_t classes = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t r = FindRoot(parent, i);
        labels[i] = r == i ? classes++ : labels[r];  // r < i is labelled already
    }
    return classes;
}
