/*
 * Grows the buffer by doubling and latches failure, so a run of appends needs only one failed()
 * check at its end.
 */
#include "gif_bytes.h"

#include <string.h>

#include "mmem.h"

namespace vlgif {

ByteBuffer::~ByteBuffer() { MMemFree(0, data_); }

bool ByteBuffer::Reserve(uint32_t extra) {
    if (failed_) return false;
    if (extra <= capacity_ - size_) return true;
    if (extra > 0x7FFFFFFFu - size_) {
        failed_ = true;
        return false;
    }
    uint32_t need = size_ + extra;
    // A full first block of 4096 bytes that needs 5000 more asks for 9096 and grows to 16384.
    uint32_t cap = capacity_ ? capacity_ : 4096;
    while (cap < need) cap = cap > 0x3FFFFFFFu ? need : cap * 2;
    void* p = MMemRealloc(0, data_, cap);
    if (!p) {
        failed_ = true;
        return false;
    }
    data_ = static_cast<uint8_t*>(p);
    capacity_ = cap;
    return true;
}

void ByteBuffer::PutBytes(const void* p, uint32_t n) {
    if (n == 0) return;
    if (!Reserve(n)) return;
    memcpy(data_ + size_, p, n);
    size_ += n;
}

}  // namespace vlgif
