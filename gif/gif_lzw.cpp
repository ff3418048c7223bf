#include "gif_lzw.h"

#include <string.h>

#include <array>

namespace vlgif {

namespace {

constexpr int kMaxBits = 12;
// The last code the table may hold. Stopping one short of 4095 keeps every decoder's
// table (which runs one entry behind ours) inside its 4096 codes.
constexpr int kLastCode = 4094;
constexpr int kHashSize = 5003;   // prime, a little above 4096 entries

// Packs codes into bytes, least significant bit first, and the bytes into sub-blocks.
class CodeWriter {
public:
    explicit CodeWriter(ByteBuffer& out) : out_(out) {}
    void Write(int code, int bits) {
        acc_ |= uint32_t(code) << nbits_;
        nbits_ += bits;
        while (nbits_ >= 8) {
            PutByte(uint8_t(acc_ & 0xFF));
            acc_ >>= 8;
            nbits_ -= 8;
        }
    }
    void Finish() {
        if (nbits_ > 0) PutByte(uint8_t(acc_ & 0xFF));
        acc_ = 0;
        nbits_ = 0;
        FlushBlock();
        out_.Put(0);   // block terminator
    }

private:
    void PutByte(uint8_t b) {
        block_[fill_++] = b;
        if (fill_ == 255) FlushBlock();
    }
    void FlushBlock() {
        if (fill_ == 0) return;
        out_.Put(uint8_t(fill_));
        out_.PutBytes(block_.data(), uint32_t(fill_));
        fill_ = 0;
    }

    ByteBuffer& out_;
    uint32_t acc_ = 0;
    int nbits_ = 0;
    std::array<uint8_t, 255> block_{};
    int fill_ = 0;
};

// String table: (prefix code, next index) -> code, open addressing.
struct Table {
    std::array<int32_t, kHashSize> key;    // prefix << 8 | index, -1 = empty
    std::array<int16_t, kHashSize> code;
    void Clear() { key.fill(-1); }
    int Find(int32_t k, int* slot) const {
        int h = int((uint32_t(k) * 2654435761u) % kHashSize);
        while (key[h] != -1) {
            if (key[h] == k) {
                *slot = h;
                return code[h];
            }
            if (++h == kHashSize) h = 0;
        }
        *slot = h;
        return -1;
    }
};

}  // namespace

int LzwMinCodeSize(int colours) {
    int bits = 2;
    while (bits < 8 && (1 << bits) < colours) ++bits;
    return bits;
}

int32_t LzwEncode(const uint8_t* indices, int32_t width, int32_t height, int32_t pitch,
                  int min_code_size, ByteBuffer& out) {
    if (!indices || width < 1 || height < 1 || pitch < width || min_code_size < 2 ||
        min_code_size > 8)
        return 2;
    // About one code byte per pixel at worst; reserving early keeps the hot loop simple.
    uint64_t estimate = uint64_t(width) * uint64_t(height) * 3 / 2 + 64;
    if (estimate > 0x7FFFFFFFull || !out.Reserve(uint32_t(estimate))) return 4;

    static_assert(sizeof(Table) < 64 * 1024, "table fits the stack");
    Table table;
    table.Clear();
    const int clear = 1 << min_code_size;
    const int eoi = clear + 1;
    const int limit = clear;   // indices must lie below this
    int bits = min_code_size + 1;
    int next = eoi + 1;

    CodeWriter writer(out);
    auto emit = [&](int code) {
        writer.Write(code, bits);
        if (next >= (1 << bits) && bits < kMaxBits) ++bits;
    };

    writer.Write(clear, bits);
    int prefix = -1;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = indices + size_t(y) * size_t(pitch);
        for (int32_t x = 0; x < width; ++x) {
            int k = row[x];
            if (k >= limit) return 2;
            if (prefix < 0) {
                prefix = k;
                continue;
            }
            int32_t key = int32_t(prefix) << 8 | k;
            int slot;
            int found = table.Find(key, &slot);
            if (found >= 0) {
                prefix = found;
                continue;
            }
            emit(prefix);
            if (next > kLastCode) {
                writer.Write(clear, bits);
                table.Clear();
                bits = min_code_size + 1;
                next = eoi + 1;
            } else {
                table.key[slot] = key;
                table.code[slot] = int16_t(next++);
            }
            prefix = k;
        }
    }
    emit(prefix);
    writer.Write(eoi, bits);
    writer.Finish();
    return out.failed() ? 4 : 0;
}

}  // namespace vlgif
