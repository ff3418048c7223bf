// Band memory of the skin engine: one block of 4 x P bytes cut into four worker pools,
// made by the first band run that needs it and kept until the engine is released.
#ifndef VL31_BANDMEM_H
#define VL31_BANDMEM_H

#include "vl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { VL31_BAND_POOLS = 4 };

typedef struct VL31_BANDMEMORY {
    void** blocks;    // VL31_BAND_POOLS pointers into one allocation (blocks[0] owns it)
    MHandle* pools;   // pool i over blocks[i], P bytes each
} VL31_BANDMEMORY;

// Band pool size P for an image of `pixels` pixels.
uint32_t VL31BandPoolSize(int64_t pixels);
// Makes the band memory with pools of `pool_size` bytes when it does not exist yet.
// 0 (also when it exists already), -2, -201 (nothing is kept on failure).
int32_t VL31BandMemory_Create(MHandle pool, VL31_BANDMEMORY* memory, uint32_t pool_size);
// Destroys the pools, then frees the block and both arrays; fields become null.
void VL31BandMemory_Release(MHandle pool, VL31_BANDMEMORY* memory);

// Memory helpers through a pool.
void* VL31JMemAlloc(MHandle pool, uint32_t size);
void VL31JMemFree(MHandle pool, void* p);
void VL31JMemSet(void* p, int32_t value, uint32_t size);
void VL31JMemCpy(void* destination, const void* source, uint32_t size);
// n rounded up to a multiple of 4.
int32_t VL31JMemLength(int32_t n);

#ifdef __cplusplus
}
#endif

#endif
