// Channel blocks, mirror fill and channel access of the skin engine.
#include "vl31_block.h"

#include <algorithm>
#include <cstring>

#include "mmem.h"

namespace {

// Copies samples between interleaved or planar images and separate channel blocks, and fills the
// parts of a block that lie outside the image by mirroring. A nonzero direction reads the image
// into the blocks, zero writes the blocks back, and both ways share one routine per layout. A
// bordered block is initialised, moved to its anchor, loaded through a borderless view of its
// inner area, and then mirror filled, since the fill reads samples the load has put there. Block
// pitches count samples, not bytes, and bits 4 to 7 of a format give the bytes per sample.
inline int32_t Bps(uint32_t format) { return int32_t((format >> 4) & 15); }
inline int32_t Round4(int32_t n) { return (n + 3) & ~3; }
inline uint8_t Clamp8(int32_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }
// The copy through memcpy allows any address, so callers need not align their rows. The word has
// host byte order: Byte(w, 0) is the first byte in memory only on a little-endian machine, which
// the word loops below rely on.
inline uint32_t Load32(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}
inline void Store32(uint8_t* p, uint32_t w) { std::memcpy(p, &w, 4); }
// Little-endian word of four bytes.
inline uint32_t Pack4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a | b << 8 | c << 16 | d << 24; }
inline uint8_t Byte(uint32_t w, int i) { return uint8_t(w >> (8 * i)); }

// Sets the geometry of a block and allocates its samples if it has none. A block that already has
// data keeps both data and pitch and only takes the new format and size, so that buffer must
// already be large enough for them.
template <class B>
int32_t InitBuffer(MHandle pool, B* block, uint32_t format, int32_t width, int32_t height) {
    block->format = format;
    block->width = width;
    block->height = height;
    if (block->data != nullptr) return VL31_OK;
    if (width < 0 || height < 0) return VL31_ERR_NULL;
    const int32_t pitch = Round4(width);
    // A format with zero bytes per sample is counted as one. For format 0x20, width 5 and height 3
    // the pitch is 8 samples and the size 2 * 3 * 8 = 48 bytes. The 64-bit product keeps large
    // sizes from wrapping before the limit is tested.
    const uint64_t bytes = uint64_t(std::max(Bps(format), 1)) * uint64_t(height) * uint64_t(pitch);
    if (bytes > 0x7FFFFFF0u) return VL31_ERR_NOMEM;
    block->pitch = pitch;
    // At least 4 bytes are requested, so a block of zero width or height also gets a data pointer,
    // and null can only mean that the allocation failed.
    block->data = static_cast<uint8_t*>(MMemAlloc(pool, uint32_t(std::max<uint64_t>(bytes, 4))));
    return block->data != nullptr ? VL31_OK : VL31_ERR_NOMEM;
}

}  // namespace

extern "C" int32_t VL31B_Init_Ex(MHandle pool, VL31_BLOCK* block, uint32_t format, int32_t width, int32_t height) {
    if (block == nullptr) return VL31_ERR_NULL;
    return InitBuffer(pool, block, format, width, height);
}

extern "C" int32_t VL31B_Create(MHandle pool, VL31_BLOCK* block, uint32_t format, int32_t width, int32_t height) {
    return VL31B_Init_Ex(pool, block, format, width, height);
}

// Here width and height describe the inner area, while the block stores the total with borders. An
// inner width of 64 with borders of 1 on both sides gives width 66 and pitch 68. Null borders
// count as zero.
extern "C" int32_t VL31BE_Init_Ex(MHandle pool, VL31_BORDERBLOCK* block, uint32_t format, const VL31_QUAD* borders,
                                  int32_t width, int32_t height) {
    if (block == nullptr) return VL31_ERR_NULL;
    const VL31_QUAD b = borders != nullptr ? *borders : VL31_QUAD{0, 0, 0, 0};
    block->left = b.left;
    block->top = b.top;
    block->right = b.right;
    block->bottom = b.bottom;
    return InitBuffer(pool, block, format, b.left + width + b.right, b.top + height + b.bottom);
}

extern "C" int32_t VL31BE_Init(VL31_BORDERBLOCK* block, uint32_t format, const VL31_QUAD* borders, int32_t width,
                               int32_t height) {
    return VL31BE_Init_Ex(nullptr, block, format, borders, width, height);
}

