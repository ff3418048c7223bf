// Error-diffusion remapping of 24-bit images to palette indices, and the 5-6-5 quick table
// of the median-cut and NeuQuant palettes.
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "quant_alloc.h"
#include "quant_internal.h"

namespace {

// Serves two roles in the Wu mapper: the error carried along a row, summed as palette minus
// source, and the share a column hands to the row below, stored with the opposite sign.
struct Err3 {
    int32_t b, g, r;
};

// Both factors are widened before multiplying, so the product is not formed in 32-bit signed
// arithmetic; y and pitch must not be negative.
inline size_t RowOffset(int32_t y, int32_t pitch) {
    return static_cast<size_t>(y) * static_cast<size_t>(pitch);
}

inline int32_t Clamp255(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Per-column error records of the Wu mapper, zero-filled, freed on scope exit.
struct ColumnErrors {
    // p is null when the allocation fails, so the mappers test it before the first pixel.
    // Zero-filled records mean that the first row receives no error from above.
    explicit ColumnErrors(int32_t width)
        : p(static_cast<Err3*>(
              vlquant::AllocZero(width > 0 ? static_cast<size_t>(width) : 1, sizeof(Err3)))) {}
    ~ColumnErrors() { vlquant::Free(p); }
    // Copying is disabled because two owners would free the same block.
    ColumnErrors(const ColumnErrors&) = delete;
    ColumnErrors& operator=(const ColumnErrors&) = delete;
    Err3* p;
};

// One pixel of the Wu mapper (both the plain and the masked form). e holds the running
// errors, d the column's handed-down errors (updated for the next row).
inline uint8_t WuMapPixel(const uint8_t* image, int32_t pitch, int32_t x, int32_t y,
                          int32_t width, int32_t height, const uint8_t* tags,
                          const uint8_t* errorTable, const uint8_t* palette, Err3& e,
                          Err3& d) {
    const uint8_t* px = image + RowOffset(y, pitch) + 3 * static_cast<size_t>(x);
    const int32_t B = px[0], G = px[1], R = px[2];
    // Both pointers aim at the middle of their table so that negative indices work: clamp accepts
    // -256..511 and flag accepts -256..255.
    const uint8_t* clamp = errorTable + 256;
    const uint8_t* flag = errorTable + 1024;
    // e is palette minus source and is subtracted, while d already carries the opposite sign and
    // is added. The halving below leaves at most 10 in e and 2 in d, so the index stays within
    // -12..267.
    const int32_t b2 = clamp[B + d.b - e.b];
    const int32_t g2 = clamp[G + d.g - e.g];
    const int32_t r2 = clamp[R + d.r - e.r];
    const uint8_t i = tags[WuCellIndex(r2, g2, b2)];
    const uint8_t* p = palette + 4 * i;
    // The error is measured against the untouched source pixel, not the adjusted colour looked up.
    // With source 100 and palette 108, db is 8; starting from no error, the next pixel is looked
    // up 8 lower and the one below receives d = -2.
    const int32_t db = p[0] - B, dg = p[1] - G, dr = p[2] - R;
    e.b += db;
    e.g += dg;
    e.r += dr;
    // Bounds the carried error to 10 per channel and a squared sum of 200. All three channels are
    // halved together, which roughly keeps the direction of the error: 30 alone becomes 15, then
    // 7. Division truncates towards zero, so the loop ends.
    for (;;) {
        const int32_t sb = e.b * e.b, sg = e.g * e.g, sr = e.r * e.r;
        if (sb > 100 || sg > 100 || sr > 100 || sb + sg + sr > 200) {
            e.b /= 2;
            e.g /= 2;
            e.r /= 2;
        } else {
            break;
        }
    }
    // d was read above as the share from the previous row, so it can now be overwritten with the
    // share for the next one; one record per column is enough.
    d.b = -(e.b / 4);
    d.g = -(e.g / 4);
    d.r = -(e.r / 4);
    // A flag is 1 when a channel of the chosen entry is more than 19 away from the source. The
    // indices 0..255 and -255..-1 both fall inside the flag part of the table.
    if (flag[db] | flag[dg] | flag[dr]) {
        // Far from the dithered choice: take the plain colour's box, or inside the image
        // the box of a five-pixel average when that is the same box.
        const uint8_t plain = tags[WuCellIndex(R, G, B)];
        // Here dithering did not change the box, yet its palette colour is still far off, so the
        // neighbourhood decides. The upper limits keep x + 1 and y + 1 inside the image. The
        // average takes left, right, lower right, below and upper left, without the pixel itself.
        if (plain == i && x >= 2 && x <= width - 2 && y >= 2 && y <= height - 2) {
            const uint8_t* row = image + RowOffset(y, pitch);
            const uint8_t* below = row + pitch;
            const uint8_t* above = row - pitch;
            const uint8_t* l = row + 3 * (x - 1);
            const uint8_t* r = row + 3 * (x + 1);
            const uint8_t* lr = below + 3 * (x + 1);
            const uint8_t* lo = below + 3 * x;
            const uint8_t* ul = above + 3 * (x - 1);
            const int32_t ab = (l[0] + r[0] + lr[0] + lo[0] + ul[0]) / 5;
            const int32_t ag = (l[1] + r[1] + lr[1] + lo[1] + ul[1]) / 5;
            const int32_t ar = (l[2] + r[2] + lr[2] + lo[2] + ul[2]) / 5;
            return tags[WuCellIndex(ar, ag, ab)];
        }
        return plain;
    }
    return i;
}

}  // namespace

extern "C" {

void WuBuildErrorTable(uint8_t* table) {
    for (int32_t i = 0; i < 768; ++i) table[i] = static_cast<uint8_t>(Clamp255(i - 256));
    for (int32_t d = -256; d < 256; ++d)
        table[1024 + d] = static_cast<uint8_t>((d >= -19 && d <= 19) ? 0 : 1);
}

int32_t wu_RemapFloyd(const uint8_t* image, uint8_t* indices, int32_t pitch,
                      int32_t indexPitch, int32_t width, int32_t height, const uint8_t* tags,
                      const uint8_t* errorTable, const uint8_t* palette) {
    if (width <= 0 || height <= 0) return PMQUANT_OK;
    ColumnErrors cols(width);
    // Checked before any output, so on failure the index image is untouched.
    if (!cols.p) return PMQUANT_ERR_MEMORY;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* out = indices + RowOffset(y, indexPitch);
        // The running error starts afresh on each row here; only the column records link one row
        // to the next.
        Err3 e{0, 0, 0};
        for (int32_t x = 0; x < width; ++x)
            out[x] = WuMapPixel(image, pitch, x, y, width, height, tags, errorTable, palette, e,
                                cols.p[x]);
    }
    return PMQUANT_OK;
}

int32_t wu_RemapFloydMask(const uint8_t* image, uint8_t* indices, const uint8_t* mask,
                          int32_t pitch, int32_t indexPitch, int32_t maskPitch, int32_t width,
                          int32_t height, const uint8_t* tags, const uint8_t* errorTable,
                          const uint8_t* palette) {
    if (width <= 0 || height <= 0) return PMQUANT_OK;
    ColumnErrors cols(width);
    if (!cols.p) return PMQUANT_ERR_MEMORY;
    // The running errors carry from the end of one row into the start of the next.
    Err3 e{0, 0, 0};
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* out = indices + RowOffset(y, indexPitch);
        const uint8_t* m = mask + RowOffset(y, maskPitch);
        for (int32_t x = 0; x < width; ++x) {
            // A masked pixel clears its column's record, so nothing passes through it to the row
            // below. The running error e is left alone and resumes at the next unmasked pixel.
            if (m[x] == 0) {
                out[x] = 0;
                cols.p[x] = Err3{0, 0, 0};
                continue;
            }
            out[x] = WuMapPixel(image, pitch, x, y, width, height, tags, errorTable, palette, e,
                                cols.p[x]);
        }
    }
    return PMQUANT_OK;
}

