// Saturating 8-bit block arithmetic of the skin engine (scale, add, subtract) and the
// small offered kernels (threshold, alignment, tune, grey resize).
//
// The row kernels are written sample by sample; the compiler turns the loops into
// vector code, and every sample gets exactly its own rule's result.
#include "vl31_image.h"

#include <cstring>

namespace {

inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Factors beyond +-2^23 give the same saturated results as 2^23 and would overflow.
inline int32_t LimitFactor(int32_t f) {
    // The largest product, 255 * 2^23 + 128 = 2139095168, still fits in int32_t. A sample of 1
    // already gives 32768 after the shift, far beyond saturation, so the limit changes no result.
    const int32_t limit = 1 << 23;
    return f > limit ? limit : (f < -limit ? -limit : f);
}

}  // namespace

// Factors 0..511 take a 16-bit route: with f = 256 + g, (in * f + 128) >> 8 equals
// in + ((in * g + 128) >> 8), and every intermediate fits 16 bits.
inline bool SixteenBitFactor(int32_t f) { return f >= 0 && f < 512; }

// Scales a row by factor / 256 with rounding, choosing one of three routes that differ only in the
// width of their intermediates. Each sample is read before its own place is written, so source and
// destination may be the same row.
extern "C" void VL31ImgMultiConst_U8_ARM(const uint8_t* source, uint8_t* destination, int32_t width,
                                         int32_t factor) {
    // No clamp is needed up to 256: the largest sum is 255 * 256 + 128 = 65408, which fits 16 bits
    // and shifts down to 255.
    if (factor >= 0 && factor <= 256) {
        const uint16_t f = uint16_t(factor);
        for (int32_t i = 0; i < width; ++i) destination[i] = uint8_t(uint16_t(uint16_t(source[i] * f) + 128) >> 8);
        return;
    }
    if (SixteenBitFactor(factor)) {
        // Only the part above 256 is multiplied, and the sample is added afterwards. For factor
        // 300 and sample 200, g is 44, (8800 + 128) >> 8 is 34 and the result is 234, the same as
        // (60000 + 128) >> 8.
        const uint16_t g = uint16_t(factor - 256);
        for (int32_t i = 0; i < width; ++i) {
            const uint16_t in = source[i];
            const uint16_t v = uint16_t(in + (uint16_t(uint16_t(in * g) + 128) >> 8));
            destination[i] = uint8_t(v > 255 ? 255 : v);
        }
        return;
    }
    // Negative factors and those from 512 up need 32-bit products. A negative factor turns every
    // nonzero product negative, and the clamp then holds the result at 0.
    factor = LimitFactor(factor);
    for (int32_t i = 0; i < width; ++i)
        destination[i] = uint8_t(Clamp((int32_t(source[i]) * factor + 128) >> 8, 0, 255));
}

// The signed counterpart of the U8 kernel, with the same three routes and saturation to -128..127.
// The shift rounds exact halves upwards: -3 at factor 128 gives (-384 + 128) >> 8 = -1.
extern "C" void VL31ImgMultiConst_I8_ARM(const int8_t* source, int8_t* destination, int32_t width,
                                         int32_t factor) {
    // The extremes stay inside int16_t: -128 * 256 is -32768, and 127 * 256 + 128 is 32640.
    if (factor >= 0 && factor <= 256) {
        const int16_t f = int16_t(factor);
        for (int32_t i = 0; i < width; ++i)
            destination[i] = int8_t(int16_t(int16_t(int16_t(source[i]) * f) + 128) >> 8);
        return;
    }
    if (SixteenBitFactor(factor)) {
        const int16_t g = int16_t(factor - 256);
        for (int32_t i = 0; i < width; ++i) {
            const int16_t in = source[i];
            const int16_t v = int16_t(in + (int16_t(int16_t(in * g) + 128) >> 8));
            destination[i] = int8_t(v < -128 ? -128 : (v > 127 ? 127 : v));
        }
        return;
    }
    factor = LimitFactor(factor);
    for (int32_t i = 0; i < width; ++i)
        destination[i] = int8_t(Clamp((int32_t(source[i]) * factor + 128) >> 8, -128, 127));
}

// Applies a signed difference to an unsigned row: 250 + 20 stops at 255 and 5 - 20 stops at 0.
extern "C" void VL31ImgAdd_U8_I8_U8_ARM(const uint8_t* a, const int8_t* b, uint8_t* out, int32_t width) {
    for (int32_t i = 0; i < width; ++i) out[i] = uint8_t(Clamp(int32_t(a[i]) + int32_t(b[i]), 0, 255));
}