extern "C" int32_t VL31CB_Init_Ex(MHandle pool, VL31_CHANNELBLOCK* block, uint32_t format, const VL31_QUAD* borders,
                                  const VL31_SIZE* size, int32_t image_width, int32_t image_height) {
    if (block == nullptr || size == nullptr) return VL31_ERR_NULL;
    block->image_width = image_width;
    block->image_height = image_height;
    // With the anchor at 0, 0 the left and top borders are also the block position of image pixel
    // 0, 0. VL31CB_OffSetValidRect later moves both together.
    block->anchor_x = 0;
    block->anchor_y = 0;
    return VL31BE_Init_Ex(pool, block, format, borders, size->width, size->height);
}

extern "C" void VL31B_Release(MHandle pool, VL31_BLOCK* block) {
    if (block == nullptr) return;
    MMemFree(pool, block->data);
    // The null pointer makes the next initialisation allocate again; format, size and pitch keep
    // their old values.
    block->data = nullptr;
}
extern "C" void VL31BE_Release(MHandle pool, VL31_BORDERBLOCK* block) {
    if (block == nullptr) return;
    MMemFree(pool, block->data);
    block->data = nullptr;
}
extern "C" void VL31CB_Release(MHandle pool, VL31_CHANNELBLOCK* block) { VL31BE_Release(pool, block); }

extern "C" void VL31SetRectExt(VL31_QUAD* quad, int32_t value) {
    if (quad != nullptr) *quad = {value, value, value, value};
}

// Describes the inner area of a bordered block as a plain block. The view points into the memory
// of the bordered block and owns nothing, so it must not be released and ends with that block.
extern "C" void VL31BE_ValidBlock(VL31_BLOCK* view, const VL31_BORDERBLOCK* block) {
    if (view == nullptr || block == nullptr) return;
    // The position is computed in samples and then scaled to bytes: top 2, left 4 and pitch 72
    // give 148 samples, or 296 bytes in a 16-bit format.
    view->data = block->data + ptrdiff_t(Bps(block->format)) * (ptrdiff_t(block->top) * block->pitch + block->left);
    view->format = block->format;
    view->pitch = block->pitch;
    view->width = block->width - block->left - block->right;
    view->height = block->height - block->top - block->bottom;
}

// Moves the inner area to image position x, y. The borders change by the same distance as the
// anchor, so left - anchor_x and top - anchor_y stay constant: left 8 at anchor 0 becomes left 24
// at anchor 16. VL31CB_AutoMirrorFill uses these differences to find the image inside the block.
// The right and bottom borders stay as they are, so the inner area shrinks as the anchor grows.
extern "C" void VL31CB_OffSetValidRect(VL31_CHANNELBLOCK* block, int32_t x, int32_t y) {
    if (block == nullptr) return;
    block->left += x - block->anchor_x;
    block->top += y - block->anchor_y;
    block->anchor_x = x;
    block->anchor_y = y;
}

// Copies one channel between a block and the image area at x, y. The image pitch counts samples,
// as the block pitch does, and x counts pixels of step samples each.
extern "C" int32_t VL31B_UpdateBlock(VL31_BLOCK* block, uint8_t* image, int32_t image_pitch, uint32_t image_format,
                                     int32_t step, int32_t offset, int32_t x, int32_t y, int32_t direction) {
    if (block == nullptr || image == nullptr) return VL31_ERR_NULL;
    if (block->width <= 0 || block->height <= 0) return VL31_OK;
    // With step 1 the samples of the channel are adjacent, so whole rows can be copied. The offset
    // and the image format are not used on this path, and image must already point to the plane of
    // the channel.
    if (step == 1) {
        const int32_t bps = Bps(block->format);
        uint8_t* img = image + (ptrdiff_t(y) * image_pitch + x) * bps;
        for (int32_t r = 0; r < block->height; ++r) {
            uint8_t* b = block->data + ptrdiff_t(r) * block->pitch * bps;
            uint8_t* i = img + ptrdiff_t(r) * image_pitch * bps;
            if (direction) std::memcpy(b, i, size_t(block->width) * bps);
            else std::memcpy(i, b, size_t(block->width) * bps);
        }
        return VL31_OK;
    }
    // Only the pixel position is added here; the offset of the channel inside the pixel is added
    // by VL31AccessChannel. Step 2, x 10, y 3 and pitch 1280 give 20 + 3840 = 3860 samples.
    uint8_t* img = image + (ptrdiff_t(step) * x + ptrdiff_t(y) * image_pitch) * Bps(image_format);
    return VL31AccessChannel(img, image_pitch, block->data, block->pitch, block->width, block->height, step, offset,
                             block->format & 0xff0, direction);
}

