// Memory pools of the base layer. A pool is a real allocator (free lists with
// coalescing) over a block its creator supplies; the null pool is the process heap.
// Every pool has its own lock, so different threads may use different pools (or one
// pool) at once. Exhaustion is a null result, never a crash.
#ifndef VL_MMEM_H
#define VL_MMEM_H

#include "vl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Makes a pool over [block, block + size). Returns 0 when the block is null or too
// small to hold the pool's bookkeeping.
MHandle MMemMgrCreate(void* block, uint32_t size);
// Forgets the pool; the block belongs to its owner again. 0, or 2 for a null pool.
int32_t MMemMgrDestroy(MHandle pool);

// Blocks are 16-byte aligned, from pools and from the heap alike; size 0 gives a
// smallest block, null means out of memory.
void* MMemAlloc(MHandle pool, uint32_t size);
// Frees a block of the pool (or of the heap for a null pool); null is ignored.
void MMemFree(MHandle pool, void* p);
// Blocks aligned to `align` bytes (a power of two up to 4096); freed with MMemFree.
void* MMemAllocAligned(MHandle pool, uint32_t size, uint32_t align);
// Resizes a block keeping its contents (null p: allocate; size 0: free, returns null).
// On failure null, with the old block unchanged. A block that moves is 16-byte aligned.
void* MMemRealloc(MHandle pool, void* p, uint32_t size);
void MMemSet(void* p, int32_t value, uint32_t size);
void MMemCpy(void* dst, const void* src, uint32_t size);
void MMemMove(void* dst, const void* src, uint32_t size);

// Statistics of a pool: bytes in use and the largest free block. 2 for a null pool.
int32_t MMemGetStats(MHandle pool, uint32_t* used, uint32_t* largest_free);

// Test hook: after `count` more successful allocations (pools and heap alike) every
// allocation fails until the hook is reset with -1. Counts are process-wide.
void MMemTestFailAfter(int32_t count);
// Number of allocations made through this layer since the process started.
uint64_t MMemTestAllocCount(void);
// Test hook: walks every block of a pool and its free lists. 0 when the pool's
// bookkeeping is consistent (blocks tile the pool, no two free neighbours, every free
// block in the right list and only those); 2 for a null pool; 1 when it is damaged.
// `free_blocks` (optional) receives the number of free blocks.
int32_t MMemTestCheck(MHandle pool, uint32_t* free_blocks);

#ifdef __cplusplus
}
#endif

#endif