// Differences outside -128..127 are cut, so adding the result back with VL31ImgAdd_U8_I8_U8_ARM
// restores a only when the difference fitted: 200 - 20 is stored as 127, and 20 + 127 gives 147.
extern "C" void VL31ImgSubtract_U8_U8_I8_ARM(const uint8_t* a, const uint8_t* b, int8_t* out, int32_t width) {
    for (int32_t i = 0; i < width; ++i) out[i] = int8_t(Clamp(int32_t(a[i]) - int32_t(b[i]), -128, 127));
}

// Scales a block of unsigned or signed 8-bit samples, both sides in the same format. Factors from
// 0 to 511 go row by row through the kernels; others go through a table that those kernels fill.
extern "C" int32_t VL31ImgMulti(const uint8_t* source, int32_t source_pitch, uint32_t source_format,
                                uint8_t* destination, int32_t destination_pitch, uint32_t destination_format,
                                int32_t width, int32_t height, int32_t factor) {
    if (source_format != destination_format) return VL31_ERR_SAMPLE;
    if (source_format != VL31_SAMPLE_U8 && source_format != VL31_SAMPLE_I8) return VL31_ERR_SAMPLE;
    // Unit gain and empty blocks succeed before the pointer test, with no sample read or written.
    if (factor == 256 || width <= 0 || height <= 0) return VL31_OK;
    if (source == nullptr || destination == nullptr) return VL31_ERR_NULL;
    if (SixteenBitFactor(factor)) {
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* s = source + ptrdiff_t(y) * source_pitch;
            uint8_t* d = destination + ptrdiff_t(y) * destination_pitch;
            if (source_format == VL31_SAMPLE_U8)
                VL31ImgMultiConst_U8_ARM(s, d, width, factor);
            else
                VL31ImgMultiConst_I8_ARM(reinterpret_cast<const int8_t*>(s), reinterpret_cast<int8_t*>(d), width,
                                         factor);
        }
        return VL31_OK;
    }
    // Other factors: an 8-bit sample has 256 values, so the row kernel's results for all
    // of them, taken once, serve every sample of the block.
    uint8_t table[256];
    if (source_format == VL31_SAMPLE_U8) {
        uint8_t all[256];
        for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
        VL31ImgMultiConst_U8_ARM(all, table, 256, factor);
    } else {
        // The table is indexed by the raw byte, so index i has to stand for the signed value with
        // that bit pattern. At factor 512, byte 0xF6 is -10, its result is (-5120 + 128) >> 8 =
        // -20, and table[0xF6] holds 0xEC.
        int8_t all[256];
        for (int i = 0; i < 256; ++i) all[i] = int8_t(uint8_t(i));
        VL31ImgMultiConst_I8_ARM(all, reinterpret_cast<int8_t*>(table), 256, factor);
    }
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* s = source + ptrdiff_t(y) * source_pitch;
        uint8_t* d = destination + ptrdiff_t(y) * destination_pitch;
        for (int32_t x = 0; x < width; ++x) d[x] = table[s[x]];
    }
    return VL31_OK;
}

// Adds a signed block b to an unsigned block a, row by row. Pitches are in bytes and independent,
// and the output must have exactly the format of a.
extern "C" int32_t VL31ImgAdd(const uint8_t* a, int32_t a_pitch, uint32_t a_format, const uint8_t* b,
                              int32_t b_pitch, uint32_t b_format, uint8_t* out, int32_t out_pitch,
                              uint32_t out_format, int32_t width, int32_t height) {
    // The mask looks at bits 4 to 11 only: 0x10 there is required of the unsigned operand and
    // 0x110 of the signed one. The lowest four bits of b_format are ignored.
    if (a_format != out_format || (a_format & 0xff0) != 0x10 || (b_format & 0xff0) != 0x110)
        return VL31_ERR_SAMPLE;
    if (width <= 0 || height <= 0) return VL31_OK;
    if (a == nullptr || b == nullptr || out == nullptr) return VL31_ERR_NULL;
    for (int32_t y = 0; y < height; ++y)
        VL31ImgAdd_U8_I8_U8_ARM(a + ptrdiff_t(y) * a_pitch, reinterpret_cast<const int8_t*>(b + ptrdiff_t(y) * b_pitch),
                                out + ptrdiff_t(y) * out_pitch, width);
    return VL31_OK;
}

// The inverse arrangement of VL31ImgAdd: two unsigned inputs of one format and a signed output.
extern "C" int32_t VL31ImgSubtract(const uint8_t* a, int32_t a_pitch, uint32_t a_format, const uint8_t* b,
                                   int32_t b_pitch, uint32_t b_format, uint8_t* out, int32_t out_pitch,
                                   uint32_t out_format, int32_t width, int32_t height) {
    if (a_format != b_format || (a_format & 0xff0) != 0x10 || (out_format & 0xff0) != 0x110)
        return VL31_ERR_SAMPLE;
    if (width <= 0 || height <= 0) return VL31_OK;
    if (a == nullptr || b == nullptr || out == nullptr) return VL31_ERR_NULL;
    for (int32_t y = 0; y < height; ++y)
        VL31ImgSubtract_U8_U8_I8_ARM(a + ptrdiff_t(y) * a_pitch, b + ptrdiff_t(y) * b_pitch,
                                     reinterpret_cast<int8_t*>(out + ptrdiff_t(y) * out_pitch), width);
    return VL31_OK;
}

