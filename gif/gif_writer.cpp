/*
 * Appends GIF blocks to a caller's ByteBuffer: an animation head, then images that each carry
 * their own colour table. For an image, the index plane is scanned first, because the largest
 * index fixes the table size, which in turn fixes the LZW code size. The same plane then goes to
 * LzwEncode for the data. Single writes are not checked; a buffer that could not grow is reported
 * through out.failed() at the end.
 */
#include "gif_writer.h"

#include "gif_lzw.h"

namespace vlgif {

void PutHead(ByteBuffer& out, uint32_t width, uint32_t height, uint32_t loops) {
    out.PutBytes("GIF89a", 6);
    out.PutU16(width);
    out.PutU16(height);
    out.Put(0x70);   // no global colour table, 8 bits of colour resolution
    out.Put(0);      // background colour index
    out.Put(0);      // square pixels
    out.Put(0x21);   // extension
    out.Put(0xFF);   // application extension
    out.Put(11);
    out.PutBytes("NETSCAPE2.0", 11);
    out.Put(3);
    out.Put(1);
    out.PutU16(loops);
    out.Put(0);
}

int32_t PutFrame(ByteBuffer& out, const FrameSpec& desc, const uint8_t* palette,
                 const uint8_t* indices, int32_t pitch) {
    if (!palette || !indices || desc.width < 1 || desc.height < 1 || desc.width > 0xFFFF ||
        desc.height > 0xFFFF || pitch < int32_t(desc.width) || desc.delay > 0xFFFF ||
        desc.disposal > 7 || desc.transparent > 255)
        return 2;

    // Starts at the transparent index so that the table covers it even when no pixel uses it.
    int max_index = desc.transparent > 0 ? desc.transparent : 0;
    for (uint32_t y = 0; y < desc.height && max_index < 255; ++y) {
        const uint8_t* row = indices + size_t(y) * size_t(pitch);
        for (uint32_t x = 0; x < desc.width; ++x)
            if (row[x] > max_index) max_index = row[x];
    }
    // A largest index of 4 gives 3 bits, so 8 entries; 0 or 1 gives the minimum of 2 entries.
    int table_bits = 1;
    while ((1 << table_bits) <= max_index) ++table_bits;

    // Graphic control extension.
    out.Put(0x21);
    out.Put(0xF9);
    out.Put(4);
    out.Put(uint8_t((desc.disposal << 2) | (desc.transparent >= 0 ? 1 : 0)));
    out.PutU16(desc.delay);
    out.Put(uint8_t(desc.transparent >= 0 ? desc.transparent : 0));
    out.Put(0);

    // Image descriptor with a local colour table, not interlaced.
    out.Put(0x2C);
    out.PutU16(desc.left);
    out.PutU16(desc.top);
    out.PutU16(desc.width);
    out.PutU16(desc.height);
    out.Put(uint8_t(0x80 | (table_bits - 1)));
    for (int i = 0; i < (1 << table_bits); ++i) {
        out.Put(palette[4 * i + 2]);
        out.Put(palette[4 * i + 1]);
        out.Put(palette[4 * i + 0]);
    }

    // At least 2 even for a two-entry table, so this can differ from table_bits.
    int min_code = LzwMinCodeSize(1 << table_bits);
    out.Put(uint8_t(min_code));
    int32_t rc = LzwEncode(indices, int32_t(desc.width), int32_t(desc.height), pitch, min_code,
                           out);
    if (rc != 0) return rc;
    return out.failed() ? 4 : 0;
}

}  // namespace vlgif