void wu_RemapSimple(const uint8_t* image, int32_t pitch, uint8_t* indices, int32_t indexPitch,
                    int32_t width, int32_t height, const uint8_t* tags) {
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = image + RowOffset(y, pitch);
        uint8_t* out = indices + RowOffset(y, indexPitch);
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* px = row + 3 * x;
            // WuCellIndex takes R, G, B while the pixel bytes are B, G, R, hence the reversed
            // order.
            out[x] = tags[WuCellIndex(px[2], px[1], px[0])];
        }
    }
}

void GetQkTabFromPalette(uint8_t* palette, int32_t count, uint8_t* table) {
    if (count < 1 || count > 256) return;
    // 3 * d^2 for d = -255..255, at entry 255 + d.
    std::array<int32_t, 511> sq3{};
    // The factor 3 makes distances comparable with squared key differences: for channel
    // differences x, y, z, (x + y + z)^2 never exceeds 3 * (x^2 + y^2 + z^2). The searches below
    // rely on this bound to stop early.
    for (int32_t d = -255; d <= 255; ++d) sq3[static_cast<size_t>(d + 255)] = 3 * d * d;

    struct Entry {
        int32_t key;
        uint8_t b, g, r, pad;
    };
    std::array<Entry, 256> list{};
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* p = palette + 4 * i;
        list[i] = Entry{p[0] + p[1] + p[2], p[0], p[1], p[2], 0};
    }
    // Selection sort by key; the first of equal keys is taken.
    for (int32_t i = 0; i < count; ++i) {
        int32_t m = i;
        for (int32_t j = i + 1; j < count; ++j)
            if (list[j].key < list[m].key) m = j;
        // Sorting must come before the table is filled, because the table stores positions in the
        // sorted list.
        if (m != i) std::swap(list[i], list[m]);
    }

    // Points at the entry for difference 0, so it can be indexed with -255..255.
    const int32_t* d3 = sq3.data() + 255;
    auto dist = [&](const Entry& en, int32_t R, int32_t G, int32_t B) {
        return d3[en.r - R] + d3[en.g - G] + d3[en.b - B];
    };
    for (int32_t b5 = 0; b5 < 32; ++b5) {
        for (int32_t g6 = 0; g6 < 64; ++g6) {
            for (int32_t r5 = 0; r5 < 32; ++r5) {
                const int32_t R = 8 * r5, G = 4 * g6, B = 8 * b5;
                const int32_t key = R + G + B;
                int32_t lo = 0, hi = count - 1;
                int32_t probe = (count - 1) >> 1;
                // Without an exact key match, probe ends on a neighbour of the place where key
                // would be inserted. Keys above it are then at least key and keys below it at most
                // key, so the key difference only grows in each scan direction.
                while (lo <= hi) {
                    probe = (lo + hi) >> 1;
                    if (list[probe].key == key) break;
                    if (list[probe].key < key)
                        lo = probe + 1;
                    else
                        hi = probe - 1;
                }
                int32_t best = dist(list[probe], R, G, B);
                int32_t bestPos = probe;
                for (int32_t j = probe + 1; j < count; ++j) {
                    const int32_t dk = list[j].key - key;
                    const int32_t dk2 = dk * dk;
                    // Once the squared key difference reaches the best distance, no later entry
                    // can be closer. A best distance of 12 ends the scan at a key difference of 4,
                    // as 16 >= 12. The 10000 limit also stops at a difference of 100, which can
                    // miss a closer entry and makes the result only near nearest.
                    if (dk2 >= best || dk2 >= 10000) break;
                    const int32_t dj = dist(list[j], R, G, B);
                    if (dj < best) {
                        best = dj;
                        bestPos = j;
                    }
                }
                for (int32_t j = probe - 1; j >= 0; --j) {
                    const int32_t dk = list[j].key - key;
                    const int32_t dk2 = dk * dk;
                    if (dk2 >= best || dk2 >= 10000) break;
                    const int32_t dj = dist(list[j], R, G, B);
                    if (dj < best) {
                        best = dj;
                        bestPos = j;
                    }
                }
                table[(b5 << 11) | (g6 << 5) | r5] = static_cast<uint8_t>(bestPos);
            }
        }
    }
    // Writes the colours back in sorted order so that palette entries and table positions agree.
    // The fourth byte of each entry and the entries from count on keep their values.
    for (int32_t i = 0; i < count; ++i) {
        uint8_t* p = palette + 4 * i;
        p[0] = list[i].b;
        p[1] = list[i].g;
        p[2] = list[i].r;
    }
}