// Replaces each sample by 0, 255 or itself, depending on its side of the threshold. A sample equal
// to the threshold counts as not above: with threshold 100 and mode 2, 100 becomes 0 and 101 stays
// 101.
extern "C" void VL31ImgThresh(const uint8_t* source, int32_t source_pitch, uint8_t* destination,
                              int32_t destination_pitch, int32_t width, int32_t height, int32_t threshold,
                              int32_t mode) {
    if (source == nullptr || destination == nullptr) return;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* s = source + ptrdiff_t(y) * source_pitch;
        uint8_t* d = destination + ptrdiff_t(y) * destination_pitch;
        for (int32_t x = 0; x < width; ++x) {
            const int32_t v = s[x];
            const bool above = v > threshold;
            int32_t o;
            switch (mode) {
                case 1: o = above ? 0 : 255; break;
                case 2: o = above ? v : 0; break;
                case 3: o = above ? 0 : v; break;
                case 4: o = above ? 255 : v; break;
                case 5: o = above ? v : 255; break;
                // Mode 0 and every unlisted mode give the plain two-level result.
                default: o = above ? 255 : 0; break;
            }
            d[x] = uint8_t(o);
        }
    }
}

// Rounds a count up to the multiple its format needs: 2 by default, 4 or 8 for the formats tested
// below. For example, 5 becomes 6, 8 and 8 respectively. Negative counts give 0.
extern "C" int32_t VL31ImgAlign(uint32_t format, int32_t n) {
    if (n < 0) return 0;
    int32_t a = 2;
    if (format == VL31_FMT_YUV444 || (format & 0x10000000u) != 0) a = 4;
    else if (format == VL31_FMT_Y8C44) a = 8;
    const int64_t r = (int64_t(n) + a - 1) / a * a;
    // If rounding up would pass INT32_MAX, the largest multiple that fits is returned instead, for
    // example 2147483646 for a step of 2.
    return r > INT32_MAX ? (INT32_MAX / a) * a : int32_t(r);
}

// Computes (sample + offset) * gain / 256 with saturation. The offset is added before the gain,
// and the shift drops the fraction: 100 with offset 10 and gain 300 gives 33000 >> 8 = 128.
extern "C" void VL31ImgTune(const uint8_t* source, int32_t source_pitch, uint32_t source_format,
                            uint8_t* destination, int32_t destination_pitch, uint32_t destination_format,
                            int32_t width, int32_t height, int32_t offset, int32_t gain) {
    if (source == nullptr || destination == nullptr || width <= 0 || height <= 0) return;
    // Neutral settings become a row copy, open to any format as long as both sides agree. The
    // arithmetic below handles only 8-bit samples and leaves the destination untouched for other
    // formats.
    if (offset == 0 && gain == 256 && source_format == destination_format) {
        if (source == destination) return;
        // Bits 4 to 7 of the format serve as the number of bytes per sample, taken as at least 1.
        int32_t bps = (source_format >> 4) & 0xF;
        if (bps < 1) bps = 1;
        for (int32_t y = 0; y < height; ++y)
            std::memmove(destination + ptrdiff_t(y) * destination_pitch, source + ptrdiff_t(y) * source_pitch,
                         size_t(width) * bps);
        return;
    }
    const bool u8 = source_format == VL31_SAMPLE_U8 && destination_format == VL31_SAMPLE_U8;
    const bool i8 = source_format == VL31_SAMPLE_I8 && destination_format == VL31_SAMPLE_I8;
    if (!u8 && !i8) return;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* s = source + ptrdiff_t(y) * source_pitch;
        uint8_t* d = destination + ptrdiff_t(y) * destination_pitch;
        for (int32_t x = 0; x < width; ++x) {
            // Widened to 64 bits because offset and gain are unrestricted 32-bit values, whose sum
            // and product could overflow an int32_t.
            const int64_t in = u8 ? int64_t(s[x]) : int64_t(int8_t(s[x]));
            int64_t v = ((in + offset) * gain) >> 8;
            if (u8) d[x] = uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
            else d[x] = uint8_t(int8_t(v < -128 ? -128 : (v > 127 ? 127 : v)));
        }
    }
}

