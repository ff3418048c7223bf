// Band memory and pool helpers of the skin engine.
#include "vl31_bandmem.h"

#include <cstring>

#include "mmem.h"

// Sizes, builds and tears down the memory of the band pools: one block cut into VL31_BAND_POOLS
// equal parts, each under its own memory manager. The pool size rises in steps with the pixel
// count, so 12,000,000 pixels give 0x800000 bytes per pool. The structure must be zeroed before
// its first creation, because creation and release both read its fields to decide what exists.
extern "C" uint32_t VL31BandPoolSize(int64_t pixels) {
    if (pixels > 0xF00000) return 0xC00000u;
    if (pixels > 0x480000) return 0x800000u;
    if (pixels > 0x200000) return 0x400000u;
    return 0x380000u;
}

extern "C" int32_t VL31BandMemory_Create(MHandle pool, VL31_BANDMEMORY* memory, uint32_t pool_size) {
    if (memory == nullptr || pool_size == 0) return -2;
    // Existing memory is kept whatever pool_size says; a half-filled structure is released below
    // and built again.
    if (memory->blocks != nullptr && memory->pools != nullptr) return 0;
    VL31BandMemory_Release(pool, memory);
    // The product is taken in 64 bits, because the 32-bit multiplication in the allocation below
    // would wrap for pools of about 1 GB.
    if (uint64_t(pool_size) * VL31_BAND_POOLS > 0xFFFFFFF0u) return -201;
    auto** blocks = static_cast<void**>(MMemAlloc(pool, sizeof(void*) * VL31_BAND_POOLS));
    if (blocks == nullptr) return -201;
    auto* base = static_cast<uint8_t*>(MMemAlloc(pool, pool_size * VL31_BAND_POOLS));
    if (base == nullptr) {
        MMemFree(pool, blocks);
        return -201;
    }
    auto* pools = static_cast<MHandle*>(MMemAlloc(pool, sizeof(MHandle) * VL31_BAND_POOLS));
    if (pools == nullptr) {
        MMemFree(pool, base);
        MMemFree(pool, blocks);
        return -201;
    }
    for (int i = 0; i < VL31_BAND_POOLS; ++i) {
        blocks[i] = base + size_t(i) * pool_size;
        pools[i] = MMemMgrCreate(blocks[i], pool_size);
        if (pools[i] == nullptr) {
            // Only managers 0 to i - 1 exist here, and they go before the memory they lie in.
            for (int j = 0; j < i; ++j) MMemMgrDestroy(pools[j]);
            MMemFree(pool, pools);
            MMemFree(pool, base);
            MMemFree(pool, blocks);
            return -201;
        }
    }
    // The fields are set only once everything exists, so a failure leaves both null.
    memory->blocks = blocks;
    memory->pools = pools;
    return 0;
}

extern "C" void VL31BandMemory_Release(MHandle pool, VL31_BANDMEMORY* memory) {
    if (memory == nullptr) return;
    // A pool keeps its bookkeeping inside its block: forget the pools before the block goes.
    if (memory->pools != nullptr) {
        for (int i = 0; i < VL31_BAND_POOLS; ++i)
            if (memory->pools[i] != nullptr) MMemMgrDestroy(memory->pools[i]);
    }
    if (memory->blocks != nullptr) {
        MMemFree(pool, memory->blocks[0]);
        MMemFree(pool, memory->blocks);
        memory->blocks = nullptr;
    }
    if (memory->pools != nullptr) {
        MMemFree(pool, memory->pools);
        memory->pools = nullptr;
    }
}

extern "C" void* VL31JMemAlloc(MHandle pool, uint32_t size) { return MMemAlloc(pool, size); }
extern "C" void VL31JMemFree(MHandle pool, void* p) { MMemFree(pool, p); }
extern "C" void VL31JMemSet(void* p, int32_t value, uint32_t size) {
    if (p != nullptr) std::memset(p, value, size);
}
extern "C" void VL31JMemCpy(void* destination, const void* source, uint32_t size) {
    // memmove allows the two ranges to overlap.
    if (destination != nullptr && source != nullptr) std::memmove(destination, source, size);
}
extern "C" int32_t VL31JMemLength(int32_t n) { return (n + 3) & ~3; }