extern "C" int32_t VL31CB_UpdateValid(VL31_CHANNELBLOCK* block, int32_t direction, uint8_t* image,
                                      int32_t image_pitch, uint32_t image_format, int32_t step, int32_t offset) {
    if (block == nullptr) return VL31_ERR_NULL;
    // An anchor right of or below the image leaves nothing to copy, and this counts as success.
    if (block->anchor_x >= block->image_width || block->anchor_y >= block->image_height) return VL31_OK;
    VL31_BLOCK view;
    VL31BE_ValidBlock(&view, block);
    return VL31B_UpdateBlock(&view, image, image_pitch, image_format, step, offset, block->anchor_x,
                             block->anchor_y, direction);
}

// Fills the samples around the valid rectangle with its mirror image. It works on 8-bit samples
// only; other formats, and rectangles that are empty or reach outside the block, leave the data
// unchanged.
extern "C" void VL31MirrorFill(uint8_t* data, int32_t width, int32_t height, int32_t pitch, uint32_t format,
                               const __tag_rect* valid) {
    if (data == nullptr || valid == nullptr || Bps(format) != 1) return;
    const int32_t l = valid->left, t = valid->top, r = valid->right, b = valid->bottom;
    if (l < 0 || t < 0 || r > width || b > height || r <= l || b <= t) return;
    int32_t W = width, H = height;
    // On the right and at the bottom at most one valid width or height is filled. With width 100
    // and valid columns 0 to 29, W becomes 60 and columns 60 to 99 keep their content.
    if (r - l < W - r) W = 2 * r - l;
    if (b - t < H - b) H = 2 * b - t;
    // A mirror source outside the valid rectangle (possible only for very narrow valid
    // parts) is taken from the nearest valid sample instead.
    for (int32_t y = t; y < b; ++y) {
        uint8_t* row = data + ptrdiff_t(y) * pitch;
        // The edge sample is the mirror axis and is not repeated: with l = 4, column 3 takes
        // column 5 and column 0 takes column 8. On the right, column r takes column r - 2 in the
        // same way.
        for (int32_t k = 0; k < l; ++k) row[k] = row[std::min(2 * l - k, r - 1)];
        for (int32_t j = r; j < W; ++j) row[j] = row[std::max(2 * (r - 1) - j, l)];
    }
    // Rows are copied after the columns, over the full width from column 0 to W, so the corners
    // receive samples that were already mirrored sideways. Doing the rows first would leave the
    // corners unfilled.
    for (int32_t k = 1; k <= t; ++k)
        std::memcpy(data + ptrdiff_t(t - k) * pitch, data + ptrdiff_t(std::min(t + k, b - 1)) * pitch, size_t(W));
    for (int32_t k = 1; k <= H - b; ++k)
        std::memcpy(data + ptrdiff_t(b - 1 + k) * pitch, data + ptrdiff_t(std::max(b - 1 - k, t)) * pitch,
                    size_t(W));
}

// Finds which part of the block the image covers and mirrors the rest. It belongs after the load,
// and the extra sizes extend the area that counts as valid beyond the image.
extern "C" void VL31CB_AutoMirrorFill(VL31_CHANNELBLOCK* block, int32_t extra_width, int32_t extra_height) {
    if (block == nullptr || block->data == nullptr) return;
    __tag_rect v;
    v.left = std::max(0, block->left - block->anchor_x);
    v.top = std::max(0, block->top - block->anchor_y);
    // left - anchor_x is the block column of image column 0. With left 8, anchor 0, a block width
    // of 80 and an image width of 60, columns 8 to 67 are valid, and columns 0 to 7 and 68 to 79
    // are mirrored.
    v.right = std::min(block->width, block->left - block->anchor_x + block->image_width + extra_width);
    v.bottom = std::min(block->height, block->top - block->anchor_y + block->image_height + extra_height);
    // A block wholly covered by the image has nothing to mirror.
    if (v.left == 0 && v.top == 0 && v.right == block->width && v.bottom == block->height) return;
    VL31MirrorFill(block->data, block->width, block->height, block->pitch, block->format & 0xff0, &v);
}

// ---------------------------------------------------------------------------------------
// Channel access

