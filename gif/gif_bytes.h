// A growable byte buffer over the base layer's heap (out of memory is a flag, never an
// exception), used to assemble GIF blocks before they go to the output stream.
#ifndef VL_GIF_BYTES_H
#define VL_GIF_BYTES_H

#include <stddef.h>
#include <stdint.h>

namespace vlgif {

class ByteBuffer {
public:
    ByteBuffer() = default;
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Makes room for `extra` more bytes; false when memory is exhausted.
    bool Reserve(uint32_t extra);
    // Appends bytes; a failed growth sets the failure flag and drops the bytes.
    void Put(uint8_t b) {
        if (size_ == capacity_ && !Reserve(1)) return;
        data_[size_++] = b;
    }
    void PutU16(uint32_t v) {
        Put(uint8_t(v & 0xFF));
        Put(uint8_t((v >> 8) & 0xFF));
    }
    void PutBytes(const void* p, uint32_t n);
    void Clear() { size_ = 0; failed_ = false; }

    const uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }
    bool failed() const { return failed_; }

private:
    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
    bool failed_ = false;
};

}  // namespace vlgif

#endif