// Resizes a grey plane by nearest sample (mode 0), bilinear blending (mode 1) or a mix of block
// maximum and centre (mode 2). Equal sizes are copied whatever the mode. Unknown modes write
// nothing when the size changes.
extern "C" void GrayResize(const uint8_t* source, int32_t source_pitch, int32_t source_width,
                           int32_t source_height, uint8_t* destination, int32_t destination_pitch,
                           int32_t destination_width, int32_t destination_height, int32_t mode) {
    const int32_t sw = source_width, sh = source_height, dw = destination_width, dh = destination_height;
    if (source == nullptr || destination == nullptr || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
    auto src = [&](int32_t x, int32_t y) { return int32_t(source[ptrdiff_t(y) * source_pitch + x]); };
    if (sw == dw && sh == dh) {
        for (int32_t y = 0; y < dh; ++y)
            std::memmove(destination + ptrdiff_t(y) * destination_pitch, source + ptrdiff_t(y) * source_pitch,
                         size_t(dw));
        return;
    }
    const bool shrinking = dw <= sw && dh <= sh;
    // Modes 1 and 2 run only when neither side grows; otherwise the destination is left as it was.
    if (!shrinking && mode != 0) return;
    if (mode == 0) {
        // The horizontal step in 1/256 pixel, rounded: 100 pixels to 40 gives 640, or 2.5 pixels.
        const int64_t s = ((int64_t(sw) << 8) + dw / 2) / dw;
        for (int32_t j = 0; j < dh; ++j) {
            int32_t sy = int32_t(int64_t(j) * sh / dh);
            if (sy > sh - 1) sy = sh - 1;
            uint8_t* d = destination + ptrdiff_t(j) * destination_pitch;
            for (int32_t i = 0; i < dw; ++i) {
                int64_t sx = (128 + i * s) >> 8;
                // The half-pixel bias can step past the last column when enlarging. From 2 pixels
                // to 4 the step is 128, and i = 3 gives (128 + 384) >> 8 = 2, which is brought
                // back to 1.
                if (sx > sw - 1) sx = sw - 1;
                d[i] = uint8_t(src(int32_t(sx), sy));
            }
        }
    } else if (mode == 1) {
        for (int32_t j = 0; j < dh; ++j) {
            // Source position in 1/256 pixel: the high part picks the row, the low eight bits are
            // the weight of the next one.
            const int64_t py = int64_t(j) * sh * 256 / dh;
            const int32_t y0 = int32_t(py >> 8), fy = int32_t(py & 255);
            const int32_t y1 = y0 + 1 < sh ? y0 + 1 : sh - 1;
            uint8_t* d = destination + ptrdiff_t(j) * destination_pitch;
            for (int32_t i = 0; i < dw; ++i) {
                const int64_t px = int64_t(i) * sw * 256 / dw;
                const int32_t x0 = int32_t(px >> 8), fx = int32_t(px & 255);
                // At the last column the right neighbour is the column itself, so no sample beyond
                // the row is read.
                const int32_t x1 = x0 + 1 < sw ? x0 + 1 : sw - 1;
                // The four weights add up to 65536, so the sum is at most 255 * 65536 = 16711680
                // and fits in int32_t.
                const int32_t sum = (256 - fx) * (256 - fy) * src(x0, y0) + fx * (256 - fy) * src(x1, y0) +
                                    (256 - fx) * fy * src(x0, y1) + fx * fy * src(x1, y1);
                d[i] = uint8_t(sum / 65536);
            }
        }
    } else if (mode == 2) {
        for (int32_t j = 0; j < dh; ++j) {
            // Each output row covers source rows ya up to but not including yb, and neighbouring
            // ranges meet without a gap: 5 rows to 2 gives 0..2 and 2..5.
            const int32_t ya = int32_t(int64_t(j) * sh / dh);
            int32_t yb = int32_t(int64_t(j + 1) * sh / dh);
            if (yb > sh) yb = sh;
            if (yb <= ya) yb = ya + 1;
            uint8_t* d = destination + ptrdiff_t(j) * destination_pitch;
            for (int32_t i = 0; i < dw; ++i) {
                const int32_t xa = int32_t(int64_t(i) * sw / dw);
                int32_t xb = int32_t(int64_t(i + 1) * sw / dw);
                if (xb > sw) xb = sw;
                if (xb <= xa) xb = xa + 1;
                int32_t mx = 0;
                for (int32_t y = ya; y < yb; ++y)
                    for (int32_t x = xa; x < xb; ++x) mx = src(x, y) > mx ? src(x, y) : mx;
                // The mean of the block's brightest sample and its centre sample. A one-row block
                // 90, 10, 30 over columns 2 to 4 has maximum 90 and centre column (2 + 5) / 2 = 3,
                // value 10, so it gives 50.
                d[i] = uint8_t((mx + src((xa + xb) / 2, (ya + yb) / 2)) / 2);
            }
        }
    }
}