extern "C" void VL31AccessLuminChannel_YUYV_Arm(uint8_t* image, int32_t image_pitch, uint8_t* block,
                                                int32_t block_pitch, int32_t width, int32_t height,
                                                int32_t direction) {
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* img = image + ptrdiff_t(r) * image_pitch;
        uint8_t* b = block + ptrdiff_t(r) * block_pitch;
        int32_t c = 0;
        // Eight samples (16 image bytes, two block words) per step.
        for (; c + 8 <= width; c += 8) {
            // The image words are needed in both directions: when writing, they supply the bytes
            // between the samples.
            const uint32_t w0 = Load32(img + 2 * c), w1 = Load32(img + 2 * c + 4);
            const uint32_t w2 = Load32(img + 2 * c + 8), w3 = Load32(img + 2 * c + 12);
            if (direction) {
                Store32(b + c, Pack4(Byte(w0, 0), Byte(w0, 2), Byte(w1, 0), Byte(w1, 2)));
                Store32(b + c + 4, Pack4(Byte(w2, 0), Byte(w2, 2), Byte(w3, 0), Byte(w3, 2)));
            } else {
                const uint32_t y0 = Load32(b + c), y1 = Load32(b + c + 4);
                // The mask keeps bytes 1 and 3, which belong to other channels, and the two
                // samples go into bytes 0 and 2. Storing the samples without the old word would
                // wipe the chroma.
                Store32(img + 2 * c, (w0 & 0xFF00FF00u) | Byte(y0, 0) | uint32_t(Byte(y0, 1)) << 16);
                Store32(img + 2 * c + 4, (w1 & 0xFF00FF00u) | Byte(y0, 2) | uint32_t(Byte(y0, 3)) << 16);
                Store32(img + 2 * c + 8, (w2 & 0xFF00FF00u) | Byte(y1, 0) | uint32_t(Byte(y1, 1)) << 16);
                Store32(img + 2 * c + 12, (w3 & 0xFF00FF00u) | Byte(y1, 2) | uint32_t(Byte(y1, 3)) << 16);
            }
        }
        // Takes the samples left over from the steps of eight: a width of 13 leaves five.
        for (; c < width; ++c) {
            if (direction) b[c] = img[2 * c];
            else img[2 * c] = b[c];
        }
    }
}

// Copies one channel of an interleaved image, taking every step-th sample from offset on. Pitches,
// step and offset count samples, so for two-byte formats they count 16-bit units and not bytes.
extern "C" int32_t VL31AccessChannel(uint8_t* image, int32_t image_pitch, uint8_t* block, int32_t block_pitch,
                                     int32_t width, int32_t height, int32_t step, int32_t offset, uint32_t format,
                                     int32_t direction) {
    const int32_t bps = Bps(format);
    if (bps != 1 && bps != 2) return VL31_ERR_SAMPLE;
    if (image == nullptr || block == nullptr) return VL31_ERR_NULL;
    if (bps == 1) {
        // This shortcut gives the same result as the loop below, eight samples at a time. It is
        // taken only when every block row starts on a word boundary, hence the test of both
        // address and pitch.
        if (step == 2 && offset == 0 && (reinterpret_cast<uintptr_t>(block) & 3) == 0 && (block_pitch & 3) == 0) {
            VL31AccessLuminChannel_YUYV_Arm(image, image_pitch, block, block_pitch, width, height, direction);
            return VL31_OK;
        }
        for (int32_t r = 0; r < height; ++r) {
            uint8_t* img = image + ptrdiff_t(r) * image_pitch + offset;
            uint8_t* b = block + ptrdiff_t(r) * block_pitch;
            for (int32_t c = 0; c < width; ++c) {
                if (direction) b[c] = img[ptrdiff_t(c) * step];
                else img[ptrdiff_t(c) * step] = b[c];
            }
        }
    } else {
        // The data is accessed directly as 16-bit values, so image and block must have even
        // addresses.
        auto* img16 = reinterpret_cast<uint16_t*>(image);
        auto* b16 = reinterpret_cast<uint16_t*>(block);
        for (int32_t r = 0; r < height; ++r) {
            uint16_t* img = img16 + ptrdiff_t(r) * image_pitch + offset;
            uint16_t* b = b16 + ptrdiff_t(r) * block_pitch;
            for (int32_t c = 0; c < width; ++c) {
                if (direction) b[c] = img[ptrdiff_t(c) * step];
                else img[ptrdiff_t(c) * step] = b[c];
            }
        }
    }
    return VL31_OK;
}

namespace {

// Packed 4:2:2 pair layouts: byte positions of Y0, C1, Y1, C2 inside a 4-byte group.
struct PairOrder {
    int y0, c1, y1, c2;
};

// Copies whole pixel pairs only: with width 7 three pairs are moved and the seventh pixel stays
// untouched on the receiving side. Each chroma row holds one sample per pair, that is width / 2
// samples.
void AccessPairs(const PairOrder& o, VL31_ACCESS3_ARGS) {
    const int32_t pairs = width / 2;
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* img = image + ptrdiff_t(r) * image_pitch;
        uint8_t* yr = y + ptrdiff_t(r) * y_pitch;
        uint8_t* ar = c1 + ptrdiff_t(r) * c1_pitch;
        uint8_t* br = c2 + ptrdiff_t(r) * c2_pitch;
        for (int32_t i = 0; i < pairs; ++i) {
            uint8_t* g = img + 4 * i;
            if (direction) {
                yr[2 * i] = g[o.y0];
                yr[2 * i + 1] = g[o.y1];
                ar[i] = g[o.c1];
                br[i] = g[o.c2];
            } else {
                g[o.y0] = yr[2 * i];
                g[o.y1] = yr[2 * i + 1];
                g[o.c1] = ar[i];
                g[o.c2] = br[i];
            }
        }
    }
}

