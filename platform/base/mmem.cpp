// Memory pools: a two-level segregated-fit allocator (TLSF) over a caller's block, and
// the process heap behind the null pool.
//
// Layout inside the caller's block: a run of physically adjacent blocks, each starting
// with a 16-byte header (previous physical block, size, tag), ended by a zero-sized
// sentinel header that is never free. Free blocks keep their two free-list links in the
// first 16 bytes of their payload. Two free blocks are never neighbours: a freed block
// merges with free neighbours at once. The pool record (lock, bitmaps, list heads) lives
// on the heap, so the pool can be forgotten after its block went back to its owner.
#include "mmem.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <new>

namespace {

// ---------------------------------------------------------------- fault injection

std::atomic<int32_t> g_fail_after{-1};

// Heap allocations are counted in cache-line-sized slots, one per thread (threads share
// slots round-robin), so that threads do not contend for one counter; pools count their
// own allocations under their lock.
constexpr int kCountSlots = 16;
struct alignas(64) CountSlot {
    std::atomic<uint64_t> n{0};
};
CountSlot g_alloc_count[kCountSlots];
std::atomic<uint32_t> g_next_slot{0};
thread_local int t_slot = -1;

// Takes one allocation from the test budget; false when the hook says "fail".
bool TakeTicket() {
    int32_t v = g_fail_after.load(std::memory_order_relaxed);
    while (v >= 0) {
        if (v == 0) return false;
        if (g_fail_after.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) break;
    }
    return true;
}

// Returns a ticket taken for an allocation that then failed on its own.
void GiveBackTicket() {
    int32_t v = g_fail_after.load(std::memory_order_relaxed);
    while (v >= 0 && !g_fail_after.compare_exchange_weak(v, v + 1, std::memory_order_relaxed)) {
    }
}

void CountAllocation() {
    if (t_slot < 0) t_slot = static_cast<int>(g_next_slot.fetch_add(1, std::memory_order_relaxed) % kCountSlots);
    g_alloc_count[t_slot].n.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- pool layout

constexpr uint32_t kAlign = 16;
constexpr uint32_t kHeader = 16;
constexpr uint32_t kMinBlock = 32;            // header + two free-list links
constexpr uint32_t kMaxAlign = 4096;
constexpr int kSlLog2 = 4;                    // 16 second-level classes per power of two
constexpr int kSlCount = 1 << kSlLog2;
constexpr int kFlShift = kSlLog2 + 4;         // sizes below 256 share the first class row
constexpr uint32_t kSmallBlock = 1u << kFlShift;
constexpr int kFlCount = 32 - kFlShift + 1;   // block sizes up to 2^32 - 16
constexpr uint32_t kMaxRequest = 0xFFFFFFFFu - 2 * kMaxAlign - 2 * kMinBlock;

constexpr uint32_t kTagUsed = 0x5EA1B10Cu;
constexpr uint32_t kTagFree = 0xF4EEB10Cu;
constexpr uint32_t kTagEnd = 0xE4DB10C5u;
constexpr uint32_t kPoolMagic = 0x4D504F4Fu;

struct alignas(16) Block {
    Block* prev_phys;  // previous block in memory, null for the first
    uint32_t size;     // whole block with its header, multiple of 16; 0 for the sentinel
    uint32_t tag;      // kTagUsed, kTagFree or kTagEnd
};
static_assert(sizeof(Block) == kHeader, "block header must be 16 bytes");

struct Links {
    Block* next;
    Block* prev;
};
static_assert(sizeof(Links) <= kMinBlock - kHeader, "free links must fit a minimum block");

struct Pool {
    uint32_t magic = kPoolMagic;
    std::mutex lock;
    uint8_t* begin = nullptr;  // first block
    uint8_t* end = nullptr;    // the sentinel
    uint32_t used = 0;         // bytes of allocated blocks, headers included
    uint32_t fl_map = 0;
    uint32_t sl_map[kFlCount] = {};
    Block* heads[kFlCount][kSlCount] = {};
    // Allocations made from this pool; written only under the lock, read by anyone.
    std::atomic<uint64_t> allocs{0};
    Pool* reg_prev = nullptr;  // the registry of live pools, for the allocation count
    Pool* reg_next = nullptr;
};

// Live pools and the allocations of forgotten ones; touched only on create and destroy
// and by the test count, never by allocation.
std::mutex g_registry_lock;
Pool* g_registry = nullptr;
uint64_t g_retired_allocs = 0;

inline void CountPoolAllocation(Pool* p) {
    p->allocs.store(p->allocs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

inline uint8_t* Bytes(Block* b) { return reinterpret_cast<uint8_t*>(b); }
inline Links* LinksOf(Block* b) { return reinterpret_cast<Links*>(Bytes(b) + kHeader); }
inline Block* NextPhys(Block* b) { return reinterpret_cast<Block*>(Bytes(b) + b->size); }
inline void* Payload(Block* b) { return Bytes(b) + kHeader; }
inline int Msb(uint32_t x) { return 31 - __builtin_clz(x); }
inline int Lsb(uint32_t x) { return __builtin_ctz(x); }
inline uintptr_t AlignUp(uintptr_t v, uintptr_t a) { return (v + a - 1) & ~(a - 1); }

void Mapping(uint32_t s, int& fl, int& sl) {
    if (s < kSmallBlock) {
        fl = 0;
        sl = static_cast<int>(s / kAlign);
    } else {
        const int m = Msb(s);
        fl = m - (kFlShift - 1);
        sl = static_cast<int>((s >> (m - kSlLog2)) ^ static_cast<uint32_t>(kSlCount));
    }
}

void InsertFree(Pool* p, Block* b) {
    int fl, sl;
    Mapping(b->size, fl, sl);
    Links* l = LinksOf(b);
    l->prev = nullptr;
    l->next = p->heads[fl][sl];
    if (l->next) LinksOf(l->next)->prev = b;
    p->heads[fl][sl] = b;
    p->fl_map |= 1u << fl;
    p->sl_map[fl] |= 1u << sl;
    b->tag = kTagFree;
}

void RemoveFree(Pool* p, Block* b) {
    int fl, sl;
    Mapping(b->size, fl, sl);
    Links* l = LinksOf(b);
    if (l->next) LinksOf(l->next)->prev = l->prev;
    if (l->prev) {
        LinksOf(l->prev)->next = l->next;
    } else {
        p->heads[fl][sl] = l->next;
        if (!l->next) {
            p->sl_map[fl] &= ~(1u << sl);
            if (!p->sl_map[fl]) p->fl_map &= ~(1u << fl);
        }
    }
    b->tag = kTagUsed;
}

// A free block of at least s bytes, still in its list; null when there is none.
Block* FindFree(Pool* p, uint32_t s) {
    // Good fit: round the request up to the next class so that any block of the class
    // found fits; then the first non-empty class at or above it.
    const uint32_t round = s >= kSmallBlock ? (1u << (Msb(s) - kSlLog2)) - 1 : 0;
    if (s <= 0xFFFFFFFFu - round) {
        int fl, sl;
        Mapping(s + round, fl, sl);
        if (fl < kFlCount) {
            uint32_t slm = p->sl_map[fl] & (~0u << sl);
            if (!slm) {
                const uint32_t flm = fl + 1 < 32 ? p->fl_map & (~0u << (fl + 1)) : 0;
                if (flm) {
                    fl = Lsb(flm);
                    slm = p->sl_map[fl];
                }
            }
            if (slm) return p->heads[fl][Lsb(slm)];
        }
    }
    // Exact search in the request's own class, which the rounding skipped: this is what
    // lets the last bytes of a pool be handed out.
    int fl, sl;
    Mapping(s, fl, sl);
    for (Block* b = p->heads[fl][sl]; b; b = LinksOf(b)->next) {
        if (b->size >= s) return b;
    }
    return nullptr;
}

// Frees block b (not in any list) and merges it with its free neighbours.
void ReleaseBlock(Pool* p, Block* b) {
    Block* prev = b->prev_phys;
    if (prev && prev->tag == kTagFree) {
        RemoveFree(p, prev);
        prev->size += b->size;
        b->tag = 0;  // an absorbed header must never pass for a block again
        b = prev;
        NextPhys(b)->prev_phys = b;
    }
    Block* next = NextPhys(b);
    if (next->tag == kTagFree) {
        RemoveFree(p, next);
        b->size += next->size;
        next->tag = 0;
        NextPhys(b)->prev_phys = b;
    }
    InsertFree(p, b);
}

// Cuts the used block b down to s bytes when the rest makes a block of its own.
void TrimBlock(Pool* p, Block* b, uint32_t s) {
    if (b->size - s < kMinBlock) return;
    Block* rest = reinterpret_cast<Block*>(Bytes(b) + s);
    rest->size = b->size - s;
    rest->prev_phys = b;
    rest->tag = kTagUsed;
    NextPhys(rest)->prev_phys = rest;
    b->size = s;
    ReleaseBlock(p, rest);
}

// Block size for a request of n payload bytes (n <= kMaxRequest).
inline uint32_t BlockSizeFor(uint32_t n) {
    const uint32_t s = static_cast<uint32_t>(AlignUp(static_cast<uintptr_t>(n) + kHeader, kAlign));
    return s < kMinBlock ? kMinBlock : s;
}

void* PoolAllocLocked(Pool* p, uint32_t n) {
    if (n > kMaxRequest) return nullptr;
    const uint32_t s = BlockSizeFor(n);
    Block* b = FindFree(p, s);
    if (!b) return nullptr;
    RemoveFree(p, b);
    TrimBlock(p, b, s);
    p->used += b->size;
    return Payload(b);
}

void* PoolAllocAlignedLocked(Pool* p, uint32_t n, uint32_t align) {
    if (align <= kAlign) return PoolAllocLocked(p, n);
    if (n > kMaxRequest) return nullptr;
    const uint32_t s = BlockSizeFor(n);
    // Room for the block, the worst alignment gap and a free block in front of it.
    Block* b = FindFree(p, s + align + kMinBlock);
    if (!b) return nullptr;
    RemoveFree(p, b);
    const uintptr_t payload = reinterpret_cast<uintptr_t>(Payload(b));
    uintptr_t aligned = AlignUp(payload, align);
    if (aligned != payload && aligned - payload < kMinBlock) aligned += align;
    const uint32_t gap = static_cast<uint32_t>(aligned - payload);
    if (gap) {
        // The front part becomes a free block of its own; its predecessor is used.
        Block* moved = reinterpret_cast<Block*>(Bytes(b) + gap);
        moved->size = b->size - gap;
        moved->prev_phys = b;
        moved->tag = kTagUsed;
        NextPhys(moved)->prev_phys = moved;
        b->size = gap;
        InsertFree(p, b);
        b = moved;
    }
    TrimBlock(p, b, s);
    p->used += b->size;
    return Payload(b);
}

// The used block that p points to, or null when p is no live block of the pool.
Block* UsedBlockOf(Pool* pool, void* ptr) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(ptr);
    if (a % kAlign) return nullptr;
    if (a < reinterpret_cast<uintptr_t>(pool->begin) + kHeader) return nullptr;
    if (a >= reinterpret_cast<uintptr_t>(pool->end)) return nullptr;
    Block* b = reinterpret_cast<Block*>(a - kHeader);
    if (b->tag != kTagUsed || b->size < kMinBlock) return nullptr;
    if (b->size > static_cast<uintptr_t>(pool->end - Bytes(b))) return nullptr;
    if (NextPhys(b)->prev_phys != b) return nullptr;
    return b;
}

void PoolFreeLocked(Pool* p, Block* b) {
    p->used -= b->size;
    ReleaseBlock(p, b);
}

void* PoolReallocLocked(Pool* p, Block* b, uint32_t n) {
    if (n > kMaxRequest) return nullptr;
    const uint32_t s = BlockSizeFor(n);
    const uint32_t old = b->size;
    if (old >= s) {
        TrimBlock(p, b, s);
        p->used -= old - b->size;
        return Payload(b);
    }
    Block* next = NextPhys(b);
    if (next->tag == kTagFree && static_cast<uint64_t>(old) + next->size >= s) {
        RemoveFree(p, next);
        b->size += next->size;
        next->tag = 0;
        NextPhys(b)->prev_phys = b;
        TrimBlock(p, b, s);
        p->used += b->size - old;
        return Payload(b);
    }
    void* moved = PoolAllocLocked(p, n);
    if (!moved) return nullptr;
    std::memcpy(moved, Payload(b), old - kHeader);
    PoolFreeLocked(p, b);
    return moved;
}

Pool* PoolOf(MHandle h) {
    Pool* p = static_cast<Pool*>(h);
    return p && p->magic == kPoolMagic ? p : nullptr;
}

// ---------------------------------------------------------------- the heap

// Whether the C heap alone gives 16-byte aligned blocks (glibc on x86 and x86-64 does).
constexpr bool kMallocAligns16 = alignof(std::max_align_t) >= kAlign;

void* HeapAlloc(uint32_t n, uint32_t align) {
    if (n == 0) n = 1;
    if (align < kAlign) align = kAlign;
    if (kMallocAligns16 && align <= alignof(std::max_align_t)) return std::malloc(n);
    void* p = nullptr;
    return posix_memalign(&p, align, n) == 0 ? p : nullptr;
}

void* HeapRealloc(void* old, uint32_t n) {
    if (kMallocAligns16) return std::realloc(old, n);
    void* p = HeapAlloc(n, kAlign);
    if (!p) return nullptr;  // the old block stays as it was
    const size_t keep = malloc_usable_size(old);
    std::memcpy(p, old, keep < n ? keep : n);
    std::free(old);
    return p;
}

}  // namespace

extern "C" {

MHandle MMemMgrCreate(void* block, uint32_t size) {
    if (!block) return nullptr;
    const uintptr_t start = AlignUp(reinterpret_cast<uintptr_t>(block), kAlign);
    const uintptr_t limit = reinterpret_cast<uintptr_t>(block) + size;
    if (limit < reinterpret_cast<uintptr_t>(block)) return nullptr;  // wraps the address space
    const uintptr_t stop = limit & ~static_cast<uintptr_t>(kAlign - 1);
    if (stop <= start || stop - start < kMinBlock + kHeader) return nullptr;
    if (!TakeTicket()) return nullptr;
    Pool* p = new (std::nothrow) Pool;
    if (!p) {
        GiveBackTicket();
        return nullptr;
    }
    CountAllocation();
    p->begin = reinterpret_cast<uint8_t*>(start);
    p->end = reinterpret_cast<uint8_t*>(stop - kHeader);
    Block* first = reinterpret_cast<Block*>(p->begin);
    first->prev_phys = nullptr;
    first->size = static_cast<uint32_t>(p->end - p->begin);
    Block* sentinel = reinterpret_cast<Block*>(p->end);
    sentinel->prev_phys = first;
    sentinel->size = 0;
    sentinel->tag = kTagEnd;
    InsertFree(p, first);
    std::lock_guard<std::mutex> guard(g_registry_lock);
    p->reg_next = g_registry;
    if (g_registry) g_registry->reg_prev = p;
    g_registry = p;
    return p;
}

int32_t MMemMgrDestroy(MHandle pool) {
    Pool* p = PoolOf(pool);
    if (!p) return VL_ERR_INVALID_PARAM;
    {
        std::lock_guard<std::mutex> guard(g_registry_lock);
        if (p->reg_prev) p->reg_prev->reg_next = p->reg_next;
        else g_registry = p->reg_next;
        if (p->reg_next) p->reg_next->reg_prev = p->reg_prev;
        g_retired_allocs += p->allocs.load(std::memory_order_relaxed);
    }
    p->magic = 0;
    delete p;
    return VL_OK;
}

void* MMemAllocAligned(MHandle pool, uint32_t size, uint32_t align) {
    if (align == 0 || (align & (align - 1)) || align > kMaxAlign) return nullptr;
    if (!TakeTicket()) return nullptr;
    void* r = nullptr;
    if (!pool) {
        r = HeapAlloc(size, align);
        if (r) CountAllocation();
    } else if (Pool* p = PoolOf(pool)) {
        std::lock_guard<std::mutex> guard(p->lock);
        r = PoolAllocAlignedLocked(p, size, align);
        if (r) CountPoolAllocation(p);
    }
    if (!r) GiveBackTicket();
    return r;
}

void* MMemAlloc(MHandle pool, uint32_t size) { return MMemAllocAligned(pool, size, kAlign); }

void MMemFree(MHandle pool, void* ptr) {
    if (!ptr) return;
    if (!pool) {
        std::free(ptr);
        return;
    }
    Pool* p = PoolOf(pool);
    if (!p) return;
    std::lock_guard<std::mutex> guard(p->lock);
    if (Block* b = UsedBlockOf(p, ptr)) PoolFreeLocked(p, b);
}

void* MMemRealloc(MHandle pool, void* ptr, uint32_t size) {
    if (!ptr) return MMemAlloc(pool, size);
    if (size == 0) {
        MMemFree(pool, ptr);
        return nullptr;
    }
    Pool* p = nullptr;
    if (pool && !(p = PoolOf(pool))) return nullptr;
    if (!TakeTicket()) return nullptr;
    void* r = nullptr;
    if (!p) {
        r = HeapRealloc(ptr, size);
        if (r) CountAllocation();
    } else {
        std::lock_guard<std::mutex> guard(p->lock);
        if (Block* b = UsedBlockOf(p, ptr)) r = PoolReallocLocked(p, b, size);
        if (r) CountPoolAllocation(p);
    }
    if (!r) GiveBackTicket();
    return r;
}

void MMemSet(void* p, int32_t value, uint32_t size) {
    if (p && size) std::memset(p, value, size);
}

void MMemCpy(void* dst, const void* src, uint32_t size) {
    if (dst && src && size) std::memcpy(dst, src, size);
}

void MMemMove(void* dst, const void* src, uint32_t size) {
    if (dst && src && size) std::memmove(dst, src, size);
}

int32_t MMemGetStats(MHandle pool, uint32_t* used, uint32_t* largest_free) {
    Pool* p = PoolOf(pool);
    if (!p) return VL_ERR_INVALID_PARAM;
    std::lock_guard<std::mutex> guard(p->lock);
    uint32_t largest = 0;
    if (p->fl_map) {
        const int fl = Msb(p->fl_map);
        const int sl = Msb(p->sl_map[fl]);
        for (Block* b = p->heads[fl][sl]; b; b = LinksOf(b)->next) {
            if (b->size > largest) largest = b->size;
        }
    }
    if (used) *used = p->used;
    if (largest_free) *largest_free = largest ? largest - kHeader : 0;
    return VL_OK;
}

void MMemTestFailAfter(int32_t count) {
    g_fail_after.store(count < 0 ? -1 : count, std::memory_order_relaxed);
}

uint64_t MMemTestAllocCount(void) {
    uint64_t total = 0;
    for (const CountSlot& slot : g_alloc_count) total += slot.n.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(g_registry_lock);
    total += g_retired_allocs;
    for (const Pool* p = g_registry; p; p = p->reg_next) total += p->allocs.load(std::memory_order_relaxed);
    return total;
}

int32_t MMemTestCheck(MHandle pool, uint32_t* free_blocks) {
    Pool* p = PoolOf(pool);
    if (!p) return VL_ERR_INVALID_PARAM;
    std::lock_guard<std::mutex> guard(p->lock);
    // Physical walk: the blocks must tile [begin, end) and end at the sentinel.
    uint32_t free_walk = 0;
    uint64_t used = 0;
    Block* prev = nullptr;
    Block* b = reinterpret_cast<Block*>(p->begin);
    while (Bytes(b) != p->end) {
        if (Bytes(b) > p->end || b->prev_phys != prev || b->size < kMinBlock || b->size % kAlign)
            return 1;
        if (b->size > static_cast<uintptr_t>(p->end - Bytes(b))) return 1;
        if (b->tag == kTagFree) {
            if (prev && prev->tag == kTagFree) return 1;  // neighbours left unmerged
            ++free_walk;
        } else if (b->tag == kTagUsed) {
            used += b->size;
        } else {
            return 1;
        }
        prev = b;
        b = NextPhys(b);
    }
    if (b->tag != kTagEnd || b->prev_phys != prev || used != p->used) return 1;
    // Lists: every listed block is free, in its class, and linked both ways; the bitmaps
    // say exactly which lists are non-empty.
    uint32_t free_listed = 0;
    for (int fl = 0; fl < kFlCount; ++fl) {
        if (((p->fl_map >> fl) & 1u) != (p->sl_map[fl] != 0)) return 1;
        for (int sl = 0; sl < kSlCount; ++sl) {
            Block* head = p->heads[fl][sl];
            if (((p->sl_map[fl] >> sl) & 1u) != (head != nullptr)) return 1;
            Block* back = nullptr;
            for (Block* f = head; f; f = LinksOf(f)->next) {
                int f_fl, f_sl;
                Mapping(f->size, f_fl, f_sl);
                if (f->tag != kTagFree || f_fl != fl || f_sl != sl || LinksOf(f)->prev != back)
                    return 1;
                if (++free_listed > free_walk) return 1;
                back = f;
            }
        }
    }
    if (free_listed != free_walk) return 1;
    if (free_blocks) *free_blocks = free_walk;
    return VL_OK;
}

}  // extern "C"
