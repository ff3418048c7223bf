// Work memory of the quantiser: zero-filled blocks from the process heap through the base
// layer (so that the tests' allocation-failure hook reaches every allocation here).
#ifndef VL_GIF_QUANT_QUANT_ALLOC_H
#define VL_GIF_QUANT_QUANT_ALLOC_H

#include <stddef.h>
#include <stdint.h>

#include "mmem.h"

namespace vlquant {

// Zero-filled block of n * size bytes, null on failure or when it exceeds 32-bit sizes.
inline void* AllocZero(size_t n, size_t size) {
    if (size != 0 && n > 0xFFFFFFFFu / size) return nullptr;
    const size_t total = n * size;
    const uint32_t bytes = static_cast<uint32_t>(total != 0 ? total : 1);
    void* p = MMemAlloc(nullptr, bytes);
    if (p) MMemSet(p, 0, bytes);
    return p;
}

inline void Free(void* p) { MMemFree(nullptr, p); }

}  // namespace vlquant

#endif