// Four pairs (16 image bytes) per step as 32-bit words, the rest pair by pair.
void AccessPairsWords(const PairOrder& o, VL31_ACCESS3_ARGS) {
    const int32_t pairs = width / 2;
    const int32_t groups = pairs / 4;
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* img = image + ptrdiff_t(r) * image_pitch;
        uint8_t* yr = y + ptrdiff_t(r) * y_pitch;
        uint8_t* ar = c1 + ptrdiff_t(r) * c1_pitch;
        uint8_t* br = c2 + ptrdiff_t(r) * c2_pitch;
        for (int32_t g = 0; g < groups; ++g) {
            uint8_t* p = img + 16 * g;
            if (direction) {
                uint32_t w[4];
                for (int k = 0; k < 4; ++k) w[k] = Load32(p + 4 * k);
                // Each image word holds one pair. Two words give four luma samples but only one
                // sample of each chroma channel per word, so the four words fill two luma words
                // and one word of each chroma row.
                Store32(yr + 8 * g, Pack4(Byte(w[0], o.y0), Byte(w[0], o.y1), Byte(w[1], o.y0), Byte(w[1], o.y1)));
                Store32(yr + 8 * g + 4,
                        Pack4(Byte(w[2], o.y0), Byte(w[2], o.y1), Byte(w[3], o.y0), Byte(w[3], o.y1)));
                Store32(ar + 4 * g, Pack4(Byte(w[0], o.c1), Byte(w[1], o.c1), Byte(w[2], o.c1), Byte(w[3], o.c1)));
                Store32(br + 4 * g, Pack4(Byte(w[0], o.c2), Byte(w[1], o.c2), Byte(w[2], o.c2), Byte(w[3], o.c2)));
            } else {
                const uint32_t ya = Load32(yr + 8 * g), yb = Load32(yr + 8 * g + 4);
                const uint32_t ca = Load32(ar + 4 * g), cb = Load32(br + 4 * g);
                for (int k = 0; k < 4; ++k) {
                    // Pairs 0 and 1 take their luma from the first word and pairs 2 and 3 from the
                    // second. For k = 3, kk is 2, so bytes 2 and 3 of yb are used, which are luma
                    // samples 6 and 7 of the step.
                    const uint32_t ys = k < 2 ? ya : yb;
                    const int kk = (k & 1) * 2;
                    // The four positions in PairOrder are a permutation of 0 to 3, so each byte of
                    // v is set before it is packed. The image need not be read first.
                    uint8_t v[4];
                    v[o.y0] = Byte(ys, kk);
                    v[o.y1] = Byte(ys, kk + 1);
                    v[o.c1] = Byte(ca, k);
                    v[o.c2] = Byte(cb, k);
                    Store32(p + 4 * k, Pack4(v[0], v[1], v[2], v[3]));
                }
            }
        }
        // The rest of a row goes to AccessPairs as an image of height 1, for which the pitches do
        // not matter. Width 22 has 11 pairs: two steps move 8, and the last 3 are passed on as
        // width 6, starting at image byte 32, luma sample 16 and chroma sample 8.
        const int32_t done = groups * 4;
        if (done < pairs)
            AccessPairs(o, img + 4 * done, 0, yr + 2 * done, 0, ar + done, 0, br + done, 0, 2 * (pairs - done), 1,
                        direction);
    }
}

constexpr PairOrder kYC1YC2{0, 1, 2, 3};
constexpr PairOrder kC1YC2Y{1, 0, 3, 2};
// In memory the second luma sample comes first: the bytes are Y1, C2, Y0, C1.
constexpr PairOrder kY1VY0U{2, 3, 0, 1};

// Weights of about 0.299, 0.587 and 0.114 in 15-bit fixed point, with 16384 added for rounding.
// They sum to 32769, yet white still gives 255 after the shift, so 8-bit input never leaves the
// 8-bit range.
inline int32_t RgbLuma(int32_t r, int32_t g, int32_t b) { return (9798 * r + 19235 * g + 3736 * b + 16384) >> 15; }

