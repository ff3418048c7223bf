// Image container kit of the face detector: 32-byte-aligned pool blocks, a bump arena
// over one pool block, 8-bit / 16-bit / 32-bit image headers, a memory storage for
// sequences of fixed-size elements, and the partition of a sequence into classes by a
// caller's predicate.
#ifndef VL_AF_KIT_H
#define VL_AF_KIT_H

#include <stdint.h>

#include "vl_types.h"
#include "afkit/vl_afkit.h"

// Element depths of image headers (bits, with bit 31 for signed types).
enum {
    AF_DEPTH_8U = 8,
    AF_DEPTH_16S = 0x80000010,
    AF_DEPTH_32S = 0x80000020,
};

struct AfImage {
    int32_t width;
    int32_t height;
    uint32_t depth;
    int32_t channels;
    int32_t widthStep;  // bytes per row, a multiple of 4
    uint8_t* data;
};

// Bump arena: one block from the pool, handed out front to back, never freed piecewise.
typedef vl_af_Arena AfMemManager;

// 32-byte-aligned block from the pool; null when it cannot be had.
void* fcdt_afAlloc(MHandle pool, uint32_t size);
// Frees a block of fcdt_afAlloc and clears the caller's pointer; null is ignored.
void fcdt_afFree(MHandle pool, void** p);

AfMemManager* fcdt_afCreateMemManager(MHandle pool, uint32_t size);
void fcdt_afDestroyMemManager(MHandle pool, AfMemManager** mgr);
// Arena memory rounded up to 4 bytes (16-byte aligned starts); null when exhausted.
void* fcdt_afAllocMem(AfMemManager* mgr, uint32_t size);

uint32_t fcdt_afDepthBytes(uint32_t depth);
// Image header with its own pixel block from the arena (row step padded to 4 bytes).
AfImage* fcdt_afCreateImage(AfMemManager* mgr, int32_t width, int32_t height, uint32_t depth,
                            int32_t channels);
// Image header only; the data pointer is set by the caller.
AfImage* fcdt_afCreateImageHeader(AfMemManager* mgr, int32_t width, int32_t height,
                                  uint32_t depth, int32_t channels);

// Memory storage: blocks of `blockSize` bytes (8,064 by default) from the pool, linked,
// handed out front to back; released as a whole. A request larger than a block gets a
// block of its own behind the newest, so the newest keeps its room.
typedef vl_af_Storage AfMemStorage;
enum { AF_STORAGE_BLOCK_SIZE = 8064 };

AfMemStorage* fcdt_afCreateMemStorage(MHandle pool, uint32_t blockSize);
void fcdt_afReleaseMemStorage(AfMemStorage** storage);
void* fcdt_afMemStorageAlloc(AfMemStorage* storage, uint32_t size);

// Sequence of fixed-size elements kept contiguous in storage memory; it grows by
// doubling from 32 elements, clearing keeps the room.
typedef vl_af_Seq AfSeq;

AfSeq* fcdt_afCreateSeq(AfMemStorage* storage, int32_t elemSize);
// Appends a copy of `elem` (zeroes when null); returns the new element or null.
void* fcdt_afSeqPush(AfSeq* seq, const void* elem);
void* fcdt_afGetSeqElem(const AfSeq* seq, int32_t index);
void fcdt_afClearSeq(AfSeq* seq);
// Removes element `index`, keeping the order of the others.
void fcdt_afSeqRemove(AfSeq* seq, int32_t index);

typedef int32_t (*AfPartitionPredicate)(const void* a, const void* b);
// Connected components of `pred` over the elements of `seq`: labels[i] in 0..classes-1,
// numbered in the order of each class's first element. Returns the class count, or -1
// when the work memory cannot be had.
int32_t fcdt_afPartitionSeq(MHandle pool, const AfSeq* seq, int32_t* labels,
                            AfPartitionPredicate pred);

#endif
