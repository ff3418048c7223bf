// Container kit shared by the face engines: 32-byte-aligned pool blocks, a bump arena
// with rewind, memory storages (linked blocks, child storages, clear), sequences of
// fixed-size elements kept contiguous in a storage, and the partition of a sequence into
// the classes of a predicate's transitive closure.
//
// Each engine keeps its own names for these as thin layers; the policies in which they
// differ (block sizing of a storage, growth of a sequence) are chosen at creation.
#ifndef VL_AFKIT_H
#define VL_AFKIT_H

#include <stddef.h>
#include <stdint.h>

#include "vl_types.h"

// --- pool blocks -------------------------------------------------------------------
// 32-byte-aligned block from the pool (a zero size is taken as one byte); null when it
// cannot be had.
void* vl_af_Alloc(MHandle pool, uint32_t size);
// Frees a block of vl_af_Alloc; null is ignored.
void vl_af_Free(MHandle pool, void* p);

// --- bump arena --------------------------------------------------------------------
// Memory handed out front to back, 16-byte-aligned starts, never freed piecewise; `used`
// may be saved and put back by the owner to drop everything handed out since.
struct vl_af_Arena {
    MHandle pool;
    uint8_t* base;
    size_t size;
    size_t used;
};
// Arena whose header and memory are one block of the pool; null when it cannot be had
// (or when the block would pass 2 GiB).
struct vl_af_Arena* vl_af_ArenaCreate(MHandle pool, size_t size);
// Sets up an arena over `size` bytes at `base` that its owner allocates and frees.
void vl_af_ArenaInit(struct vl_af_Arena* arena, MHandle pool, uint8_t* base, size_t size);
// `size` bytes at the next 16-byte boundary; null when the arena cannot hold them.
void* vl_af_ArenaAlloc(struct vl_af_Arena* arena, size_t size);
void vl_af_ArenaRewind(struct vl_af_Arena* arena);
// Frees an arena of vl_af_ArenaCreate and clears the caller's pointer; null is ignored.
void vl_af_ArenaDestroy(struct vl_af_Arena** arena);

// --- memory storage ----------------------------------------------------------------
// Blocks of the pool, newest first, each with a 32-byte header; allocations are rounded
// up to 16 bytes and come from the newest block.
enum {
    VL_AF_STORAGE_DEFAULT_BLOCK = 8064,
    // blockSize counts the payload only (the header is added); without it a block of
    // blockSize bytes holds its header too.
    VL_AF_STORAGE_PAYLOAD_SIZE = 1,
    // A request larger than blockSize gets a block of its own, linked behind the newest,
    // so that the newest keeps its room.
    VL_AF_STORAGE_KEEP_ROOM = 2,
};
struct vl_af_StorageBlock;
struct vl_af_Storage {
    MHandle pool;
    uint32_t blockSize;
    uint32_t flags;
    struct vl_af_StorageBlock* blocks;
    uint8_t* cur;  // next free byte of the newest block
    size_t left;   // bytes left in the newest block
};
// blockSize 0 takes VL_AF_STORAGE_DEFAULT_BLOCK.
struct vl_af_Storage* vl_af_StorageCreate(MHandle pool, uint32_t blockSize, uint32_t flags);
// Storage of the same pool, block size and policy, released on its own.
struct vl_af_Storage* vl_af_StorageCreateChild(const struct vl_af_Storage* parent);
// Gives every block back to the pool; the storage stays usable.
void vl_af_StorageClear(struct vl_af_Storage* st);
// Clears and frees the storage, clearing the caller's pointer; null is ignored.
void vl_af_StorageRelease(struct vl_af_Storage** st);
// `size` bytes rounded up to 16 (0 gives a 16-byte-aligned pointer without room); null
// when memory runs out or the block would pass 2 GiB.
void* vl_af_StorageAlloc(struct vl_af_Storage* st, size_t size);

// --- sequences ---------------------------------------------------------------------
// Elements kept contiguous: on growth the run moves to a storage allocation of double
// the capacity (the old run stays in the storage until it is cleared).
struct vl_af_Seq {
    struct vl_af_Storage* storage;
    int32_t elemSize;
    int32_t total;
    int32_t capacity;
    uint8_t* data;
    int32_t firstCapacity;  // capacity of the first run
    int32_t maxCapacity;    // capacities past it are refused
};
// Null when storage is null, elemSize < 1 or firstCapacity < 1.
struct vl_af_Seq* vl_af_SeqCreate(struct vl_af_Storage* st, int32_t elemSize,
                                  int32_t firstCapacity, int32_t maxCapacity);
// Appends a copy of `elem` (zeroes when null); the new element, or null.
void* vl_af_SeqPush(struct vl_af_Seq* seq, const void* elem);
// Element `index`, or null when out of range.
void* vl_af_SeqElem(const struct vl_af_Seq* seq, int32_t index);
void vl_af_SeqClear(struct vl_af_Seq* seq);
// Removes element `index`, keeping the order of the others; out of range is ignored.
void vl_af_SeqRemove(struct vl_af_Seq* seq, int32_t index);

// --- partition ---------------------------------------------------------------------
// Nonzero when a and b belong together. Called as pred(element i, element j) with i < j
// only, and only while i and j are not yet known to be in one class.
typedef int32_t (*vl_af_Predicate)(const void* a, const void* b);
// Classes of the transitive closure of `pred` over the elements of `seq`: labels[i] in
// 0..classes-1, classes numbered in the order of their first element. `work` holds
// seq->total ints for the union-find. Returns the class count (-1 on null arguments).
int32_t vl_af_PartitionSeq(const struct vl_af_Seq* seq, int32_t* labels, int32_t* work,
                           vl_af_Predicate pred);

#endif