// RGB luma access: ri, gi, bi the byte positions of R, G, B inside a 3-byte pixel.
void AccessRgbLuma(int ri, int gi, int bi, VL31_ACCESS1_ARGS) {
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* img = image + ptrdiff_t(r) * image_pitch;
        uint8_t* b = block + ptrdiff_t(r) * block_pitch;
        for (int32_t c = 0; c < width; ++c) {
            uint8_t* p = img + 3 * c;
            const int32_t yv = RgbLuma(p[ri], p[gi], p[bi]);
            if (direction) {
                b[c] = uint8_t(yv);
            } else {
                // Writing adds the luma change to all three components, which keeps the
                // differences between them and so the colour. A pixel 250, 100, 50 has luma 139; a
                // block value of 149 makes it 255, 110, 60. The first component is clamped there,
                // so the new pixel does not reach the full luma.
                const int32_t d = int32_t(b[c]) - yv;
                // Pixels whose luma did not change are left exactly as they were.
                if (d != 0) {
                    p[0] = Clamp8(p[0] + d);
                    p[1] = Clamp8(p[1] + d);
                    p[2] = Clamp8(p[2] + d);
                }
            }
        }
    }
}

}  // namespace

extern "C" void VL31AccessChannel_YC1YC2_Arm(VL31_ACCESS3_ARGS) {
    AccessPairsWords(kYC1YC2, image, image_pitch, y, y_pitch, c1, c1_pitch, c2, c2_pitch, width, height, direction);
}
extern "C" void VL31AccessChannel_C1YC2Y_Arm(VL31_ACCESS3_ARGS) {
    AccessPairsWords(kC1YC2Y, image, image_pitch, y, y_pitch, c1, c1_pitch, c2, c2_pitch, width, height, direction);
}
extern "C" int32_t VL31AccessChannel_YC1YC2(VL31_ACCESS3_ARGS) {
    VL31AccessChannel_YC1YC2_Arm(image, image_pitch, y, y_pitch, c1, c1_pitch, c2, c2_pitch, width, height,
                                 direction);
    return VL31_OK;
}
extern "C" int32_t VL31AccessChannel_C1YC2Y(VL31_ACCESS3_ARGS) {
    VL31AccessChannel_C1YC2Y_Arm(image, image_pitch, y, y_pitch, c1, c1_pitch, c2, c2_pitch, width, height,
                                 direction);
    return VL31_OK;
}
// This layout uses the pair by pair loop, which gives the same kind of result as the word version
// without its steps of four.
extern "C" int32_t VL31AccessChannel_Y1VY0U(VL31_ACCESS3_ARGS) {
    AccessPairs(kY1VY0U, image, image_pitch, y, y_pitch, c1, c1_pitch, c2, c2_pitch, width, height, direction);
    return VL31_OK;
}
// Each group of 8 pixels takes 16 bytes: 8 luma samples, then 4 of each chroma channel. Only whole
// groups are copied, so with width 20 the last 4 pixels stay untouched.
extern "C" int32_t VL31AccessChannel_Y8C44(VL31_ACCESS3_ARGS) {
    const int32_t groups = width / 8;
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* img = image + ptrdiff_t(r) * image_pitch;
        uint8_t* yr = y + ptrdiff_t(r) * y_pitch;
        uint8_t* ar = c1 + ptrdiff_t(r) * c1_pitch;
        uint8_t* br = c2 + ptrdiff_t(r) * c2_pitch;
        for (int32_t g = 0; g < groups; ++g) {
            uint8_t* p = img + 16 * g;
            if (direction) {
                std::memcpy(yr + 8 * g, p, 8);
                std::memcpy(ar + 4 * g, p + 8, 4);
                std::memcpy(br + 4 * g, p + 12, 4);
            } else {
                std::memcpy(p, yr + 8 * g, 8);
                std::memcpy(p + 8, ar + 4 * g, 4);
                std::memcpy(p + 12, br + 4 * g, 4);
            }
        }
    }
    return VL31_OK;
}

