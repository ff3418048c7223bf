// A scratch array of T taken from a memory pool for one scope and given back at its end.
// Empty (false) when n is 0, too large for the pool's 32-bit sizes, or the pool is out of
// memory.
#ifndef VL31_POOLBUF_H
#define VL31_POOLBUF_H

#include <cstddef>
#include <cstdint>

#include "mmem.h"

namespace vl31 {

template <class T>
struct PoolBuf {
    MHandle pool;
    T* p = nullptr;
    PoolBuf(MHandle pl, size_t n) : pool(pl) {
        if (n > 0 && n * sizeof(T) < 0x7FFFFFF0u) p = static_cast<T*>(MMemAlloc(pl, uint32_t(n * sizeof(T))));
    }
    ~PoolBuf() { MMemFree(pool, p); }
    PoolBuf(const PoolBuf&) = delete;
    PoolBuf& operator=(const PoolBuf&) = delete;
    explicit operator bool() const { return p != nullptr; }
    T& operator[](size_t i) { return p[i]; }
};

}  // namespace vl31

#endif
