// Byte streams of the base layer over files and memory blocks.
#ifndef VL_MSTREAM_H
#define VL_MSTREAM_H

#include "vl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MSTREAM_READ = 1,    // open an existing file for reading
    MSTREAM_WRITE = 2,   // create or truncate a file for writing
};

enum {
    MSTREAM_SEEK_BEGIN = 0,
    MSTREAM_SEEK_END = 1,
    MSTREAM_SEEK_CUR = 2,
};

// Opens a file stream; 0 on failure (a path that cannot be opened, a directory, a mode
// other than 1 and 2, or a file to read that is larger than 2 GB).
MHandle MStreamOpenFromFileS(const char* path, int32_t mode);
// Opens a stream over a caller's memory block (read and write within its size).
// With a null block (or size 0) the stream is growable and owns its memory.
MHandle MStreamOpenFromMemoryBlock(void* block, uint32_t size);
// Closes the stream (and, for a file stream, the file). 0, 2 for a null stream, 1 when
// bytes written to a file could not all be stored; the handle is gone in every case.
int32_t MStreamClose(MHandle stream);
// Bytes read or written; 0 on error or at the end.
int32_t MStreamRead(MHandle stream, void* buffer, int32_t size);
int32_t MStreamWrite(MHandle stream, const void* buffer, int32_t size);
// 0 on success; origin 0 start, 1 end, 2 current position. A target before 0, past
// 2 GB, or (memory streams) past the content's end fails with 2 and does not move.
int32_t MStreamSeek(MHandle stream, int32_t origin, int32_t offset);
// Current position, -1 on error.
int32_t MStreamTell(MHandle stream);
// Size of the stream's content, -1 on error.
int32_t MStreamGetSize(MHandle stream);
// Memory streams: the content block (owned by the stream) and its size; null otherwise.
void* MStreamGetMemory(MHandle stream, uint32_t* size);
// Makes sure written bytes reach the file. 0 on success, 1 on a write error.
int32_t MStreamFlush(MHandle stream);

#ifdef __cplusplus
}
#endif

#endif