// Splits or joins images with three interleaved samples per pixel, all three channels at full
// width. Format pairs other than those tested below copy nothing and still return VL31_OK.
extern "C" int32_t VL31AccessChannel_YC1C2(uint8_t* image, int32_t image_pitch, uint32_t image_format, uint8_t* y,
                                           int32_t y_pitch, uint8_t* c1, int32_t c1_pitch, uint8_t* c2,
                                           int32_t c2_pitch, uint32_t block_format, int32_t width, int32_t height,
                                           int32_t direction) {
    uint8_t* planes[3] = {y, c1, c2};
    const int32_t pitches[3] = {y_pitch, c1_pitch, c2_pitch};
    const uint32_t bf = block_format & 0xff0;
    if (image_format == 0x10 && bf == 0x10) {
        for (int32_t r = 0; r < height; ++r) {
            uint8_t* img = image + ptrdiff_t(r) * image_pitch;
            for (int k = 0; k < 3; ++k) {
                uint8_t* b = planes[k] + ptrdiff_t(r) * pitches[k];
                for (int32_t c = 0; c < width; ++c) {
                    if (direction) b[c] = img[3 * c + k];
                    else img[3 * c + k] = b[c];
                }
            }
        }
    } else if (image_format == 0x2020 && (bf == 0x20 || bf == 0x10)) {
        for (int32_t r = 0; r < height; ++r) {
            // The image pitch counts 16-bit samples here, while each plane pitch counts samples of
            // the block's own size.
            uint16_t* img = reinterpret_cast<uint16_t*>(image) + ptrdiff_t(r) * image_pitch;
            for (int k = 0; k < 3; ++k) {
                if (bf == 0x20) {
                    uint16_t* b = reinterpret_cast<uint16_t*>(planes[k]) + ptrdiff_t(r) * pitches[k];
                    for (int32_t c = 0; c < width; ++c) {
                        // The block holds four times the image value. Image samples up to 16383
                        // fit, as 16383 becomes 65532; writing back adds 2 to round and returns
                        // 16383.
                        if (direction) b[c] = uint16_t(img[3 * c + k] * 4);
                        else img[3 * c + k] = uint16_t((b[c] + 2) >> 2);
                    }
                } else {
                    uint8_t* b = planes[k] + ptrdiff_t(r) * pitches[k];
                    for (int32_t c = 0; c < width; ++c) {
                        // Between image and 8-bit block lies a factor of 64, rounded on reading:
                        // 1000 becomes (1000 + 32) >> 6 = 16, which is written back as 1024.
                        // Samples must be below 16352 for the rounded result to fit into 8 bits.
                        if (direction) b[c] = uint8_t((img[3 * c + k] + 32) >> 6);
                        else img[3 * c + k] = uint16_t(b[c] * 64);
                    }
                }
            }
        }
    }
    return VL31_OK;
}

// Separates or joins two interleaved channels; width counts sample pairs, so an image row is 2 *
// width bytes.
extern "C" void VL31AccessChannel_C1C2_Arm(uint8_t* image, int32_t image_pitch, uint8_t* c1, int32_t c1_pitch,
                                           uint8_t* c2, int32_t c2_pitch, int32_t width, int32_t height,
                                           int32_t direction) {
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* img = image + ptrdiff_t(r) * image_pitch;
        uint8_t* a = c1 + ptrdiff_t(r) * c1_pitch;
        uint8_t* b = c2 + ptrdiff_t(r) * c2_pitch;
        int32_t i = 0;
        for (; i + 4 <= width; i += 4) {
            if (direction) {
                const uint32_t w0 = Load32(img + 2 * i), w1 = Load32(img + 2 * i + 4);
                Store32(a + i, Pack4(Byte(w0, 0), Byte(w0, 2), Byte(w1, 0), Byte(w1, 2)));
                Store32(b + i, Pack4(Byte(w0, 1), Byte(w0, 3), Byte(w1, 1), Byte(w1, 3)));
            } else {
                // Both channels are replaced, so unlike the luma-only writer this one does not
                // have to read the image first.
                const uint32_t wa = Load32(a + i), wb = Load32(b + i);
                Store32(img + 2 * i, Pack4(Byte(wa, 0), Byte(wb, 0), Byte(wa, 1), Byte(wb, 1)));
                Store32(img + 2 * i + 4, Pack4(Byte(wa, 2), Byte(wb, 2), Byte(wa, 3), Byte(wb, 3)));
            }
        }
        // Handles the last one to three pairs when width is not a multiple of 4.
        for (; i < width; ++i) {
            if (direction) {
                a[i] = img[2 * i];
                b[i] = img[2 * i + 1];
            } else {
                img[2 * i] = a[i];
                img[2 * i + 1] = b[i];
            }
        }
    }
}

extern "C" int32_t VL31AccessChannel_C1C2(uint8_t* image, int32_t image_pitch, uint8_t* c1, int32_t c1_pitch,
                                          uint8_t* c2, int32_t c2_pitch, int32_t width, int32_t height,
                                          int32_t direction) {
    VL31AccessChannel_C1C2_Arm(image, image_pitch, c1, c1_pitch, c2, c2_pitch, width, height, direction);
    return VL31_OK;
}