void RemapFloyd(uint8_t* image, int32_t pitch, uint8_t* indices, int32_t indexPitch,
                int32_t width, int32_t height, const uint8_t* table, const uint8_t* palette) {
    // NOTE: the error is diffused into the source image itself: the next row's pixels are
    // reduced by shares of the error before they are mapped, and on the last row (which has
    // no row below) the next pixel of the same row. The caller's image is changed; on the
    // GIF road it is the decoded frame, which is not used again.
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = image + RowOffset(y, pitch);
        uint8_t* below = (y + 1 < height) ? row + pitch : row;
        uint8_t* out = indices + RowOffset(y, indexPitch);
        int32_t eb = 0, eg = 0, er = 0;
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* px = row + 3 * x;
            // Copied before diffusion, since on the last row below equals row and this very pixel
            // is modified further down.
            const int32_t cb = px[0], cg = px[1], cr = px[2];
            const int32_t ab = Clamp255(cb - eb), ag = Clamp255(cg - eg), ar = Clamp255(cr - er);
            const uint8_t idx = table[QkTabIndex(ab, ag, ar)];
            const uint8_t* p = palette + 4 * idx;
            const int32_t db = p[0] - cb, dg = p[1] - cg, dr = p[2] - cr;
            eb += db;
            eg += dg;
            er += dr;
            const int32_t dsum = db * db + dg * dg + dr * dr;
            for (;;) {
                const int32_t sb = eb * eb, sg = eg * eg, sr = er * er;
                const int32_t s = sb + sg + sr;
                // Besides the fixed bounds, the carried error may not exceed twice the squared
                // error of this pixel. An exact palette match has dsum 0, so a carried 8 is halved
                // through 4, 2 and 1 to 0 and the match ends the diffusion.
                if (sb > 100 || sg > 100 || sr > 100 || s > 200 || s > 2 * dsum) {
                    eb /= 2;
                    eg /= 2;
                    er /= 2;
                } else {
                    break;
                }
            }
            auto reduce = [](uint8_t* q, int32_t vb, int32_t vg, int32_t vr) {
                q[0] = static_cast<uint8_t>(Clamp255(q[0] - vb));
                q[1] = static_cast<uint8_t>(Clamp255(q[1] - vg));
                q[2] = static_cast<uint8_t>(Clamp255(q[2] - vr));
            };
            // The error is palette minus source, so the shares are subtracted. With eb = 10 the
            // pixel below left loses 30 / 16 = 1 and the one directly below 50 / 16 = 3. The tests
            // on x keep the writes inside the row.
            if (x > 0) reduce(below + 3 * (x - 1), 3 * eb / 16, 3 * eg / 16, 3 * er / 16);
            if (x + 1 < width) reduce(below + 3 * (x + 1), eb / 16, eg / 16, er / 16);
            reduce(below + 3 * x, 5 * eb / 16, 5 * eg / 16, 5 * er / 16);
            out[x] = idx;
        }
    }
}

void RemapSimple(const uint8_t* image, int32_t pitch, uint8_t* indices, int32_t indexPitch,
                 int32_t width, int32_t height, const uint8_t* table) {
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = image + RowOffset(y, pitch);
        uint8_t* out = indices + RowOffset(y, indexPitch);
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* px = row + 3 * x;
            // QkTabIndex takes B, G, R, the byte order of the pixel, unlike WuCellIndex.
            out[x] = table[QkTabIndex(px[0], px[1], px[2])];
        }
    }
}

}  // extern "C"
