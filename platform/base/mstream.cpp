// Byte streams over files, over a caller's memory block, and over a growable block the
// stream owns. Positions and sizes are 32-bit signed: files beyond 2 GB are refused
// rather than wrapped.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include "mstream.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "mmem.h"

namespace {

// Serves one read, write and seek interface from three kinds of storage. An open call picks the
// kind and returns a zero-initialised Stream as an opaque handle, and every later call branches on
// that kind. File streams leave position and buffering to stdio, while memory streams keep both in
// the Stream itself. For memory streams pos never exceeds size and size never exceeds capacity,
// and reads and writes subtract these unsigned fields relying on that. The handle must not be used
// after MStreamClose, which frees it.
enum class Kind { File, Block, Growable };

constexpr int64_t kMaxPosition = INT32_MAX;
constexpr uint32_t kFirstCapacity = 4096;

struct Stream {
    Kind kind;
    // File streams.
    FILE* file;
    // Read and write calls that do not match the mode transfer nothing and return 0.
    int32_t mode;
    // Memory streams: content [data, data + size), capacity of the owned block.
    uint8_t* data;
    // Signed results such as MStreamTell's cast these fields directly, so they have to stay within
    // kMaxPosition.
    uint32_t size;
    uint32_t capacity;
    uint32_t pos;
};

Stream* NewStream(Kind kind) {
    Stream* s = static_cast<Stream*>(MMemAlloc(nullptr, sizeof(Stream)));
    if (!s) return nullptr;
    // Zeroing gives an empty growable stream its valid start: no block, no capacity, position 0.
    std::memset(s, 0, sizeof(Stream));
    s->kind = kind;
    return s;
}

Stream* StreamOf(MHandle h) { return static_cast<Stream*>(h); }

// Makes room for `need` bytes in a growable stream's block.
bool Reserve(Stream* s, uint32_t need) {
    if (need <= s->capacity) return true;
    if (need > kMaxPosition) return false;
    // Doubling keeps a run of small appends from reallocating each time. From an empty stream, 10
    // bytes reserve 4096; from 4096, a need of 10000 exceeds the doubled 8192 and is taken
    // exactly. The product is 64-bit so that it cannot wrap before the cap is applied.
    uint64_t cap = s->capacity ? static_cast<uint64_t>(s->capacity) * 2 : kFirstCapacity;
    if (cap < need) cap = need;
    if (cap > kMaxPosition) cap = kMaxPosition;
    void* grown = MMemRealloc(nullptr, s->data, static_cast<uint32_t>(cap));
    // When the generous size cannot be had, the exact need may still fit, so the write fails only
    // if that is refused too.
    if (!grown && cap > need) {
        cap = need;
        grown = MMemRealloc(nullptr, s->data, need);
    }
    if (!grown) return false;
    // The fields change only after a block was obtained, so a failed growth leaves the stream's
    // pointer and capacity as they were.
    s->data = static_cast<uint8_t*>(grown);
    s->capacity = static_cast<uint32_t>(cap);
    return true;
}

int64_t FileSize(FILE* f) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

}  // namespace