extern "C" int32_t VL31AccessLuminChannel_RGB888(VL31_ACCESS1_ARGS) {
    AccessRgbLuma(0, 1, 2, image, image_pitch, block, block_pitch, width, height, direction);
    return VL31_OK;
}
extern "C" int32_t VL31AccessLuminChannel_BGR888(VL31_ACCESS1_ARGS) {
    AccessRgbLuma(2, 1, 0, image, image_pitch, block, block_pitch, width, height, direction);
    return VL31_OK;
}
extern "C" int32_t VL31AccessLuminChannel_RGB565(VL31_ACCESS1_ARGS) {
    // image_pitch counts 16-bit pixels.
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* img = image + ptrdiff_t(r) * image_pitch * 2;
        uint8_t* b = block + ptrdiff_t(r) * block_pitch;
        for (int32_t c = 0; c < width; ++c) {
            uint16_t px;
            // The pixel is copied as a 16-bit value in host byte order, and memcpy allows an odd
            // image address.
            std::memcpy(&px, img + 2 * c, 2);
            // The components are scaled to 8 bits with their low bits zero, so the largest values
            // are 248, 252 and 248, and a white pixel reads as luma 250.
            const int32_t R = (px >> 11) << 3, G = ((px >> 5) & 63) << 2, B = (px & 31) << 3;
            const int32_t yv = RgbLuma(R, G, B);
            if (direction) {
                b[c] = uint8_t(yv);
            } else {
                const int32_t d = int32_t(b[c]) - yv;
                if (d == 0) continue;
                // Clips a component and returns it to its 5 or 6 bits. The low bits are cut off,
                // so a small change can disappear: red 80 plus 5 gives 85 >> 3 = 10, the value it
                // had before.
                auto narrow = [](int32_t v, int shift, int32_t top) {
                    return v > 255 ? top : v < 0 ? 0 : (v >> shift);
                };
                const int32_t r5 = narrow(R + d, 3, 31), g6 = narrow(G + d, 2, 63), b5 = narrow(B + d, 3, 31);
                px = uint16_t(r5 << 11 | g6 << 5 | b5);
                std::memcpy(img + 2 * c, &px, 2);
            }
        }
    }
    return VL31_OK;
}
// Luma lies in bytes 0 and 1 of each 4-byte group; writing leaves bytes 2 and 3 as they are. The
// last pixel of an odd width is not copied.
extern "C" int32_t VL31AccessLuminChannel_Y2C11(VL31_ACCESS1_ARGS) {
    const int32_t pairs = width / 2;
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* img = image + ptrdiff_t(r) * image_pitch;
        uint8_t* b = block + ptrdiff_t(r) * block_pitch;
        for (int32_t i = 0; i < pairs; ++i) {
            if (direction) {
                b[2 * i] = img[4 * i];
                b[2 * i + 1] = img[4 * i + 1];
            } else {
                img[4 * i] = b[2 * i];
                img[4 * i + 1] = b[2 * i + 1];
            }
        }
    }
    return VL31_OK;
}
extern "C" int32_t VL31AccessLuminChannel_Y1VY0U(VL31_ACCESS1_ARGS) {
    const int32_t pairs = width / 2;
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* img = image + ptrdiff_t(r) * image_pitch;
        uint8_t* b = block + ptrdiff_t(r) * block_pitch;
        for (int32_t i = 0; i < pairs; ++i) {
            if (direction) {
                // The first pixel of a pair is at byte 2 and the second at byte 0, matching
                // kY1VY0U. Bytes 1 and 3 are not touched.
                b[2 * i] = img[4 * i + 2];
                b[2 * i + 1] = img[4 * i];
            } else {
                img[4 * i + 2] = b[2 * i];
                img[4 * i] = b[2 * i + 1];
            }
        }
    }
    return VL31_OK;
}
extern "C" int32_t VL31AccessLuminChannel_Y8C44(VL31_ACCESS1_ARGS) {
    const int32_t groups = width / 8;
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* img = image + ptrdiff_t(r) * image_pitch;
        uint8_t* b = block + ptrdiff_t(r) * block_pitch;
        for (int32_t g = 0; g < groups; ++g) {
            // Only the first 8 bytes of each 16-byte group are luma, so writing leaves the chroma
            // half unchanged. Pixels beyond the last whole group of 8 are skipped, as in
            // VL31AccessChannel_Y8C44.
            if (direction) std::memcpy(b + 8 * g, img + 16 * g, 8);
            else std::memcpy(img + 16 * g, b + 8 * g, 8);
        }
    }
    return VL31_OK;
}