extern "C" {

MHandle MStreamOpenFromFileS(const char* path, int32_t mode) {
    if (!path || !*path) return nullptr;
    if (mode != MSTREAM_READ && mode != MSTREAM_WRITE) return nullptr;
    // The record is allocated before the file is opened because "wb" truncates an existing file:
    // running out of memory here leaves the file untouched.
    Stream* s = NewStream(Kind::File);
    if (!s) return nullptr;
    FILE* f = std::fopen(path, mode == MSTREAM_READ ? "rb" : "wb");
    if (!f) {
        MMemFree(nullptr, s);
        return nullptr;
    }
    struct stat st;
    // Opening a directory for reading can succeed in fopen, so it is excluded here. The size limit
    // keeps every offset in an accepted file representable as int32_t.
    const bool usable = fstat(fileno(f), &st) == 0 && !S_ISDIR(st.st_mode) &&
                        static_cast<int64_t>(st.st_size) <= kMaxPosition;
    if (!usable) {
        std::fclose(f);
        MMemFree(nullptr, s);
        return nullptr;
    }
    s->file = f;
    s->mode = mode;
    return s;
}

MHandle MStreamOpenFromMemoryBlock(void* block, uint32_t size) {
    if (block && size > kMaxPosition) return nullptr;
    // A null block or a zero size selects a growable stream, and the other argument is then
    // ignored. Otherwise the stream works directly in the caller's block, which must outlive it
    // and cannot grow.
    const bool growable = !block || size == 0;
    Stream* s = NewStream(growable ? Kind::Growable : Kind::Block);
    if (!s) return nullptr;
    if (!growable) {
        s->data = static_cast<uint8_t*>(block);
        s->size = size;
        s->capacity = size;
    }
    return s;
}

int32_t MStreamClose(MHandle stream) {
    Stream* s = StreamOf(stream);
    if (!s) return VL_ERR_INVALID_PARAM;
    int32_t result = VL_OK;
    if (s->kind == Kind::File) {
        // fclose writes out what stdio still buffers, so a write error may show up only here. The
        // record is freed either way, and the handle is gone even when 1 is returned.
        if (std::fclose(s->file) != 0) result = 1;  // written bytes did not all reach the file
    } else if (s->kind == Kind::Growable) {
        // Only a growable stream owns its data; a caller's block is left alone.
        MMemFree(nullptr, s->data);
    }
    MMemFree(nullptr, s);
    return result;
}

int32_t MStreamRead(MHandle stream, void* buffer, int32_t size) {
    Stream* s = StreamOf(stream);
    if (!s || !buffer || size <= 0) return 0;
    if (s->kind == Kind::File) {
        if (s->mode != MSTREAM_READ) return 0;
        return static_cast<int32_t>(std::fread(buffer, 1, static_cast<size_t>(size), s->file));
    }
    // Cannot wrap, since seeks refuse targets past size and writes raise size along with pos.
    const uint32_t left = s->size - s->pos;
    const uint32_t n = static_cast<uint32_t>(size) < left ? static_cast<uint32_t>(size) : left;
    if (n) std::memcpy(buffer, s->data + s->pos, n);
    s->pos += n;
    return static_cast<int32_t>(n);
}

int32_t MStreamWrite(MHandle stream, const void* buffer, int32_t size) {
    Stream* s = StreamOf(stream);
    if (!s || !buffer || size <= 0) return 0;
    if (s->kind == Kind::File) {
        if (s->mode != MSTREAM_WRITE) return 0;
        const off_t at = ftello(s->file);
        // A file write that would end past the limit is refused whole, not shortened.
        if (at < 0 || static_cast<int64_t>(at) + size > kMaxPosition) return 0;
        return static_cast<int32_t>(std::fwrite(buffer, 1, static_cast<size_t>(size), s->file));
    }
    uint32_t n = static_cast<uint32_t>(size);
    if (s->kind == Kind::Block) {
        const uint32_t left = s->size - s->pos;
        // A fixed block takes what fits: 5 bytes written at position 8 of a 10-byte block store 2
        // and return 2.
        if (n > left) n = left;
    } else {
        if (static_cast<int64_t>(s->pos) + n > kMaxPosition || !Reserve(s, s->pos + n)) return 0;
    }
    if (n) std::memcpy(s->data + s->pos, buffer, n);
    s->pos += n;
    // Overwriting earlier content keeps the size; only a write that passes the old end extends it.
    if (s->pos > s->size) s->size = s->pos;
    return static_cast<int32_t>(n);
}

int32_t MStreamSeek(MHandle stream, int32_t origin, int32_t offset) {
    Stream* s = StreamOf(stream);
    if (!s) return VL_ERR_INVALID_PARAM;
    int64_t base;
    if (s->kind == Kind::File) {
        switch (origin) {
            case MSTREAM_SEEK_BEGIN: base = 0; break;
            case MSTREAM_SEEK_END:
                // fstat does not count bytes still in the stdio buffer, so they are flushed before
                // the end is measured.
                if (std::fflush(s->file) != 0) return VL_ERR_INVALID_PARAM;
                base = FileSize(s->file);
                break;
            case MSTREAM_SEEK_CUR: base = ftello(s->file); break;
            default: return VL_ERR_INVALID_PARAM;
        }
        const int64_t target = base + offset;
        // base is tested on its own because a failed query yields -1, and an offset of 5 would
        // turn that into a plausible target of 4. Targets past the end of the file are accepted up
        // to the limit, unlike in memory streams.
        if (base < 0 || target < 0 || target > kMaxPosition) return VL_ERR_INVALID_PARAM;
        return fseeko(s->file, static_cast<off_t>(target), SEEK_SET) == 0 ? VL_OK
                                                                          : VL_ERR_INVALID_PARAM;
    }
    switch (origin) {
        case MSTREAM_SEEK_BEGIN: base = 0; break;
        case MSTREAM_SEEK_END: base = s->size; break;
        case MSTREAM_SEEK_CUR: base = s->pos; break;
        default: return VL_ERR_INVALID_PARAM;
    }
    const int64_t target = base + offset;
    if (target < 0 || target > static_cast<int64_t>(s->size)) return VL_ERR_INVALID_PARAM;
    s->pos = static_cast<uint32_t>(target);
    return VL_OK;
}

int32_t MStreamTell(MHandle stream) {
    Stream* s = StreamOf(stream);
    if (!s) return -1;
    if (s->kind != Kind::File) return static_cast<int32_t>(s->pos);
    const off_t at = ftello(s->file);
    return at < 0 || static_cast<int64_t>(at) > kMaxPosition ? -1 : static_cast<int32_t>(at);
}

int32_t MStreamGetSize(MHandle stream) {
    Stream* s = StreamOf(stream);
    if (!s) return -1;
    if (s->kind != Kind::File) return static_cast<int32_t>(s->size);
    if (s->mode == MSTREAM_WRITE && std::fflush(s->file) != 0) return -1;
    const int64_t size = FileSize(s->file);
    return size < 0 || size > kMaxPosition ? -1 : static_cast<int32_t>(size);
}

// The pointer is borrowed. For a growable stream it is null before the first write, may move with
// any write that grows the block, and dies with MStreamClose.
void* MStreamGetMemory(MHandle stream, uint32_t* size) {
    Stream* s = StreamOf(stream);
    if (!s || s->kind == Kind::File) {
        if (size) *size = 0;
        return nullptr;
    }
    if (size) *size = s->size;
    return s->data;
}

int32_t MStreamFlush(MHandle stream) {
    Stream* s = StreamOf(stream);
    if (!s) return VL_ERR_INVALID_PARAM;
    if (s->kind == Kind::File && std::fflush(s->file) != 0) return 1;
    return VL_OK;
}

}  // extern "C"
